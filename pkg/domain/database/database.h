// Database-dump sources: connection settings, dump runs, the name check and
// the storage interface of both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// Storage of database-source configurations and their dump runs.
class DBRepo {
 public:
  virtual ~DBRepo() = default;
  virtual base::Result<std::vector<DBConfig>> ListConfigs(const base::Context& ctx, int64_t source_id) = 0;
  virtual base::Result<std::vector<DBConfig>> ListAllConfigs(const base::Context& ctx) = 0;
  virtual base::Result<DBConfig> GetConfig(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<DBConfig> GetConfigBySourceID(const base::Context& ctx, int64_t source_id) = 0;
  virtual base::Status CreateConfig(const base::Context& ctx, DBConfig* c) = 0;
  virtual base::Status UpdateConfig(const base::Context& ctx, const DBConfig& c) = 0;
  virtual base::Status DeleteConfig(const base::Context& ctx, int64_t id) = 0;
  virtual base::Status CreateTask(const base::Context& ctx, DBBackupTask* t) = 0;
  virtual base::Status UpdateTask(const base::Context& ctx, const DBBackupTask& t) = 0;
  virtual base::Result<DBBackupTask> GetTask(const base::Context& ctx, int64_t id) = 0;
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
  // configuration cannot be read or the task cannot be recorded.
  virtual base::Result<DBBackupResult> BackupDatabase(const base::Context& ctx, int64_t config_id,
                                                      const std::string& dir) = 0;
  virtual ToolCheckResult CheckTool(const DBType& type) = 0;
  // Refusals of input carry a ValidationError payload.
  virtual base::Result<CreateDBSourceResult> CreateDBSource(const base::Context& ctx,
                                                            const CreateDBSourceParams& p) = 0;
  virtual base::Status DeleteDBConfig(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<DBConfig> GetConfig(const base::Context& ctx, int64_t id) = 0;           // masked
  virtual base::Result<DBConfig> GetDecryptedConfig(const base::Context& ctx, int64_t id) = 0;  // opened
  virtual base::Result<std::vector<DBConfig>> ListConfigs(const base::Context& ctx) = 0;        // masked
  virtual base::Result<std::vector<DBBackupTask>> ListTasks(const base::Context& ctx, int64_t config_id) = 0;
  virtual base::Result<DBConfig> UpdateDBConfig(const base::Context& ctx, int64_t id,
                                                const UpdateDBConfigParams& p) = 0;
  // The probes take a configuration whose password is in plain text.
  virtual base::Status TestConnection(const base::Context& ctx, const DBConfig& cfg) = 0;
  // Names read before a failure of the reading are returned with it.
  virtual std::pair<std::vector<std::string>, base::Status> ListDatabaseNames(const base::Context& ctx,
                                                                              const DBConfig& cfg) = 0;
};

}  // namespace tarnel::database
