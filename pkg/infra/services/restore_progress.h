// The progress counters of one restore run, shared by its file workers.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "pkg/infra/services/restore_service.h"

namespace tarnel::services {

struct RestoreService::Progress {
  std::mutex mu;  // taken before the service lock, never after
  int64_t restoredFiles = 0;
  int64_t restoredBytes = 0;
  int64_t failedFiles = 0;
  // Folders that received a rename, flushed once when the pool is done.
  std::set<std::string> renamedDirs;
};

}  // namespace tarnel::services
