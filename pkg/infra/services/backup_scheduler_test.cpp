/*
 * Checks the backup slots: the starting limit, waiting, cancelling, releasing and resizing, and
 * the link from a saved setting to the running scheduler. Waiters run as async tasks, since
 * AcquireSlot blocks its thread. A short wait that times out shows that a task is still blocked,
 * and a long one bounds how long a wake-up may take. The active count and the acquire results then
 * show who got a slot.
 */
#include "pkg/infra/services/backup_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "pkg/base/testing.h"
#include "pkg/infra/services/settings_service.h"
#include "pkg/infra/services/test_util.h"

namespace tarnel::services {
namespace {

using testing::FakeConfigRepo;
const auto bg = base::Context::Background();
// Only a ceiling for a hung test; a wait returns as soon as its future is ready.
constexpr auto kWait = std::chrono::seconds(20);

TEST(BackupSlotsTest, StartsAtTheSettingRaisedToTwo) {
  auto repo = std::make_shared<FakeConfigRepo>();
  auto settings = NewSettingsService(repo, nullptr, [] { return std::optional<std::string>(); });
  EXPECT_EQ(backupScheduler(nullptr).MaxConcurrency(), 4);
  // With nothing stored, the settings service gives the same 4 as having no settings at all.
  EXPECT_EQ(backupScheduler(settings.get()).MaxConcurrency(), 4);
  repo->plain["max_concurrent_backups"] = "6";
  EXPECT_EQ(backupScheduler(settings.get()).MaxConcurrency(), 6);
  repo->plain["max_concurrent_backups"] = "1";
  EXPECT_EQ(backupScheduler(settings.get()).MaxConcurrency(), 2);
}

TEST(BackupSlotsTest, ThirdWaitsUntilReleaseOrCancel) {
  backupScheduler s(nullptr);
  s.ResizeConcurrency(2);
  ASSERT_TRUE(s.AcquireSlot(bg, 1));
  ASSERT_TRUE(s.AcquireSlot(bg, 2));

  auto [ctx, cancel] = base::WithCancel(bg);
  // The context is copied in under a new name because a C++17 lambda cannot capture a structured
  // binding.
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return s.AcquireSlot(c, 3); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(waiting.get()) << "a cancelled wait gives up";
  EXPECT_EQ(s.ActiveBackupCount(), 2);

  // Source 3 tries again after its cancelled wait, which must not have left it marked as a holder.
  auto third = std::async(std::launch::async, [&] { return s.AcquireSlot(bg, 3); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  s.ReleaseSlot(1, false);
  ASSERT_EQ(third.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(s.ActiveBackupCount(), 2);

  s.ReleaseSlot(1, false);  // a second release is harmless
  // Had the second release lowered the count, it would be 1 here while sources 2 and 3 still hold
  // their slots.
  EXPECT_EQ(s.ActiveBackupCount(), 2);
  s.ReleaseSlot(2, true);
  s.ReleaseSlot(3, false);
  EXPECT_EQ(s.ActiveBackupCount(), 0);
}

TEST(BackupSlotsTest, ASourceHoldsAtMostOneSlot) {
  base::testing::CaptureLog log;
  backupScheduler s(nullptr);
  ASSERT_TRUE(s.AcquireSlot(bg, 7));
  // Two of the four slots would still be free for others, so the refusal comes from the source,
  // not the limit, and it returns without waiting.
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
  std::atomic<int> started{0};
  // Declared after s and so destroyed before it; futures from std::async wait for their task on
  // destruction, so no waiter outlives the scheduler.
  std::vector<std::future<bool>> waiters;
  for (int64_t id = 3; id <= 5; ++id) {
    waiters.push_back(std::async(std::launch::async, [&, id] {
      bool ok = s.AcquireSlot(bg, id);
      started += ok;
      return ok;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 0);
  s.ResizeConcurrency(4);  // two more fit
  EXPECT_TRUE(base::testing::WaitUntil([&] { return started.load() >= 2; }));
  // Three wait but only two fit: the limit of 4 less the 2 slots already held.
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(s.ActiveBackupCount(), 4);

  s.ResizeConcurrency(2);  // shrinking cancels nothing; the last waiter stays queued
  EXPECT_EQ(s.ActiveBackupCount(), 4);
  // Four are active under a limit of 2, so these two releases only bring the count down to 2,
  // which still leaves no room.
  s.ReleaseSlot(1, false);
  s.ReleaseSlot(2, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 2) << "no slot while the active count is at the new limit";
  // Which two of 3, 4 and 5 got in is not fixed, so all three are released; a release for the one
  // still waiting does nothing. The check below counts starts, as the last waiter may or may not
  // still hold its slot.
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
  // The callback holds s by reference, so no setting may be saved through this service once s is
  // gone.
  settings->SetConcurrencyCallback([&s](int n) { s.ResizeConcurrency(n); });
  ASSERT_TRUE(settings->SetMaxConcurrentBackups(bg, 7).ok());
  EXPECT_EQ(s.MaxConcurrency(), 7);
  // Makes the store refuse this key, so the callback must run only after a successful save.
  repo->failSet.insert("max_concurrent_backups");
  EXPECT_FALSE(settings->SetMaxConcurrentBackups(bg, 3).ok());
  EXPECT_EQ(s.MaxConcurrency(), 7) << "a failed save leaves the scheduler as it was";
}

}  // namespace
}  // namespace tarnel::services
