// The sync-control service as the backup service meets it: called from
// every backup run's task, several at once.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::sync {

class Service {
 public:
  virtual ~Service() = default;
  // Whether the pause switch is set for that source and repository; no
  // entry answers false.
  virtual base::Result<bool> IsRepoPaused(const base::Context& ctx, int64_t source_id,
                                          const std::string& repo_path) = 0;
};

}  // namespace tarnel::sync
