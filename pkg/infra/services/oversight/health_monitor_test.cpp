/*
 * Runs the health monitor's real loop on a fake clock and judges it by two things: how often the
 * oversight fake was called and which lines reached the captured log. The fixture owns the clock
 * and the fake, and each monitor built through it shares them. Tests start a monitor, step the
 * clock to a chosen offset from the start time, and wait until the loop sleeps again before they
 * look. Where log lines are counted after a check, the monitor is stopped first, so no loop is
 * still writing.
 */
#include "pkg/infra/services/oversight/health_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/oversight/service.h"

namespace tarnel::services {
namespace {

using base::testing::CaptureLog;
using base::testing::WaitUntil;
using std::chrono::minutes;
using std::chrono::seconds;

// Answers the overall health a test sets and counts the calls.
class CountingOversight : public oversight::Service {
 public:
  // Runs on the monitor's loop while the test reads from its own thread, hence the lock. The call
  // is counted before the failure branch, so a failing answer counts too.
  base::Result<oversight::SystemHealth> CheckAll(const base::Context&) override {
    std::lock_guard lk(mu);
    ++calls;
    if (fail) return base::Error("database is locked");
    return health;
  }
  // The monitor calls CheckAll alone; this and the overrides below exist to make the class
  // complete.
  base::Result<std::vector<oversight::Alert>> GetActiveAlerts(const base::Context&) override {
    return std::vector<oversight::Alert>{};
  }
  base::Result<oversight::BackupHealth> GetBackupHealth(const base::Context&, int64_t) override {
    return base::Error("unused");
  }
  base::Result<oversight::RetentionHealth> GetRetentionHealth(const base::Context&, int64_t) override {
    return base::Error("unused");
  }
  base::Result<oversight::GCHealth> GetGCHealth(const base::Context&, const std::string&) override {
    return base::Error("unused");
  }
  base::Result<oversight::RepairResult> RepairMissingBlobs(const base::Context&, const std::string&) override {
    return base::Error("unused");
  }
  base::Status ResolveAlert(const base::Context&, const std::string&) override { return base::OkStatus(); }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Guards the fields below. It is public so that a test can change the answer under the same lock
  // that CheckAll takes.
  std::mutex mu;
  int calls = 0;
  bool fail = false;
  oversight::SystemHealth health;
};

// Checks fall due at 2, 12 and 22 minutes. The 60 s threshold lies between the 50 s and 100 s
// worst runs used in the anomaly cases.
HealthMonitorConfig Config() {
  HealthMonitorConfig c;
  c.CheckInterval = minutes(10);
  c.StartupDelay = minutes(2);
  c.SlowOpThreshold = seconds(60);
  return c;
}

class HealthMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<HealthMonitor> Make(PerfSources perf = {}) {
    return NewHealthMonitor(Config(), oversightSvc, clock, std::move(perf));
  }
  // Moves the clock to `at` after the start and waits for the loop to sleep
  // again (the check at that time, if any, has then run).
  void AdvanceTo(base::Duration at) {
    // The loop must already be asleep before the clock moves; otherwise it would begin its wait
    // from the new time and wake later than the test expects.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    // The offset counts from start, not from the current time, so successive calls must pass
    // growing values.
    clock->Set(start.Add(at));
    ASSERT_TRUE(clock->WaitForSleepers(1));
  }
  base::Time start = base::Time::FromUnix(1'800'000'000);
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(start);
  std::shared_ptr<CountingOversight> oversightSvc = std::make_shared<CountingOversight>();
};

TEST_F(HealthMonitorTest, ChecksAtTwoTwelveAndTwentyTwoMinutes) {
  CaptureLog log;
  auto m = Make();
  m->Start();
  m->Start();  // one loop
  EXPECT_EQ(log.Count("started"), 1u);
  struct Step {
    base::Duration at;
    int calls;
  };
  // Pairs a moment one minute before each due time with the due time itself, so both an early and
  // a late check would show.
  const std::vector<Step> steps = {{minutes(1), 0},  {minutes(2), 1},  {minutes(11), 1},
                                   {minutes(12), 2}, {minutes(21), 2}, {minutes(22), 3}};
  for (const auto& s : steps) {
    AdvanceTo(s.at);
    EXPECT_EQ(oversightSvc->Calls(), s.calls) << std::chrono::duration_cast<minutes>(s.at).count() << " min";
  }
  m->Stop();
  m->Stop();
  m->Start();  // a stopped monitor stays stopped
  // An hour would cover several intervals if the second Start had launched a loop. The unchanged
  // count and the absence of sleepers show that none runs.
  clock->Advance(minutes(60));
  EXPECT_EQ(oversightSvc->Calls(), 3);
  EXPECT_EQ(clock->Sleepers(), 0u);
}

TEST_F(HealthMonitorTest, StopBeforeTheFirstCheck) {
  auto m = Make();
  m->Start();
  // Makes sure Stop interrupts the startup delay itself, not a loop that has yet to reach it.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  m->Stop();  // returns once the loop has ended
  clock->Advance(minutes(5));
  EXPECT_EQ(oversightSvc->Calls(), 0);
  // Stop on a monitor never started does nothing: it can start after.
  auto later = Make();
  later->Stop();
  later->Start();
  // The clock already stands at 5 minutes when this monitor starts, so its 2-minute delay ends at
  // 7. The single call expected is its own, as the first monitor made none.
  AdvanceTo(minutes(7));
  EXPECT_EQ(oversightSvc->Calls(), 1);
  later->Stop();
}

TEST_F(HealthMonitorTest, LogsTheOverallAnswer) {
  oversight::Alert open;
  open.Severity = "critical";
  open.Category = "backup";
  open.SourceID = 7;
  open.Title = "Consecutive Backup Failures";
  open.Detail = "Source docs has 3 consecutive backup failures";
  oversight::Alert resolved = open;
  resolved.Title = "Backup Overdue";
  resolved.Resolved = true;
  // The last four numbers are the expected counts of OK, UNHEALTHY, ALERT and failure lines.
  struct Case {
    const char* name;
    bool healthy, fail;
    std::vector<oversight::Alert> alerts;
    size_t ok, unhealthy, alertLines, failed;
  };
  const std::vector<Case> cases = {
      {"healthy", true, false, {}, 1, 0, 0, 0},
      {"unhealthy with alerts", false, false, {open, resolved}, 0, 1, 1, 0},
      {"unhealthy without open alert", false, false, {}, 0, 1, 0, 0},
      {"failure", false, true, {}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(oversightSvc->mu);
      oversightSvc->fail = c.fail;
      oversightSvc->health = oversight::SystemHealth{};
      oversightSvc->health.OverallHealthy = c.healthy;
      oversightSvc->health.OverallScore = c.healthy ? 100 : 40;
      // Two empty entries are enough, because the monitor logs the list's size and not its
      // contents; the backupsources=2 expectation below rests on this.
      oversightSvc->health.BackupHealths.resize(2);
      oversightSvc->health.ActiveAlerts = c.alerts;
    }
    // The previous case left the clock at 2 minutes, while AdvanceTo measures from start.
    clock->Set(start);
    CaptureLog log;
    auto m = Make();
    m->Start();
    AdvanceTo(minutes(2));
    m->Stop();
    EXPECT_EQ(log.Count("msg=OK component=healthmonitor"), c.ok);
    EXPECT_EQ(log.Count("UNHEALTHY"), c.unhealthy);
    // The summary line's own field is the lower-case alerts, which this upper-case text does not
    // match.
    EXPECT_EQ(log.Count("ALERT"), c.alertLines);
    EXPECT_EQ(log.Count("oversight CheckAll failed"), c.failed);
    if (c.unhealthy) EXPECT_EQ(log.Count("backupsources=2"), 1u);
    if (c.alertLines) {
      EXPECT_EQ(log.Count("Consecutive Backup Failures"), 1u);
      EXPECT_EQ(log.Count("source=7"), 1u);
      EXPECT_EQ(log.Count("Backup Overdue"), 0u);
    }
  }
}

TEST_F(HealthMonitorTest, SlowOperationsAndAnomalies) {
  // Every record carries a 30 s threshold, but the slow flag is set by hand and not derived from
  // the duration.
  auto rec = [](const char* op, base::Duration d, bool slow = false) {
    return logutil::PerfSnapshot{op, d, slow, seconds(30)};
  };
  struct Case {
    const char* name;
    std::vector<logutil::PerfSnapshot> recent;
    size_t anomalies, slow;
  };
  // The first case has a ratio of 3.88 and a worst run above 60 s. The second passes the ratio
  // test, 50 s against 39.75 s, but not the threshold. The third has a 500 s run but too few
  // records for an average, yet it still gives a slow line.
  const std::vector<Case> cases = {
      {"1 s x3 and 100 s",
       {rec("scan", seconds(1)), rec("scan", seconds(1)), rec("scan", seconds(1)), rec("scan", seconds(100), true)},
       1,
       1},
      {"1 s x3 and 50 s",
       {rec("scan", seconds(1)), rec("scan", seconds(1)), rec("scan", seconds(1)), rec("scan", seconds(50))},
       0,
       0},
      {"two records", {rec("scan", seconds(1)), rec("scan", seconds(500), true)}, 0, 1},
      {"none", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerfSources perf;
    // Both sources capture by reference, which holds because the monitor is stopped before the
    // case ends.
    perf.recent = [&] { return c.recent; };
    perf.slow = [&] {
      std::vector<logutil::PerfSnapshot> out;
      for (const auto& p : c.recent) {
        if (p.Slow) out.push_back(p);
      }
      return out;
    };
    oversightSvc->health.OverallHealthy = true;
    clock->Set(start);
    CaptureLog log;
    auto m = Make(perf);
    m->Start();
    AdvanceTo(minutes(2));
    m->Stop();
    EXPECT_EQ(log.Count("ANOMALY: ratio= — potential degradation detected"), c.anomalies);
    EXPECT_EQ(log.Count("SLOW"), c.slow);
    if (c.anomalies) {
      EXPECT_EQ(log.Count("ratio=3.88"), 1u);
      EXPECT_EQ(log.Count("operation=scan"), 2u);  // the slow line and the anomaly
    }
  }
}

}  // namespace
}  // namespace tarnel::services
