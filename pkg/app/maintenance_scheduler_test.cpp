/*
 * Tests the scheduler against a fake clock, a fake retention service and a fake source repository.
 * The fixture starts the real loop in its own task, and the tests steer it by moving the clock.
 * They follow its progress through captured log lines and through the number of sleepers on the
 * clock, so they wait for an event before they read what the fakes recorded. The tests without the
 * fixture call RunNow and RunCloudNow directly, one of them with the real lock on temporary
 * folders.
 */
#include "pkg/app/maintenance_scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/maintenance/maintenance_lock.h"

namespace tarnel::maintenance {
namespace {

using app::testing::Boom;
using app::testing::FakeRetention;
using app::testing::FakeSourceRepo;
using app::testing::MakeSource;
using app::testing::WaitUntil;
using std::chrono::hours;
using std::chrono::minutes;

// A line of the captured log with exactly this message.
using app::testing::Msg;

struct LockCall {
  std::string repo;
  std::string op;
};

// Builds a scheduler with a 6 h interval and no start-up delay. A test must set the provider, and
// any delay, before Start, because the first pass begins at once.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time stands still until a test moves it, so expected times can be compared exactly.
    clock = std::make_shared<base::FakeClock>();
    retention = std::make_shared<FakeRetention>();
    sources = std::make_shared<FakeSourceRepo>();
    sched = NewScheduler(retention, hours(6), ScheduledSafetyParams(), clock);
    sched->SetSourceRepo(sources);
    // Records the lock around local collections instead of taking the file
    // lock; tests of the real lock use a folder of their own.
    sched->SetLockedRunner(
        [this](const std::string& repo, std::string_view op, const std::function<base::Status()>& fn) {
          {
            std::lock_guard l(mu);
            locks.push_back({repo, std::string(op)});
          }
          return fn();
        });
  }
  // The recording runner captures the fixture, so no loop may outlive it. Stop and cancel cover
  // both ways of ending a loop, and the wait proves that it has ended.
  void TearDown() override {
    sched->Stop();
    cancel();
    EXPECT_TRUE(sched->WaitForLoops(std::chrono::seconds(10)));
  }
  void Provide(std::vector<std::string> paths) {
    // The lambda keeps its own copy of the paths, so each pass gets the same list.
    sched->SetRepoPathProvider([paths](const base::Context&) { return paths; });
  }
  // Returns a copy under the mutex, because the runner appends from the loop's task.
  std::vector<LockCall> Locks() {
    std::lock_guard l(mu);
    return locks;
  }

  base::testing::CaptureLog log;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<FakeRetention> retention;
  std::shared_ptr<FakeSourceRepo> sources;
  std::shared_ptr<Scheduler> sched;
  std::mutex mu;
  std::vector<LockCall> locks;
  std::pair<base::Context, base::CancelFunc> root = base::WithCancel(base::Context::Background());
  // References into root, which has to be declared before them.
  base::Context& ctx = root.first;
  base::CancelFunc& cancel = root.second;
};

TEST_F(SchedulerTest, StatusBeforeTheFirstPassAndStopDuringTheDelay) {
  sched->SetStartupDelay(minutes(15));
  base::Time start = clock->Now();
  sched->Start(ctx, {});
  sched->Start(ctx, {});  // a second Start starts no second loop
  // Once a task sleeps on the clock, the loop is inside the delay and has set its next run time.
  ASSERT_TRUE(clock->WaitForSleepers(1));

  base::Json j = ToJson(sched->Status());
  // Before any pass the last run is the zero time and last_run_repos is absent. The next run is
  // the end of the 15 minute delay, not the 6 h interval.
  EXPECT_EQ(base::JsonEncode(j), base::Format(R"({"running":true,"interval":"6h0m0s",)"
                                              R"("last_run_at":"0001-01-01T00:00:00Z","next_run_at":"%s"})",
                                              start.Add(minutes(15)).FormatRFC3339Nano()));

  sched->Stop();
  ASSERT_TRUE(sched->WaitForLoops(std::chrono::seconds(10)));
  EXPECT_FALSE(sched->Status().Running);
  EXPECT_EQ(log.Count(Msg("scheduler waiting before first run")), 1u);
  // The loop ended during its delay and logged the longer message, which this exact match does not
  // count.
  EXPECT_EQ(log.Count(Msg("scheduler stopped")), 1u);  // from Stop
  EXPECT_EQ(log.Count(Msg("scheduler stopped during startup delay")), 1u);
  EXPECT_EQ(retention->GCCount(), 0u);

  // After Stop a new Start begins a new loop.
  sched->Start(ctx, {});
  EXPECT_TRUE(sched->Status().Running);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(log.Count(Msg("scheduler waiting before first run")), 2u);

  // A Start right after a Stop: the old loop ending late does not make the
  // new one read as stopped.
  sched->Stop();
  sched->Start(ctx, {});
  // The loop settles running_ before it writes this line. Once the second such line is there, the
  // old loop has made its generation check, and the status below shows the result.
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("scheduler stopped during startup delay")) == 2; }));
  EXPECT_TRUE(sched->Status().Running);
}

TEST_F(SchedulerTest, PassAppliesRetentionPerExactPathAndCollectsEachKindOfRepository) {
  const std::string local = "/srv/backups";
  // Retention runs only for enabled sources whose own list holds the path
  // byte for byte, and never for "keep_all".
  auto smart = MakeSource(1);
  smart.RetentionCustom = "keep 3";
  sources->Add(smart, {local});
  auto keep_all = MakeSource(2);
  keep_all.Retention = "keep_all";
  sources->Add(keep_all, {local});
  // Differs from the local path in letter case alone, which is enough for no match.
  sources->Add(MakeSource(3), {"/SRV/Backups"});
  auto disabled = MakeSource(4);
  disabled.Enabled = false;
  sources->Add(disabled, {local});
  auto cloud_src = MakeSource(5);
  // The path matches exactly, yet retention is not applied, since cloud paths skip that step.
  sources->Add(cloud_src, {"cloud://3/x"});

  // The figure shows up in the log as alive=7, which proves that the result gets out of the
  // callback run under the lock.
  retention::GCResult res;
  res.AliveBlobs = 7;
  retention->gcResults[local] = res;
  // One local path, one cloud path and four other remote ones; the counts below follow from this.
  Provide({local, "cloud://3/x", "peer://1/2", "s3://bucket", "webdav://h/p", "sftp://h/p"});
  sched->Start(ctx, {});
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("run completed: repos")) == 1; }));
  // The loop sleeps on its ticker once the next run time is set.
  ASSERT_TRUE(clock->WaitForSleepers(1));

  ASSERT_EQ(retention->applied.size(), 1u);
  EXPECT_EQ(retention->applied[0].sourceID, 1);
  EXPECT_EQ(retention->applied[0].policy, "smart");
  EXPECT_EQ(retention->applied[0].custom, "keep 3");
  EXPECT_FALSE(retention->applied[0].dryRun);

  // Local folder under the lock, cloud without it, other remotes delegated.
  EXPECT_EQ(retention->GCPaths(), (std::vector<std::string>{local, "cloud://3/x"}));
  // Two repositories were collected but one lock was taken, so the cloud one went without.
  ASSERT_EQ(Locks().size(), 1u);
  EXPECT_EQ(Locks()[0].repo, local);
  EXPECT_EQ(Locks()[0].op, "gc");
  EXPECT_EQ(log.Count(Msg("maintenance delegated to repo owner")), 4u);
  EXPECT_EQ(log.Count("alive=7"), 1u);

  auto st = sched->Status();
  EXPECT_EQ(st.LastRunAt, clock->Now());
  // The list holds all six paths of the pass, including the four that were delegated.
  EXPECT_EQ(st.LastRunRepos.size(), 6u);
  EXPECT_EQ(st.NextRunAt, clock->Now().Add(hours(6)));
  // The scheduled collections use the start-up safety settings.
  EXPECT_EQ(retention->gc[0].params, ScheduledSafetyParams());
}

TEST_F(SchedulerTest, RansomwareLockOnOneSourceSkipsCollectionOfThatRepositoryOnly) {
  sources->Add(MakeSource(1), {"/a"});
  // Source 2 stores in both repositories, so its block holds back the collection of "/a" and of
  // "/b".
  sources->Add(MakeSource(2), {"/a", "/b"});
  // The scheduler looks for the words "ransomware lock" in this text.
  retention->applyErrors.emplace(
      2, Boom("retention blocked: ransomware lock is active -- manifest deletion suspended for data protection"));
  Provide({"/a", "/b"});
  sched->Start(ctx, {});
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("run completed: repos")) == 1; }));

  EXPECT_EQ(retention->GCPaths(), (std::vector<std::string>{}));
  EXPECT_EQ(log.Count(Msg("skipping GC because retention was blocked by ransomware lock")), 2u);
  // Source 2 is applied once for each path, hence two failures in one pass.
  EXPECT_EQ(log.Count(Msg("retention apply failed")), 2u);

  // Another failure of retention does not hold the collection back.
  retention->applyErrors.clear();
  // This message lacks the words that block a collection, so both repositories are collected in
  // the next pass.
  retention->applyErrors.emplace(2, Boom("disk full"));
  auto report_before = retention->GCCount();
  // The loop must be asleep on its ticker before the clock moves, so that the advance is what
  // wakes it.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(hours(6));
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("run completed: repos")) == 2; }));
  EXPECT_EQ(retention->GCCount() - report_before, 2u);
}

TEST_F(SchedulerTest, CollectionFailuresAreLoggedPerKind) {
  retention->gcErrors.emplace("cloud://3", Boom("network down"));
  retention->gcErrors.emplace("/local", Boom("disk gone"));
  Provide({"cloud://3", "/local", "/after"});
  sched->Start(ctx, {});
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("run completed: repos")) == 1; }));

  auto lines = log.Lines();
  // Gives the first line that holds the text, or an empty string, which makes the checks below
  // fail instead of stopping the test.
  auto find = [&](const std::string& needle) {
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) return l;
    return std::string();
  };
  std::string cloud_line = find(Msg("maintenance failed"));
  EXPECT_NE(cloud_line.find("level=ERROR"), std::string::npos) << cloud_line;
  // The prefix "GC: " is put on by the scheduler; the fake reports just "network down".
  EXPECT_NE(cloud_line.find("error=\"GC: network down\""), std::string::npos) << cloud_line;
  std::string local_line = find(Msg("maintenance skipped"));
  EXPECT_NE(local_line.find("level=INFO"), std::string::npos) << local_line;
  EXPECT_NE(local_line.find("error=\"GC: disk gone\""), std::string::npos) << local_line;
  // The pass went on after both failures.
  EXPECT_EQ(retention->GCPaths().back(), "/after");
}

TEST_F(SchedulerTest, EmptyProviderUsesFallbackOrSkipsWithoutCountingARun) {
  Provide({});
  sched->Start(ctx, {});
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("no repo paths found, skipping run")) == 1; }));
  // The sleeper shows that the loop has gone past setNextRun, so the next run time can be read.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  auto st = sched->Status();
  EXPECT_TRUE(st.LastRunAt.IsZero());
  EXPECT_TRUE(st.LastRunRepos.empty());
  // A skipped pass is not counted as a run, but it still moves the next run time.
  EXPECT_EQ(st.NextRunAt, clock->Now().Add(hours(6)));
  EXPECT_EQ(base::JsonEncode(ToJson(st)).find("last_run_repos"), std::string::npos);

  // The fallback list belongs to a loop and is given at Start, so the test ends the first loop and
  // starts another.
  sched->Stop();
  ASSERT_TRUE(sched->WaitForLoops(std::chrono::seconds(10)));
  sched->Start(ctx, {"/fallback"});
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("run completed: repos")) == 1; }));
  // The first loop had no fallback either and left before this line, so the count is 1 and not 2.
  EXPECT_EQ(log.Count(Msg("repoPathProvider returned empty, using fallback paths")), 1u);
  EXPECT_EQ(retention->GCPaths(), (std::vector<std::string>{"/fallback"}));
  EXPECT_EQ(sched->Status().LastRunRepos, (std::vector<std::string>{"/fallback"}));
}

TEST_F(SchedulerTest, SafetyParamsChangedDuringAPassApplyFromTheNextRepository) {
  retention::SafetyParams preset;
  preset.MinBlobAge = minutes(5);
  // The setter is called from within a collection. It needs the scheduler's mutex, so this would
  // hang if a pass held the mutex while it collects.
  retention->onGC = [&](const std::string& path) {
    if (path == "/one") sched->SetSafetyParams(preset);
  };
  Provide({"/one", "/two"});
  sched->Start(ctx, {});
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Msg("run completed: repos")) == 1; }));
  ASSERT_EQ(retention->gc.size(), 2u);
  EXPECT_EQ(retention->gc[0].params, ScheduledSafetyParams());
  EXPECT_EQ(retention->gc[1].params, preset);
}

TEST_F(SchedulerTest, CancelledContextEndsThePassAfterTheRepositoryInHand) {
  retention->onGC = [&](const std::string& path) {
    if (path == "/one") cancel();  // the root context ends, Stop is never called
  };
  Provide({"/one", "/two"});
  sched->Start(ctx, {});
  // No Stop has been called, so the loop can have ended only through its context.
  ASSERT_TRUE(sched->WaitForLoops(std::chrono::seconds(10)));
  EXPECT_EQ(retention->GCPaths(), (std::vector<std::string>{"/one"}));
  EXPECT_EQ(log.Count(Msg("run cancelled after")), 1u);
  EXPECT_EQ(log.Count(Msg("run completed: repos")), 0u);
  // This one line comes from the loop itself; a call of Stop would have added a second.
  EXPECT_EQ(log.Count(Msg("scheduler stopped")), 1u);
  // The loop ended with its context, not by Stop: the scheduler still reads
  // as running and a later Start does nothing.
  EXPECT_TRUE(sched->Status().Running);
  // The new context is still live, so it is running_ that makes this Start do nothing.
  sched->Start(base::Context::Background(), {});
  EXPECT_EQ(retention->GCCount(), 1u);
}

TEST_F(SchedulerTest, TickerStartsAfterTheFirstPassAndALongPassIsFollowedByOneMore) {
  auto start = clock->Now();
  std::atomic<int> passes{0};
  retention->onGC = [&](const std::string&) {
    // The second pass lasts 2.5 intervals.
    if (++passes == 2) clock->Advance(hours(15));
  };
  Provide({"/r"});
  sched->Start(ctx, {});
  ASSERT_TRUE(WaitUntil([&] { return passes == 1; }));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(hours(6));  // start + 6h: first tick
  // The second pass ends at 21 h and the third follows without any further advance, standing for
  // both missed ticks.
  ASSERT_TRUE(WaitUntil([&] { return passes == 3; }));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(passes, 3);  // missed ticks did not pile up
  // The first pass is not started by a tick, so three passes make two tick lines.
  EXPECT_EQ(log.Count(Msg("scheduler tick: starting periodic run")), 2u);
  // The next tick keeps the cadence of the first pass's end: start + 24h.
  clock->Set(start.Add(hours(24)).Add(-std::chrono::seconds(1)));
  // One second before 24 h nothing has run; a period counted from the end of the third pass would
  // put the next one at 27 h.
  EXPECT_EQ(passes, 3);
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return passes == 4; }));
}

TEST(SchedulerRunNow, CollectsLocalPathsUnderTheRealLockAndReportsRefusals) {
  base::testing::TempDir free_repo, held_repo;
  auto retention = std::make_shared<FakeRetention>();
  retention::GCResult r;
  r.OrphanBlobs = 3;
  r.BytesFreed = 300;
  r.AliveBlobs = 10;
  r.TotalBlobs = 13;
  retention->gcResults[free_repo.path().string()] = r;
  auto clock = std::make_shared<base::FakeClock>();
  auto sched = NewScheduler(retention, hours(6), ScheduledSafetyParams(), clock);

  // Holds the real lock on the second folder for the whole call, so RunNow is refused there.
  MaintenanceLock holder(held_repo.path().string());
  ASSERT_TRUE(holder.TryAcquire("gc")->taken);

  base::testing::CaptureLog log;
  auto report = sched->RunNow(base::Context::Background(),
                              {free_repo.path().string(), held_repo.path().string(), "cloud://4/x", "peer://1/2"});
  holder.Release();

  // Remote paths, cloud ones included, are delegated and never collected.
  EXPECT_EQ(retention->GCPaths(), (std::vector<std::string>{free_repo.path().string()}));
  EXPECT_EQ(log.Count(Msg("maintenance delegated to repo owner")), 2u);
  // The sums equal the free repository's result, as the refused one adds nothing.
  EXPECT_EQ(report.OrphanBlobsDeleted, 3);
  EXPECT_EQ(report.BytesFreed, 300);
  EXPECT_EQ(report.AliveBlobs, 10);
  EXPECT_EQ(report.TotalBlobs, 13);
  ASSERT_EQ(report.Errors.size(), 1u);
  // There is no "GC: " in this entry, because the collection never began; the reason comes from
  // the lock.
  EXPECT_EQ(report.Errors[0], held_repo.path().string() + ": maintenance lock held by unknown");
  EXPECT_TRUE(retention->applied.empty());  // RunNow applies no retention
  // The collection left its lease behind in the free repository.
  EXPECT_NE(base::testing::ReadFileText(free_repo.path() / ".tarnel-backup" / "maintenance.lock").find("\"gc\""),
            std::string::npos);

  auto j = ToJson(report);
  EXPECT_EQ(j["errors"].size(), 1u);
  // Written even at 0, unlike the list of errors.
  EXPECT_EQ(j["blobs_packed"], 0);
}

TEST(SchedulerRunNow, CloudCollectionSumsResultsAndNamesFailedBackends) {
  auto retention = std::make_shared<FakeRetention>();
  retention::GCResult r;
  r.OrphanBlobs = 1;
  r.DeletedPacks = 2;
  r.CandidatePacks = 5;
  retention->cloudResults[3] = r;
  retention->cloudResults[4] = r;
  retention->cloudErrors.emplace(7, Boom("token expired"));
  auto clock = std::make_shared<base::FakeClock>();
  auto sched = NewScheduler(retention, hours(6), ScheduledSafetyParams(), clock);
  // The cloud run goes through a call of its own for backends, so this hook for collections by
  // path must stay silent.
  retention->onGC = [](const std::string&) { FAIL() << "local collection during a cloud run"; };

  // The failing backend stands in the middle, to show that the one after it is still collected.
  auto report = sched->RunCloudNow(base::Context::Background(), {3, 7, 4});
  EXPECT_EQ(report.OrphanBlobsDeleted, 2);
  // Two successful backends with 2 deleted packs each make 4, and their 5 candidates each make 10
  // below.
  EXPECT_EQ(report.DeletedPacks, 4);
  EXPECT_EQ(report.CandidatePacks, 10);
  EXPECT_EQ(report.Errors, (std::vector<std::string>{"CloudGC 7: token expired"}));
  EXPECT_EQ(retention->cloudGC.size(), 3u);
  // The fake clock did not move, so start and end are the same moment.
  EXPECT_EQ(report.DurationMs, 0);
  EXPECT_EQ(base::JsonEncode(ToJson(MaintenanceReport{})).find("errors"), std::string::npos);
}

TEST(SchedulerWithoutRetention, PassesAndRunNowDoNothingButSaySo) {
  auto clock = std::make_shared<base::FakeClock>();
  // A null service is a valid setup. RunNow then reports an error for the path.
  auto sched = NewScheduler(nullptr, hours(6), ScheduledSafetyParams(), clock);
  base::testing::TempDir repo;
  auto report = sched->RunNow(base::Context::Background(), {repo.path().string()});
  EXPECT_EQ(report.Errors, (std::vector<std::string>{repo.path().string() + ": retention service not available"}));
  // Nothing was locked either.
  EXPECT_FALSE(std::filesystem::exists(repo.path() / ".tarnel-backup" / "maintenance.lock"));
}

}  // namespace
}  // namespace tarnel::maintenance
