// Database-dump sources: connection settings, dump runs, the name check and
// the storage interface of both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::database {

using DBType = std::string;  // "sqlite", "mysql", "postgresql", "mssql"

struct DBConfig {
  int64_t ID = 0;
  int64_t SourceID = 0;
  DBType Type;
  std::string Host;  // for "sqlite" the database file
  int64_t Port = 0;  // 0: the type's default
  std::string Database;
  std::string Username;
  std::string Password;  // sealed at rest by the database service
  std::string SSLMode;
  int64_t TimeoutSec = 0;
  std::string ExtraParams;
  std::string DumpOptions;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  // Replaces the password with "****".
  void MaskPassword();
  // The connection as shown to users ("host:port/db", "host,port/db", file).
  std::string ConnectionDisplay() const;
  bool operator==(const DBConfig&) const = default;
};

struct DBBackupTask {
  int64_t ID = 0;
  int64_t ConfigID = 0;
  int64_t SourceID = 0;
  std::string Status;
  std::string DumpPath;
  int64_t Size = 0;
  int64_t DurationMs = 0;
  std::string Error;
  int64_t StartedAt = 0;
  int64_t CompletedAt = 0;
  bool operator==(const DBBackupTask&) const = default;
};

base::Json ToJson(const DBConfig& c);
base::Json ToJson(const DBBackupTask& t);
base::Status FromJson(const base::Json& j, DBConfig* out);
base::Status FromJson(const base::Json& j, DBBackupTask* out);

// A refused database name; its text is the message itself.
struct ValidationError {
  std::string Msg;
};

// Checks the name of a database to dump for the given type. The error
// carries a ValidationError payload.
base::Status ValidateDatabaseName(const std::string& db_type, const std::string& name);

// The form of a database name that a dump file's name carries: one file
// name element, whatever the name holds. Every byte but ASCII letters,
// digits, "-", "_" and "." becomes "_", as does a leading "."; at most 64
// bytes are kept; an empty result is "db". The name handed to the dump tool
// stays as it is.
std::string DumpFileNamePart(std::string_view name);

// Storage of database-source configurations and their dump runs (tables
// db_configs, db_backup_tasks). Passwords are stored as the caller gives
// them (the service seals them). Safe to call from several tasks at once.
class DBRepo {
 public:
  virtual ~DBRepo() = default;
  // The source's configurations in id order; none is an empty list.
  virtual base::Result<std::vector<DBConfig>> ListConfigs(const base::Context& ctx, int64_t source_id) = 0;
  // Every configuration in id order; none is an empty list.
  virtual base::Result<std::vector<DBConfig>> ListAllConfigs(const base::Context& ctx) = 0;
  // Absent: the error "db config %d not found".
  virtual base::Result<DBConfig> GetConfig(const base::Context& ctx, int64_t id) = 0;
  // The source's configuration; absent: "db config for source %d not found".
  virtual base::Result<DBConfig> GetConfigBySourceID(const base::Context& ctx, int64_t source_id) = 0;
  // Inserts the configuration as given and sets its ID.
  virtual base::Status CreateConfig(const base::Context& ctx, DBConfig* c) = 0;
  // Rewrites the connection fields and UpdatedAt of the row with c.ID; an
  // absent row is no error (nothing changes).
  virtual base::Status UpdateConfig(const base::Context& ctx, const DBConfig& c) = 0;
  // Removes the row; an absent one is no error.
  virtual base::Status DeleteConfig(const base::Context& ctx, int64_t id) = 0;
  // Inserts the run and sets its ID, then keeps only the configuration's
  // 50 newest runs (a failed pruning is logged, not returned).
  virtual base::Status CreateTask(const base::Context& ctx, DBBackupTask* t) = 0;
  // Rewrites the outcome fields of the run with t.ID; an absent run is no
  // error (nothing changes).
  virtual base::Status UpdateTask(const base::Context& ctx, const DBBackupTask& t) = 0;
  // Absent: the error "db backup task %d not found".
  virtual base::Result<DBBackupTask> GetTask(const base::Context& ctx, int64_t id) = 0;
  // The configuration's runs, newest first; none is an empty list.
  virtual base::Result<std::vector<DBBackupTask>> ListTasks(const base::Context& ctx, int64_t config_id) = 0;
};

// The outcome of one dump run: "completed" with the dump file, or "failed"
// with the error text.
struct DBBackupResult {
  int64_t TaskID = 0;
  int64_t ConfigID = 0;
  std::string Status;
  std::string DumpPath;
  int64_t Size = 0;
  std::string Error;
};

// Whether the dump tool of a type is installed.
struct ToolCheckResult {
  bool Available = false;
  std::string Tool;
  bool Optional = false;
  std::string Message;
};

// A new database source with its connection; the password in plain text.
struct CreateDBSourceParams {
  std::string Name;
  std::string Group;
  DBType Type;
  std::string Host;
  int64_t Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string SSLMode;
  int64_t TimeoutSec = 0;
  std::string DumpOptions;
  std::string Schedule;
  std::string ScheduleConfig;
  std::string Retention;
  std::string RetentionCustom;
  std::vector<std::string> RepoPaths;
};

struct CreateDBSourceResult {
  int64_t SourceID = 0;
  int64_t ConfigID = 0;
  DBConfig Config;  // password masked
};

// A change of a configuration; absent fields stay as they are.
struct UpdateDBConfigParams {
  std::optional<std::string> Host;
  std::optional<int64_t> Port;
  std::optional<std::string> Database;
  std::optional<std::string> Username;
  std::optional<std::string> Password;  // "" and "****" keep the stored one
  std::optional<std::string> SSLMode;
  std::optional<int64_t> TimeoutSec;
  std::optional<std::string> DumpOptions;
  std::optional<std::string> Name;
  std::optional<bool> Enabled;
  std::optional<std::string> Schedule;
};

// Database sources: their settings, the dump before each backup, the tool
// check and the probes of a server. Every call may run from any task; a
// dump blocks its caller until the tool ends or its time limit passes.
class Service {
 public:
  virtual ~Service() = default;
  // Dumps the configuration's database into dir and records the run as a
  // task. A failed dump is a "failed" result; errors only when the
  // configuration cannot be read ("get config: db config %d not found" when
  // absent) or the task cannot be recorded.
  virtual base::Result<DBBackupResult> BackupDatabase(const base::Context& ctx, int64_t config_id,
                                                      const std::string& dir) = 0;
  // Whether the type's dump tool is on the PATH (SQLite needs none); an
  // unknown type is unavailable with "unsupported database type".
  virtual ToolCheckResult CheckTool(const DBType& type) = 0;
  // Creates the source, its cloud id and repository paths and the
  // configuration with the password sealed; a failed step removes the new
  // source again. Refusals of input carry a ValidationError payload.
  virtual base::Result<CreateDBSourceResult> CreateDBSource(const base::Context& ctx,
                                                            const CreateDBSourceParams& p) = 0;
  // Removes the configuration, then its source (a failure of the latter is
  // logged). Absent: the repository's "db config %d not found".
  virtual base::Status DeleteDBConfig(const base::Context& ctx, int64_t id) = 0;
  // The configuration with its password masked; absent: "db config %d not
  // found".
  virtual base::Result<DBConfig> GetConfig(const base::Context& ctx, int64_t id) = 0;
  // The configuration with its password opened (a password that does not
  // open is kept as stored, and logged); absent as for GetConfig.
  virtual base::Result<DBConfig> GetDecryptedConfig(const base::Context& ctx, int64_t id) = 0;
  // Every configuration, passwords masked; none is an empty list.
  virtual base::Result<std::vector<DBConfig>> ListConfigs(const base::Context& ctx) = 0;
  // The configuration's runs, newest first; none is an empty list.
  virtual base::Result<std::vector<DBBackupTask>> ListTasks(const base::Context& ctx, int64_t config_id) = 0;
  // Applies the given fields to the configuration (and name, enabled and
  // schedule to its source, best effort) and answers it masked. Absent:
  // "db config %d not found"; refused input carries a ValidationError.
  virtual base::Result<DBConfig> UpdateDBConfig(const base::Context& ctx, int64_t id,
                                                const UpdateDBConfigParams& p) = 0;
  // Connects with the configuration, whose password is in plain text, and
  // answers the failure (the tool's or the driver's text) when it cannot.
  virtual base::Status TestConnection(const base::Context& ctx, const DBConfig& cfg) = 0;
  // The server's database names, system ones left out (none for SQLite).
  // Names read before a failure of the reading are returned with it.
  virtual std::pair<std::vector<std::string>, base::Status> ListDatabaseNames(const base::Context& ctx,
                                                                              const DBConfig& cfg) = 0;
};

}  // namespace tarnel::database
