// Repositories of the database-source tables (db_configs, db_backup_tasks)
// and of the configuration vault (config_vault_targets, config_vault_runs).
// They store what they are given; sealing passwords is their callers' job.
#pragma once

#include <memory>

#include "pkg/domain/config/config.h"
#include "pkg/domain/database/database.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

std::shared_ptr<database::DBRepo> NewDBConfigRepo(std::shared_ptr<DB> db);
std::shared_ptr<config::ConfigVaultTargetRepo> NewConfigVaultTargetRepo(std::shared_ptr<DB> db);
std::shared_ptr<config::ConfigVaultRunRepo> NewConfigVaultRunRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
