// The process's resident memory from /proc/self/status, and a fresh start
// of its peak, for benchmarks that measure what one run adds (Linux).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when absent.
inline int64_t statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  }
  return 0;
}

// Starts a new peak of resident memory at the current level (Linux: writing
// 5 to clear_refs resets VmHWM); false when the kernel refuses.
inline bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace bench
