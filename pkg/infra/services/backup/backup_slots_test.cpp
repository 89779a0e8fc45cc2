/*
 * Checks the backup scheduler from outside, through its public calls, in two groups. The slot
 * tests run AcquireSlot on real threads and use short real waits to show that a caller is still
 * blocked. The progress tests each take a progressFixture, whose fake clock moves only by Advance,
 * so that limits of seconds or hours are tested without waiting. Those tests walk a source through
 * PrepareSlot, progress updates and an end state, then read the records back. The read itself
 * matters: GetProgress removes an ended record, so most checks read through GetAllProgress.
 */
#include "pkg/infra/services/backup/backup_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/settings_service.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using testing::FakeConfigRepo;
// The upper bound for waits that must succeed, generous so that a loaded machine doesn't fail the
// test. The 50 ms waits serve the opposite purpose: they show that something has not happened yet.
constexpr auto kWait = std::chrono::seconds(20);

// The limit is taken in the constructor, so each expectation builds a new scheduler after the
// stored value has changed. A stored 6 is used as it is, while a 1 becomes 2.
TEST(BackupSlotsTest, StartsAtTheSettingRaisedToTwo) {
  auto repo = std::make_shared<FakeConfigRepo>();
  auto settings = NewSettingsService(repo, nullptr, [] { return std::optional<std::string>(); });
  EXPECT_EQ(backupScheduler(nullptr).MaxConcurrency(), 4);
  EXPECT_EQ(backupScheduler(settings.get()).MaxConcurrency(), 4);
  repo->plain["max_concurrent_backups"] = "6";
  EXPECT_EQ(backupScheduler(settings.get()).MaxConcurrency(), 6);
  repo->plain["max_concurrent_backups"] = "1";
  EXPECT_EQ(backupScheduler(settings.get()).MaxConcurrency(), 2);
}

// With the limit at 2 and sources 1 and 2 holding both slots, source 3 has to wait. It leaves that
// wait first by a cancelled context and then by a release.
TEST(BackupSlotsTest, ThirdWaitsUntilReleaseOrCancel) {
  backupScheduler s(nullptr);
  s.ResizeConcurrency(2);
  ASSERT_TRUE(s.AcquireSlot(bg, 1));
  ASSERT_TRUE(s.AcquireSlot(bg, 2));

  auto [ctx, cancel] = base::WithCancel(bg);
  // The context is copied into the lambda by name because a structured binding can't be captured
  // by the plain & before C++20.
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return s.AcquireSlot(c, 3); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get()) << "a cancelled wait gives up";
  EXPECT_EQ(s.ActiveBackupCount(), 2);

  // Source 3 may ask again because its cancelled wait left no slot behind. When source 1 releases,
  // source 3 takes over the free place, so the count is 2 before and after.
  auto third = std::async(std::launch::async, [&] { return s.AcquireSlot(bg, 3); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  s.ReleaseSlot(1, false);
  ASSERT_EQ(third.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(s.ActiveBackupCount(), 2);

  // The place source 1 gave up now belongs to source 3. Releases go by source, so this one must
  // not lower the count to 1 while two backups still hold slots.
  s.ReleaseSlot(1, false);  // a second release is harmless
  EXPECT_EQ(s.ActiveBackupCount(), 2);
  s.ReleaseSlot(2, true);
  s.ReleaseSlot(3, false);
  EXPECT_EQ(s.ActiveBackupCount(), 0);
}

// The default limit of 4 leaves three places free here, so the refusal comes from the source
// already holding one. It comes at once: waiting would block this thread for good, since nobody
// else releases slot 7.
TEST(BackupSlotsTest, ASourceHoldsAtMostOneSlot) {
  base::testing::CaptureLog log;
  backupScheduler s(nullptr);
  ASSERT_TRUE(s.AcquireSlot(bg, 7));
  EXPECT_FALSE(s.AcquireSlot(bg, 7));
  EXPECT_EQ(s.ActiveBackupCount(), 1);
  EXPECT_EQ(log.Count("slot already held by source, skipping"), 1u);
}

TEST(BackupSlotsTest, ResizeClampsAndWakesWaitersAtOnce) {
  base::testing::CaptureLog log;
  backupScheduler s(nullptr);
  s.ResizeConcurrency(1);
  EXPECT_EQ(s.MaxConcurrency(), 2);
  s.ResizeConcurrency(20);
  EXPECT_EQ(s.MaxConcurrency(), 8);
  EXPECT_GE(log.Count("concurrency resized"), 2u);
  EXPECT_GE(log.Count("component=scheduler"), 2u);

  s.ResizeConcurrency(2);
  ASSERT_TRUE(s.AcquireSlot(bg, 1));
  ASSERT_TRUE(s.AcquireSlot(bg, 2));
  // Counts the successful acquires. Each task adds to it before returning, so once a task's future
  // is ready its result is included.
  std::atomic<int> started{0};
  std::vector<std::future<bool>> waiters;
  for (int64_t id = 3; id <= 5; ++id) {
    waiters.push_back(std::async(std::launch::async, [&, id] {
      bool ok = s.AcquireSlot(bg, id);
      started += ok;
      return ok;
    }));
  }
  // Gives the three tasks time to reach AcquireSlot, so that the resize below meets callers that
  // are already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 0);
  // Two of the four places are taken, so exactly two of the three waiters get in and the active
  // count reaches 4.
  s.ResizeConcurrency(4);  // two more fit
  EXPECT_TRUE(base::testing::WaitUntil([&] { return started.load() >= 2; }));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(s.ActiveBackupCount(), 4);

  s.ResizeConcurrency(2);  // shrinking cancels nothing; the last waiter stays queued
  EXPECT_EQ(s.ActiveBackupCount(), 4);
  // These two releases bring the active count from 4 down to 2, which equals the new limit, so the
  // remaining waiter still has to wait.
  s.ReleaseSlot(1, false);
  s.ReleaseSlot(2, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 2) << "no slot while the active count is at the new limit";
  // Which two of the sources 3 to 5 got in is not known, so all three are released; the call for
  // one without a slot does nothing. The last waiter may get its slot before or after its own
  // release, so the test checks the number of starts and not the final active count.
  s.ReleaseSlot(3, false);
  s.ReleaseSlot(4, false);
  s.ReleaseSlot(5, false);
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(started.load(), 3);
}

TEST(BackupSlotsTest, SavedSettingResizesTheRunningScheduler) {
  auto repo = std::make_shared<FakeConfigRepo>();
  auto settings = NewSettingsService(repo, nullptr, [] { return std::optional<std::string>(); });
  backupScheduler s(settings.get());
  // The callback holds a reference to the scheduler, so it must not run after s is gone. Here s is
  // destroyed before settings, and nothing is saved in between.
  settings->SetConcurrencyCallback([&s](int n) { s.ResizeConcurrency(n); });
  ASSERT_TRUE(settings->SetMaxConcurrentBackups(bg, 7).ok());
  EXPECT_EQ(s.MaxConcurrency(), 7);
  // Makes the store refuse this key. The limit staying at 7 instead of going to 3 shows that the
  // callback runs only for a value that was saved.
  repo->failSet.insert("max_concurrent_backups");
  EXPECT_FALSE(settings->SetMaxConcurrentBackups(bg, 3).ok());
  EXPECT_EQ(s.MaxConcurrency(), 7) << "a failed save leaves the scheduler as it was";
}

}  // namespace
}  // namespace tarnel::services

namespace tarnel::services {
namespace {

using namespace std::chrono_literals;

// The clock is declared before the scheduler because members are initialised in that order and the
// scheduler takes the clock. Both share it, so Advance changes the time the scheduler sees.
struct progressFixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  backupScheduler s{nullptr, clock};
};

TEST(BackupProgressTest, PrepareRefusesRunningAndTooRecentSources) {
  progressFixture f;
  auto first = f.s.PrepareSlot(bg, 1, "docs");
  ASSERT_TRUE(first.ok());
  auto second = f.s.PrepareSlot(bg, 1, "docs");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), backup::ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), "backup already running: source 1 (docs)");
  EXPECT_FALSE(first->first.Done()) << "the first preparation is not disturbed";
  EXPECT_TRUE(f.s.IsRunning(1));

  f.s.SetProgressError(1, "docs", "error");
  // The failed run ended 10 s ago, so 20 s of the 30 s pause remain, which is what RetryAfter must
  // say. After 20 s more the pause is exactly 30 s, and that is already enough.
  f.clock->Advance(10s);
  auto early = f.s.PrepareSlot(bg, 1, "docs");
  ASSERT_FALSE(early.ok());
  const auto* tr = base::As<backup::TooRecentError>(early.error());
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->RetryAfter, base::Duration(20s));
  f.clock->Advance(20s);
  auto later = f.s.PrepareSlot(bg, 1, "docs");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(f.s.GetAllProgress().at(1).Phase, "queued") << "the terminal record is replaced";
}

// Each case brings a record to a stored state, merges one update and compares the phase and the
// processed count. A 0 in an update normally means "not given"; the change to chunking is the case
// where it resets the count.
TEST(BackupProgressTest, MergeRules) {
  struct Case {
    const char* name;
    backup::BackupProgress stored;
    backup::BackupProgress update;
    std::string wantPhase;
    int64_t wantProcessed;
  };
  auto rec = [](std::string phase, int64_t processed) {
    backup::BackupProgress p;
    p.SourceID = 1;
    p.Phase = std::move(phase);
    p.ProcessedFiles = processed;
    return p;
  };
  std::vector<Case> cases = {
      {"empty phase keeps the stored one", rec("scanning", 5), rec("", 7), "scanning", 7},
      {"chunking with 0 resets the count", rec("scanning", 5), rec("chunking", 0), "chunking", 0},
      {"scanning with 0 keeps the count", rec("scanning", 5), rec("scanning", 0), "scanning", 5},
      {"a running update never reopens a terminal record", rec("complete", 5), rec("scanning", 9), "complete", 5},
      {"a terminal update fills a terminal record", rec("complete", 5), rec("error", 9), "complete", 9},
  };
  for (const auto& c : cases) {
    progressFixture f;
    ASSERT_TRUE(f.s.PrepareSlot(bg, 1, "docs").ok());
    f.s.MergeProgress(c.stored);  // brings the queued record to the stored state
    // The zero counts passed here leave the merged 5 in place, which the case with the refused
    // running update relies on.
    if (c.stored.Phase == "complete") f.s.SetProgressComplete(1, 0, 0, {}, 0, 0, "");
    f.s.MergeProgress(c.update);
    auto got = f.s.GetAllProgress().at(1);
    EXPECT_EQ(got.Phase, c.wantPhase) << c.name;
    EXPECT_EQ(got.ProcessedFiles, c.wantProcessed) << c.name;
  }

  progressFixture f;
  f.s.MergeProgress(rec("scanning", 3));
  EXPECT_TRUE(f.s.GetAllProgress().empty()) << "no record and no cancel function: dropped";
  ASSERT_TRUE(f.s.PrepareSlot(bg, 1, "docs").ok());
  // Removes the record but not the cancel function. That function is what still marks the source
  // as prepared and lets the next update create a record.
  f.s.RemoveProgress(1);
  f.s.MergeProgress(rec("scanning", 3));
  EXPECT_EQ(f.s.GetAllProgress().at(1).ProcessedFiles, 3) << "a prepared source's update becomes its record";
}

TEST(BackupProgressTest, EndedRecordsAreReportedOnceOrFor8Seconds) {
  progressFixture f;
  for (int64_t id : {1, 2, 3}) ASSERT_TRUE(f.s.PrepareSlot(bg, id, "s").ok());
  backup::BackupProgress p;
  p.Phase = "scanning";
  // The running sources add up to 10 + 6 = 16 files in total and 4 + 1 = 5 processed. Source 1 is
  // completed below and must stay out of the sums; its 100 files would make the second one 105.
  // Its own record still carries the global totals.
  for (auto [id, total, done] : {std::tuple{2, 10, 4}, std::tuple{3, 6, 1}}) {
    p.SourceID = id;
    p.TotalFiles = total;
    p.ProcessedFiles = done;
    f.s.MergeProgress(p);
  }
  f.s.SetProgressComplete(1, 100, 0, {}, 0, 0, "api");
  auto all = f.s.GetAllProgress();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& [id, rec] : all) {
    EXPECT_EQ(rec.GlobalTotalFiles, 16) << id;
    EXPECT_EQ(rec.GlobalProcessedFiles, 5) << id;
  }
  // The ended record is 5 s old here and still listed; 4 s later it is 9 s old, past the 8 s
  // limit, and dropped.
  f.clock->Advance(5s);
  EXPECT_EQ(f.s.GetAllProgress().count(1), 1u);
  f.clock->Advance(4s);
  EXPECT_EQ(f.s.GetAllProgress().count(1), 0u);

  f.s.SetProgressComplete(2, 0, 0, {}, 0, 0, "");
  EXPECT_EQ(f.s.GetProgress(2)->Phase, "complete");
  EXPECT_FALSE(f.s.GetProgress(2).has_value());
  EXPECT_EQ(f.s.GetProgress(3)->Phase, "scanning");
  EXPECT_TRUE(f.s.GetProgress(3).has_value()) << "a running record stays";
}

// Three sources are stuck in different ways: one never leaves the queue, one scans without
// counting a file, and one has processed a file. The first is cleared by 31 min, the second by 61
// min, and the third is left alone.
TEST(BackupProgressTest, StaleSweepClearsStuckRecordsAndCancelsThem) {
  progressFixture f;
  auto queued = f.s.PrepareSlot(bg, 1, "q");
  auto idle = f.s.PrepareSlot(bg, 2, "idle");
  auto busy = f.s.PrepareSlot(bg, 3, "busy");
  ASSERT_TRUE(queued.ok() && idle.ok() && busy.ok());
  f.s.SetProgressPhase(2, "scanning");
  f.s.SetProgressPhase(3, "chunking");
  // The update has no phase, so the record stays in chunking. The one processed file is what sets
  // this source apart from source 2.
  backup::BackupProgress p;
  p.SourceID = 3;
  p.ProcessedFiles = 1;
  f.s.MergeProgress(p);
  f.s.CleanupStaleProgress();  // first sight: every activity clock starts now
  f.clock->Advance(31min);
  f.s.CleanupStaleProgress();
  EXPECT_EQ(f.s.GetAllProgress().at(1).Phase, "error");
  EXPECT_TRUE(queued->first.Done());
  EXPECT_FALSE(idle->first.Done()) << "30 min without progress is not yet stuck";
  f.clock->Advance(30min);
  f.s.CleanupStaleProgress();
  EXPECT_EQ(f.s.GetAllProgress().at(2).Phase, "error");
  EXPECT_TRUE(idle->first.Done());
  EXPECT_EQ(f.s.GetAllProgress().at(3).Phase, "chunking") << "a record with progress is never stuck by that rule";
  EXPECT_FALSE(busy->first.Done());
}

// A run waiting for another holder's lease may carry an end time in its
// record (the previous run of the source records its end once more after its
// failure); the sweep leaves the wait to its own limit and clears it only
// well past that limit.
TEST(BackupProgressTest, StaleSweepLeavesALeaseWaitToItsLimit) {
  progressFixture f;
  auto waiting = f.s.PrepareSlot(bg, 1, "docs");
  ASSERT_TRUE(waiting.ok());
  f.s.SetProgressPhase(1, "waiting_for_lease");
  // Only the end time is set; the empty phase leaves the record waiting for the lease.
  backup::BackupProgress late;
  late.SourceID = 1;
  late.FinishedAt = f.clock->Now().UnixMicro();
  f.s.MergeProgress(late);
  ASSERT_GT(f.s.GetAllProgress().at(1).FinishedAt, 0);
  f.s.CleanupStaleProgress();  // first sight
  // Sweeps every 5 min until the limit is reached or just passed. From the first step on, the end
  // time is minutes old, so a sweep that went by the end time alone would clear the record here.
  for (base::Duration waited{}; waited < maintenance::kLeaseWaitLimit; waited += 5min) {
    f.clock->Advance(5min);
    f.s.CleanupStaleProgress();
  }
  EXPECT_FALSE(waiting->first.Done()) << "the wait is not cancelled before its limit";
  const auto during = f.s.GetAllProgress();
  ASSERT_TRUE(during.count(1));
  EXPECT_EQ(during.at(1).Phase, "waiting_for_lease");
  f.clock->Advance(16min);
  f.s.CleanupStaleProgress();
  EXPECT_TRUE(waiting->first.Done());
  // The cleared record is an error, or already gone with its old end time.
  const auto all = f.s.GetAllProgress();
  // The message is built only when the check fails, and then the record exists, so at(1) can't
  // throw.
  EXPECT_TRUE(!all.count(1) || all.at(1).Phase == "error") << all.at(1).Phase;
}

// Source 5 holds a slot but was never prepared, so there is nothing to cancel: the call reports an
// error and still frees the slot. Source 6 is prepared without a slot; cancelling it ends its
// context, sets the mark and turns its record to "cancelled".
TEST(BackupProgressTest, CancelWithoutRunningBackupStillReleasesTheSlot) {
  progressFixture f;
  ASSERT_TRUE(f.s.AcquireSlot(bg, 5));
  auto st = f.s.CancelBackup(bg, 5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no running backup for source 5");
  EXPECT_EQ(f.s.ActiveBackupCount(), 0);

  auto prepared = f.s.PrepareSlot(bg, 6, "docs");
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(f.s.CancelBackup(bg, 6).ok());
  EXPECT_TRUE(prepared->first.Done());
  EXPECT_TRUE(f.s.IsCancelled(6));
  EXPECT_EQ(f.s.GetAllProgress().at(6).Phase, "cancelled");
}

}  // namespace
}  // namespace tarnel::services
