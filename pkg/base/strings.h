// Small text helpers in the manner of Go's strings package. Header only;
// every function is pure.
#pragma once

#include <string_view>

namespace base {

// Go's unicode.IsSpace for the ASCII range: space, \t, \n, \v, \f, \r.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without leading and trailing ASCII white space (IsASCIISpace). Unlike
// Go's strings.TrimSpace it leaves non-ASCII spaces (U+00A0, U+2003...) in
// place. The result refers to s.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base
