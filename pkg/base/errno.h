// The text of an errno value. Header only.
#pragma once

#include <cstring>
#include <string>

namespace base {

// errno's text as Go's syscall.Errno prints it: strerror's text with a
// lower-case first letter ("no such file or directory").
inline std::string ErrnoText(int e) {
  char buf[256];
  std::string s = strerror_r(e, buf, sizeof buf);  // GNU form: thread-safe, returns the text
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace base
