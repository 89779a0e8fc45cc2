// Database sources end to end: real PostgreSQL and MariaDB servers started
// for the test, and SQL Server through the stand-in sqlcmd; each dump runs
// through the backup service into a real repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/format.h"
#include "pkg/base/testing.h"
#include "pkg/infra/services/backup/testing/services_e2e_fixture.h"
#include "pkg/infra/services/database/database_service.h"
#include "tests/fixtures/db_servers.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::bg;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives one database service two ways: directly, to look at a dump file and its error texts, and
// through the backup service, to see what reaches the repository. SetUp gives the backup service a
// dumper over the same dbs object that the tests call, so tasks from both routes appear in one
// list. A test with a real server probes it, creates a source, dumps it, backs it up and finally
// spoils the stored password, which has to come last. The SQL Server tests steer a fake tool
// through environment variables, which must be set before the dump starts.
class DatabaseDump : public testing::BackupServiceFixture {
 protected:
  void SetUp() override {
    startBackups([this](BackupServiceDeps& d) {
      // The key callback yields the same 32 bytes on each call, so a password sealed when a source
      // is created can be opened again when its dump runs.
      dbs = NewDatabaseService(configs, sources, "dev1", [] { return base::SecretBytes(base::Bytes(32, 5)); });
      d.DBService = NewDatabaseDumper(dbs);
    });
  }

  base::Result<database::CreateDBSourceResult> create(const std::string& type, const fixtures::DBServer* s,
                                                      const std::string& password) {
    database::CreateDBSourceParams p;
    p.Type = type;
    p.Host = "127.0.0.1";
    // With a null s the port stays at its default and the user and database stay unset.
    if (s) {
      p.Port = s->port();
      p.Username = s->user();
      p.Database = s->database();
    }
    p.Password = password;
    p.RepoPaths = {(db.dir.path() / ("repo-" + type)).string()};
    return dbs->CreateDBSource(bg, p);
  }

  // The source's dump, through the backup service, ends in one snapshot
  // whose size is the dump's.
  void backUpAndCheck(const database::CreateDBSourceResult& made) {
    // A source has two ids here: the backup service and the snapshots go by SourceID, the dump
    // tasks by ConfigID. Mixing them up would look at another record.
    auto st = backups->BackupSource(bg, made.SourceID, "manual");
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto tasks = dbs->ListTasks(bg, made.ConfigID);
    ASSERT_TRUE(tasks.ok());
    ASSERT_FALSE(tasks->empty());
    // The newest task must come first: the callers have already made a dump with dumpHere, so the
    // list holds an older task as well.
    const auto& t = tasks->front();
    EXPECT_EQ(t.Status, "completed") << t.Error;
    EXPECT_GT(t.Size, 0);
    auto snaps = snapshotsOf(made.SourceID);
    // One snapshot is right even after an earlier dumpHere, because that call goes straight to the
    // database service and stores nothing in a repository.
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].TotalSize, t.Size);
    EXPECT_EQ(snaps[0].FileCount, 1);
    fs::path staging = data / "virtual" / std::to_string(made.SourceID);
    struct stat sb {};
    ASSERT_EQ(::stat(staging.c_str(), &sb), 0);
    // The mask drops the file type bits that stat puts in st_mode. What is left must be 0700, so
    // other users cannot enter the folder where dumps are staged.
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
  }

  // A dump into a folder of the test's own, for a look at the file.
  database::DBBackupResult dumpHere(int64_t config_id, const std::string& name) {
    // A dump that fails still gives an ok Result, with Status "failed" and the text in Error. An
    // error Result fails the test here, and the empty value returned then spares the caller from
    // dereferencing it.
    auto r = dbs->BackupDatabase(bg, config_id, (db.dir.path() / name).string());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : database::DBBackupResult{};
  }

  // A refused login is a failed task, and no dump file stays behind; the
  // task's error text.
  std::string dumpWithWrongPassword(int64_t config_id) {
    // This overwrites the password stored for the config, so later dumps of the same source would
    // fail too; call it after the checks that need a working login.
    database::UpdateDBConfigParams u;
    u.Password = "wrong";
    EXPECT_TRUE(dbs->UpdateDBConfig(bg, config_id, u).ok());
    auto bad = dumpHere(config_id, "bad");
    EXPECT_EQ(bad.Status, "failed");
    // is_empty throws when the folder is missing, so this line also relies on the dump having
    // created the folder before the login was refused.
    EXPECT_TRUE(fs::is_empty(db.dir.path() / "bad"));
    EXPECT_EQ(dbs->ListTasks(bg, config_id)->front().Status, "failed");
    return bad.Error;
  }

  // The server's login, whose password holds a space, a quote and a
  // backslash, in plain text as the probes take it.
  static database::DBConfig probeOf(const std::string& type, const fixtures::DBServer& s) {
    database::DBConfig c;
    c.Type = type;
    c.Host = "127.0.0.1";
    c.Port = s.port();
    c.Username = s.user();
    c.Password = s.password();
    c.Database = s.database();
    return c;
  }

  std::shared_ptr<database::Service> dbs;
};

TEST_F(DatabaseDump, PostgreSQLSourceBacksUp) {
  auto server = fixtures::StartPostgres();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto& pg = **server;
  // Making tarnel the owner gives that role the right to read the table, which pg_dump needs in
  // order to copy its rows.
  ASSERT_TRUE(pg.Exec("CREATE TABLE t(x int); INSERT INTO t VALUES (42); ALTER TABLE t OWNER TO tarnel").ok());

  database::DBConfig probe = probeOf("postgresql", pg);
  // The second TestConnection call runs just when the first has failed, since gtest evaluates the
  // streamed message on failure alone.
  EXPECT_TRUE(dbs->TestConnection(bg, probe).ok()) << dbs->TestConnection(bg, probe).message();
  auto [names, listed] = dbs->ListDatabaseNames(bg, probe);
  EXPECT_TRUE(listed.ok()) << listed.message();
  // Contains is used instead of an exact list because a new PostgreSQL server normally has a
  // "postgres" database of its own. template0 is a template, which the query filters out.
  EXPECT_THAT(names, Contains("shop"));
  EXPECT_THAT(names, Not(Contains("template0")));
  probe.Password = "wrong";
  // The text after the prefix comes from libpq and may differ between its versions, so the prefix
  // alone is compared.
  EXPECT_THAT(dbs->TestConnection(bg, probe).message(), StartsWith("open database: "));

  auto made = create("postgresql", &pg, pg.password());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto here = dumpHere(made->ConfigID, "look");
  ASSERT_EQ(here.Status, "completed") << here.Error;
  EXPECT_THAT(fs::path(here.DumpPath).filename().string(), StartsWith("shop_pg_"));
  // Archives in pg_dump's custom format begin with these five bytes; a plain SQL dump would begin
  // with text instead.
  EXPECT_EQ(base::testing::ReadFileText(here.DumpPath).substr(0, 5), "PGDMP") << "the custom archive format";
  struct stat sb {};
  ASSERT_EQ(::stat(here.DumpPath.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  backUpAndCheck(*made);

  // Comes after backUpAndCheck because it leaves the wrong password in the stored config.
  std::string bad = dumpWithWrongPassword(made->ConfigID);
  EXPECT_THAT(bad, StartsWith("pg_dump failed: exit status 1\nOutput: "));
  EXPECT_THAT(bad, HasSubstr("password authentication failed"));
}

TEST_F(DatabaseDump, MariaDBSourceBacksUp) {
  auto server = fixtures::StartMariaDB();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto& my = **server;
  ASSERT_TRUE(my.Exec("CREATE TABLE t(x int); INSERT INTO t VALUES (42);").ok());

  // MariaDB has no type of its own here: "mysql" covers both servers, for the probe and for the
  // dump.
  database::DBConfig probe = probeOf("mysql", my);
  EXPECT_TRUE(dbs->TestConnection(bg, probe).ok()) << dbs->TestConnection(bg, probe).message();
  auto [names, listed] = dbs->ListDatabaseNames(bg, probe);
  EXPECT_TRUE(listed.ok()) << listed.message();
  // An exact comparison works here, unlike for PostgreSQL, because isSystemDB removes the built-in
  // databases and "shop" is what remains.
  EXPECT_EQ(names, std::vector<std::string>{"shop"}) << "system databases are left out";

  auto made = create("mysql", &my, my.password());
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto here = dumpHere(made->ConfigID, "look");
  ASSERT_EQ(here.Status, "completed") << here.Error;
  std::string dump = base::testing::ReadFileText(here.DumpPath);
  EXPECT_THAT(dump, HasSubstr("CREATE TABLE `t`"));
  EXPECT_THAT(dump, HasSubstr("INSERT INTO `t` VALUES"));
  // The row is matched apart from the INSERT text so that a line break between VALUES and the row
  // does not matter.
  EXPECT_THAT(dump, HasSubstr("(42)"));
  backUpAndCheck(*made);

  std::string bad = dumpWithWrongPassword(made->ConfigID);
  EXPECT_THAT(bad, StartsWith("mysqldump failed: exit status 2\nOutput: "));
  EXPECT_THAT(bad, HasSubstr("Access denied"));
}

// Puts the stand-in sqlcmd first on PATH for one test.
class FakeSQLCmd {
 public:
  // PATH belongs to the whole process, so two of these must not be alive at once. create_symlink
  // throws if the link exists, so each object needs a folder without a bin/sqlcmd.
  explicit FakeSQLCmd(const fs::path& dir) : bin_(dir / "bin") {
    fs::create_directories(bin_);
    fs::create_symlink(TARNEL_FAKE_SQLCMD, bin_ / "sqlcmd");
    const char* old = ::getenv("PATH");
    // The text is copied at once, because the pointer from getenv may no longer be valid after
    // setenv changes the variable.
    old_ = old ? old : "";
    ::setenv("PATH", (bin_.string() + ":" + old_).c_str(), 1);
  }
  ~FakeSQLCmd() {
    ::setenv("PATH", old_.c_str(), 1);
    // Without this a mode such as "stall" would carry over into the next test in the process.
    for (const char* v : {"FAKE_SQLCMD_MODE", "FAKE_SQLCMD_RECORD", "FAKE_SQLCMD_CHILD_PID"}) ::unsetenv(v);
  }

 private:
  fs::path bin_;
  std::string old_;
};

TEST_F(DatabaseDump, SQLServerFakeToolArguments) {
  FakeSQLCmd fake(db.dir.path());
  // Must follow the construction of fake, which is what puts a sqlcmd on the PATH.
  EXPECT_TRUE(dbs->CheckTool("mssql").Available);
  struct row {
    std::string name, user, password, mode;
    int64_t port;
    // These are the arguments recorded ahead of "-Q", in order. The password is expected in the
    // environment instead, and is checked through wantPassword.
    std::vector<std::string> wantArgs;  // before "-Q"
    std::string wantPassword;
    std::string wantStatus, wantError;
  };
  // Port 1433 gives the server "localhost,1433", while port 0 gives plain "localhost". With user
  // and password both empty the tool gets "-E"; a password alone still selects "-U" with an empty
  // name. The last two rows cover a tool that exits well but writes no file, and one that exits
  // with status 1.
  std::vector<row> rows = {
      {"login",
       "sa",
       "pw 1",
       "write",
       1433,
       {"-S", "localhost,1433", "-U", "sa"},
       "SQLCMDPASSWORD=pw 1",
       "completed",
       ""},
      {"trusted", "", "", "write", 0, {"-S", "localhost", "-E"}, "SQLCMDPASSWORD unset", "completed", ""},
      {"password only", "", "pw", "write", 0, {"-S", "localhost", "-U", ""}, "SQLCMDPASSWORD=pw", "completed", ""},
      {"no file",
       "sa",
       "pw",
       "omit",
       0,
       {"-S", "localhost", "-U", "sa"},
       "SQLCMDPASSWORD=pw",
       "failed",
       "stat dump file: "},
      {"refused",
       "sa",
       "pw",
       "fail",
       0,
       {"-S", "localhost", "-U", "sa"},
       "SQLCMDPASSWORD=pw",
       "failed",
       "mssql backup failed: exit status 1\nOutput: Msg 18456"},
  };
  // Numbers the record file, database and folder of each row, so that a row cannot pass on what an
  // earlier one left behind.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string record = (db.dir.path() / base::Format("record-%d", n)).string();
    ::setenv("FAKE_SQLCMD_MODE", r.mode.c_str(), 1);
    ::setenv("FAKE_SQLCMD_RECORD", record.c_str(), 1);
    database::CreateDBSourceParams p;
    p.Type = "mssql";
    p.Host = "localhost";
    p.Port = r.port;
    p.Database = base::Format("Shop_%d", n);
    p.Username = r.user;
    p.Password = r.password;
    auto made = dbs->CreateDBSource(bg, p);
    ASSERT_TRUE(made.ok()) << made.error().message();
    // A quote in the folder name must reach the statement doubled.
    fs::path dir = db.dir.path() / base::Format("it's-%d", n);
    auto res = dbs->BackupDatabase(bg, made->ConfigID, dir.string());
    // Holds for the failing rows as well, because a failed dump is reported in res->Status.
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Status, r.wantStatus) << res->Error;
    if (!r.wantError.empty()) {
      EXPECT_THAT(res->Error, StartsWith(r.wantError));
    }
    if (r.mode == "omit") {
      EXPECT_THAT(res->Error, HasSubstr("\"NT SERVICE\\MSSQLSERVER\""));
    }
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<std::string> want = r.wantArgs;
    want.push_back("-Q");
    // For the "login" row want holds four arguments and "-Q", so seven lines are due: those five,
    // the statement and the password line. The "trusted" row has one argument fewer and gives six.
    // The size is asserted because the indexing below depends on it.
    ASSERT_EQ(lines.size(), want.size() + 2) << "arguments, the statement and the password line";
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);
    EXPECT_THAT(lines[want.size()], StartsWith(base::Format("BACKUP DATABASE [Shop_%d] TO DISK = '", n)));
    // For the first row the folder is "it's-0" and the statement must hold "it''s-0", since a
    // single quote would end the SQL string.
    EXPECT_THAT(lines[want.size()], HasSubstr("it''s-"));
    EXPECT_EQ(lines.back(), r.wantPassword);
    if (r.wantStatus == "completed") {
      EXPECT_EQ(base::testing::ReadFileText(res->DumpPath), "TAPE fake SQL Server backup\n");
      // The doubled quote belongs to the SQL text alone; the path handed back must name the real
      // folder.
      EXPECT_EQ(fs::path(res->DumpPath).parent_path(), dir);
    }
    ++n;
  }
}

TEST_F(DatabaseDump, StalledDumpKilledAtLimit) {
  FakeSQLCmd fake(db.dir.path());
  std::string childPid = (db.dir.path() / "helper.pid").string();
  ::setenv("FAKE_SQLCMD_MODE", "stall", 1);
  ::setenv("FAKE_SQLCMD_CHILD_PID", childPid.c_str(), 1);
  database::CreateDBSourceParams p;
  p.Type = "mssql";
  p.Host = "localhost";
  p.Database = "Shop";
  // One second is the limit under test, and it also keeps the wait for the stalled tool short.
  p.TimeoutSec = 1;
  p.RepoPaths = {(db.dir.path() / "repo").string()};
  auto made = dbs->CreateDBSource(bg, p);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto st = backups->BackupSource(bg, made->SourceID, "manual");
  ASSERT_FALSE(st.ok());
  // Two layers add their prefix: the dump's own error starts with "mssql backup failed: " and the
  // backup route puts "database backup failed: " before it.
  EXPECT_THAT(st.error().message(), StartsWith("database backup failed: mssql backup failed: "));
  EXPECT_THAT(st.error().message(), HasSubstr("killed at its time limit"));
  auto tasks = dbs->ListTasks(bg, made->ConfigID);
  ASSERT_TRUE(tasks.ok());
  // A single task shows that a dump stopped at its limit is not tried again.
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().Status, "failed");
  // What the tool printed before it was killed must survive into the task's error.
  EXPECT_THAT(tasks->front().Error, HasSubstr("Output: Processed 0 percent."));
  EXPECT_TRUE(snapshotsOf(made->SourceID).empty());
  // The tool's own helper process went with it: the whole group was killed.
  pid_t helper = 0;
  // The file may be missing or still empty at first, and a failed read leaves helper at 0, so the
  // read is repeated until a pid appears. It is asserted because the next check needs a real pid.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    std::ifstream(childPid) >> helper;
    return helper > 0;
  }));
  // The stat line reads like "1234 (name) Z 1 ...", with the state after the closing bracket. A
  // killed helper can stay a zombie until its new parent collects it, so Z counts as dead, as does
  // an empty line, which means the entry is gone.
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.empty() || line.find(") Z ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tarnel::services
