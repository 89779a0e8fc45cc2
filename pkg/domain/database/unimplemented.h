// Bases for fakes of the database-source service and its store in tests: every
// method answers an error that is base::ErrNotImplemented, with the text "not
// implemented: <Method>"; a method without a Result or Status answers an empty
// value (a void one does nothing). A fake derives from it and overrides only
// what its test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/database/database.h"

namespace tarnel::database {

// database::Service with nothing implemented.
class UnimplementedService : public Service {
 public:
  base::Result<DBBackupResult> BackupDatabase(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("BackupDatabase");
  }
  ToolCheckResult CheckTool(const DBType&) override { return {}; }
  base::Result<CreateDBSourceResult> CreateDBSource(const base::Context&, const CreateDBSourceParams&) override {
    return base::NotImplemented("CreateDBSource");
  }
  base::Status DeleteDBConfig(const base::Context&, int64_t) override { return base::NotImplemented("DeleteDBConfig"); }
  base::Result<DBConfig> GetConfig(const base::Context&, int64_t) override { return base::NotImplemented("GetConfig"); }
  base::Result<DBConfig> GetDecryptedConfig(const base::Context&, int64_t) override {
    return base::NotImplemented("GetDecryptedConfig");
  }
  base::Result<std::vector<DBConfig>> ListConfigs(const base::Context&) override {
    return base::NotImplemented("ListConfigs");
  }
  base::Result<std::vector<DBBackupTask>> ListTasks(const base::Context&, int64_t) override {
    return base::NotImplemented("ListTasks");
  }
  base::Result<DBConfig> UpdateDBConfig(const base::Context&, int64_t, const UpdateDBConfigParams&) override {
    return base::NotImplemented("UpdateDBConfig");
  }
  base::Status TestConnection(const base::Context&, const DBConfig&) override {
    return base::NotImplemented("TestConnection");
  }
  std::pair<std::vector<std::string>, base::Status> ListDatabaseNames(const base::Context&, const DBConfig&) override {
    return {{}, base::NotImplemented("ListDatabaseNames")};
  }
};

// database::DBRepo with nothing implemented.
class UnimplementedDBRepo : public DBRepo {
 public:
  base::Result<std::vector<DBConfig>> ListConfigs(const base::Context&, int64_t) override {
    return base::NotImplemented("ListConfigs");
  }
  base::Result<std::vector<DBConfig>> ListAllConfigs(const base::Context&) override {
    return base::NotImplemented("ListAllConfigs");
  }
  base::Result<DBConfig> GetConfig(const base::Context&, int64_t) override { return base::NotImplemented("GetConfig"); }
  base::Result<DBConfig> GetConfigBySourceID(const base::Context&, int64_t) override {
    return base::NotImplemented("GetConfigBySourceID");
  }
  base::Status CreateConfig(const base::Context&, DBConfig*) override { return base::NotImplemented("CreateConfig"); }
  base::Status UpdateConfig(const base::Context&, const DBConfig&) override {
    return base::NotImplemented("UpdateConfig");
  }
  base::Status DeleteConfig(const base::Context&, int64_t) override { return base::NotImplemented("DeleteConfig"); }
  base::Status CreateTask(const base::Context&, DBBackupTask*) override { return base::NotImplemented("CreateTask"); }
  base::Status UpdateTask(const base::Context&, const DBBackupTask&) override {
    return base::NotImplemented("UpdateTask");
  }
  base::Result<DBBackupTask> GetTask(const base::Context&, int64_t) override { return base::NotImplemented("GetTask"); }
  base::Result<std::vector<DBBackupTask>> ListTasks(const base::Context&, int64_t) override {
    return base::NotImplemented("ListTasks");
  }
};

}  // namespace tarnel::database
