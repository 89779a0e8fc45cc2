/*
 * Serves one process-wide clock over CLOCK_BOOTTIME, whose Sleep waits on the caller's context.
 */
#include "pkg/platform/boot_clock.h"

#include <time.h>

namespace platform {

namespace {

class bootClock final : public base::Clock {
 public:
  base::Time Now() const override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return base::Time::FromUnix(ts.tv_sec, ts.tv_nsec);
  }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    // A zero or negative duration never waits: the answer is true unless the context is already
    // done.
    if (d.count() <= 0) return !ctx.Done();
    return !ctx.WaitFor(d);
  }
};

}  // namespace

std::shared_ptr<base::Clock> BootTimeClock() {
  static auto clock = std::make_shared<bootClock>();
  return clock;
}

}  // namespace platform
