/*
 * Exercises the repository lock table through its public interface: refusal and waiting, exclusion
 * between operations, and the collection status kept beside each lock. Every test makes its own
 * table, so no state passes between them. An acquisition yields a release function that the test
 * must call before the same key can be taken again, and the expectations in between look at what
 * the holder left visible. Waiting is tested on separate threads, with short waits to see a caller
 * still blocked and a long one to let it finish.
 */
#include "pkg/domain/retention/op_locks.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::retention {
namespace {

using base::testing::bg;
// An upper bound for waits that should end almost at once; the full time passes only when a waiter
// is never woken.
constexpr auto kWait = std::chrono::seconds(20);

TEST(RepoOpLocksTest, TryFormRefusesWhileHeldAndNamesTheHolder) {
  auto locks = NewRepoOpLocks();
  auto gc = locks->AcquireRepoOpLock("/srv/repos/docs", "gc");
  ASSERT_TRUE(gc.ok());
  EXPECT_EQ(locks->Holder("/srv/repos/docs"), "gc");
  auto second = locks->AcquireRepoOpLock("/srv/repos/docs", "apply");
  ASSERT_FALSE(second.ok());
  // A path is cut to its last element, so "/srv/repos/docs" reads "docs"; a key that starts with
  // "cloud:" is shown whole, as in the message further down.
  EXPECT_EQ(second.error().message(), "repo docs busy: gc in progress");
  ASSERT_NE(AsRefusal(second.error()), nullptr) << "a busy repository is a refusal to wait out";
  EXPECT_EQ(AsRefusal(second.error())->RetryAfterSeconds, 0) << "for a time nobody knows";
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
  // The task holds its own copy of the context, while the table is captured by reference and has
  // to outlive the task.
  auto cancelled =
      std::async(std::launch::async, [&, c = ctx] { return locks->AcquireRepoOpLockWait(c, "/r", "backup"); });
  // A timeout here means the waiter has not returned. A thread that starts late gives the same
  // result, so a slow machine cannot make this line fail.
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

const char* const kOps[] = {"backup", "cloud_sync", "apply", "cleanup", "delete", "gc", "cloud_gc", "verify"};

// Runs all 64 ordered pairs, each operation against itself included, on one table. Each round must
// release its lock, or the first acquisition of the next round would be refused.
TEST(RepoOpLocksTest, EveryPairOfOperationsExcludesOnOneKey) {
  auto locks = NewRepoOpLocks();
  for (const char* first : kOps) {
    for (const char* second : kOps) {
      SCOPED_TRACE(std::string(first) + " then " + second);
      auto held = locks->AcquireRepoOpLock("/srv/r", first);
      ASSERT_TRUE(held.ok());
      auto refused = locks->AcquireRepoOpLock("/srv/r", second);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), std::string("repo r busy: ") + first + " in progress");
      auto [ctx, cancel] = base::WithCancel(bg);
      // Cancelled before the call, so that the waiting form returns with the context's error; with
      // a live context the test would block forever on a lock it holds itself.
      cancel();
      EXPECT_FALSE(locks->AcquireRepoOpLockWait(ctx, "/srv/r", second).ok()) << "the waiting form waits too";
      (*held)();
    }
  }
  EXPECT_EQ(locks->Holder("/srv/r"), "");
}

// Takes the lock through the waiting form, which records the operation name just as the try form
// does, and that name is all the answer rests on: "backup" under a cloud key does not count, "gc"
// under the same key does.
TEST(RepoOpLocksTest, IsGCRunningCountsOnlyCollectionsAndApply) {
  auto locks = NewRepoOpLocks();
  const std::set<std::string> counted = {"apply", "gc", "cloud_gc"};
  for (const char* op : kOps) {
    SCOPED_TRACE(op);
    auto held = locks->AcquireRepoOpLockWait(bg, "cloud:7", op);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(locks->IsGCRunning(), counted.count(op) > 0);
    (*held)();
    EXPECT_FALSE(locks->IsGCRunning());
  }
}

TEST(RepoOpLocksTest, StatusOfARunningCollection) {
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1'700'000'000, 0));
  auto locks = NewRepoOpLocks(clock);
  EXPECT_EQ(locks->GetLocalGCStatus("/never"), LocalGCStatus{});
  locks->updateGCPhase("/never", "deleting");  // no entry: nothing is made
  EXPECT_EQ(locks->Holder("/never"), "");

  auto apply = locks->AcquireRepoOpLock("/r", "apply");
  ASSERT_TRUE(apply.ok());
  EXPECT_FALSE(locks->GetLocalGCStatus("/r").Running) << "apply is no collection";
  (*apply)();

  auto gc = locks->AcquireRepoOpLock("/r", "gc");
  ASSERT_TRUE(gc.ok());
  // Has to follow the acquisition, since the try form clears the phase and counters as it takes
  // the lock.
  locks->updateGCPhase("/r", "listing_blobs");
  LocalGCStatus counters;
  counters.AliveBlobs = 10;
  counters.TotalBlobs = 25;
  counters.OrphansFound = 15;
  counters.OrphansDeleted = 3;
  locks->updateGCProgress("/r", counters);
  LocalGCStatus st = locks->GetLocalGCStatus("/r");
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.RepoPath, "/r");
  EXPECT_EQ(st.Phase, "listing_blobs");
  // The fake clock stands at 1,700,000,000 seconds, and the start time is kept in microseconds,
  // hence six more zeros.
  EXPECT_EQ(st.StartedAt, int64_t{1'700'000'000'000'000});
  EXPECT_EQ(st.TotalBlobs, 25);
  EXPECT_EQ(st.OrphansDeleted, 3);
  (*gc)();
  EXPECT_EQ(locks->GetLocalGCStatus("/r"), LocalGCStatus{});

  // The waiting form reports no start time; what a waiting holder leaves
  // stays until the next try acquisition clears it.
  auto queued = locks->AcquireRepoOpLockWait(bg, "/r", "gc");
  ASSERT_TRUE(queued.ok());
  locks->updateGCPhase("/r", "deleting");
  // Zero because the release of the earlier try holder cleared the start time and the waiting form
  // does not set one.
  EXPECT_EQ(locks->GetLocalGCStatus("/r").StartedAt, 0);
  EXPECT_EQ(locks->GetLocalGCStatus("/r").Phase, "deleting");
  (*queued)();
  auto next = locks->AcquireRepoOpLock("/r", "gc");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(locks->GetLocalGCStatus("/r").Phase, "");
  (*next)();
}

}  // namespace
}  // namespace tarnel::retention
