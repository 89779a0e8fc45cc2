#include "ombrel-core/simple/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/testing.h"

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

}  // namespace
}  // namespace ombrel::simple
