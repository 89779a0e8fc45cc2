// What the guard's source files share: its logger, the manifest listing of
// one repository and the check of a source's cloud id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"

namespace tarnel::safety {

class repoStore;

// The logger with component "crossrepoguard".
base::Logger guardLog();

// One manifest of a source in a repository.
struct manifestName {
  std::string name;
  int64_t modTime = 0;  // Unix seconds
};
// The manifest files of the cloud id's folder, in listing order; a folder
// that cannot be listed gives none.
std::vector<manifestName> listManifestNames(const base::Context& ctx, repoStore& store, const std::string& cloud_id);

// The cloud id when it is safe to name a folder with; none else.
std::optional<std::string> checkedCloudID(const std::string& cloud_id);

}  // namespace tarnel::safety
