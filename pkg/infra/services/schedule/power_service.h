// The power monitor: notices that the machine slept without asking the
// operating system. A task ticks at a fixed period on a clock that keeps
// counting while the machine is suspended; a gap between two ticks longer
// than gapDetect is announced as "power:resumed". A stalled process shows
// the same way as a sleeping one.
//
// Start may be called once; the loop ends with the context given to it.
#pragma once

#include <memory>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/domain/event/event.h"

namespace tarnel::services {

class PowerMonitor : public std::enable_shared_from_this<PowerMonitor> {
 public:
  // The clock is the suspend-counting boot clock when empty.
  PowerMonitor(std::shared_ptr<event::Bus> events, base::Duration tick_every, base::Duration gap_detect,
               std::shared_ptr<base::Clock> clock = nullptr);

  // The loop keeps the monitor alive until it ends.
  void Start(const base::Context& ctx);
  // Waits (real time) until the loop has ended; false when the timeout
  // passed first.
  bool WaitDone(base::Duration timeout);

 private:
  void loop(const base::Context& ctx);

  std::shared_ptr<event::Bus> events_;
  base::Duration tickEvery_;
  base::Duration gapDetect_;
  std::shared_ptr<base::Clock> clock_;
  base::Time lastTick_;  // touched by the loop task only
  base::CancelFunc cancel_;
  std::shared_ptr<base::Channel<int>> done_ = std::make_shared<base::Channel<int>>();
};

std::shared_ptr<PowerMonitor> NewPowerMonitor(std::shared_ptr<event::Bus> events, base::Duration tick_every,
                                              base::Duration gap_detect, std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace tarnel::services
