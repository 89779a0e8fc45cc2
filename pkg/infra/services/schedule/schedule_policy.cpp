// The schedule policies, the phase table and the due rule.
#include "pkg/infra/services/schedule/schedule_policy.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/services/common/log_list.h"

namespace tarnel::services {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

base::Logger policyLog() { return base::Log().With({{"component", "schedule"}}); }

std::string timeOfDay(base::Time t) {
  auto c = t.Local().civil();
  return base::Format("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

}  // namespace

// Text that fails to parse gives the same zeros as an empty one, and callers cannot tell them
// apart: "{not json" leaves an hourly source at 60 minutes and a daily one at 02:00.
scheduleConfig parseScheduleConfig(const std::string& text) {
  scheduleConfig c;
  if (text.empty()) return c;
  auto j = base::JsonParse(text);
  if (!j.ok() || !j->is_object()) return c;
  // Each key on its own: one that does not hold an integer stays 0.
  auto read = [&](const char* key, int* out) {
    int v = 0;
    if (base::JsonGet(*j, key, &v).ok()) *out = v;
  };
  read("debounce_ms", &c.DebounceMs);
  read("interval_minutes", &c.IntervalMinutes);
  read("hour", &c.Hour);
  read("minute", &c.Minute);
  read("weekday", &c.Weekday);
  return c;
}

// The comparison is exact, so "Hourly" with a capital falls through to zero. A zero result keeps a
// source out of the phase table.
base::Duration effectiveInterval(const source::Source& s) {
  if (s.Schedule == source::kScheduleHourly) {
    int m = parseScheduleConfig(s.ScheduleConfig).IntervalMinutes;
    return m > 0 ? base::Duration(minutes(m)) : base::Duration(minutes(60));
  }
  if (s.Schedule == source::kScheduleDaily) return hours(24);
  if (s.Schedule == source::kScheduleWeekly) return hours(168);
  if (s.Schedule == source::kScheduleMonthly) return hours(720);
  return base::Duration(0);
}

// Rounds on the magnitude of the remainder r. For 1500 ms to 1 s, r is 500 ms; twice that is not
// below the unit, so the result is 1500 + 1000 - 500 = 2000 ms.
base::Duration roundDuration(base::Duration d, base::Duration unit) {
  if (unit.count() <= 0) return d;
  int64_t u = unit.count(), v = d.count();
  int64_t r = v % u;
  if (v < 0) {
    // In C++ the remainder takes the sign of v, so it is made positive first: -1500 ms gives r =
    // 500 ms and -1500 + 500 - 1000 = -2000 ms.
    r = -r;
    return base::Duration(r + r < u ? v + r : v + r - u);
  }
  return base::Duration(r + r < u ? v - r : v + u - r);
}

void phaseAssigner::assign(const std::vector<source::Source>& sources) {
  std::unique_lock lk(mu_);
  // Grouped by length and not by policy name or settings text: an hourly source without settings
  // and one with interval_minutes 60 share a group. The pointers refer to the caller's list and
  // are not kept past this call.
  std::map<int64_t, std::vector<const source::Source*>> groups;  // interval (ns) -> members
  for (const auto& s : sources) {
    if (s.Schedule == source::kScheduleManual) continue;
    auto iv = effectiveInterval(s);
    if (iv.count() <= 0) continue;
    groups[iv.count()].push_back(&s);
  }
  std::unordered_map<int64_t, phaseEntry> next;
  for (auto& [ivns, members] : groups) {
    // Sorting by id makes the phases independent of the order of the list; otherwise a rebuild
    // from the same sources in another order could move their slots.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
    base::Duration iv(ivns);
    const size_t n = members.size();
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) {
      // Member i of n gets interval * i / n: three hourly sources get 0, 20 and 40 minutes. As i
      // stays below n, the phase stays below the interval. Taking the product in double avoids
      // overflowing int64.
      double ph = static_cast<double>(ivns) * static_cast<double>(i) / static_cast<double>(n);
      phaseEntry e{members[i]->ID, base::Duration(static_cast<int64_t>(ph)), iv};
      next[e.sourceID] = e;
      texts.push_back(base::Format("%s@%v", members[i]->Name, e.phase));
    }
    policyLog().Info("phase-assign", {{"phase_assign", LogList(texts)}, {"interval", iv}});
  }
  // The whole table is replaced, so a source that is no longer listed loses its phase.
  phases_ = std::move(next);
}

// Returns a copy, which stays valid when a later assign replaces the table.
std::pair<phaseEntry, bool> phaseAssigner::get(int64_t source_id) const {
  std::shared_lock lk(mu_);
  auto it = phases_.find(source_id);
  if (it == phases_.end()) return {phaseEntry{}, false};
  return {it->second, true};
}

DueDecision shouldTriggerWithPhase(const phaseAssigner& phases, base::Time now, const source::Source& s) {
  // With no backup yet, last is the 1970 epoch, so each policy must look at never before it relies
  // on last.
  const bool never = s.LastBackupAt == 0;
  const base::Time last = base::Time::FromUnixMicro(s.LastBackupAt).Local();
  now = now.Local();
  const auto cfg = parseScheduleConfig(s.ScheduleConfig);
  const base::Civil n = now.civil();
  const base::Civil l = last.civil();
  // A stored 0 and a missing key look alike here, and both mean 02:00.
  const int H = cfg.Hour == 0 ? 2 : cfg.Hour;
  const int M = cfg.Minute;
  const bool beforeTarget = n.hour < H || (n.hour == H && n.minute < M);

  if (s.Schedule == source::kScheduleHourly) {
    const base::Duration I = effectiveInterval(s);
    auto [entry, found] = phases.get(s.ID);
    if (found) {
      // C is the start of the current cycle and S this source's slot in it. At 10:05 with a phase
      // of 20 minutes, C is 10:00 and S 10:20, so the decision is due with a delay of 15 minutes.
      base::Time C = now.Truncate(I);
      base::Time S = C.Add(entry.phase);
      // Strictly before: a backup made exactly at the cycle start counts for this cycle.
      if (never || last.Before(C)) {
        const char* in = never ? "first_backup_slot_in_%v" : "due_slot_in_%v";
        const char* passed = never ? "first_backup_slot_passed" : "due_slot_passed";
        if (now.Before(S)) {
          base::Duration delay = S.Sub(now);
          return {true, delay, base::Format(in, roundDuration(delay, seconds(1)))};
        }
        return {true, base::Duration(0), passed};
      }
      return {false, base::Duration(0),
              base::Format("backup_in_cycle:last=%s_cycle=%s_elapsed=%v_next=%s", timeOfDay(last), timeOfDay(C),
                           roundDuration(now.Sub(last), seconds(1)), timeOfDay(C.Add(I)))};
    }
    // The source had no entry in the last assign. Plain elapsed time decides instead, and exactly
    // one interval is enough.
    policyLog().Warn(
        "schedule-no-phase",
        {{"source", s.Name}, {"id", s.ID}, {"schedule", s.Schedule}, {"schedule_config", s.ScheduleConfig}});
    if (never) return {true, base::Duration(0), "no_phase_first_backup"};
    base::Duration elapsed = now.Sub(last);
    return {elapsed >= I, base::Duration(0),
            base::Format("no_phase_elapsed=%v_interval=%v", roundDuration(elapsed, seconds(1)), I)};
  }
  if (s.Schedule == source::kScheduleDaily) {
    if (never) return {true, base::Duration(0), "first_backup"};
    if (l.year == n.year && l.yearday == n.yearday) {
      // Compares whole hours and leaves the minute out: with a 02:30 target, a backup at 01:00
      // makes 02:05 due.
      if (n.hour >= H && l.hour < H) return {true, base::Duration(0), "daily_crossed_target_hour"};
      return {false, base::Duration(0), "daily_same_day"};
    }
    if (beforeTarget) return {false, base::Duration(0), "daily_new_day_before_target"};
    return {true, base::Duration(0), "daily_new_day_past_target"};
  }
  if (s.Schedule == source::kScheduleWeekly) {
    if (never) return {true, base::Duration(0), "first_backup"};
    if (static_cast<int>(n.weekday) != cfg.Weekday) return {false, base::Duration(0), "weekly_wrong_day"};
    if (beforeTarget) return {false, base::Duration(0), "weekly_before_target"};
    // ISO weeks run from Monday to Sunday, so a backup on Monday also covers the Sunday that ends
    // that week.
    if (l.year == n.year && last.ISOWeek().second == now.ISOWeek().second) {
      return {false, base::Duration(0), "weekly_same_week"};
    }
    return {true, base::Duration(0), "weekly_due"};
  }
  if (s.Schedule == source::kScheduleMonthly) {
    if (never) return {true, base::Duration(0), "first_backup"};
    if (n.day > 7) return {false, base::Duration(0), "monthly_past_week_1"};
    if (beforeTarget) return {false, base::Duration(0), "monthly_before_target"};
    if (l.year == n.year && l.month == n.month) return {false, base::Duration(0), "monthly_same_month"};
    return {true, base::Duration(0), "monthly_due"};
  }
  if (never) return {true, base::Duration(0), "first_backup_unknown_schedule"};
  base::Duration elapsed = now.Sub(last);
  return {elapsed > hours(24), base::Duration(0),
          base::Format("unknown_schedule_elapsed=%v", roundDuration(elapsed, minutes(1)))};
}

}  // namespace tarnel::services
