// The activity_logs and cleanup_logs tables.
#pragma once

#include <memory>

#include "pkg/domain/config/log_service.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

std::shared_ptr<config::ActivityLogRepo> NewActivityLogRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
