// Small helpers shared by the files of the cloud blob store.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnel::cloudstore::internal {

inline bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs job(0, w) .. job(count-1, w) on up to `tasks` threads, each taking
// the next number, and returns when all are done; w (below `tasks`) names
// the thread, so a job may keep per-thread state without a lock. The first exception a job throws
// is thrown again here once every thread has ended (the jobs not yet taken
// are then skipped), as it would be from a plain loop.
inline void ForEachConcurrently(size_t count, size_t tasks, const std::function<void(size_t, size_t)>& job) {
  const size_t threads = std::min(count, std::max<size_t>(tasks, 1));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) job(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr first;
  auto run = [&](size_t worker) {
    for (size_t i = next++; i < count; i = next++) {
      try {
        job(i, worker);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
        next = count;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(run, t);
  run(0);
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace tarnel::cloudstore::internal
