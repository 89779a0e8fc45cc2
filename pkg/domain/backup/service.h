// The backup service as its callers see it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/base/context.h"
#include "pkg/domain/backup/backup.h"

namespace tarnel::backup {

class Service {
 public:
  virtual ~Service() = default;
  // Every backup in the live progress map, ended ones not yet removed
  // included, keyed by source id.
  virtual std::map<int64_t, BackupProgress> GetAllProgress(const base::Context& ctx) = 0;
  // Runs one backup of the source under the trigger name ("schedule",
  // "watch", "volume", "manual", ...) and returns when it has ended. A
  // refusal (already running, started too recently, outside the window,
  // disabled) is returned as the error.
  virtual base::Status BackupSource(const base::Context& ctx, int64_t source_id, const std::string& trigger) = 0;
  // Whether a backup of the source is under way.
  virtual bool IsRunning(int64_t source_id) = 0;
};

}  // namespace tarnel::backup
