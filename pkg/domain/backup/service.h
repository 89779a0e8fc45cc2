// The backup service as its callers see it.
#pragma once

#include <cstdint>
#include <map>

#include "pkg/base/context.h"
#include "pkg/domain/backup/backup.h"

namespace tarnel::backup {

class Service {
 public:
  virtual ~Service() = default;
  // Every backup in the live progress map, ended ones not yet removed
  // included, keyed by source id.
  virtual std::map<int64_t, BackupProgress> GetAllProgress(const base::Context& ctx) = 0;
};

}  // namespace tarnel::backup
