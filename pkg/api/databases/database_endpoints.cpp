/*
 * Answers the HTTP requests on database configurations and runs upkeep on the SQLite configuration
 * database. A handler checks the method first, then whichever of id, service and body it needs;
 * those helpers write their own error answer, so the handler simply returns when one comes back
 * empty. The service's outcome then becomes a status and JSON, and configurations pass through
 * maskedConfig on the way out. The two upkeep handlers bypass the service and run SQL on d_.db. A
 * failed connection test is a 200 whose body says error, because the request itself was carried
 * out.
 */
#include "pkg/api/databases/database_endpoints.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pkg/api/backup/backup_endpoints.h"
#include "pkg/api/request_helpers.h"
#include "pkg/api/sources/source_readonly.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/database/database.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::api {

namespace {

// Answered when the test of a stored configuration fails. The server's own text then goes to the
// log only, whereas the test of unsaved values returns it to the caller.
constexpr const char* kSavedTestAdvice =
    "Connection failed. Check host, port, credentials and database name in settings.";

// The comparison is exact, so HEAD does not pass for GET. On false the 405 is already written and
// the caller must return without writing again.
bool dbMethod(http::ResponseWriter& w, const http::Request& r, std::string_view method) {
  if (r.method == method) return true;
  writeError(w, 405, "method_not_allowed", "Use " + std::string(method));
  return false;
}

// The id of a `{id}` route: the path wildcard, else the query parameter of
// that name; answers 400 when it is missing or not a base-10 integer.
std::optional<int64_t> dbPathID(http::ResponseWriter& w, const http::Request& r, std::string_view name) {
  std::string text(r.PathValue(name));
  if (text.empty()) text = r.Query(name);
  if (text.empty()) {
    writeError(w, 400, "bad_request", base::Format("%s is required", name));
    return std::nullopt;
  }
  auto v = parseBase10(text);
  if (!v) {
    // The refused text is echoed: for name "id" and text "abc" the message is "invalid id: abc".
    writeError(w, 400, "bad_request", base::Format("invalid %s: %s", name, text));
    return std::nullopt;
  }
  return *v;
}

// The configuration as answered: the password never leaves the server.
base::Json maskedConfig(database::DBConfig c) {
  // The parameter is a copy, so the caller's configuration keeps its real password. The mask is
  // set even if there is no password, so an answer does not tell whether one is stored.
  c.Password = "****";
  return database::ToJson(c);
}

// A refusal of the service: its validation errors are the client's fault
// (400 with their text), everything else is the server's (500).
void writeDBFailure(http::ResponseWriter& w, const base::Error& err) {
  // The payload decides between 400 and 500. Its Msg is preferred, and the error's own message is
  // used only when Msg is empty.
  if (const auto* v = base::As<database::ValidationError>(err)) {
    writeError(w, 400, "bad_request", v->Msg.empty() ? err.message() : v->Msg);
    return;
  }
  writeError(w, 500, "internal_error", err.message());
}

// A lookup that found no configuration ("db config %d not found").
bool isDBNotFound(const base::Error& err) {
  const std::string& m = err.message();
  constexpr std::string_view suffix = "not found";
  // The length is checked first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix. "db config 42 not found" has 22 characters, so the last 9 are
  // compared, from offset 13. The 404 answers rest on this wording: if the message ended
  // differently, they would turn into 500.
  return m.size() >= suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A connection request turned into an unsaved configuration.
base::Result<database::DBConfig> dbConnConfig(const base::Json& body) {
  database::DBConfig c;
  if (!jsonrec::Reader(body)
           .Get("type", &c.Type)
           .Get("host", &c.Host)
           .Get("port", &c.Port)
           .Get("database", &c.Database)
           .Get("username", &c.Username)
           .Get("password", &c.Password)
           .Get("ssl_mode", &c.SSLMode)
           .ok()) {
    // This error has no ValidationError payload, which is how the two callers tell an undecodable
    // body from a refused type.
    return base::Error("invalid JSON");
  }
  // The match is exact and case-sensitive, so "MySQL" is refused. A new type has to be added here
  // before it can be tested or listed unsaved.
  if (c.Type != "mssql" && c.Type != "mysql" && c.Type != "postgresql" && c.Type != "sqlite") {
    std::string msg = base::Format("unsupported database type: %s", c.Type);
    // The text goes in twice, as the message and as the payload, so that writeDBFailure finds a
    // ValidationError and answers 400 instead of 500.
    return base::Error::WithPayload(msg, database::ValidationError{msg});
  }
  return c;
}

// The JSON body of a route that changes something; answers 400 "invalid
// JSON" when it does not decode.
std::optional<base::Json> dbBody(http::ResponseWriter& w, http::Request& r) {
  auto body = parseJSONBody(r);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "invalid JSON");
    return std::nullopt;
  }
  return *body;
}

// Reads one key of a partial update. A missing key or a null returns true and leaves *out empty,
// which stands for "no change". With the body {"port": 5433}, the port is set and the other fields
// stay empty. A value that does not convert to T returns false.
template <class T>
bool dbOptional(const base::Json& body, const char* key, std::optional<T>* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  // Decoding goes into a local value first, so a failed conversion leaves *out as it was.
  T v{};
  if (!base::JsonGet(body, key, &v).ok()) return false;
  *out = std::move(v);
  return true;
}

}  // namespace

std::shared_ptr<database::Service> DatabaseEndpoints::service(http::ResponseWriter& w) const {
  // After the 503 the null pointer is still returned, and the caller tests it to know that the
  // answer is already written.
  if (!d_.databases) writeError(w, 503, "service_unavailable", "Database service not available");
  return d_.databases;
}

void DatabaseEndpoints::handleDBList(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "GET")) return;
  auto svc = service(w);
  if (!svc) return;
  auto list = svc->ListConfigs(r.ctx);
  if (!list.ok()) {
    writeError(w, 500, "internal_error", list.error().message());
    return;
  }
  // Created explicitly as an array, because a default Json value is null and an empty list would
  // then be answered as null instead of [].
  base::Json items = base::Json::array();
  for (const auto& c : *list) items.push_back(maskedConfig(c));
  writeJSON(w, 200, base::Json{{"items", std::move(items)}});
}

void DatabaseEndpoints::handleDBCheckTool(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "GET")) return;
  auto svc = service(w);
  if (!svc) return;
  const std::string type = r.Query("type");
  if (type.empty()) {
    writeError(w, 400, "bad_request", "type is required");
    return;
  }
  // An unavailable tool is a normal 200 answer here, with available set to false. handleDBBackup
  // turns the same result into a 412.
  auto res = svc->CheckTool(type);
  base::Json out{{"available", res.Available}, {"tool", res.Tool}};
  // optional and message appear only when they carry something, so a client has to read a missing
  // optional as false.
  if (res.Optional) out["optional"] = true;
  if (!res.Message.empty()) out["message"] = res.Message;
  writeJSON(w, 200, out);
}

void DatabaseEndpoints::handleDBCreate(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "POST")) return;
  auto svc = service(w);
  if (!svc) return;
  auto body = dbBody(w, r);
  if (!body) return;
  database::CreateDBSourceParams p;
  if (!jsonrec::Reader(*body)
           .Get("name", &p.Name)
           .Get("group", &p.Group)
           .Get("type", &p.Type)
           .Get("host", &p.Host)
           .Get("port", &p.Port)
           .Get("database", &p.Database)
           .Get("username", &p.Username)
           .Get("password", &p.Password)
           .Get("ssl_mode", &p.SSLMode)
           .Get("timeout_sec", &p.TimeoutSec)
           .Get("dump_options", &p.DumpOptions)
           .Get("schedule", &p.Schedule)
           .Get("schedule_config", &p.ScheduleConfig)
           .Get("retention", &p.Retention)
           .Get("retention_custom", &p.RetentionCustom)
           .Get("repo_paths", &p.RepoPaths)
           .ok()) {
    writeError(w, 400, "bad_request", "invalid JSON");
    return;
  }
  // Neither the type nor the required fields are checked in this handler. CreateDBSource does
  // that, and its validation errors come back as 400 through writeDBFailure.
  auto res = svc->CreateDBSource(r.ctx, p);
  if (!res.ok()) return writeDBFailure(w, res.error());
  // Two ids are answered: config_id is the one the {id} routes of this family take, and source_id
  // names the backup source that belongs to it.
  writeJSON(
      w, 201,
      base::Json{{"source_id", res->SourceID}, {"config_id", res->ConfigID}, {"config", maskedConfig(res->Config)}});
}

void DatabaseEndpoints::handleDBTestRaw(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "POST")) return;
  auto svc = service(w);
  if (!svc) return;
  auto body = dbBody(w, r);
  if (!body) return;
  // The configuration is built from the body and lives only for this request; nothing is saved.
  auto cfg = dbConnConfig(*body);
  if (!cfg.ok()) {
    // Only the unsupported type carries the payload and keeps its own message. The other failure
    // falls through to the plain "invalid JSON".
    if (base::As<database::ValidationError>(cfg.error())) return writeDBFailure(w, cfg.error());
    return writeError(w, 400, "bad_request", "invalid JSON");
  }
  if (auto st = svc->TestConnection(r.ctx, *cfg); !st.ok()) {
    base::Log().Warn("db raw test connection failed",
                     {{"db_type", cfg->Type}, {"host", cfg->Host}, {"error", st.message()}});
    writeJSON(w, 200, base::Json{{"status", "error"}, {"error", st.message()}});
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

void DatabaseEndpoints::handleDBListNames(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "POST")) return;
  auto svc = service(w);
  if (!svc) return;
  auto body = dbBody(w, r);
  if (!body) return;
  auto cfg = dbConnConfig(*body);
  if (!cfg.ok()) {
    if (base::As<database::ValidationError>(cfg.error())) return writeDBFailure(w, cfg.error());
    return writeError(w, 400, "bad_request", "invalid JSON");
  }
  // The names and the status come back side by side, so the status is checked before the names are
  // used. No names at all is still a success, answered with an empty items array.
  auto [names, st] = svc->ListDatabaseNames(r.ctx, *cfg);
  if (!st.ok()) {
    base::Log().Warn("db list names failed", {{"db_type", cfg->Type}, {"host", cfg->Host}, {"error", st.message()}});
    writeJSON(w, 200, base::Json{{"status", "error"}, {"error", st.message()}});
    return;
  }
  base::Json items = base::Json::array();
  for (const auto& n : names) items.push_back(n);
  writeJSON(w, 200, base::Json{{"status", "ok"}, {"items", std::move(items)}});
}

void DatabaseEndpoints::handleDBGet(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "GET")) return;
  auto id = dbPathID(w, r, "id");
  if (!id) return;
  auto svc = service(w);
  if (!svc) return;
  // The password is masked before the answer, so the decrypted form is not needed here.
  auto cfg = svc->GetConfig(r.ctx, *id);
  if (!cfg.ok()) {
    if (isDBNotFound(cfg.error())) return writeError(w, 404, "not_found", cfg.error().message());
    return writeError(w, 500, "internal_error", cfg.error().message());
  }
  writeJSON(w, 200, maskedConfig(*cfg));
}

void DatabaseEndpoints::handleDBUpdate(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "PUT")) return;
  auto id = dbPathID(w, r, "id");
  if (!id) return;
  auto svc = service(w);
  if (!svc) return;
  auto body = dbBody(w, r);
  if (!body) return;
  database::UpdateDBConfigParams p;
  // The chain stops at the first bad value. Fields read before it may already be set in p, but p
  // is then dropped and nothing is updated. Keys not named here, such as type or repo_paths, are
  // ignored, so this route cannot change them.
  bool ok = dbOptional(*body, "name", &p.Name) && dbOptional(*body, "host", &p.Host) &&
            dbOptional(*body, "port", &p.Port) && dbOptional(*body, "database", &p.Database) &&
            dbOptional(*body, "username", &p.Username) && dbOptional(*body, "password", &p.Password) &&
            dbOptional(*body, "ssl_mode", &p.SSLMode) && dbOptional(*body, "timeout_sec", &p.TimeoutSec) &&
            dbOptional(*body, "dump_options", &p.DumpOptions) && dbOptional(*body, "enabled", &p.Enabled) &&
            dbOptional(*body, "schedule", &p.Schedule);
  if (!ok) {
    writeError(w, 400, "bad_request", "invalid JSON");
    return;
  }
  // An empty or masked password keeps the stored one.
  if (p.Password && (p.Password->empty() || *p.Password == "****")) p.Password.reset();
  auto cfg = svc->UpdateDBConfig(r.ctx, *id, p);
  if (!cfg.ok()) {
    // Validation errors are ruled out first, so one whose text happens to end in "not found" still
    // gets a 400 and not a 404.
    if (!base::As<database::ValidationError>(cfg.error()) && isDBNotFound(cfg.error())) {
      return writeError(w, 404, "not_found", cfg.error().message());
    }
    return writeDBFailure(w, cfg.error());
  }
  writeJSON(w, 200, maskedConfig(*cfg));
}

void DatabaseEndpoints::handleDBDelete(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "DELETE")) return;
  auto id = dbPathID(w, r, "id");
  if (!id) return;
  auto svc = service(w);
  if (!svc) return;
  if (auto st = svc->DeleteDBConfig(r.ctx, *id); !st.ok()) {
    writeError(w, 500, "internal_error", st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "deleted"}});
}

void DatabaseEndpoints::handleDBTestConnection(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "POST")) return;
  auto id = dbPathID(w, r, "id");
  if (!id) return;
  auto svc = service(w);
  if (!svc) return;
  // Logging in needs the real password, hence the decrypted form. This cfg must not be put into an
  // answer; only its type and host are logged.
  auto cfg = svc->GetDecryptedConfig(r.ctx, *id);
  if (!cfg.ok()) {
    if (isDBNotFound(cfg.error())) return writeError(w, 404, "not_found", cfg.error().message());
    return writeError(w, 500, "internal_error", cfg.error().message());
  }
  if (auto st = svc->TestConnection(r.ctx, *cfg); !st.ok()) {
    base::Log().Warn("db test connection failed",
                     {{"db_type", cfg->Type}, {"host", cfg->Host}, {"error", st.message()}});
    writeJSON(w, 200, base::Json{{"status", "error"}, {"error", kSavedTestAdvice}});
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

void DatabaseEndpoints::handleDBBackup(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "POST")) return;
  auto id = dbPathID(w, r, "id");
  if (!id) return;
  auto svc = service(w);
  if (!svc) return;
  // Only the type and the source id are used below, so the configuration is read without
  // decrypting it.
  auto cfg = svc->GetConfig(r.ctx, *id);
  if (!cfg.ok()) {
    if (isDBNotFound(cfg.error())) return writeError(w, 404, "not_found", cfg.error().message());
    return writeError(w, 500, "internal_error", cfg.error().message());
  }
  // Checked before anything is started, so a missing dump tool gives a 412 and no backup session.
  auto tool = svc->CheckTool(cfg->Type);
  if (!tool.Available) return writeError(w, 412, "tool_not_found", tool.Message);
  // On true the handler stops without writing, so the helper must already have answered.
  if (checkSourceReadOnly(d_.sources.get(), w, r, cfg->SourceID)) return;
  if (!d_.backups) return writeError(w, 500, "start_failed", "backup service not available");
  // The id in the path is a configuration id, but backups run on sources, so the source id is
  // taken from the configuration.
  StartOutcome o = startSourceBackup(*d_.backups, cfg->SourceID, "manual", false);
  if (o.started) {
    writeJSON(w, 200, base::Json{{"status", "started"}, {"source_id", cfg->SourceID}, {"session_id", o.session_id}});
    return;
  }
  // Neither started nor failed means that this source already has a backup running. The case is
  // handled first because the lines below read the error itself. Its code differs from that of the
  // next 409 although the text is the same, so clients should expect both.
  if (o.error.ok()) return writeError(w, 409, "backup_running", "Backup already running for this source");
  if (base::Is(o.error.error(), backup::ErrAlreadyRunning)) {
    return writeError(w, 409, "backup_already_running", "Backup already running for this source");
  }
  if (base::Is(o.error.error(), backup::ErrTooRecent)) {
    return writeError(w, 429, "backup_too_recent", "Backup started too recently, please wait");
  }
  writeError(w, 500, "start_failed", o.error.message());
}

void DatabaseEndpoints::handleDBTasks(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "GET")) return;
  auto id = dbPathID(w, r, "id");
  if (!id) return;
  auto svc = service(w);
  if (!svc) return;
  // There is no 404 branch here: whatever error ListTasks returns becomes a 500.
  auto tasks = svc->ListTasks(r.ctx, *id);
  if (!tasks.ok()) return writeError(w, 500, "internal_error", tasks.error().message());
  base::Json items = base::Json::array();
  for (const auto& t : *tasks) items.push_back(database::ToJson(t));
  writeJSON(w, 200, base::Json{{"items", std::move(items)}});
}

// SQLite refuses VACUUM inside an open transaction, so the statement has to run on its own. The
// page counts before and after serve only the log line and do not affect the answer.
void DatabaseEndpoints::handleDatabaseVacuum(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "POST")) return;
  if (!d_.db) return writeError(w, 500, "internal_error", "database not available");
  const int64_t before = d_.db->CountOrZero(r.ctx, "PRAGMA page_count", {});
  // VACUUM rebuilds the file and gives its free pages back; the database
  // keeps auto_vacuum off, where an incremental vacuum frees nothing.
  if (auto res = d_.db->Exec(r.ctx, "VACUUM"); !res.ok()) {
    base::Log().Error("database vacuum failed", {{"error", res.error().message()}});
    return writeError(w, 500, "internal_error", "vacuum failed: " + res.error().message());
  }
  // In WAL mode the rebuilt pages are first written to the log. The checkpoint copies them into
  // the main file and TRUNCATE cuts the log to zero bytes, so this step has to follow the VACUUM.
  // If it fails, the answer is a 500 although the VACUUM itself was done.
  if (auto res = d_.db->Exec(r.ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !res.ok()) {
    base::Log().Error("database WAL checkpoint failed", {{"error", res.error().message()}});
    return writeError(w, 500, "internal_error", "WAL checkpoint failed: " + res.error().message());
  }
  const int64_t after = d_.db->CountOrZero(r.ctx, "PRAGMA page_count", {});
  // From 500 pages down to 420, 80 is logged. If the count did not fall, or the first one was read
  // as 0, the result is 0 and not a negative number.
  base::Log().Info("database vacuumed via API", {{"freed_pages", before > after ? before - after : 0}});
  writeJSON(w, 200, base::Json{{"status", "ok"}, {"message", "database vacuumed"}});
}

void DatabaseEndpoints::handleDatabaseIntegrityCheck(http::ResponseWriter& w, http::Request& r) {
  if (!dbMethod(w, r, "POST")) return;
  if (!d_.db) return writeError(w, 500, "internal_error", "database not available");
  std::string result;
  // SQLite answers with the single text "ok" when it finds no problem, and with descriptions of
  // the problems otherwise.
  auto st = d_.db->QueryRow(r.ctx, "PRAGMA integrity_check", {}, [&](const sqlite::Row& row) {
    result = row.Text(0);
    return base::OkStatus();
  });
  if (!st.ok()) {
    base::Log().Error("database integrity check failed", {{"error", st.message()}});
    return writeError(w, 500, "internal_error", "integrity check failed: " + st.message());
  }
  // A damaged database is still a 200, because the check itself ran: status says error and result
  // holds SQLite's text. A 500 means that the query could not be run.
  writeJSON(w, 200, base::Json{{"status", result == "ok" ? "ok" : "error"}, {"result", result}});
}

}  // namespace tarnel::api
