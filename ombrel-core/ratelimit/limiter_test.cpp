#include "ombrel-core/ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/base/bytes.h"
#include "pkg/base/testing.h"

namespace ombrel::ratelimit {
namespace {

using namespace std::chrono_literals;

class FakeLimiterTest : public ::testing::Test {
 protected:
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
  auto elapsed = 0ms;
  // The refill task and the waiter both sleep on the fake clock; the clock
  // moves only once both sleep again, so no refill tick is skipped.
  while (!done && elapsed < 60s) {
    if (!base::testing::WaitUntil([&] { return done || clock_->Sleepers() >= 2; })) {
      ADD_FAILURE() << "the refill task and the waiter did not both sleep";
      break;
    }
    if (done) break;
    clock_->Advance(50ms);
    elapsed += 50ms;
  }
  if (!done) {
    l->SetRate(0);  // release the waiter so the test ends
    clock_->Advance(1s);
  }
  t.join();
  ASSERT_TRUE(result.ok());
  // 4000 bytes beyond the first second's bucket at 1000 bytes/s.
  EXPECT_GE(elapsed, 3500ms);
  EXPECT_LE(elapsed, 8s);
  l->Stop();
}

TEST_F(FakeLimiterTest, SetRateZeroReleasesWaiters) {
  auto l = NewLimiter(1000, clock_);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(l->WaitN(bg_, 100000).ok());
    done = true;
  });
  ASSERT_TRUE(clock_->WaitForSleepers(2));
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
  // The refill task runs on the injected clock.
  ASSERT_TRUE(l->WaitN(bg_, 300).ok());
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(100ms);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return l->Available() != 0; }));
  EXPECT_EQ(l->Available(), 30);
  l->Stop();
}

TEST_F(FakeLimiterTest, CancelledWaitReturnsAtOnce) {
  auto l = NewLimiter(10, clock_);
  ASSERT_TRUE(l->WaitN(bg_, 10).ok());
  auto [ctx, cancel] = base::WithCancel(bg_);
  base::Status st;
  std::thread t([&, c = ctx] { st = l->WaitN(c, 5); });
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  cancel();
  t.join();  // no clock advance needed
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), ctx.Err().message());
  l->Stop();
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
