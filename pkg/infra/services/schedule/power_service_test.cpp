// The power monitor on a fake clock: only a gap strictly longer than the
// detection limit is announced, once, with the whole gap.
#include "pkg/infra/services/schedule/power_service.h"

#include <gtest/gtest.h>

#include <any>

namespace tarnel::services {
namespace {

using std::chrono::seconds;

class PowerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = *bus->Subscribe(event::kPowerResumed);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    mon = NewPowerMonitor(bus, seconds(15), seconds(90), clock);
    mon->Start(ctx);
  }
  void TearDown() override {
    stop();
    EXPECT_TRUE(mon->WaitDone(seconds(10)));
  }
  // Moves the clock and waits until the loop sleeps again, so whatever the
  // tick published is in the queue.
  void advance(base::Duration d) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(d);
    ASSERT_TRUE(clock->WaitForSleepers(1));
  }
  std::vector<int64_t> published() {
    std::vector<int64_t> out;
    while (auto p = queue->TryReceive()) out.push_back(std::any_cast<event::PowerResumedEvent>(*p).SleptForSec);
    return out;
  }

  std::shared_ptr<event::EventBus> bus = event::NewBus();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  event::QueuePtr queue;
  base::Context ctx = base::Context::Background();
  base::CancelFunc stop;
  std::shared_ptr<PowerMonitor> mon;
};

TEST_F(PowerMonitorTest, OnlyAGapBeyondTheLimitIsAnnounced) {
  for (int i = 0; i < 4; ++i) advance(seconds(15));
  EXPECT_TRUE(published().empty());
  advance(seconds(90));  // exactly the limit
  EXPECT_TRUE(published().empty());
  advance(seconds(90) + std::chrono::nanoseconds(1));
  EXPECT_EQ(published(), std::vector<int64_t>{90});
  // The ticks after a sleep are again one period apart.
  for (int i = 0; i < 3; ++i) advance(seconds(15));
  EXPECT_TRUE(published().empty());
  advance(std::chrono::minutes(10) + seconds(12));
  EXPECT_EQ(published(), std::vector<int64_t>{612});
}

TEST_F(PowerMonitorTest, FirstTickIsMeasuredFromTheStart) {
  advance(seconds(91));
  EXPECT_EQ(published(), std::vector<int64_t>{91});
}

}  // namespace
}  // namespace tarnel::services
