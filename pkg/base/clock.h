// Injectable clocks, so loops and timeouts can be tested without sleeping.
//
// Code that waits for wall-clock time takes a Clock. SystemClock() is the real
// one; FakeClock moves only when a test calls Advance/Set, and wakes every
// sleeper whose time has come. Both are safe to use from many threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Sleeps for d on this clock. Returns true when the time passed, false when
  // ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The process's real clock (local offset).
std::shared_ptr<Clock> SystemClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Date(2026, 1, 1, 0, 0, 0, 0));

  Time Now() const override;
  bool Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  void Set(Time t);
  // Number of threads blocked in Sleep whose time has not come and whose
  // context has not ended. A sleeper stops counting the moment Advance, Set
  // or its context releases it (whichever came first decides what its Sleep
  // returns), not only once its thread runs again: waiting for sleepers
  // after moving the clock waits for the next Sleep, not one about to return.
  size_t Sleepers() const;
  // Waits (real time, up to `timeout`) until at least n threads sleep on this
  // clock. Returns false when the timeout passed first.
  bool WaitForSleepers(size_t n, Duration timeout = std::chrono::seconds(10)) const;

 private:
  struct Sleeper;
  // Stops counting the sleepers whose wake time is not after now_; mu_ held.
  void releaseDue();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  size_t sleepers_ = 0;
  std::vector<std::shared_ptr<Sleeper>> waiting_;
  uint64_t generation_ = 0;
};

}  // namespace base
