// Lexical helpers for "/"-separated paths, shared by the domain checks and
// the configuration store. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/strings.h"

namespace tarnel::pathutil {

// Go's path.Clean (see base::CleanPath).
inline std::string Clean(std::string_view p) { return base::CleanPath(p); }

// A repository path in the form in which two spellings of one folder compare
// equal: backslashes read as "/", then cleaned. Case is kept: on Linux two
// names that differ in case are two folders.
inline std::string RepoPathKey(std::string_view p) {
  std::string s(p);
  for (char& ch : s) {
    if (ch == '\\') ch = '/';
  }
  return Clean(s);
}

inline bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path of `inner` relative to `outer` ("." when they are equal, "/"
// separators), when inner equals outer or lies below it; nothing otherwise.
// Both are cleaned first; callers pass absolute paths. Case is kept: on
// Linux two names that differ in case are two folders.
inline std::optional<std::string> RelIfInside(std::string_view outer, std::string_view inner) {
  const std::string o = Clean(outer);
  const std::string i = Clean(inner);
  if (o == i) return std::string(".");
  if (o == "/") return i.size() > 1 && i[0] == '/' ? std::optional<std::string>(i.substr(1)) : std::nullopt;
  if (i.size() > o.size() && HasPrefix(i, o) && i[o.size()] == '/') return i.substr(o.size() + 1);
  return std::nullopt;
}

// Whether inner equals outer or lies below it (see RelIfInside).
inline bool pathContains(std::string_view outer, std::string_view inner) {
  return RelIfInside(outer, inner).has_value();
}

}  // namespace tarnel::pathutil
