// The repository service as its callers see it: the registered
// repositories, registering cloud repositories, and registering the paths
// that sources use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::repository {

class Service {
 public:
  virtual ~Service() = default;
  // Every registered repository; a failed read is an error, never a short
  // list.
  virtual base::Result<std::vector<Repository>> List(const base::Context& ctx) = 0;
  // Writes the repository's configuration into the backend and registers
  // "cloud://<id>/<base path>"; an existing registration stays as it is.
  virtual base::Result<Repository> AddCloud(const base::Context& ctx, int64_t backend_id, const std::string& base_path,
                                            const std::string& password, bool encrypt) = 0;
  // Registers every repository path of every source that has no record.
  virtual base::Status AutoRegisterFromSources(const base::Context& ctx) = 0;
};

}  // namespace tarnel::repository
