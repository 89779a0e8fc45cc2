// Lexical helpers for "/"-separated paths, shared by the domain checks and
// the configuration store. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/strings.h"

namespace tarnel::pathutil {

// Go's path.Clean (see base::CleanPath).
inline std::string Clean(std::string_view p) { return base::CleanPath(p); }

inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace tarnel::pathutil
