// The schedule service on a fake clock over the real source store, with a
// recording backup service and a recording verification service: passes,
// delayed slot triggers, cooldowns, stop, catch-up after resume, scheduled
// verifications and the watch service's start failure.
#include "pkg/infra/services/schedule/schedule_service.h"

#include <gtest/gtest.h>
#include <time.h>

#include "pkg/infra/services/common/testing/trigger_test_util.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/services/schedule/watch_service.h"

namespace tarnel::services {
namespace {

using base::testing::CaptureLog;
using base::testing::WaitUntil;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::RecordingBackupService;

// Schedules and health are looked up by repository path alone and the source id is ignored, so a
// test can set them before it knows the id. The mutex covers all three containers, since the
// service may call from a task of its own while the test reads.
class RecordingVerification : public verification::Service {
 public:
  base::Result<verification::VerifySchedule> GetSchedule(const base::Context&, int64_t,
                                                         const std::string& repo) override {
    std::lock_guard lk(mu);
    auto it = schedules.find(repo);
    // A repository with no entry gets a default-constructed schedule, and the verification test
    // relies on that being an enabled one for /r1 and /r2.
    return it == schedules.end() ? verification::VerifySchedule{} : it->second;
  }
  base::Result<verification::VerifyHealth> GetHealth(const base::Context&, int64_t, const std::string& repo) override {
    std::lock_guard lk(mu);
    return health[repo];
  }
  verification::VerifyTask StartVerify(const base::Context&, const verification::VerifyRequest& req) override {
    std::lock_guard lk(mu);
    started.push_back(req);
    verification::VerifyTask t;
    t.ID = "verify_1";
    // The task stays running and the health map is left as it was, so nothing the service reads
    // back here tells it that a verification has begun.
    t.Status = "running";
    return t;
  }
  // The schedule service calls only the three methods above.
  base::Status SetSchedule(const base::Context&, verification::VerifySchedule*) override { return unused(); }
  base::Result<std::vector<verification::VerifyHealth>> ListHealth(const base::Context&) override { return unused(); }
  base::Status CancelVerify(const base::Context&, const std::string&) override { return unused(); }
  base::Result<verification::VerifyTask> GetTask(const base::Context&, const std::string&) override { return unused(); }
  base::Result<std::vector<verification::VerifyTask>> ListTasks(const base::Context&, int64_t) override {
    return unused();
  }
  base::Result<verification::VerifyResult> AutoRepair(const base::Context&, int64_t, const std::string&,
                                                      const std::vector<std::string>&) override {
    return unused();
  }
  base::Result<verification::BlobCheck> VerifyBlob(const base::Context&, const std::string&,
                                                   const std::string&) override {
    return unused();
  }
  base::Result<verification::BlobCheck> VerifyBlobData(const base::Context&, const std::string&, const std::string&,
                                                       base::ByteView) override {
    return unused();
  }
  // An Error converts to a Status as well as to any Result, so one helper serves every override
  // the tests do not need.
  static base::Error unused() { return base::Error("not called by the schedule service"); }
  // Returns a copy made under the lock, which stays valid while later passes append to the
  // original.
  std::vector<verification::VerifyRequest> Started() {
    std::lock_guard lk(mu);
    return started;
  }
  std::mutex mu;
  std::map<std::string, verification::VerifySchedule> schedules;
  std::map<std::string, verification::VerifyHealth> health;
  std::vector<verification::VerifyRequest> started;
};

class ScheduleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tz member has already set TZ by now. The C library has to read it again before local
    // times are worked out.
    tzset();
    ASSERT_NE(store.repo, nullptr);
    svc = NewScheduleService(store.repo, bus, clock);
    svc->SetBackupService(backups);
  }
  void TearDown() override {
    svc->Stop();
    backups->Release();
    tzset();
  }
  source::Source source(const std::string& schedule, const std::string& name) {
    source::Source s;
    s.Name = name;
    s.Enabled = true;
    s.Schedule = schedule;
    return s;
  }
  // Runs one pass in the test's own thread, with the phase table brought up to date before the
  // check uses it. Without Start there is no minute loop sleeping on the clock, so the sleepers
  // counted by the tests are delayed triggers only.
  void pass() {
    svc->reassignPhases(ctx);
    svc->checkSchedules(ctx);
  }

  base::testing::ScopedEnv tz{"TZ", "Europe/Berlin"};
  base::Context ctx = base::Context::Background();
  testing::SourceStore store;
  std::shared_ptr<event::EventBus> bus = event::NewBus();
  // This is 11:00:30 in Berlin, half a minute into an hourly cycle.
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::Time::Date(2026, 1, 5, 10, 0, 30, 0));
  std::shared_ptr<RecordingBackupService> backups = std::make_shared<RecordingBackupService>();
  std::shared_ptr<ScheduleService> svc;
};

// Three hourly sources share the hour, so their slots lie 60 / 3 = 20 minutes apart, at 11:00,
// 11:20 and 11:40 local time. The test follows one source through each outcome: started at once,
// started by its timer, and cancelled by Stop.
TEST_F(ScheduleServiceTest, HourlySourcesStartAtTheirSlots) {
  CaptureLog log;
  int64_t ids[3];
  for (int i = 0; i < 3; ++i) {
    ids[i] = store.Add(source("hourly", "h" + std::to_string(i)));
    // 09:10 UTC is 10:10 in Berlin, in the cycle before the current one, so all three sources are
    // due.
    store.SetLastBackup(ids[i], base::Time::Date(2026, 1, 5, 9, 10, 0, 0));
  }
  pass();
  // The first slot has passed: its backup starts at once.
  ASSERT_TRUE(WaitUntil([&] { return backups->Count() == 1; }));
  EXPECT_EQ(backups->Calls()[0].sourceID, ids[0]);
  EXPECT_EQ(backups->Calls()[0].trigger, "schedule");
  // The other two wait 19m30s and 39m30s; meanwhile passes skip them.
  ASSERT_TRUE(clock->WaitForSleepers(2));
  store.SetLastBackup(ids[0], clock->Now());
  clock->Advance(minutes(1));
  pass();
  EXPECT_EQ(log.Count("reason=pending_timer"), 2u);
  // One minute has gone of the 19m30s wait, so this stops a nanosecond short of 11:20:00 and shows
  // that the timer does not fire early.
  clock->Advance(minutes(18) + seconds(30) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock->Sleepers(), 2u);
  clock->Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return backups->Count() == 2; }));
  EXPECT_EQ(backups->Calls()[1].sourceID, ids[1]);
  // Two backups have started but only one came from a timer; the first source was started directly
  // by the pass.
  EXPECT_EQ(log.Count("msg=phase-fire"), 1u);
  // The fired source cools down for 2 minutes.
  store.SetLastBackup(ids[1], base::Time::Date(2026, 1, 5, 9, 10, 0, 0));
  // The second source's last backup is still in the previous hour, so it is due again, and one
  // minute after its start only the cooldown holds it back.
  clock->Advance(minutes(1));
  // The pass at 11:01:30 may have logged a cooldown for the first source, so the test compares
  // with a count taken here instead of a fixed number.
  size_t cooling = log.Count("reason=cooldown");
  pass();
  EXPECT_EQ(log.Count("reason=cooldown"), cooling + 1);
  EXPECT_EQ(backups->Count(), 2u);

  // Stop: the armed timer of the third source never fires.
  svc->Stop();
  // It is 11:21 now and the third slot is at 11:40, so half an hour would have fired the timer had
  // Stop not cancelled it.
  clock->Advance(minutes(30));
  EXPECT_EQ(clock->Sleepers(), 0u);
  EXPECT_EQ(backups->Count(), 2u);
}

// The cooldown counts from the attempt, not from a successful start; otherwise a refused source
// would be tried again on every pass.
TEST_F(ScheduleServiceTest, TriggerNowStartsCooldownEvenWhenRefused) {
  CaptureLog log;
  int64_t id = store.Add(source("daily", "d"));
  backups->Refuse(id, "backup already running");
  auto st = svc->TriggerNow(ctx, id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "backup already running");
  clock->Advance(minutes(1));
  pass();
  EXPECT_EQ(log.Count("reason=cooldown"), 1u);
  // The recorder counts the refused call too, so 1 means that the pass added none.
  EXPECT_EQ(backups->Count(), 1u);
  // Three minutes after the attempt the cooldown is over, and the daily source, never backed up,
  // is started by the pass.
  clock->Advance(minutes(2));
  pass();
  ASSERT_TRUE(WaitUntil([&] { return backups->Count() == 2; }));

  // A service that was given no backup service must answer with an error instead of using the null
  // pointer.
  auto bare = NewScheduleService(store.repo, bus, clock);
  auto none = bare->TriggerNow(ctx, id);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "backup service not set");
}

TEST_F(ScheduleServiceTest, RunningAndManualSourcesAreSkipped) {
  CaptureLog log;
  int64_t running = store.Add(source("daily", "busy"));
  store.Add(source("manual", "hand"));
  backups->MarkRunning(running, true);
  pass();
  EXPECT_EQ(log.Count("reason=running"), 1u);
  // A manual source is passed over without any log line, unlike a running one, whose skip is
  // logged with its reason.
  EXPECT_EQ(log.Count("source=hand"), 0u);
  EXPECT_EQ(backups->Count(), 0u);
}

TEST_F(ScheduleServiceTest, CatchUpAfterResumeFollowsTheSetting) {
  store.Add(source("daily", "d"));
  auto config = std::make_shared<testing::FakeConfigRepo>();
  // With no settings service the catch-up runs; it is left out only when the setting turns it off.
  struct Case {
    std::shared_ptr<config::SettingsService> settings;
    const char* want;
  } cases[] = {
      {nullptr, "power resumed, running catch-up schedule check"},
      {NewSettingsService(config, nullptr), "catch-up disabled, skip post-resume check"},
  };
  // The settings service reads from this same repository, so the value has to be in place before
  // the resume event is published.
  config->plain["catchup_enabled"] = "0";
  for (const auto& c : cases) {
    CaptureLog log;
    auto s = NewScheduleService(store.repo, bus, clock);
    s->SetBackupService(backups);
    s->SetSettingsService(c.settings);
    ASSERT_TRUE(s->Start(ctx).ok());
    ASSERT_TRUE(s->Start(ctx).ok());  // a second Start changes nothing
    EXPECT_TRUE(s->GetState().Running);
    // Waits for the pass made at start. The fake clock stands still, so the minute loop cannot add
    // another, and a second reassign-phases line can only come from the resume.
    ASSERT_TRUE(WaitUntil([&] { return log.Count("msg=reassign-phases") == 1; }));
    bus->Publish(event::kPowerResumed, event::PowerResumedEvent{600});
    ASSERT_TRUE(WaitUntil([&] { return log.Count(c.want) == 1; })) << c.want;
    if (!c.settings) {
      EXPECT_TRUE(WaitUntil([&] { return log.Count("msg=reassign-phases") == 2; }));
      // The event carries 600 seconds, which the log shows as 10m0s.
      EXPECT_EQ(log.Count("slept_for=10m0s"), 1u);
    }
    s->Stop();
    EXPECT_FALSE(s->GetState().Running);
  }
}

// The repositories differ in one point each: /r1 has no health record, /r2 was verified at 00:30
// the same day, and /r3 has its schedule turned off. Only /r1 is therefore due in the quick hour.
TEST_F(ScheduleServiceTest, ScheduledVerificationsOncePerWindow) {
  // Sunday 4 January 2026, 02:10 local: the quick hour of the defaults, in
  // the first week of the month.
  clock->Set(base::Time::LocalDate(2026, 1, 4, 2, 10));
  auto verify = std::make_shared<RecordingVerification>();
  verify->health["/r2"].LastVerifyTime = base::Time::LocalDate(2026, 1, 4, 0, 30).UnixMicro();
  verification::VerifySchedule off;
  off.Enabled = false;
  verify->schedules["/r3"] = off;
  svc->SetVerificationService(verify);
  // Subscribed before the pass, because TryReceive below does not wait: the event must already be
  // queued when the pass returns.
  auto q = *bus->Subscribe(event::kVerifyScheduled);
  int64_t id = store.Add(source("daily", "v"), {"/r1", "/r2", "/r3"});
  store.SetLastBackup(id, base::Time::LocalDate(2026, 1, 4, 2, 5));  // not due today

  pass();
  auto started = verify->Started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].RepoPath, "/r1");
  EXPECT_FALSE(started[0].Deep);
  EXPECT_TRUE(started[0].Repair);
  auto ev = q->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::any_cast<event::VerifyScheduledEvent>(*ev).RepoPath, "/r1");
  // The verification still runs a minute later: not started again.
  clock->Advance(minutes(1));
  pass();
  // The health of /r1 still shows no verification, so it is the service's own record of started
  // windows that prevents a second start.
  EXPECT_EQ(verify->Started().size(), 1u);

  // The deep hour of the same day.
  clock->Set(base::Time::LocalDate(2026, 1, 4, 3, 5));
  pass();
  started = verify->Started();
  // One quick run plus deep runs of /r1 and /r2. The quick start of /r1 and the recent
  // verification of /r2 do not hold back a deep one, which is tracked separately.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_TRUE(started[1].Deep);
  EXPECT_EQ(started[1].RepoPath, "/r1");
  EXPECT_EQ(started[2].RepoPath, "/r2");

  // A running source gets no check.
  clock->Set(base::Time::LocalDate(2026, 1, 11, 2, 10));
  backups->MarkRunning(id, true);
  pass();
  EXPECT_EQ(verify->Started().size(), 3u);
}

TEST_F(ScheduleServiceTest, WatchStartFailureIsReportedAndScheduleRuns) {
  auto q = *bus->Subscribe(event::kBackupProgress);
  // The watcher factory fails, which makes the watch service's start fail without using up real
  // system limits.
  auto watch = NewWatchService(store.repo, bus, backups, clock, [] {
    return base::Result<std::shared_ptr<platform::FsWatcher>>(base::Error("too many open files"));
  });
  // Must come before Start, which is what starts the watch service.
  svc->SetWatchService(watch);
  ASSERT_TRUE(svc->Start(ctx).ok());
  auto ev = q->ReceiveFor(seconds(20));
  ASSERT_TRUE(ev.has_value());
  auto p = std::any_cast<backup::BackupProgress>(*ev);
  EXPECT_EQ(p.Warning, "file watch service start failed: create fs watcher: too many open files");
  // The warning concerns the watch service as a whole, so it carries 0 instead of a source's id.
  EXPECT_EQ(p.SourceID, 0);
  EXPECT_TRUE(svc->GetState().Running);
}

}  // namespace
}  // namespace tarnel::services
