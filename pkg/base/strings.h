// Small text helpers in the manner of Go's strings and path packages.
// Header only; every function is pure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's strings.EqualFold for ASCII: equal when A-Z and a-z are taken as
// the same letter. Other bytes, those of multi-byte UTF-8 characters
// included, must match exactly.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Whether text holds any of the parts (byte for byte).
constexpr bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// A list of texts as Go's %v prints it: "[a b c]", "[]" when empty. Items
// are not quoted, so one that holds a space reads as two.
inline std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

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

// Go's path.Clean: the shortest lexically equal "/"-separated path.
// Repeated "/" collapse, "." elements go, ".." removes the element before
// it (and is dropped at the root), a trailing "/" goes except for the root;
// the empty path is ".".
inline std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace base
