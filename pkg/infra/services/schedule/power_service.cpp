// The power monitor's tick loop.
#include "pkg/infra/services/schedule/power_service.h"

#include "pkg/base/log.h"
#include "pkg/infra/services/schedule/schedule_policy.h"
#include "pkg/platform/boot_clock.h"

namespace tarnel::services {

PowerMonitor::PowerMonitor(std::shared_ptr<event::Bus> events, base::Duration tick_every, base::Duration gap_detect,
                           std::shared_ptr<base::Clock> clock)
    : events_(std::move(events)),
      tickEvery_(tick_every),
      gapDetect_(gap_detect),
      clock_(clock ? std::move(clock) : platform::BootTimeClock()) {}

std::shared_ptr<PowerMonitor> NewPowerMonitor(std::shared_ptr<event::Bus> events, base::Duration tick_every,
                                              base::Duration gap_detect, std::shared_ptr<base::Clock> clock) {
  return std::make_shared<PowerMonitor>(std::move(events), tick_every, gap_detect, std::move(clock));
}

void PowerMonitor::Start(const base::Context& ctx) {
  auto [lctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  // The monitor must already be owned by a shared_ptr, as NewPowerMonitor makes it;
  // shared_from_this throws on a bare object.
  base::Go(lctx, [self = shared_from_this()](const base::Context& c) { self->loop(c); });
}

// The loop sends nothing on done_ and just closes it, so the answer comes from Closed() and not
// from the receive.
bool PowerMonitor::WaitDone(base::Duration timeout) {
  if (done_->Closed()) return true;
  (void)done_->ReceiveFor(timeout);
  return done_->Closed();
}

void PowerMonitor::loop(const base::Context& ctx) {
  // The baseline is set before the loop runs, so a first gap of 91 s against a limit of 90 s is
  // announced too.
  lastTick_ = clock_->Now();
  base::RunLoop(ctx, *clock_, tickEvery_, tickEvery_, [this](const base::Context&) {
    base::Time t = clock_->Now();
    base::Duration gap = t.Sub(lastTick_);
    // Moved on before the limit is tested. If short gaps left it behind, ordinary 15 s ticks would
    // add up and pass 90 s at the seventh.
    lastTick_ = t;
    if (gap <= gapDetect_) return;
    base::Log().Info("power-resume detected",
                     {{"component", "power-monitor"}, {"slept_for", roundDuration(gap, std::chrono::seconds(1))}});
    if (events_) {
      // The cast cuts toward zero: 90 s and 1 ns is published as 90.
      events_->Publish(event::kPowerResumed,
                       event::PowerResumedEvent{std::chrono::duration_cast<std::chrono::seconds>(gap).count()});
    }
  });
  done_->Close();
}

}  // namespace tarnel::services
