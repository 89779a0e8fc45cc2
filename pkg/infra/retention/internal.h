// Small helpers shared by the files of the retention service.
#pragma once

#include <string_view>

#include "pkg/base/log.h"

namespace tarnel::retention::internal {

// The service's loggers: "retention" for removals and policies, "gc" for
// the clean-ups that run inside a collection.
inline base::Logger RLog() { return base::Log().With({{"component", "retention"}}); }
inline base::Logger GCLog() { return base::Log().With({{"component", "gc"}}); }

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

}  // namespace tarnel::retention::internal
