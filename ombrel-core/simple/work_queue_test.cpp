#include "ombrel-core/simple/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

// The file budget: a take that does not fit waits until bytes come back,
// running the chunk tasks queued meanwhile; a take larger than the budget
// takes the whole budget.
TEST(WorkQueueFileBudget, TakesWaitForRoomAndRunTasksMeanwhile) {
  WorkQueue q(8, 1000, 100);
  EXPECT_EQ(q.TakeFileBytes(60), 60);

  std::atomic<bool> took{false};
  std::atomic<int64_t> second{0};
  std::thread waiter([&] {
    second = q.TakeFileBytes(60);
    took = true;
  });
  std::atomic<bool> ranOnWaiter{false};
  const auto waiterID = waiter.get_id();
  q.PushTask(10, [&] { ranOnWaiter = std::this_thread::get_id() == waiterID; });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return ranOnWaiter.load(); }));
  EXPECT_FALSE(took.load());

  q.ReleaseFileBytes(60);
  waiter.join();
  EXPECT_EQ(second.load(), 60);
  q.ReleaseFileBytes(60);

  // Alone, an oversized take gets the whole budget at once.
  EXPECT_EQ(q.TakeFileBytes(500), 100);
  q.ReleaseFileBytes(100);
}

// Large files and chunk tasks go to heavy workers only; the others take
// small files, and end once the files are closed and none is left.
TEST(WorkQueueRouting, HeavyWorkersTakeTasksThenLargeFilesOthersSmallFilesOnly) {
  WorkQueue q(8, 1000, INT64_MAX, 100);
  scanEntry small1, small2, large;
  small1.size = 10;
  small2.size = 99;
  large.size = 100;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(q.PushFile(ctx, &small1));
  ASSERT_TRUE(q.PushFile(ctx, &large));
  ASSERT_TRUE(q.PushFile(ctx, &small2));
  bool ran = false;
  q.PushTask(1, [&] { ran = true; });

  WorkQueue::Job job;
  ASSERT_TRUE(q.Pop(job, true));
  ASSERT_TRUE(job.task);
  job.task();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(q.Pop(job, true));
  EXPECT_EQ(job.file, &large);
  ASSERT_TRUE(q.Pop(job, false));
  EXPECT_EQ(job.file, &small1);
  ASSERT_TRUE(q.Pop(job, false));
  EXPECT_EQ(job.file, &small2);
  q.CloseFiles();
  EXPECT_FALSE(q.Pop(job, false));
  for (int i = 0; i < 3; ++i) q.FileDone();
  EXPECT_FALSE(q.Pop(job, true));
}

}  // namespace
}  // namespace ombrel::simple
