#include "pkg/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(GoTest, ExceptionGoesToHandler) {
  Channel<std::string> got(1);
  Go(
      Context::Background(), [](const Context&) { throw std::runtime_error("boom"); },
      [&](const std::string& what) { got.Send(what); });
  auto v = got.ReceiveFor(10s);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "boom");
}

TEST(WaitGroupTest, WaitsForAllTasksEvenWhenOneThrows) {
  WaitGroup wg;
  std::atomic<int> n{0};
  for (int i = 0; i < 16; ++i) {
    wg.Go(
        Context::Background(),
        [&, i](const Context&) {
          ++n;
          if (i == 3) throw std::runtime_error("task 3");
        },
        [](const std::string&) {});
  }
  ASSERT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(n.load(), 16);
  WaitGroup pending;
  pending.Add(1);
  EXPECT_FALSE(pending.WaitFor(5ms));
  pending.Done();
  EXPECT_TRUE(pending.WaitFor(5ms));
}

TEST(ChannelTest, BufferedOrderFullAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  EXPECT_FALSE(ch.Send(4));  // closed
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);  // closed and drained
}

TEST(ChannelTest, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, ReceiveEndsOnContextOrTimeout) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  t.join();
  EXPECT_EQ(ch.ReceiveFor(5ms), std::nullopt);
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  EXPECT_FALSE(full.Send(ctx, 2));  // ctx already ended, no room
}

TEST(FakeClockTest, SleepWakesOnAdvanceAndCancel) {
  FakeClock clock;
  std::atomic<int> woke{0};
  std::thread t([&] {
    if (clock.Sleep(Context::Background(), 10min)) ++woke;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9min);
  // Not released: a released sleeper stops counting at once.
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_EQ(woke.load(), 0);
  clock.Advance(1min);
  t.join();
  EXPECT_EQ(woke.load(), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t2([&, ctx = ctx] { EXPECT_FALSE(clock.Sleep(ctx, 1h)); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t2.join();
}

// A sleeper stops counting the moment it is released, before its thread runs
// again: a test that moves the clock and then waits for a sleeper waits for
// the loop's next Sleep, never for the one that is about to return. What
// released it first decides what Sleep returns. Each round checks right
// after the release, while the woken thread usually has not run yet.
TEST(FakeClockTest, ReleasedSleepersStopCountingAtOnce) {
  FakeClock clock;
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread soon([&] { EXPECT_TRUE(clock.Sleep(Context::Background(), 1min)); });
    std::thread late([&] { EXPECT_TRUE(clock.Sleep(Context::Background(), 1h)); });
    // Its context ends before the clock passes its time: it reports the
    // end, even when its thread runs only after the clock moved on.
    std::thread cancelled([&, ctx = ctx] { EXPECT_FALSE(clock.Sleep(ctx, 1h)); });
    ASSERT_TRUE(clock.WaitForSleepers(3));

    clock.Advance(1min);
    EXPECT_EQ(clock.Sleepers(), 2u) << "round " << round;  // the 1 min sleeper is done
    cancel();
    EXPECT_EQ(clock.Sleepers(), 1u) << "round " << round;  // so is the cancelled one
    clock.Set(clock.Now().Add(1h));
    EXPECT_EQ(clock.Sleepers(), 0u) << "round " << round;
    soon.join();
    late.join();
    cancelled.join();
  }
  // A zero or negative sleep returns at once and never counts.
  EXPECT_TRUE(clock.Sleep(Context::Background(), 0s));
  EXPECT_TRUE(clock.Sleep(Context::Background(), -1s));
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// A loop body that reports each run and can be held inside a run.
struct Probe {
  Channel<int> runs{64};
  std::atomic<int> count{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  void operator()() {
    int n = ++count;
    runs.Send(n);
    while (hold.load()) {
      held = true;
      std::this_thread::sleep_for(1ms);
    }
    held = false;
  }
};

TEST(RunLoopTest, FirstDelayThenTicksAndMissedTicksCollapse) {
  FakeClock clock;
  Probe probe;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { RunLoop(ctx, clock, 15min, 6h, [&](const Context&) { probe(); }); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(probe.count.load(), 0);
  clock.Advance(15min);
  EXPECT_EQ(probe.runs.ReceiveFor(10s), 1);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(6h);
  EXPECT_EQ(probe.runs.ReceiveFor(10s), 2);
  ASSERT_TRUE(clock.WaitForSleepers(1));

  // Hold the third run while three more intervals pass: exactly one catch-up
  // run follows at once, then the loop waits for the next cadence point.
  probe.hold = true;
  clock.Advance(6h);
  EXPECT_EQ(probe.runs.ReceiveFor(10s), 3);
  clock.Advance(6h * 3);
  probe.hold = false;
  EXPECT_EQ(probe.runs.ReceiveFor(10s), 4);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(probe.count.load(), 4);
  clock.Advance(6h);
  EXPECT_EQ(probe.runs.ReceiveFor(10s), 5);

  cancel();
  loop.join();
}

TEST(RunLoopTest, PanicInBodyIsReportedAndLoopContinues) {
  FakeClock clock;
  Channel<std::string> panics(8);
  Channel<int> runs(8);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> n{0};
  std::thread loop([&, ctx = ctx] {
    RunLoop(
        ctx, clock, 0s, 1min,
        [&](const Context&) {
          int k = ++n;
          runs.Send(k);
          if (k == 1) throw std::runtime_error("first run fails");
        },
        [&](const std::string& what) { panics.Send(what); });
  });
  EXPECT_EQ(runs.ReceiveFor(10s), 1);
  EXPECT_EQ(panics.ReceiveFor(10s), "first run fails");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1min);
  EXPECT_EQ(runs.ReceiveFor(10s), 2);
  cancel();
  loop.join();
}

TEST(RunLoopTest, CancelDuringFirstDelayRunsNothing) {
  FakeClock clock;
  std::atomic<int> n{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { RunLoop(ctx, clock, 1h, 1h, [&](const Context&) { ++n; }); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  loop.join();
  EXPECT_EQ(n.load(), 0);
}

}  // namespace
}  // namespace base
