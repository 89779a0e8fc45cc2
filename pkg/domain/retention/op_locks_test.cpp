#include "pkg/domain/retention/op_locks.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/base/testing/testing.h"

namespace tarnel::retention {
namespace {

using base::testing::bg;
constexpr auto kWait = std::chrono::seconds(20);

TEST(RepoOpLocksTest, TryFormRefusesWhileHeldAndNamesTheHolder) {
  auto locks = NewRepoOpLocks();
  auto gc = locks->AcquireRepoOpLock("/srv/repos/docs", "gc");
  ASSERT_TRUE(gc.ok());
  EXPECT_EQ(locks->Holder("/srv/repos/docs"), "gc");
  auto second = locks->AcquireRepoOpLock("/srv/repos/docs", "apply");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "repo docs busy: gc in progress");
  auto cloud = locks->AcquireRepoOpLock("cloud:3", "cloud_gc");
  ASSERT_TRUE(cloud.ok()) << "other keys are independent";
  EXPECT_EQ(locks->AcquireRepoOpLock("cloud:3", "cloud_sync").error().message(),
            "repo cloud:3 busy: cloud_gc in progress");

  (*gc)();
  EXPECT_EQ(locks->Holder("/srv/repos/docs"), "");
  auto again = locks->AcquireRepoOpLock("/srv/repos/docs", "delete");
  ASSERT_TRUE(again.ok());
  (*gc)();  // a second release of the old holder must not free the new one
  EXPECT_EQ(locks->Holder("/srv/repos/docs"), "delete");
  (*again)();
}

TEST(RepoOpLocksTest, WaitingFormWaitsForReleaseOrContext) {
  auto locks = NewRepoOpLocks();
  auto held = locks->AcquireRepoOpLock("/r", "gc");
  ASSERT_TRUE(held.ok());

  auto [ctx, cancel] = base::WithCancel(bg);
  auto cancelled =
      std::async(std::launch::async, [&, c = ctx] { return locks->AcquireRepoOpLockWait(c, "/r", "backup"); });
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
  auto c = cancelled.get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled));

  auto waiting = std::async(std::launch::async, [&] { return locks->AcquireRepoOpLockWait(bg, "/r", "backup"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (*held)();
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(locks->Holder("/r"), "backup") << "the cancelled waiter took nothing";
  (*w)();
  EXPECT_EQ(locks->Holder("/r"), "");
}

}  // namespace
}  // namespace tarnel::retention
