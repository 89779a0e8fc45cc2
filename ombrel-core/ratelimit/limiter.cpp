#include "ombrel-core/ratelimit/limiter.h"

#include <algorithm>
#include <chrono>

#include "pkg/base/task.h"

namespace ombrel::ratelimit {

using namespace std::chrono_literals;

Limiter::Limiter(int64_t rate, std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = base::SystemClock();
  if (rate > 0) {
    bucket_ = rate;
    maxBucket_ = 2 * rate;
    bytesPerSecond_.store(rate);
  }
}

Limiter::~Limiter() {
  if (ticker_) stopCancel_();
}

void Limiter::startRefill() {
  // Called with mu_ held, once: the task holds only a weak reference, so a
  // dropped limiter ends its task at the next tick.
  ticker_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopCancel_ = cancel;
  std::weak_ptr<Limiter> weak = weak_from_this();
  std::shared_ptr<base::Clock> clock = clock_;
  base::Go(ctx, [weak, clock](const base::Context& c) {
    base::RunLoop(c, *clock, 100ms, 100ms, [weak](const base::Context&) {
      if (auto self = weak.lock()) self->refillOnce();
    });
  });
}

void Limiter::refillOnce() {
  const int64_t rate = bytesPerSecond_.load();
  if (rate <= 0) return;
  std::lock_guard<std::mutex> l(mu_);
  bucket_ += rate / 10;
  fracAccum_ += rate % 10;
  if (fracAccum_ >= 10) {
    bucket_ += fracAccum_ / 10;
    fracAccum_ %= 10;
  }
  bucket_ = std::min(bucket_, maxBucket_);
}

int64_t Limiter::Available() {
  std::lock_guard<std::mutex> l(mu_);
  return bucket_;
}

base::Status Limiter::WaitN(const base::Context& ctx, int64_t n) {
  while (n > 0 && bytesPerSecond_.load() > 0) {
    std::unique_lock<std::mutex> l(mu_);
    if (bucket_ <= 0) {
      l.unlock();
      if (!clock_->Sleep(ctx, 10ms)) return ctx.Err();
      continue;
    }
    int64_t t = std::min(n, bucket_);
    bucket_ -= t;
    l.unlock();
    n -= t;
    if (n > 0 && !clock_->Sleep(ctx, 50ms)) return ctx.Err();
  }
  return base::OkStatus();
}

void Limiter::SetRate(int64_t rate) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  bytesPerSecond_.store(rate);
  if (rate <= 0) return;
  maxBucket_ = 2 * rate;
  if (bucket_ > maxBucket_) bucket_ = maxBucket_;
  if (!ticker_) {
    bucket_ = rate;
    startRefill();
  }
}

void Limiter::Stop() {
  std::call_once(stopOnce_, [&] {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    if (ticker_) stopCancel_();
  });
}

std::shared_ptr<Limiter> NewLimiter(int64_t rate, std::shared_ptr<base::Clock> clock) {
  auto l = std::make_shared<Limiter>(rate, std::move(clock));
  if (rate > 0) {
    std::lock_guard<std::mutex> g(l->mu_);
    l->startRefill();
  }
  return l;
}

base::Result<size_t> Writer::WriteContext(const base::Context& ctx, std::span<const uint8_t> p) {
  if (limiter_) {
    base::Status st = limiter_->WaitN(ctx, static_cast<int64_t>(p.size()));
    if (!st.ok()) return st.error();
  }
  return w_.Write(p);
}

}  // namespace ombrel::ratelimit
