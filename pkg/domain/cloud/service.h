// The cloud-backend service as its callers see it.
#pragma once

#include <cstdint>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::cloud {

class Service {
 public:
  virtual ~Service() = default;
  // Merges backend records that describe the same storage; returns how many
  // were removed.
  virtual base::Result<int64_t> DeduplicateBackends(const base::Context& ctx) = 0;
  virtual base::Status Delete(const base::Context& ctx, int64_t backend_id) = 0;
};

}  // namespace tarnel::cloud
