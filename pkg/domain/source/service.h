// The source service as its callers see it.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::source {

struct DetachResult {
  int SourcesUpdated = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Removes the path (exact comparison) from every source that lists it.
  // Fails only when the sources cannot be listed.
  virtual base::Result<DetachResult> DetachRepository(const base::Context& ctx, const std::string& repo_path) = 0;
};

}  // namespace tarnel::source
