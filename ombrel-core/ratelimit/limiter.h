// A byte-rate limiter shared by a group of writers: a token bucket counted
// in bytes, refilled by a tenth of the rate every 100 ms, holding at most two
// seconds of burst. A rate of zero or less means unlimited.
//
// Every rate from 1 to INT64_MAX is honoured exactly: the capacity (twice the
// rate) and the refill saturate at INT64_MAX instead of overflowing, and all
// token and time arithmetic is done in 128 bits.
//
// The refill is counted from the limiter's clock: whenever the limiter is
// used, it credits the whole 100 ms ticks that passed since the last credit
// (rate / 10 per tick, the tenths carried over), so no task runs per limiter
// and a clock that jumps ahead credits the whole jump. A writer takes what
// the bucket holds; for the rest it queues, and later refills pay the queue
// in arrival order before anything is put back into the bucket. A queued
// writer sleeps until its share has been paid, waking at least every 50 ms so
// that a new rate, Stop or the end of its context takes effect at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::ratelimit {

class Limiter {
 public:
  // Use NewLimiter.
  Limiter(int64_t rate, std::shared_ptr<base::Clock> clock);

  // Takes n tokens, waiting while the bucket is empty. The context's error
  // when it ends during a wait (tokens already taken are kept). Returns at
  // once when the limiter is unlimited or stopped.
  base::Status WaitN(const base::Context& ctx, int64_t n);
  void SetRate(int64_t rate);
  // Freezes the rate (later SetRate calls are ignored) and lets every
  // current and later wait pass at once. Idempotent.
  void Stop();

  int64_t Rate() const { return bytesPerSecond_.load(); }
  // Tokens available now (for tests and progress displays).
  int64_t Available();

  // Credits one 100 ms tick at the current rate, whatever the clock says
  // (for tests).
  void refillOnce();

 private:
  struct Reservation {
    int64_t remaining = 0;  // tokens still owed to this waiter
  };

  // Credits the whole ticks between the last credit and now.
  void refillLocked(base::Time now);
  // Adds ticks x rate / 10 tokens (with the carried tenths): first to the
  // queued waiters in order, the rest to the bucket up to its capacity.
  void creditLocked(int64_t ticks, int64_t rate);
  // How long the waiter r sleeps before looking again.
  base::Duration waitLocked(const Reservation& r, base::Time now, int64_t rate) const;
  void dropLocked(const std::shared_ptr<Reservation>& r);

  std::atomic<int64_t> bytesPerSecond_{0};
  int64_t bucket_ = 0;     // 0 .. maxBucket_
  int64_t fracAccum_ = 0;  // tenths of a token carried to the next tick, 0 .. 9
  int64_t maxBucket_ = 0;  // 2 x rate, at most INT64_MAX
  bool limited_ = false;   // a positive rate has been set: ticks are counted from lastTick_
  base::Time lastTick_;
  std::deque<std::shared_ptr<Reservation>> waiters_;
  std::mutex mu_;
  std::once_flag stopOnce_;
  bool stopped_ = false;
  std::shared_ptr<base::Clock> clock_;
};

// clock: the time source of refills and waits (base::SystemClock() by default).
std::shared_ptr<Limiter> NewLimiter(int64_t rate, std::shared_ptr<base::Clock> clock = nullptr);

// A destination of bytes (a file, a buffer), written by one task at a time.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes p and answers how many bytes it took; fewer than p.size() only
  // with an error.
  virtual base::Result<size_t> Write(std::span<const uint8_t> p) = 0;
};

// Wraps a sink so that every write first waits for tokens; a null limiter
// means no limit.
class Writer {
 public:
  Writer(ByteSink& w, std::shared_ptr<Limiter> limiter) : w_(w), limiter_(std::move(limiter)) {}
  base::Result<size_t> WriteContext(const base::Context& ctx, std::span<const uint8_t> p);
  base::Result<size_t> Write(std::span<const uint8_t> p) { return WriteContext(base::Context::Background(), p); }

 private:
  ByteSink& w_;
  std::shared_ptr<Limiter> limiter_;
};

inline Writer NewWriter(ByteSink& w, std::shared_ptr<Limiter> limiter) { return Writer(w, std::move(limiter)); }

}  // namespace ombrel::ratelimit
