// The targets of the benchmarks: one line each, "target <name> <ratio>
// <limit> met|missed", and a count of the missed ones for the exit code.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace tarnel::bench {

// The targets (and other checks) missed so far; a benchmark exits 1 when
// any was.
inline int misses = 0;

// Prints the line of a ratio that must be at most the limit (or, with
// atMost false, at least it), counting a miss.
inline void Target(const std::string& name, double ratio, double limit, bool atMost = true) {
  const bool met = atMost ? ratio <= limit : ratio >= limit;
  if (!met) ++misses;
  std::printf("target %s %.3f %.3f %s\n", name.c_str(), ratio, limit, met ? "met" : "missed");
  std::fflush(stdout);
}

// The time from a to b in seconds.
inline double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace tarnel::bench
