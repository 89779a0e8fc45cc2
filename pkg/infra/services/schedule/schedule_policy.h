// Schedule policies: the interval each policy stands for, the spreading of
// sources that share an interval over it (each gets a fixed phase inside
// every cycle), and the due rule that answers, for one source at one
// instant, due now, due after a delay, or not due, with a short reason.
//
// Nothing here starts a backup or keeps cooldowns. The phase table may be
// rebuilt and read from several tasks at once; everything else is pure.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/time.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

// A source's schedule settings; a key that is missing (or unreadable) is 0.
struct scheduleConfig {
  int DebounceMs = 0;
  int IntervalMinutes = 0;
  int Hour = 0;
  int Minute = 0;
  int Weekday = 0;
};

scheduleConfig parseScheduleConfig(const std::string& text);
// "hourly": interval_minutes (60 when 0 or less), "daily" 24 h, "weekly"
// 7 days, "monthly" 30 days; zero for "manual" and every other text.
base::Duration effectiveInterval(const source::Source& s);

// Go's Duration.Round: to a multiple of unit, halves away from zero.
base::Duration roundDuration(base::Duration d, base::Duration unit);

struct phaseEntry {
  int64_t sourceID = 0;
  base::Duration phase{0};
  base::Duration interval{0};
};

class phaseAssigner {
 public:
  // Rebuilds the table from the enabled sources: sources sharing an
  // interval are spread evenly over it in ascending id order.
  void assign(const std::vector<source::Source>& sources);
  std::pair<phaseEntry, bool> get(int64_t source_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, phaseEntry> phases_;
};

struct DueDecision {
  bool due = false;
  base::Duration delay{0};
  std::string reason;
};

// The due rule for one source at `now` (calendar parts in local time). It
// changes nothing; an hourly source without a phase logs one warning.
DueDecision shouldTriggerWithPhase(const phaseAssigner& phases, base::Time now, const source::Source& s);

}  // namespace tarnel::services
