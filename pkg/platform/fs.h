// Small file-system helpers shared by the programs' start-up code.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/base/error.h"

namespace platform {

// mkdir -p: creates every missing folder of path with mode (before the
// umask); folders that exist are left as they are. An empty path is
// nothing to do. Fails with "mkdir <folder>: <reason>" for the first folder
// that cannot be created, or "mkdir <path>: not a directory" when path ends
// up being something else.
base::Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace platform
