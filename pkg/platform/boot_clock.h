// A clock that keeps counting while the machine is suspended.
//
// Linux's CLOCK_BOOTTIME: the time since boot, suspended time included, so
// that two readings around a sleep differ by the sleep. Its instants are
// meaningful only relative to each other. Sleeping waits real time.
#pragma once

#include <memory>

#include "pkg/base/clock.h"

namespace platform {

std::shared_ptr<base::Clock> BootTimeClock();

}  // namespace platform
