// The progress counters of one restore run, shared by its file workers.
#pragma once

#include <cstdint>
#include <mutex>

#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::services {

struct RestoreService::Progress {
  std::mutex mu;  // taken before the service lock, never after
  int64_t restoredFiles = 0;
  int64_t restoredBytes = 0;
  int64_t failedFiles = 0;
};

}  // namespace tarnel::services
