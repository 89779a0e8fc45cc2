// The process's resident memory and its peak (platform::QueryProcessMemory),
// and a fresh start of the peak, for benchmarks that measure what one run
// adds (Linux).
#pragma once

#include <cstdint>
#include <fstream>

#include "pkg/platform/memory.h"

namespace bench {

// The resident bytes now (VmRSS), 0 when unknown.
inline int64_t residentNow() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<int64_t>(m->residentBytes) : 0;
}

// The peak of resident bytes (VmHWM), 0 when unknown.
inline int64_t peakResident() {
  auto m = platform::QueryProcessMemory();
  return m ? static_cast<int64_t>(m->peakResidentBytes) : 0;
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
