// Helpers of the benchmarks: a numbered set of jobs run on several
// threads, and incompressible test bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/base/bytes.h"

namespace tarnel::bench {

// Runs jobs 0 .. count-1 on `tasks` threads, each thread taking the next
// number; false when a job answered false.
inline bool RunParallel(int count, int tasks, const std::function<bool(int)>& job) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < tasks; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        if (!job(i)) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

// n bytes of an xorshift sequence (a different one per seed): data no
// compressor shrinks.
inline base::Bytes Pattern(size_t n, uint64_t seed = 0) {
  base::Bytes b(n);
  uint64_t x = 0x9e3779b97f4a7c15ULL ^ (seed * 0xbf58476d1ce4e5b9ULL);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b.data() + i, &x, 8);
  }
  return b;
}

}  // namespace tarnel::bench
