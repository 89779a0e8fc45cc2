// Running a numbered set of jobs on several threads, for the benchmarks.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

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

}  // namespace tarnel::bench
