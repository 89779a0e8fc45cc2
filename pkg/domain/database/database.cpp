// Database-source records: JSON forms, display helpers and the name check.
#include "pkg/domain/database/database.h"

#include "pkg/base/format.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::database {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// The old password is lost, so mask a copy when the real one is still needed. An empty password
// becomes "****" as well, so the result does not tell whether one was set.
void DBConfig::MaskPassword() { Password = "****"; }

// Only a Port of 0 is replaced by a default: host "srv" and database "db" give "srv:3306/db" for
// mysql, but "srv:6543/db" once Port is 6543. A type without a default here shows the 0 as it is,
// "srv:0/db". User name and password are never part of the text.
std::string DBConfig::ConnectionDisplay() const {
  if (Type == "mssql") return base::Format("%s,%d/%s", Host, Port == 0 ? int64_t{1433} : Port, Database);
  if (Type == "sqlite") return Host;
  int64_t port = Port;
  if (port == 0 && Type == "mysql") port = 3306;
  if (port == 0 && Type == "postgresql") port = 5432;
  return base::Format("%s:%d/%s", Host, port, Database);
}

// The keys must stay the same as those FromJson reads below. The password is written as the record
// holds it, so call MaskPassword first when the result is meant for display.
Json ToJson(const DBConfig& c) {
  Json j = Json::object();
  Put(j, "id", c.ID);
  Put(j, "source_id", c.SourceID);
  Put(j, "type", c.Type);
  Put(j, "host", c.Host);
  Put(j, "port", c.Port);
  Put(j, "database", c.Database);
  Put(j, "username", c.Username);
  Put(j, "password", c.Password);
  PutOmit(j, "ssl_mode", c.SSLMode);
  PutOmit(j, "timeout_sec", c.TimeoutSec);
  PutOmit(j, "extra_params", c.ExtraParams);
  PutOmit(j, "dump_options", c.DumpOptions);
  Put(j, "created_at", c.CreatedAt);
  Put(j, "updated_at", c.UpdatedAt);
  return j;
}

Json ToJson(const DBBackupTask& t) {
  Json j = Json::object();
  Put(j, "id", t.ID);
  Put(j, "config_id", t.ConfigID);
  Put(j, "source_id", t.SourceID);
  Put(j, "status", t.Status);
  PutOmit(j, "dump_path", t.DumpPath);
  PutOmit(j, "size", t.Size);
  PutOmit(j, "duration_ms", t.DurationMs);
  PutOmit(j, "error", t.Error);
  Put(j, "started_at", t.StartedAt);
  PutOmit(j, "completed_at", t.CompletedAt);
  return j;
}

// The fields are read straight into out and nothing restores them, so do not rely on its contents
// after an error.
base::Status FromJson(const Json& j, DBConfig* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "database.DBConfig");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("source_id", &out->SourceID)
      .Get("type", &out->Type)
      .Get("host", &out->Host)
      .Get("port", &out->Port)
      .Get("database", &out->Database)
      .Get("username", &out->Username)
      .Get("password", &out->Password)
      .Get("ssl_mode", &out->SSLMode)
      .Get("timeout_sec", &out->TimeoutSec)
      .Get("extra_params", &out->ExtraParams)
      .Get("dump_options", &out->DumpOptions)
      .Get("created_at", &out->CreatedAt)
      .Get("updated_at", &out->UpdatedAt);
  // The chained reads return no status of their own; a value that could not be read is reported
  // only here.
  return r.status();
}

base::Status FromJson(const Json& j, DBBackupTask* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "database.DBBackupTask");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("config_id", &out->ConfigID)
      .Get("source_id", &out->SourceID)
      .Get("status", &out->Status)
      .Get("dump_path", &out->DumpPath)
      .Get("size", &out->Size)
      .Get("duration_ms", &out->DurationMs)
      .Get("error", &out->Error)
      .Get("started_at", &out->StartedAt)
      .Get("completed_at", &out->CompletedAt);
  return r.status();
}

namespace {

base::Status Invalid(std::string msg) {
  // The payload copies msg before the next line moves it away, so the error text and
  // ValidationError::Msg are the same.
  ValidationError v{msg};
  return base::Error::WithPayload(std::move(msg), std::move(v));
}

// An empty string counts as blank because the loop never runs. A NUL byte is not in the list, so a
// name made of one is not blank.
bool IsBlank(const std::string& s) {
  for (char c : s) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  }
  return true;
}

}  // namespace

// The order of the checks decides which message is given: an empty name for "oracle" reports the
// missing name, not the unsupported type. Past the second check the name has at least one
// character, which the later call of front() needs.
base::Status ValidateDatabaseName(const std::string& db_type, const std::string& name) {
  if (db_type == "sqlite" && IsBlank(name)) return base::Status();
  if (IsBlank(name)) return Invalid("database name is required");
  // A NUL ends a C string, so a name holding one would be cut short where it is passed on as such.
  if (name.find('\0') != std::string::npos) return Invalid("database name contains invalid characters");
  if (db_type == "mssql") {
    // Only listed characters pass, so a leading "-" needs no check of its own here. Nothing is
    // trimmed: " sales" is refused for its space.
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return Invalid("mssql database name must contain only letters, digits, and underscores");
    }
    return base::Status();
  }
  if (db_type == "mysql" || db_type == "postgresql" || db_type == "sqlite") {
    // The length is given because the set itself contains a NUL. Without it the view would end
    // there, and the newline and carriage return after it would no longer be refused. Adding a
    // character means raising the 11 as well.
    static constexpr std::string_view kBad{";|&$`\"'\\\0\n\r", 11};
    if (name.find_first_of(kBad) != std::string::npos) return Invalid("database name contains invalid characters");
    // The name is later handed to dump tools as an argument: a leading "-"
    // would read as an option there.
    if (name.front() == '-') return Invalid("database name contains invalid characters");
    return base::Status();
  }
  return Invalid(base::Format("unsupported database type: %s", db_type));
}

// Each input byte gives exactly one output byte, so cutting the input to 64 bytes also bounds the
// result. "../a b" becomes "_._a_b": the first dot is leading, the second is not. Different names
// can give the same part, as "a b" and "a_b" do, so it does not identify a database.
std::string DumpFileNamePart(std::string_view name) {
  constexpr size_t kMaxBytes = 64;
  std::string out;
  for (char c : name.substr(0, kMaxBytes)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || (c == '.' && !out.empty());
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? std::string("db") : out;
}

}  // namespace tarnel::database
