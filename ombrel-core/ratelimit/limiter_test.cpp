#include "ombrel-core/ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::ratelimit {
namespace {

using namespace std::chrono_literals;

class FakeLimiterTest : public ::testing::Test {
 protected:
  // Moves the fake clock by `step` each time a waiter sleeps on it, until
  // `done` is set or `limit` has passed; returns the time moved. When the
  // limit is reached, the limiter under test must be released by the caller.
  base::Duration DriveUntil(const std::atomic<bool>& done, base::Duration step, base::Duration limit) {
    base::Duration elapsed{0};
    while (!done && elapsed < limit) {
      if (!base::testing::WaitUntil([&] { return done || clock_->Sleepers() >= 1; })) {
        ADD_FAILURE() << "the waiter neither finished nor slept";
        break;
      }
      if (done) break;
      clock_->Advance(step);
      elapsed += step;
    }
    return elapsed;
  }
  // Lets a waiter that DriveUntil gave up on finish, so the test can end.
  void Release(Limiter& l, const std::atomic<bool>& done) {
    if (done) return;
    ADD_FAILURE() << "the wait did not finish in time";
    l.Stop();
    clock_->Advance(1s);
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context bg_ = base::Context::Background();
};

TEST_F(FakeLimiterTest, BucketStartsFullAndCapsAtTwoSeconds) {
  auto l = NewLimiter(1000, clock_);
  EXPECT_EQ(l->Available(), 1000);
  ASSERT_TRUE(l->WaitN(bg_, 1000).ok());
  EXPECT_EQ(l->Available(), 0);
  for (int i = 0; i < 40; ++i) l->refillOnce();  // four idle seconds
  EXPECT_EQ(l->Available(), 2000);
  l->Stop();
}

TEST_F(FakeLimiterTest, FractionalRatesAddExactlyOverOneSecond) {
  for (int64_t rate : {15, 7, 1001}) {
    auto l = NewLimiter(rate, clock_);
    ASSERT_TRUE(l->WaitN(bg_, rate).ok());
    for (int i = 0; i < 10; ++i) l->refillOnce();
    EXPECT_EQ(l->Available(), rate) << rate;
    l->Stop();
  }
}

TEST_F(FakeLimiterTest, LargeWaitIsServedInPartsAtTheRate) {
  auto l = NewLimiter(1000, clock_);
  std::atomic<bool> done{false};
  base::Status result;
  std::thread t([&] {
    result = l->WaitN(bg_, 5000);
    done = true;
  });
  // The clock moves only while the waiter sleeps on it, so every step is
  // seen by the waiter.
  const base::Duration elapsed = DriveUntil(done, 50ms, 60s);
  Release(*l, done);
  t.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(result.ok());
  // 4000 bytes beyond the first second's bucket at 1000 bytes/s.
  EXPECT_EQ(elapsed, 4s);
  EXPECT_EQ(l->Available(), 0);
  l->Stop();
}

TEST_F(FakeLimiterTest, SetRateZeroReleasesWaiters) {
  auto l = NewLimiter(1000, clock_);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(l->WaitN(bg_, 100000).ok());
    done = true;
  });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  l->SetRate(0);
  clock_->Advance(50ms);
  t.join();
  EXPECT_TRUE(done);
  // Unlimited now: any size passes at once.
  EXPECT_TRUE(l->WaitN(bg_, int64_t{1} << 40).ok());
  l->Stop();
}

TEST_F(FakeLimiterTest, SetRateCutsBucketAndStopFreezesRate) {
  auto l = NewLimiter(1000, clock_);
  for (int i = 0; i < 8; ++i) l->refillOnce();
  ASSERT_EQ(l->Available(), 1800);
  l->SetRate(500);
  EXPECT_EQ(l->Available(), 1000);
  l->Stop();
  l->Stop();
  l->SetRate(7);
  EXPECT_EQ(l->Rate(), 500);
}

TEST_F(FakeLimiterTest, UnlimitedThenLimitedStartsWithOneSecond) {
  auto l = NewLimiter(0, clock_);
  EXPECT_TRUE(l->WaitN(bg_, 1 << 30).ok());
  l->SetRate(300);
  EXPECT_EQ(l->Available(), 300);
  // The refill follows the injected clock.
  ASSERT_TRUE(l->WaitN(bg_, 300).ok());
  clock_->Advance(99ms);
  EXPECT_EQ(l->Available(), 0);
  clock_->Advance(1ms);
  EXPECT_EQ(l->Available(), 30);
  l->Stop();
}

TEST_F(FakeLimiterTest, CancelledWaitReturnsAtOnce) {
  auto l = NewLimiter(10, clock_);
  ASSERT_TRUE(l->WaitN(bg_, 10).ok());
  auto [ctx, cancel] = base::WithCancel(bg_);
  base::Status st;
  std::thread t([&, c = ctx] { st = l->WaitN(c, 5); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  cancel();
  t.join();  // no clock advance needed
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), ctx.Err().message());
  l->Stop();
}

// A 1 MiB wait at every rate a caller can set, down to one byte per second
// and up to INT64_MAX: it finishes after (n - first second) / rate on the
// clock, and neither the capacity (twice the rate) nor the refill overflows.
TEST_F(FakeLimiterTest, EveryRateFinishesAMebibyteWait) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMiB = 1 << 20;
  struct Row {
    const char* name;
    int64_t rate;
    base::Duration expected;  // fake time until the wait returns
    int64_t idleCap;          // what the bucket holds after a long idle time
  };
  const Row rows[] = {
      {"unlimited", 0, 0s, 0},
      {"1 byte/s", 1, 1048575s, 2},
      {"15 bytes/s", 15, 69904100ms, 30},  // 1048561 bytes owed: 699041 ticks
      {"1000 bytes/s", 1000, 1047600ms, 2000},
      {"1 MiB/s less one", kMiB - 1, 100ms, 2 * (kMiB - 1)},
      {"1 MiB/s", kMiB, 0s, 2 * kMiB},
      {"100 MiB/s", 100 * kMiB, 0s, 200 * kMiB},
      {"INT64_MAX/2 + 1", kMax / 2 + 1, 0s, kMax},
      {"INT64_MAX", kMax, 0s, kMax},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto l = NewLimiter(r.rate, clock_);
    std::atomic<bool> done{false};
    base::Status st;
    std::thread t([&] {
      st = l->WaitN(bg_, kMiB);
      done = true;
    });
    const base::Duration step = std::max<base::Duration>(r.expected / 16, 50ms);
    const base::Duration elapsed = DriveUntil(done, step, r.expected + 4 * step);
    Release(*l, done);
    t.join();
    EXPECT_TRUE(st.ok());
    EXPECT_GE(elapsed, r.expected);
    EXPECT_LT(elapsed, r.expected + step);
    // A long idle time fills the bucket to its capacity, never beyond it and
    // never into negative numbers.
    clock_->Advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(l->Available(), r.idleCap);
    if (r.rate > 0) {
      EXPECT_TRUE(l->WaitN(bg_, r.idleCap).ok());
      EXPECT_EQ(l->Available(), 0);
      // One tick adds a tenth of the rate, plus at most one carried byte.
      l->refillOnce();
      EXPECT_GE(l->Available(), r.rate / 10);
      EXPECT_LE(l->Available(), r.rate / 10 + 1);
    }
    l->Stop();
  }
}

// Raising a limiter to the largest rate, from unlimited and from a small
// rate, saturates the capacity and starts it from a full second.
TEST_F(FakeLimiterTest, SetRateToTheLargestRates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto fresh = NewLimiter(0, clock_);
  fresh->SetRate(kMax);
  EXPECT_EQ(fresh->Available(), kMax);
  ASSERT_TRUE(fresh->WaitN(bg_, kMax).ok());
  clock_->Advance(100ms);
  EXPECT_EQ(fresh->Available(), kMax / 10);
  clock_->Advance(10s);
  EXPECT_EQ(fresh->Available(), kMax);

  auto slow = NewLimiter(10, clock_);
  ASSERT_TRUE(slow->WaitN(bg_, 10).ok());
  slow->SetRate(kMax / 2 + 1);
  EXPECT_EQ(slow->Available(), 0);  // the bucket keeps its level
  clock_->Advance(1s);
  EXPECT_EQ(slow->Available(), kMax / 2 + 1);
  clock_->Advance(1s);
  EXPECT_EQ(slow->Available(), kMax);  // 2 x rate, saturated
  fresh->Stop();
  slow->Stop();
}

// Several writers on one limiter get the rate together, in arrival order,
// and the bucket is never overdrawn; a writer whose context ends leaves the
// queue, so the writers behind it do not wait for its share.
TEST_F(FakeLimiterTest, WritersShareTheRateAndACancelledOneLeavesTheQueue) {
  auto l = NewLimiter(1000, clock_);
  ASSERT_TRUE(l->WaitN(bg_, 1000).ok());
  auto [cctx, cancel] = base::WithCancel(bg_);
  std::atomic<int> finished{0};
  std::vector<base::Duration> doneAt(3);
  std::vector<base::Status> results(3);
  const base::Time start = clock_->Now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    // Queue in a known order: each waiter sleeps before the next starts.
    ts.emplace_back([&, i, c = (i == 1 ? cctx : bg_)] {
      results[i] = l->WaitN(c, 2000);
      doneAt[i] = clock_->Now().Sub(start);
      ++finished;
    });
    ASSERT_TRUE(clock_->WaitForSleepers(static_cast<size_t>(i + 1)));
  }
  cancel();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return finished == 1; }));
  // Move the clock only while every remaining waiter sleeps.
  for (base::Duration elapsed{0}; finished < 3 && elapsed < 10s; elapsed += 50ms) {
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      const int live = 3 - finished;
      return live == 0 || clock_->Sleepers() >= static_cast<size_t>(live);
    }));
    if (finished == 3) break;
    clock_->Advance(50ms);
  }
  std::atomic<bool> all{finished == 3};
  Release(*l, all);
  for (auto& t : ts) t.join();
  EXPECT_FALSE(results[1].ok());
  EXPECT_EQ(doneAt[1], 0s);
  ASSERT_TRUE(results[0].ok());
  ASSERT_TRUE(results[2].ok());
  // 2000 bytes each at 1000 bytes/s, the first waiter first.
  EXPECT_EQ(doneAt[0], 2s);
  EXPECT_EQ(doneAt[2], 4s);
  EXPECT_EQ(l->Available(), 0);
  l->Stop();
}

// Stop lets a queued wait pass at once; so does every later wait.
TEST_F(FakeLimiterTest, StopReleasesWaiters) {
  auto l = NewLimiter(10, clock_);
  std::atomic<bool> done{false};
  base::Status st;
  std::thread t([&] {
    st = l->WaitN(bg_, 1 << 20);
    done = true;
  });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  l->Stop();
  clock_->Advance(50ms);
  t.join();
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(l->WaitN(bg_, int64_t{1} << 40).ok());
}

class Collect : public ByteSink {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    got.insert(got.end(), p.begin(), p.end());
    ++writes;
    return p.size();
  }
  base::Bytes got;
  int writes = 0;
};

TEST_F(FakeLimiterTest, WriterWaitsThenWritesOnce) {
  Collect sink;
  Writer plain(sink, nullptr);
  EXPECT_EQ(*plain.WriteContext(bg_, base::AsBytes("abc")), 3u);
  auto l = NewLimiter(4, clock_);
  Writer w(sink, l);
  ASSERT_EQ(*w.WriteContext(bg_, base::AsBytes("wxyz")), 4u);
  auto [ctx, cancel] = base::WithCancel(bg_);
  cancel();
  auto r = w.WriteContext(ctx, base::AsBytes("more"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(base::AsString(sink.got), "abcwxyz");
  EXPECT_EQ(sink.writes, 2);
  l->Stop();
}

}  // namespace
}  // namespace ombrel::ratelimit
