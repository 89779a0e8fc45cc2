// Helpers shared by the start-up's own files.
#pragma once

#include <sys/stat.h>

#include <string>

#include "pkg/base/log.h"

namespace tarnel::bootstrap {

// The logger of the start-up and shutdown steps.
inline base::Logger BootLog() { return base::Log().With({{"component", "bootstrap"}}); }
// The logger of the deferred start.
inline base::Logger DeferredLog() { return base::Log().With({{"component", "bootstrap-deferred"}}); }

// True when something exists at path (links followed).
inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarnel::bootstrap
