// The probes of a database server: the connection test and the listing of
// the databases on it, through libpq (PostgreSQL), MariaDB Connector/C
// (MySQL and MariaDB) and FreeTDS (SQL Server), plus the connection strings
// they are fed from. A SQLite file is only examined.
#include <fcntl.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sybdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/services/database/database_internal.h"
#include "pkg/infra/services/database/database_service.h"
#include "pkg/infra/sqlite/file_copy.h"

namespace tarnel::services {

using database::DBConfig;

namespace {

// Opens a short-lived connection from a DBConfig, runs a query or a ping and turns the client
// library's error text into a Status. TestConnection and ListDatabaseNames choose by cfg.Type and
// call pgOpen, myOpen or tdsOpen, which fill a holder whose destructor closes the connection on
// early returns too. buildDSN writes the settings for PostgreSQL and SQL Server as a string;
// parseMSSQLDSN takes the latter apart again, so those two must change together. SQL Server probes
// run one at a time under tdsMutex. The context arguments are not consulted, so time limits come
// from the client libraries' own settings.
constexpr int kProbeSeconds = 10;

// RFC 3986 percent-encoding of everything outside the unreserved set and
// the extra characters a part may hold.
std::string escapeURL(const std::string& s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that the shift below gives 0 to 15 for values above 127 as
  // well; a negative char would index outside hex.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half comes first: '@' is 0x40 and becomes "%40", and a two-byte UTF-8 letter
      // becomes two such groups.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Undoes escapeURL. A '%' without two hex digits after it is kept as it stands, so "50%" comes
// back unchanged. plusIsSpace is for query strings, where '+' may mean a space.
std::string unescapeURL(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text: in "%41" i is 0 and 2 < 3 holds, while "%4" fails and
    // is copied literally.
    if (c == '%' && i + 2 < s.size()) {
      auto v = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = v(s[i + 1]), lo = v(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%40" hi is 4 and lo is 0, giving 64, which is '@'. The loop's own step then passes
        // the '%' and i += 2 passes the digits.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// Maps the SSL modes shared with the other databases to SQL Server's encrypt values: "require"
// becomes "true", and an empty mode becomes "disable". A value already in SQL Server's terms is
// returned in the caller's letter case, so tdsOpen lowers it again before comparing.
std::string mssqlEncrypt(const std::string& mode) {
  std::string m = lowerASCII(mode.empty() ? "disable" : mode);
  if (m == "true" || m == "false" || m == "strict" || m == "disable") return mode.empty() ? "disable" : mode;
  if (m == "require" || m == "verify-ca" || m == "verify-full") return "true";
  return "disable";
}

// The parts of a "sqlserver://" URL as buildDSN writes it.
struct mssqlTarget {
  std::string user, password, host, database, encrypt;
  int port = 1433;
};

mssqlTarget parseMSSQLDSN(const std::string& dsn) {
  mssqlTarget t;
  std::string_view rest(dsn);
  rest.remove_prefix(std::string_view("sqlserver://").size());
  // The search for '@' runs backwards from the first '?', which starts the query, because buildDSN
  // escapes '?' in the user name and password. With no '?' the whole text is searched.
  size_t at = rest.rfind('@', rest.find('?'));
  std::string_view userinfo = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  size_t colon = userinfo.find(':');
  // '+' must stay a plus in this part: escapeURL leaves it unescaped there, so a password "a+b"
  // would otherwise come back as "a b".
  t.user = unescapeURL(userinfo.substr(0, colon), false);
  t.password = colon == std::string_view::npos ? "" : unescapeURL(userinfo.substr(colon + 1), false);
  size_t q = rest.find('?');
  std::string_view hostport = rest.substr(0, q);
  // The last colon separates the port, so a host that holds colons itself keeps them: "::1:1433"
  // gives host "::1" and port 1433.
  size_t pc = hostport.rfind(':');
  t.host = std::string(hostport.substr(0, pc));
  if (pc != std::string_view::npos) t.port = std::atoi(std::string(hostport.substr(pc + 1)).c_str());
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  while (!query.empty()) {
    // Splitting before unescaping is what keeps values whole: a database "a&b" arrives as "a%26b"
    // and is turned back after the split.
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    std::string key = unescapeURL(kv.substr(0, eq), true);
    std::string val = eq == std::string_view::npos ? "" : unescapeURL(kv.substr(eq + 1), true);
    if (key == "database") t.database = val;
    if (key == "encrypt") t.encrypt = val;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return t;
}

// ---- PostgreSQL (libpq) ----

struct pgConn {
  // libpq returns an object for a failed connection too, and that object also has to be released
  // with PQfinish.
  PGconn* c = nullptr;
  ~pgConn() {
    if (c) PQfinish(c);
  }
};

// A null connection means libpq could not allocate one, so there is no object to ask for a
// message. TrimSpace drops the line break that libpq puts at the end of its messages.
std::string pgError(PGconn* c) { return std::string(base::TrimSpace(c ? PQerrorMessage(c) : "out of memory")); }

base::Status pgOpen(const DBConfig& cfg, pgConn* conn) {
  // The connect limit is part of the string from buildDSN, and the statement limit below is in
  // milliseconds. Neither follows kProbeSeconds, so a change of the limit has to be made in those
  // places as well.
  conn->c = PQconnectdb(buildDSN(cfg).c_str());
  if (!conn->c || PQstatus(conn->c) != CONNECTION_OK) {
    return base::Errorf("open database: %s", pgError(conn->c));
  }
  // Statements of a probe end with its deadline.
  PGresult* r = PQexec(conn->c, "SET statement_timeout = 10000");
  PQclear(r);
  return base::OkStatus();
}

// ---- MySQL and MariaDB (Connector/C) ----

struct myConn {
  MYSQL* m = nullptr;
  ~myConn() {
    if (m) mysql_close(m);
  }
};

base::Status myOpen(const DBConfig& cfg, myConn* conn) {
  conn->m = mysql_init(nullptr);
  if (!conn->m) return base::Error("open database: out of memory");
  // The options have to be set between mysql_init and mysql_real_connect to affect this
  // connection. The library takes the timeouts through a pointer to unsigned int, in seconds.
  unsigned int timeout = kProbeSeconds;
  mysql_options(conn->m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn->m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(conn->m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  unsigned long packet = 67108864;
  mysql_options(conn->m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  mysql_options(conn->m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  // Without this the library would use a Unix socket for the host "localhost", and a port given in
  // the settings would not count.
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(conn->m, MYSQL_OPT_PROTOCOL, &tcp);
  std::string mode = lowerASCII(cfg.SSLMode);
  my_bool yes = 1, no = 0;
  // A mode outside these branches, the empty one included, leaves the library's own SSL defaults
  // in force. "verify-ca" and "verify-full" are handled alike.
  if (mode == "disable") {
    mysql_options(conn->m, MYSQL_OPT_SSL_ENFORCE, &no);
    mysql_options(conn->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  } else if (mode == "require") {
    mysql_options(conn->m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_options(conn->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  } else if (mode == "verify-ca" || mode == "verify-full") {
    mysql_options(conn->m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_options(conn->m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  }
  unsigned int port = static_cast<unsigned int>(cfg.Port > 0 ? cfg.Port : 3306);
  // A null pointer means no default database, so the server can be probed before a database has
  // been chosen.
  const char* db = cfg.Database.empty() ? nullptr : cfg.Database.c_str();
  if (!mysql_real_connect(conn->m, cfg.Host.c_str(), cfg.Username.c_str(), cfg.Password.c_str(), db, port, nullptr,
                          0)) {
    return base::Errorf("open database: %s", mysql_error(conn->m));
  }
  return base::OkStatus();
}

bool isSystemDB(const std::string& name) {
  for (const char* s : {"information_schema", "mysql", "performance_schema", "sys"}) {
    // Letter case is ignored, so "SYS" is left out just like "sys".
    if (base::EqualFoldASCII(name, s)) return true;
  }
  return false;
}

// ---- SQL Server (FreeTDS db-lib) ----

// db-lib keeps its handlers and login settings process-wide.
std::mutex& tdsMutex() {
  // Created on first use and shared by both probe methods. Callers take it before tdsOpen and hold
  // it until their tdsConn is gone.
  static std::mutex mu;
  return mu;
}
// Carries the text from the two handlers, which db-lib calls without a caller's object, back to
// tdsOpen and tdsQuery on the same thread. A later message replaces an earlier one.
thread_local std::string tdsLastError;

int tdsErr(DBPROCESS*, int, int, int, char* dberrstr, char* oserrstr) {
  tdsLastError = dberrstr ? dberrstr : "unknown error";
  if (oserrstr && *oserrstr) tdsLastError += std::string(" (") + oserrstr + ")";
  // INT_CANCEL makes the db-lib call that failed return an error to its caller, which then reads
  // tdsLastError.
  return INT_CANCEL;
}
int tdsMsg(DBPROCESS*, DBINT, int, int severity, char* msgtext, char*, char*, int) {
  // SQL Server uses severities up to 10 for information, such as a notice that the database
  // context changed. Those must not replace the text of a real error.
  if (severity > 10 && msgtext) tdsLastError = msgtext;
  return 0;
}

struct tdsConn {
  LOGINREC* login = nullptr;
  DBPROCESS* proc = nullptr;
  ~tdsConn() {
    // The connection is closed before the login record it was opened with is freed.
    if (proc) dbclose(proc);
    if (login) dbloginfree(login);
  }
};

base::Status tdsOpen(const DBConfig& cfg, tdsConn* conn) {
  static std::once_flag once;
  // The library is initialised and given its handlers once per process, even when probes start on
  // several threads.
  std::call_once(once, [] {
    dbinit();
    dberrhandle(tdsErr);
    dbmsghandle(tdsMsg);
  });
  mssqlTarget t = parseMSSQLDSN(buildDSN(cfg));
  // Clears what an earlier probe on this thread left, so that its text is not reported for this
  // one.
  tdsLastError.clear();
  // These limits are process-wide and must be set before dbopen; they are one reason why the
  // caller must hold tdsMutex.
  dbsetlogintime(kProbeSeconds);
  dbsettime(kProbeSeconds);
  conn->login = dblogin();
  if (!conn->login) return base::Error("open database: out of memory");
  DBSETLUSER(conn->login, t.user.c_str());
  DBSETLPWD(conn->login, t.password.c_str());
  DBSETLAPP(conn->login, "tarnel");
  if (!t.database.empty()) DBSETLDBNAME(conn->login, t.database.c_str());
  std::string enc = lowerASCII(t.encrypt);
  // After mssqlEncrypt, "require" and both verify modes arrive here as "true" and switch
  // encryption on, while "false" and "disable" leave it off.
  DBSETLENCRYPT(conn->login, enc == "true" || enc == "strict");
  std::string server = base::Format("%s:%d", t.host, t.port);
  conn->proc = dbopen(conn->login, server.c_str());
  if (!conn->proc) {
    return base::Errorf("open database: %s", tdsLastError.empty() ? "connection failed" : tdsLastError);
  }
  return base::OkStatus();
}

base::Status tdsQuery(tdsConn* conn, const char* sql, std::vector<std::string>* names) {
  if (dbcmd(conn->proc, sql) != SUCCEED || dbsqlexec(conn->proc) != SUCCEED) {
    return base::Error(tdsLastError.empty() ? "query failed" : tdsLastError);
  }
  while (dbresults(conn->proc) == SUCCEED) {
    while (dbnextrow(conn->proc) != NO_MORE_ROWS) {
      // A null names means the caller just wants to know whether the query runs; its rows are
      // still read through so that the results are used up.
      if (!names) continue;
      BYTE* data = dbdata(conn->proc, 1);
      DBINT len = dbdatlen(conn->proc, 1);
      // Column data has no terminating zero, so its length is needed. A null pointer marks an SQL
      // NULL, which is skipped.
      if (data && len >= 0) names->emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    }
  }
  return base::OkStatus();
}

}  // namespace

std::string pgDSNValue(const std::string& v) {
  // White space of any kind is quoted too: only quoting keeps a value from
  // ending early and adding keywords.
  bool quote = v.empty();
  for (char c : v) quote = quote || c == '\'' || c == '\\' || base::IsASCIISpace(c);
  if (!quote) return v;
  std::string out = "'";
  for (char c : v) {
    // Inside quotes libpq reads a backslash as an escape, so it's becomes 'it\'s' and a\b becomes
    // 'a\\b'.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string buildDSN(const DBConfig& cfg) {
  if (cfg.Type == "mssql") {
    return base::Format("sqlserver://%s:%s@%s:%d?database=%s&encrypt=%s", escapeURL(cfg.Username, "!$&'()*+,;="),
                        escapeURL(cfg.Password, "!$&'()*+,;="), cfg.Host, cfg.Port > 0 ? cfg.Port : int64_t{1433},
                        escapeURL(cfg.Database, ""), escapeURL(mssqlEncrypt(cfg.SSLMode), ""));
  }
  if (cfg.Type == "postgresql") {
    return base::Format("host=%s port=%d user=%s password=%s dbname=%s sslmode=%s connect_timeout=10",
                        pgDSNValue(cfg.Host), cfg.Port > 0 ? cfg.Port : int64_t{5432}, pgDSNValue(cfg.Username),
                        pgDSNValue(cfg.Password), pgDSNValue(cfg.Database),
                        pgDSNValue(cfg.SSLMode.empty() ? "disable" : cfg.SSLMode));
  }
  // MySQL settings go to Connector/C as options (myOpen), not as a string.
  return "";
}

base::Status DatabaseServiceImpl::TestConnection(const base::Context&, const DBConfig& cfg) {
  if (cfg.Type != "sqlite") {
    // Checked before connecting, because a server that answers is of no use for backups without
    // the dump tool. SQLite is exempt.
    if (auto st = checkToolInstalled(cfg.Type); !st.ok()) return st;
  }
  if (cfg.Type == "sqlite") {
    struct stat st {};
    // For SQLite the Host field holds the path of the database file.
    if (::stat(cfg.Host.c_str(), &st) != 0) {
      return base::Errorf("sqlite file not accessible: stat %s: %s", cfg.Host, std::strerror(errno));
    }
    if (st.st_size == 0) return base::Error("sqlite file is empty");
    // stat succeeds without read permission on the file, so opening it is what shows that it can
    // be read.
    int fd = ::open(cfg.Host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Errorf("sqlite file not readable: open %s: %s", cfg.Host, std::strerror(errno));
    ::close(fd);
    return base::OkStatus();
  }
  if (cfg.Type == "postgresql") {
    pgConn c;
    if (auto st = pgOpen(cfg, &c); !st.ok()) return st;
    PGresult* r = PQexec(c.c, "SELECT 1");
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    // The message belongs to the connection and not to the result, so it can still be read after
    // PQclear.
    if (!ok) return base::Error(pgError(c.c));
    return base::OkStatus();
  }
  if (cfg.Type == "mysql") {
    myConn c;
    if (auto st = myOpen(cfg, &c); !st.ok()) return st;
    if (mysql_ping(c.m) != 0) return base::Error(mysql_error(c.m));
    return base::OkStatus();
  }
  // The lock is declared before the connection, so the connection is closed first and the lock
  // released last. Swapping the two would run dbclose outside the lock.
  std::lock_guard<std::mutex> lk(tdsMutex());
  tdsConn c;
  if (auto st = tdsOpen(cfg, &c); !st.ok()) return st;
  return tdsQuery(&c, "SELECT 1", nullptr);
}

std::pair<std::vector<std::string>, base::Status> DatabaseServiceImpl::ListDatabaseNames(const base::Context&,
                                                                                         const DBConfig& cfg) {
  std::vector<std::string> names;
  // A SQLite file has no server to list, so the result is an empty list with success.
  if (cfg.Type == "sqlite") return {names, base::OkStatus()};
  if (cfg.Type == "postgresql") {
    pgConn c;
    if (auto st = pgOpen(cfg, &c); !st.ok()) return {names, st};
    PGresult* r = PQexec(c.c, "SELECT datname FROM pg_database WHERE datistemplate = false");
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      PQclear(r);
      return {names, base::Errorf("query databases: %s", pgError(c.c))};
    }
    for (int i = 0; i < PQntuples(r); ++i) {
      if (!PQgetisnull(r, i, 0)) names.emplace_back(PQgetvalue(r, i, 0));
    }
    PQclear(r);
    return {names, base::OkStatus()};
  }
  if (cfg.Type == "mysql") {
    myConn c;
    if (auto st = myOpen(cfg, &c); !st.ok()) return {names, st};
    if (mysql_query(c.m, "SHOW DATABASES") != 0) {
      return {names, base::Errorf("query databases: %s", mysql_error(c.m))};
    }
    // Rows are fetched from the server one by one, so the result must be read to its end and freed
    // before the connection is used again or closed.
    MYSQL_RES* res = mysql_use_result(c.m);
    if (!res) return {names, base::Errorf("query databases: %s", mysql_error(c.m))};
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      if (!row[0] || !len) continue;
      // The length is passed on because the client library describes a field by pointer and
      // length.
      std::string name(row[0], len[0]);
      if (!isSystemDB(name)) names.push_back(std::move(name));
    }
    // mysql_fetch_row returns null at the end and on a lost connection alike; the error number
    // tells them apart. The names read so far are returned along with the error.
    base::Status end = mysql_errno(c.m) != 0 ? base::Status(base::Error(mysql_error(c.m))) : base::OkStatus();
    mysql_free_result(res);
    return {names, end};
  }
  if (cfg.Type == "mssql") {
    std::lock_guard<std::mutex> lk(tdsMutex());
    tdsConn c;
    if (auto st = tdsOpen(cfg, &c); !st.ok()) return {names, st};
    auto st = tdsQuery(&c,
                       "SELECT name FROM sys.databases WHERE state = 0 AND name NOT IN ('master', 'tempdb', 'model', "
                       "'msdb')",
                       &names);
    if (!st.ok()) return {names, base::Errorf("query databases: %s", st.message())};
    return {names, base::OkStatus()};
  }
  return {names, base::Errorf("unsupported database type: %s", cfg.Type)};
}

}  // namespace tarnel::services
