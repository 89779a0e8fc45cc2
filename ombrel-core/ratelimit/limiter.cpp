#include "ombrel-core/ratelimit/limiter.h"

#include <algorithm>
#include <chrono>

#include "pkg/base/saturate.h"

namespace ombrel::ratelimit {

namespace {

__extension__ typedef unsigned __int128 u128;
using namespace std::chrono_literals;

constexpr int64_t kTickNs = 100'000'000;   // the refill step, 100 ms
constexpr base::Duration kMaxPoll = 50ms;  // a queued waiter looks again at least this often

}  // namespace

Limiter::Limiter(int64_t rate, std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = base::SystemClock();
  if (rate > 0) {
    bucket_ = rate;
    maxBucket_ = base::SaturatingMul(2, rate);
    bytesPerSecond_.store(rate);
    limited_ = true;
    lastTick_ = clock_->Now();
  }
}

void Limiter::refillLocked(base::Time now) {
  if (!limited_) return;
  if (now.Before(lastTick_)) {
    // The clock was set back: count from the new time, crediting nothing.
    lastTick_ = now;
    return;
  }
  const int64_t ticks = now.Sub(lastTick_).count() / kTickNs;
  if (ticks == 0) return;
  lastTick_ = lastTick_.Add(base::Duration(ticks * kTickNs));
  const int64_t rate = bytesPerSecond_.load();
  if (rate > 0) creditLocked(ticks, rate);
}

void Limiter::creditLocked(int64_t ticks, int64_t rate) {
  // Over k ticks the bucket gains floor((carry + k x rate) / 10): rate / 10
  // per tick plus the tenths of rate mod 10, carried between ticks.
  const u128 total = static_cast<u128>(fracAccum_) + static_cast<u128>(ticks) * static_cast<u128>(rate);
  fracAccum_ = static_cast<int64_t>(total % 10);
  u128 avail = static_cast<u128>(bucket_) + total / 10;
  while (avail > 0 && !waiters_.empty()) {
    Reservation& head = *waiters_.front();
    const u128 pay = std::min(avail, static_cast<u128>(head.remaining));
    head.remaining -= static_cast<int64_t>(pay);
    avail -= pay;
    if (head.remaining == 0) waiters_.pop_front();
  }
  bucket_ = static_cast<int64_t>(std::min(avail, static_cast<u128>(maxBucket_)));
}

base::Duration Limiter::waitLocked(const Reservation& r, base::Time now, int64_t rate) const {
  // Tokens that must arrive before r is paid: its own and those of every
  // waiter ahead of it.
  u128 owed = 0;
  for (const auto& w : waiters_) {
    owed += static_cast<u128>(w->remaining);
    if (w.get() == &r) break;
  }
  // The first tick count k with carry + k x rate >= 10 x owed.
  const u128 need = owed * 10 - static_cast<u128>(fracAccum_);
  const u128 ticks = (need + static_cast<u128>(rate) - 1) / static_cast<u128>(rate);
  const u128 intoTick = static_cast<u128>(std::max<int64_t>(now.Sub(lastTick_).count(), 0));
  const u128 due = ticks * static_cast<u128>(kTickNs) - std::min(intoTick, ticks * static_cast<u128>(kTickNs));
  const u128 poll = static_cast<u128>(std::chrono::duration_cast<base::Duration>(kMaxPoll).count());
  return base::Duration(static_cast<int64_t>(std::max<u128>(std::min(due, poll), 1)));
}

void Limiter::dropLocked(const std::shared_ptr<Reservation>& r) {
  // What the waiter was paid is kept; what it is still owed no longer
  // delays the waiters behind it.
  auto it = std::find(waiters_.begin(), waiters_.end(), r);
  if (it != waiters_.end()) waiters_.erase(it);
}

int64_t Limiter::Available() {
  std::lock_guard<std::mutex> l(mu_);
  refillLocked(clock_->Now());
  return bucket_;
}

void Limiter::refillOnce() {
  const int64_t rate = bytesPerSecond_.load();
  if (rate <= 0) return;
  std::lock_guard<std::mutex> l(mu_);
  creditLocked(1, rate);
}

base::Status Limiter::WaitN(const base::Context& ctx, int64_t n) {
  // Unlimited costs one atomic read.
  if (n <= 0 || bytesPerSecond_.load() <= 0) return base::OkStatus();
  std::shared_ptr<Reservation> mine;
  for (;;) {
    base::Duration wait;
    {
      std::lock_guard<std::mutex> l(mu_);
      const int64_t rate = bytesPerSecond_.load();
      if (rate <= 0 || stopped_) {
        if (mine) dropLocked(mine);
        return base::OkStatus();
      }
      const base::Time now = clock_->Now();
      refillLocked(now);
      if (!mine) {
        const int64_t t = std::min(n, bucket_);
        bucket_ -= t;
        n -= t;
        if (n == 0) return base::OkStatus();
        mine = std::make_shared<Reservation>(Reservation{n});
        waiters_.push_back(mine);
      } else if (mine->remaining == 0) {
        return base::OkStatus();
      }
      wait = waitLocked(*mine, now, rate);
    }
    if (!clock_->Sleep(ctx, wait)) {
      std::lock_guard<std::mutex> l(mu_);
      dropLocked(mine);
      return ctx.Err();
    }
  }
}

void Limiter::SetRate(int64_t rate) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  const base::Time now = clock_->Now();
  refillLocked(now);  // the time so far counts at the old rate
  bytesPerSecond_.store(rate);
  if (rate <= 0) return;
  maxBucket_ = base::SaturatingMul(2, rate);
  if (bucket_ > maxBucket_) bucket_ = maxBucket_;
  if (!limited_) {
    // Limited for the first time: a full second to start with.
    limited_ = true;
    bucket_ = rate;
    lastTick_ = now;
  }
}

void Limiter::Stop() {
  std::call_once(stopOnce_, [&] {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
  });
}

std::shared_ptr<Limiter> NewLimiter(int64_t rate, std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Limiter>(rate, std::move(clock));
}

base::Result<size_t> Writer::WriteContext(const base::Context& ctx, std::span<const uint8_t> p) {
  if (limiter_) {
    base::Status st = limiter_->WaitN(ctx, static_cast<int64_t>(p.size()));
    if (!st.ok()) return st.error();
  }
  return w_.Write(p);
}

}  // namespace ombrel::ratelimit
