// The database dump service's object, shared by its two source files (the
// settings and dumps, and the probes of a server).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/domain/database/database.h"
#include "pkg/domain/source/source.h"
#include "pkg/platform/process.h"

namespace tarnel::services {

std::string lowerASCII(std::string s);
// The text split at runs of white space; no quoting is understood.
std::vector<std::string> splitFields(const std::string& s);
// "sqlcmd", "mysqldump", "pg_dump", or "" for another type.
std::string toolOf(const database::DBType& type);
// Every entry of dir but ".parent-manifest.json", each as a single entry.
base::Status cleanStagingDir(const std::string& dir);
// The arguments of mysqldump; MariaDB's tool takes other SSL options and
// no GTID option.
std::vector<std::string> mysqldumpArgs(const database::DBConfig& cfg, bool mariadb);

class DatabaseServiceImpl final : public database::Service {
 public:
  DatabaseServiceImpl(std::shared_ptr<database::DBRepo> repo, std::shared_ptr<source::SourceRepo> sources,
                      std::string deviceID, std::function<base::SecretBytes()> sealKey,
                      std::shared_ptr<base::Clock> clock);

  base::Result<database::DBBackupResult> BackupDatabase(const base::Context& ctx, int64_t config_id,
                                                        const std::string& dir) override;
  database::ToolCheckResult CheckTool(const database::DBType& type) override;
  base::Result<database::CreateDBSourceResult> CreateDBSource(const base::Context& ctx,
                                                              const database::CreateDBSourceParams& p) override;
  base::Status DeleteDBConfig(const base::Context& ctx, int64_t id) override;
  base::Result<database::DBConfig> GetConfig(const base::Context& ctx, int64_t id) override;
  base::Result<database::DBConfig> GetDecryptedConfig(const base::Context& ctx, int64_t id) override;
  base::Result<std::vector<database::DBConfig>> ListConfigs(const base::Context& ctx) override;
  base::Result<std::vector<database::DBBackupTask>> ListTasks(const base::Context& ctx, int64_t config_id) override;
  base::Result<database::DBConfig> UpdateDBConfig(const base::Context& ctx, int64_t id,
                                                  const database::UpdateDBConfigParams& p) override;
  base::Status TestConnection(const base::Context& ctx, const database::DBConfig& cfg) override;
  std::pair<std::vector<std::string>, base::Status> ListDatabaseNames(const base::Context& ctx,
                                                                      const database::DBConfig& cfg) override;

 private:
  using dumped = base::Result<std::pair<std::string, int64_t>>;  // path and size
  base::Result<std::string> seal(const std::string& plain);
  void decryptPassword(database::DBConfig* cfg);
  base::Status checkToolInstalled(const database::DBType& type);
  dumped runBackup(const base::Context& ctx, const database::DBConfig& cfg, const std::string& dir);
  dumped backupMSSQL(const base::Context& ctx, const database::DBConfig& cfg, const std::string& dumpPath);
  dumped backupMySQL(const base::Context& ctx, const database::DBConfig& cfg, const std::string& dumpPath);
  dumped backupPostgreSQL(const base::Context& ctx, const database::DBConfig& cfg, const std::string& dumpPath);
  dumped backupSQLite(const base::Context& ctx, const database::DBConfig& cfg, const std::string& dumpPath);
  // Runs the tool found on the PATH in a process group of its own under ctx.
  base::Result<platform::CommandResult> runTool(const base::Context& ctx, const std::string& tool,
                                                platform::SpawnOptions opts);
  // Whether the mysqldump at path is MariaDB's; asked once per path.
  bool isMariaDBDump(const std::string& path);

  const std::shared_ptr<database::DBRepo> repo_;
  const std::shared_ptr<source::SourceRepo> sources_;
  const std::string deviceID_;
  const std::function<base::SecretBytes()> sealKey_;
  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, bool> mariadbTools_;  // guarded by mu_
};

}  // namespace tarnel::services
