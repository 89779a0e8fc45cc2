/*
 * Drives the guard with a fake clock and fake memory figures, so that each monitor tick happens
 * when a test asks for it. A test sets the process size or free memory, calls `tick`, and then
 * checks the pause flag, the limit, the log and the counters of reclaims and trims. Calls that
 * block, such as WaitIfPaused and TrimMemory, run on threads of their own while the test thread
 * moves the clock or stops the guard.
 */
#include "pkg/infra/services/safety/memory_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "pkg/base/testing/testing.h"

namespace tarnel::safety {
namespace {

using namespace std::chrono_literals;

// The figures and counters are atomics because the test thread changes or reads them while the
// monitor uses them.
class fakeMemory final : public MemorySource {
 public:
  int64_t ProcessMB() override {
    // Thrown inside a monitor tick, after the limit adjustment, to make the monitor itself crash.
    if (crash) throw std::runtime_error("figures unreadable");
    return process;
  }
  int64_t AvailableMB() override { return available; }
  int64_t TotalMB() override { return total; }
  uint64_t HeapInUseBytes() override { return heapInUse; }
  uint64_t HeapObtainedBytes() override { return heapInUse * 2; }
  void ReclaimHeap() override { ++reclaims; }
  void TrimWorkingSet() override { ++workingSetTrims; }

  // With 16000 of 16384 available the adjustment proposes the full total, so a test's limit of
  // 1000 stays put unless it changes these.
  std::atomic<int64_t> process{100}, available{16000}, total{16384};
  std::atomic<uint64_t> heapInUse{uint64_t{100} << 20};
  std::atomic<bool> crash{false};
  std::atomic<int> reclaims{0}, workingSetTrims{0};
};

class MemoryGuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<processMemoryGuard> make(int64_t limit) { return NewProcessMemoryGuard(limit, clock, mem); }
  // One monitor tick: the monitor sleeps, the clock moves 5 s, and the tick
  // is done once the monitor sleeps again.
  void tick(size_t otherSleepers = 0) {
    // Waiting before the advance matters: a monitor not yet asleep would count its 5 s from the
    // later time and miss this step. A failed ASSERT here leaves `tick`, not the calling test.
    ASSERT_TRUE(clock->WaitForSleepers(1 + otherSleepers));
    clock->Advance(5s);
    ASSERT_TRUE(clock->WaitForSleepers(1 + otherSleepers));
  }
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<fakeMemory> mem = std::make_shared<fakeMemory>();
};

TEST_F(MemoryGuardTest, StartupLimit) {
  struct Case {
    int64_t total, want;
  } cases[] = {{16384, 8192}, {4096, 3072}, {0, 6144}, {-1, 6144}, {10923, 8192}};
  for (const auto& c : cases) EXPECT_EQ(StartupMemoryLimitMB(c.total), c.want) << c.total;
}

TEST_F(MemoryGuardTest, DisabledGuardDoesNothing) {
  auto g = make(0);
  EXPECT_EQ(g->LimitMB(), 0);
  EXPECT_EQ(g->SoftLimitBytes(), 0);
  EXPECT_EQ(clock->Sleepers(), 0u) << "no monitor";
  g->WaitIfPaused();
  // Must return before its 50 ms sleep: no one advances the clock here, so the test would hang.
  g->TrimMemory();
  g->TrimMemoryLight();
  EXPECT_EQ(mem->reclaims.load(), 0);
}

TEST_F(MemoryGuardTest, LimitAdjustmentTable) {
  // The functions are called directly; the clock never moves, so the monitor stays asleep and does
  // not touch the limit.
  auto g = make(10000);
  struct Case {
    int64_t available, total, current, want;
  } cases[] = {
      {0, 8000, 10000, 10000},    // free memory unknown
      {3000, 0, 10000, 10000},    // total unknown
      {1999, 8000, 10000, 4000},  // below a quarter free: half
      {2000, 8000, 10000, 5600},  // a quarter free: 70 %
      {3999, 8000, 10000, 5600},  // below half free: 70 %
      {4000, 8000, 10000, 8000},  // half free: the total
      {4000, 8000, 3000, 3000},   // never above the current limit
  };
  for (const auto& c : cases) {
    mem->available = c.available;
    mem->total = c.total;
    EXPECT_EQ(g->computeDynamicMemoryLimit(c.current), c.want) << c.available << "/" << c.total;
  }
  mem->heapInUse = uint64_t{1000} << 20;
  // 1000 MiB in use plus a quarter is 1250, plus 64 is 1314 MiB, which outweighs the 100 MiB asked
  // for. The 4000 MiB below lies above that floor and passes unchanged.
  EXPECT_EQ(g->applySoftMemoryLimit(int64_t{100} << 20), (int64_t{1250} + 64) << 20) << "the floor over heap in use";
  EXPECT_EQ(g->applySoftMemoryLimit(int64_t{4000} << 20), int64_t{4000} << 20);
  EXPECT_EQ(g->applySoftMemoryLimit(0), std::numeric_limits<int64_t>::max());
  mem->heapInUse = uint64_t{100} << 20;  // 100 * 5/4 + 64 = 189
  EXPECT_TRUE(g->workingSetTrimWorthwhile(190));
  // Exactly 189 does not qualify, because the comparison is strict.
  EXPECT_FALSE(g->workingSetTrimWorthwhile(189));
}

TEST_F(MemoryGuardTest, LimitFollowsFreeMemoryDownOnly) {
  mem->total = 8000;
  // 3000 lies between a quarter (2000) and half (4000) of the total, so the limit becomes 8000 * 7
  // / 10 = 5600. At 7500 the candidate is 8000, but the smaller current limit wins.
  mem->available = 3000;
  auto g = make(10000);
  tick();
  EXPECT_EQ(g->LimitMB(), 5600);
  mem->available = 7500;
  tick();
  EXPECT_EQ(g->LimitMB(), 5600) << "freed memory does not raise it again";
}

TEST_F(MemoryGuardTest, PausesAboveTheLimitAndResumesBelowEightyPercent) {
  base::testing::CaptureLog log;
  auto g = make(1000);
  mem->process = 1200;
  tick();
  EXPECT_TRUE(g->Paused());
  EXPECT_EQ(log.Count("process memory exceeds limit, pausing workers"), 1u);
  EXPECT_GE(mem->reclaims.load(), 1);
  EXPECT_EQ(mem->workingSetTrims.load(), 1) << "1200 MiB against 189 MiB of heap";
  // Only 5 s have passed since the trim, so the working set is left alone although the process is
  // still above the limit.
  tick();
  EXPECT_EQ(mem->workingSetTrims.load(), 1) << "at most one trim per 30 s";
  EXPECT_EQ(log.Count("pausing workers"), 1u) << "logged once per pause";
  // Between 800 and 1000 neither branch of the tick applies, so the flag keeps its state.
  mem->process = 900;
  tick();
  EXPECT_TRUE(g->Paused()) << "90 % of the limit stays paused";
  mem->process = 790;
  tick();
  EXPECT_FALSE(g->Paused()) << "79 % resumes";
  EXPECT_EQ(log.Count("process memory below threshold, resuming workers"), 1u);
}

TEST_F(MemoryGuardTest, TwoTrimsStartOneSustainedPass) {
  base::testing::CaptureLog log;
  auto g = make(1000);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // TrimMemory sleeps on the fake clock, so it needs its own thread while this one advances the
  // time. The sleeper count shows that it has reached its wait; the 50 ms step then ends that wait
  // but not the 5 s sleeps of the others.
  auto trim = [&](size_t sleepersWhileWaiting) {
    std::thread t([&] { g->TrimMemory(); });
    ASSERT_TRUE(clock->WaitForSleepers(sleepersWhileWaiting)) << "the 50 ms between the two reclaim passes";
    clock->Advance(50ms);
    t.join();
  };
  // The two sleepers are the monitor and this call's own wait.
  trim(2);
  EXPECT_TRUE(g->SustainedRunning());
  trim(3);  // monitor, sustained pass and this call's wait
  EXPECT_EQ(log.Count("TrimMemory alloc_mb"), 0u);
  EXPECT_EQ(log.Count("msg=TrimMemory "), 2u);
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_EQ(clock->Sleepers(), 2u) << "one sustained pass beside the monitor";
  // Each 5 s step wakes both the monitor and the sustained pass, so both must be asleep again
  // before the next one. The sixth step ends the pass.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock->WaitForSleepers(2));
    clock->Advance(5s);
  }
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !g->SustainedRunning(); }, 10s, 5ms));
  EXPECT_EQ(log.Count("TrimMemory sustained done"), 1u);
}

TEST_F(MemoryGuardTest, StopReleasesWaitersAndIsIdempotent) {
  auto g = make(1000);
  mem->process = 2000;
  tick();
  ASSERT_TRUE(g->Paused());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    g->WaitIfPaused();
    returned = true;
  });
  // Still blocked after 100 ms of real time, which shows that Stop is what releases the waiter.
  EXPECT_FALSE(base::testing::WaitUntil([&] { return returned.load(); }, 100ms, 5ms));
  g->Stop();
  waiter.join();
  EXPECT_TRUE(returned);
  g->Stop();
  EXPECT_FALSE(g->Paused());
  // The process still stands at 2000, but with the monitor ended no tick raises the flag again.
  g->WaitIfPaused();  // at once
}

TEST_F(MemoryGuardTest, WaiterWithEndedContextReturns) {
  auto g = make(1000);
  mem->process = 2000;
  tick();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread waiter([&, c = ctx] { g->WaitIfPausedCtx(c); });
  // The cancel may come before or after the waiter goes to sleep, and it must return either way.
  // The flag is still up afterwards, so the ended context released it, not a resume.
  cancel();
  waiter.join();
  EXPECT_TRUE(g->Paused());
}

TEST_F(MemoryGuardTest, CrashingMonitorReleasesWaiters) {
  base::testing::CaptureLog log;
  auto g = make(1000);
  mem->process = 2000;
  tick();
  ASSERT_TRUE(g->Paused());
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    g->WaitIfPaused();
    returned = true;
  });
  mem->crash = true;
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(5s);
  // The join returns only because the crashed monitor clears the flag and wakes the waiter; the
  // process size is still above the limit.
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(g->Paused());
  EXPECT_TRUE(base::testing::WaitUntil([&] { return log.Count("ProcessMemoryGuard monitor panicked") == 1; }, 5s, 5ms));
}

}  // namespace
}  // namespace tarnel::safety
