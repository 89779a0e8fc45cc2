// A byte-rate limiter shared by a group of writers: a token bucket counted
// in bytes, refilled by a tenth of the rate every 100 ms, holding at most two
// seconds of burst. A rate of zero or less means unlimited.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::ratelimit {

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  // Use NewLimiter.
  Limiter(int64_t rate, std::shared_ptr<base::Clock> clock);
  ~Limiter();

  // Takes n tokens, waiting while the bucket is empty. The context's error
  // when it ends during a wait (tokens already taken are kept).
  base::Status WaitN(const base::Context& ctx, int64_t n);
  void SetRate(int64_t rate);
  // Ends the refill task; later SetRate calls are ignored. Idempotent.
  void Stop();

  int64_t Rate() const { return bytesPerSecond_.load(); }
  // Tokens available now (for tests and progress displays).
  int64_t Available();

  // One refill step (what the refill task does every 100 ms).
  void refillOnce();

 private:
  friend std::shared_ptr<Limiter> NewLimiter(int64_t rate, std::shared_ptr<base::Clock> clock);
  void startRefill();

  std::atomic<int64_t> bytesPerSecond_{0};
  int64_t bucket_ = 0;
  int64_t fracAccum_ = 0;
  int64_t maxBucket_ = 0;
  std::mutex mu_;
  bool ticker_ = false;
  std::shared_ptr<base::Context> stopCtx_;
  base::CancelFunc stopCancel_;
  std::once_flag stopOnce_;
  bool stopped_ = false;
  std::shared_ptr<base::Clock> clock_;
};

// clock: the time source of refills and waits (base::SystemClock() by default).
std::shared_ptr<Limiter> NewLimiter(int64_t rate, std::shared_ptr<base::Clock> clock = nullptr);

// A destination of bytes (a file, a buffer).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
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
