// Lists as log values, in the form Go's %v prints a slice: "[a b c]".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::services {

inline std::string LogList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

inline std::string LogList(const std::vector<int64_t>& v) {
  std::vector<std::string> s;
  s.reserve(v.size());
  for (int64_t x : v) s.push_back(std::to_string(x));
  return LogList(s);
}

}  // namespace tarnel::services
