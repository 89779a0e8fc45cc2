// The due rule, the intervals and the phase table, under a fixed time zone
// (one hour east of UTC in winter), so that local calendar parts and the
// UTC cycle grid differ.
#include "pkg/infra/services/schedule/schedule_policy.h"

#include <gtest/gtest.h>
#include <time.h>

#include "pkg/base/testing.h"

namespace tarnel::services {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class SchedulePolicyTest : public ::testing::Test {
 protected:
  // The tz member is built with the fixture, before SetUp runs, so tzset here makes the C library
  // read Europe/Berlin.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  base::testing::ScopedEnv tz{"TZ", "Europe/Berlin"};
};

// Builds an instant from local calendar parts, so its value depends on the zone in force: call it
// inside the fixture's tests, not from static data. In January 00:30 here is 23:30 UTC on the day
// before.
base::Time L(int y, int mo, int d, int h, int mi, int s = 0) { return base::Time::LocalDate(y, mo, d, h, mi, s); }

// A zero time becomes LastBackupAt 0, which the due rule reads as no backup yet; the tables below
// write that as {}.
source::Source src(int64_t id, std::string schedule, std::string cfg, base::Time last) {
  source::Source s;
  s.ID = id;
  s.Name = "s" + std::to_string(id);
  s.Enabled = true;
  s.Schedule = std::move(schedule);
  s.ScheduleConfig = std::move(cfg);
  s.LastBackupAt = last.IsZero() ? 0 : last.UnixMicro();
  return s;
}

// Missing, zero, negative and unreadable minutes must all end at 60, while 1 and 90 are taken as
// given. "Hourly" with a capital pins down that policy names are matched exactly.
TEST_F(SchedulePolicyTest, EffectiveInterval) {
  struct Case {
    std::string schedule, cfg;
    base::Duration want;
  } cases[] = {
      {"hourly", "", minutes(60)},
      {"hourly", R"({"interval_minutes":0})", minutes(60)},
      {"hourly", R"({"interval_minutes":-5})", minutes(60)},
      {"hourly", R"({"interval_minutes":1})", minutes(1)},
      {"hourly", R"({"interval_minutes":90})", minutes(90)},
      {"hourly", "{not json", minutes(60)},
      {"daily", "", hours(24)},
      {"weekly", "", hours(168)},
      {"monthly", "", hours(720)},
      {"manual", "", base::Duration(0)},
      {"Hourly", "", base::Duration(0)},
      {"", "", base::Duration(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effectiveInterval(src(1, c.schedule, c.cfg, {})), c.want) << c.schedule << " " << c.cfg;
  }
}

TEST_F(SchedulePolicyTest, PhasesSpreadEachIntervalGroup) {
  phaseAssigner p;
  // Ids 3, 1, 2 are listed out of order on purpose: the phases below come out right only if assign
  // sorts by id.
  std::vector<source::Source> list = {src(3, "hourly", "", {}), src(1, "hourly", "", {}),
                                      src(2, "hourly", "", {}), src(5, "hourly", R"({"interval_minutes":30})", {}),
                                      src(6, "manual", "", {}), src(7, "weekly", "", {})};
  p.assign(list);
  struct Want {
    int64_t id;
    // Three sources share 60 minutes, hence steps of 20. Source 5 has a 30-minute interval and
    // source 7 a weekly one, so each is alone in its group and starts at 0.
    base::Duration phase;
  } wants[] = {{1, minutes(0)}, {2, minutes(20)}, {3, minutes(40)}, {5, minutes(0)}, {7, minutes(0)}};
  for (const auto& w : wants) {
    auto [e, found] = p.get(w.id);
    // ASSERT stops here when the entry is missing, since the phase of a default entry would say
    // nothing.
    ASSERT_TRUE(found) << w.id;
    EXPECT_EQ(e.phase, w.phase) << w.id;
  }
  EXPECT_EQ(p.get(5).first.interval, minutes(30));
  // Manual sources are passed over by assign and get no entry.
  EXPECT_FALSE(p.get(6).second);

  // A fourth hourly source respaces the group; a source no longer listed
  // loses its entry.
  list.push_back(src(4, "hourly", "", {}));
  // Index 5 is source 7: the list holds 3, 1, 2, 5, 6, 7 and then the new 4. With 1 to 4 in the
  // hourly group the step becomes 60 / 4 = 15 minutes.
  list.erase(list.begin() + 5);
  p.assign(list);
  EXPECT_EQ(p.get(2).first.phase, minutes(15));
  EXPECT_EQ(p.get(3).first.phase, minutes(30));
  EXPECT_EQ(p.get(4).first.phase, minutes(45));
  EXPECT_FALSE(p.get(7).second);
}

TEST_F(SchedulePolicyTest, DueRule) {
  phaseAssigner p;
  // The phases are 0, 20 and 40 minutes. At 10:05 source 2 waits 15 minutes for 10:20, at 10:05:30
  // source 3 waits 34m30s for 10:40, and source 1 has its slot behind it. Source 9 is left out so
  // that its cases take the path without a phase.
  p.assign({src(1, "hourly", "", {}), src(2, "hourly", "", {}), src(3, "hourly", "", {})});
  // The hour is missing and reads as 2, which makes the target 02:30.
  const std::string target0230 = R"({"minute":30})";
  // Weekday 0 is Sunday, so the weekly cases are due from 03:00 on that day.
  const std::string sunday = R"({"weekday":0,"hour":3})";
  struct Case {
    const char* name;
    source::Source s;
    base::Time now;
    bool due;
    // Written as {} when the backup is due at once or not due; only an hourly slot still ahead
    // gives a delay.
    base::Duration delay;
    // The reason tells which branch answered, which due and delay alone often cannot. In the last
    // two cases it is the other way round: 24 h and 24 h 1 s round to the same text, and due alone
    // tells them apart.
    std::string reason;
  } cases[] = {
      // Hourly, phase 20 min for source 2; the cycle starts on the full hour.
      {"slot later in cycle", src(2, "hourly", "", L(2026, 1, 5, 9, 30)), L(2026, 1, 5, 10, 5), true, minutes(15),
       "due_slot_in_15m0s"},
      {"at the slot", src(2, "hourly", "", L(2026, 1, 5, 9, 30)), L(2026, 1, 5, 10, 20), true, {}, "due_slot_passed"},
      {"backup at cycle start",
       src(2, "hourly", "", L(2026, 1, 5, 10, 0)),
       L(2026, 1, 5, 10, 5),
       false,
       {},
       "backup_in_cycle:last=10:00:00_cycle=10:00:00_elapsed=5m0s_next=11:00:00"},
      {"never, slot ahead", src(3, "hourly", "", {}), L(2026, 1, 5, 10, 5, 30), true, minutes(34) + seconds(30),
       "first_backup_slot_in_34m30s"},
      {"never, slot passed", src(1, "hourly", "", {}), L(2026, 1, 5, 10, 5), true, {}, "first_backup_slot_passed"},
      {"no phase, never", src(9, "hourly", "", {}), L(2026, 1, 5, 10, 5), true, {}, "no_phase_first_backup"},
      {"no phase, recent",
       src(9, "hourly", "", L(2026, 1, 5, 9, 35)),
       L(2026, 1, 5, 10, 5),
       false,
       {},
       "no_phase_elapsed=30m0s_interval=1h0m0s"},
      {"no phase, old",
       src(9, "hourly", "", L(2026, 1, 5, 9, 5)),
       L(2026, 1, 5, 10, 5),
       true,
       {},
       "no_phase_elapsed=1h0m0s_interval=1h0m0s"},
      // Daily at 02:30 (hour 0 stands for 2).
      {"daily never", src(4, "daily", "", {}), L(2026, 1, 5, 1, 0), true, {}, "first_backup"},
      {"daily before target",
       src(4, "daily", target0230, L(2026, 1, 4, 3, 0)),
       L(2026, 1, 5, 2, 29),
       false,
       {},
       "daily_new_day_before_target"},
      {"daily at target",
       src(4, "daily", target0230, L(2026, 1, 4, 3, 0)),
       L(2026, 1, 5, 2, 30),
       true,
       {},
       "daily_new_day_past_target"},
      {"daily after target",
       src(4, "daily", target0230, L(2026, 1, 4, 3, 0)),
       L(2026, 1, 5, 3, 10),
       true,
       {},
       "daily_new_day_past_target"},
      {"daily crossed hour",
       src(4, "daily", target0230, L(2026, 1, 5, 1, 0)),
       L(2026, 1, 5, 2, 5),
       true,
       {},
       "daily_crossed_target_hour"},
      {"daily same day",
       src(4, "daily", target0230, L(2026, 1, 5, 2, 10)),
       L(2026, 1, 5, 23, 0),
       false,
       {},
       "daily_same_day"},
      // Local midnight, not UTC midnight, separates the days.
      {"daily local day", src(4, "daily", "", L(2026, 1, 5, 0, 30)), L(2026, 1, 5, 1, 30), false, {}, "daily_same_day"},
      {"daily bad json",
       src(4, "daily", "{x", L(2026, 1, 4, 3, 0)),
       L(2026, 1, 5, 2, 0),
       true,
       {},
       "daily_new_day_past_target"},
      // Weekly on Sunday 03:00; 30 Dec 2024 and 5 Jan 2025 share ISO week 1
      // but not the calendar year.
      {"weekly across year end",
       src(5, "weekly", sunday, L(2024, 12, 30, 12, 0)),
       L(2025, 1, 5, 4, 0),
       true,
       {},
       "weekly_due"},
      {"weekly same week",
       src(5, "weekly", sunday, L(2025, 1, 6, 12, 0)),
       L(2025, 1, 12, 4, 0),
       false,
       {},
       "weekly_same_week"},
      {"weekly wrong day",
       src(5, "weekly", sunday, L(2024, 12, 1, 12, 0)),
       L(2025, 1, 11, 4, 0),
       false,
       {},
       "weekly_wrong_day"},
      {"weekly before target",
       src(5, "weekly", sunday, L(2024, 12, 1, 12, 0)),
       L(2025, 1, 12, 2, 59),
       false,
       {},
       "weekly_before_target"},
      // Monthly: only in the first seven days.
      {"monthly past week 1",
       src(6, "monthly", "", L(2025, 11, 1, 12, 0)),
       L(2026, 1, 8, 12, 0),
       false,
       {},
       "monthly_past_week_1"},
      {"monthly before target",
       src(6, "monthly", "", L(2025, 11, 1, 12, 0)),
       L(2026, 1, 3, 1, 59),
       false,
       {},
       "monthly_before_target"},
      {"monthly same month",
       src(6, "monthly", "", L(2026, 1, 1, 12, 0)),
       L(2026, 1, 3, 12, 0),
       false,
       {},
       "monthly_same_month"},
      {"monthly due", src(6, "monthly", "", L(2025, 12, 20, 12, 0)), L(2026, 1, 3, 12, 0), true, {}, "monthly_due"},
      // Other texts: strictly more than 24 hours.
      {"other never", src(7, "", "", {}), L(2026, 1, 5, 1, 0), true, {}, "first_backup_unknown_schedule"},
      {"other exactly 24h",
       src(7, "fortnightly", "", L(2026, 1, 4, 10, 0)),
       L(2026, 1, 5, 10, 0),
       false,
       {},
       "unknown_schedule_elapsed=24h0m0s"},
      {"other just over",
       src(7, "fortnightly", "", L(2026, 1, 4, 10, 0)),
       L(2026, 1, 5, 10, 0, 1),
       true,
       {},
       "unknown_schedule_elapsed=24h0m0s"},
  };
  // EXPECT lets the remaining cases run after a failure, and the printed name shows which one it
  // was.
  for (const auto& c : cases) {
    auto d = shouldTriggerWithPhase(p, c.now, c.s);
    EXPECT_EQ(d.due, c.due) << c.name;
    EXPECT_EQ(d.delay, c.delay) << c.name;
    // The text is compared whole, so a change to its wording or to how its durations are rounded
    // has to be made here as well.
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

TEST_F(SchedulePolicyTest, HourlyCycleFollowsTheAbsoluteGrid) {
  // A 90-minute cycle counts from year 1, not from local midnight: on
  // 2026-01-05 its cycles start at 00:00, 01:30, 03:00 ... UTC.
  phaseAssigner p;
  auto s = src(1, "hourly", R"({"interval_minutes":90})", base::Time::Date(2026, 1, 5, 1, 0, 0, 0));
  // Alone in its group, the source has phase 0, so its slot is the start of the cycle itself.
  p.assign({s});
  // 01:40 UTC lies in the cycle that began at 01:30. The backup at 01:00 is before that, so the
  // source is due, and the slot at 01:30 has passed.
  auto d = shouldTriggerWithPhase(p, base::Time::Date(2026, 1, 5, 1, 40, 0, 0), s);
  EXPECT_TRUE(d.due);
  EXPECT_EQ(d.reason, "due_slot_passed");
  // 01:20 UTC still belongs to the cycle from 00:00 to 01:30, which the 01:00 backup already
  // covers. The reason prints the same instants one hour later, in local time.
  d = shouldTriggerWithPhase(p, base::Time::Date(2026, 1, 5, 1, 20, 0, 0), s);
  EXPECT_FALSE(d.due);
  // 02:00 and 03:00 in Berlin.
  EXPECT_EQ(d.reason, "backup_in_cycle:last=02:00:00_cycle=01:00:00_elapsed=20m0s_next=02:30:00");
}

// No fixture is needed, as durations do not depend on the time zone.
TEST(RoundDurationTest, HalvesAwayFromZero) {
  using std::chrono::milliseconds;
  // The remainder is 500 ms, and twice that equals the unit, so the value goes up; one millisecond
  // less, as in the next line, goes down.
  EXPECT_EQ(roundDuration(milliseconds(1500), seconds(1)), seconds(2));
  EXPECT_EQ(roundDuration(milliseconds(1499), seconds(1)), seconds(1));
  // Half goes away from zero, so to -2 s and not to -1 s.
  EXPECT_EQ(roundDuration(milliseconds(-1500), seconds(1)), seconds(-2));
  // The remainder is 29 s and 58 is below 60, so it goes down. At 90 s the remainder is 30 s and
  // 60 is not below 60, so it goes up to two minutes.
  EXPECT_EQ(roundDuration(seconds(89), minutes(1)), minutes(1));
  EXPECT_EQ(roundDuration(seconds(90), minutes(1)), minutes(2));
}

}  // namespace
}  // namespace tarnel::services
