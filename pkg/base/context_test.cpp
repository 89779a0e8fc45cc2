/*
 * Drives contexts through WithCancel, WithTimeout, WithValue and OnDone, and checks how ending one
 * affects those derived from it. Single-threaded tests look at the state straight after calling
 * the cancel function, so they rely on cancellation having reached the children by the time it
 * returns. Two tests cancel from a second thread instead. Timed waits pair a short trigger with a
 * much longer bound, so a slow machine does not make them fail.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  // Cancelling the middle of the chain checks both directions at once: the grandchild must end and
  // the parent must stay live.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().message(), "context canceled");
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, CancelCauseReachesChildren) {
  // Errors keep a raw pointer to their kind, so this local must outlive them; declared before the
  // contexts, it is destroyed after them.
  const ErrorKind shutdown{"server shutting down"};
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cc] = WithCancel(parent);
  cancel(Error(shutdown));
  EXPECT_TRUE(Is(child.Err(), shutdown));
}

TEST(ContextTest, DeriveFromEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cc] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // The child sets no deadline itself, so both the one it reports and its later
  // ErrDeadlineExceeded are inherited.
  auto [child, cc] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(10s));  // wakes when the deadline passes
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

// Whoever wakes on a parent must find its children ended already: a waiter
// that checks a child right after the parent fired never sees it running.
TEST(ContextTest, WakingOnAParentFindsItsChildrenEnded) {
  // The outcome depends on how two threads interleave, so one pass could miss a wrong order.
  for (int i = 0; i < 300; ++i) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto [child, cc] = WithCancel(parent);
    auto [grandchild, gc] = WithCancel(child);
    std::thread t([cancel = cancel] { cancel(); });
    parent.Wait();
    // These checks come before join() because cancel() may still be running then; after the join
    // they would prove nothing about ordering.
    EXPECT_TRUE(child.Done()) << "iteration " << i;
    EXPECT_TRUE(grandchild.Done()) << "iteration " << i;
    EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
    t.join();
  }
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // A negative timeout puts the deadline in the past, so the context must be done on return.
  auto [past, c3] = WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(30s));
  // The elapsed time catches a waiter that notices the cancellation only when its 30s run out,
  // which could still return true.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
}

TEST(ContextTest, ValuesNearestFirstAndSurviveWithoutCancel) {
  Context a = WithValue(Context::Background(), "k", std::string("outer"));
  Context b = WithValue(a, "k", std::string("inner"));
  Context c = WithTraceID(b, "trace-1");
  EXPECT_EQ(*c.ValueAs<std::string>("k"), "inner");
  EXPECT_EQ(*a.ValueAs<std::string>("k"), "outer");
  // A missing key gives nullptr from Value, while asking for int gives it from the pointer form of
  // any_cast, which does not throw on a mismatch.
  EXPECT_EQ(c.ValueAs<std::string>("missing"), nullptr);
  EXPECT_EQ(c.ValueAs<int>("k"), nullptr);  // wrong type
  EXPECT_EQ(TraceID(c), "trace-1");
  EXPECT_EQ(TraceID(a), "");
  auto [cc, cancel] = WithCancel(c);
  // Derived while cc is still live, so the later cancel() tests that the link is really cut.
  Context detached = WithoutCancel(cc);
  cancel();
  EXPECT_TRUE(cc.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(TraceID(detached), "trace-1");
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeUnregistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0}, dropped{0};
  // The registration needs a name: a discarded temporary would unregister the callback before
  // cancel() runs.
  auto reg = ctx.OnDone([&] { ++runs; });
  {
    auto reg2 = ctx.OnDone([&] { ++dropped; });
  }  // unregistered here
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  std::atomic<int> late{0};
  auto reg3 = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late.load(), 1);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, cc] = WithCancel(parent);
    cc();
  }
  // Each child unregistered itself on cancel; cancelling the parent finds
  // nothing left and must not touch freed children.
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace base
