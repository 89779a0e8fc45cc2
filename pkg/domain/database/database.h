// Database-dump sources: connection settings, dump runs, the name check and
// the storage interface of both.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace tarnel::database
