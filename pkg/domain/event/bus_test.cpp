/*
 * Tests the bus through its public interface: delivery order, dropping on full queues, the shared
 * wait of critical topics, unsubscribing and recovery from a queue closed by hand, and at the end
 * the JSON keys of two records. A fake clock stands in for time, so the one-second wait passes
 * only when a test advances it. Tests that need a blocked publisher run Publish in a thread of its
 * own, wait until it sleeps on the clock, and only then move the clock or make room. Log lines are
 * captured to count drops and recovered exceptions.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/event/event.h"

namespace tarnel::event {
namespace {

using namespace std::chrono_literals;

// Records every log line while a test runs.
using base::testing::CaptureLog;

// Sends until the queue refuses, which leaves it full whatever its size; the entries are the int
// 0, easy to tell from a real record.
void Fill(Queue& q) {
  while (q.TrySend(Payload(0))) {
  }
}

TEST(BusTest, DeliversInOrderToEveryIndependentQueue) {
  auto bus = NewBus(std::make_shared<base::FakeClock>());
  bus->Publish("backup:started", BackupStartedEvent{});  // no subscribers: nothing happens
  auto a = *bus->Subscribe(kBackupProgress);
  auto b = *bus->Subscribe(kBackupProgress);
  auto other = *bus->Subscribe(kBackupStarted);
  for (int i = 0; i < 3; ++i) bus->Publish(kBackupProgress, i);
  for (const auto& q : {a, b}) {
    for (int i = 0; i < 3; ++i) {
      auto v = q->TryReceive();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(std::any_cast<int>(*v), i);
    }
    EXPECT_FALSE(q->TryReceive().has_value());
  }
  EXPECT_EQ(other->Len(), 0u);
}

TEST(BusTest, NormalTopicDropsOnFullQueueForThatSubscriberOnly) {
  CaptureLog log;
  auto bus = NewBus(std::make_shared<base::FakeClock>());
  auto full = *bus->Subscribe(kWatchChanged);
  auto drained = *bus->Subscribe(kWatchChanged);
  // Both queues get 2048 payloads, but `drained` is emptied after each one, so only `full` has no
  // room left when the loop ends.
  for (size_t i = 0; i < kQueueSize; ++i) {
    bus->Publish(kWatchChanged, static_cast<int>(i));
    drained->TryReceive();
  }
  EXPECT_EQ(full->Len(), kQueueSize);
  bus->Publish(kWatchChanged, -1);  // the 2049th: lost for `full`, no wait
  EXPECT_EQ(full->Len(), kQueueSize);
  auto got = drained->TryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::any_cast<int>(*got), -1);
  EXPECT_EQ(bus->CriticalDropCount(), 0);
  EXPECT_EQ(log.Count("critical event dropped"), 0u);
}

TEST(BusTest, CriticalTopicSharesOneSecondAcrossFullQueues) {
  CaptureLog log;
  auto clock = std::make_shared<base::FakeClock>();
  auto bus = NewBus(clock);
  auto q1 = *bus->Subscribe(kBackupCompleted);
  auto q2 = *bus->Subscribe(kBackupCompleted);
  Fill(*q1);
  Fill(*q2);
  std::atomic<bool> done{false};
  std::thread pub([&] {
    bus->Publish(kBackupCompleted, BackupCompletedEvent{1, 2});
    done = true;
  });
  // Without this wait the clock could move before Publish has taken its deadline, and the 1000 ms
  // below would then not reach it.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_FALSE(done.load());
  clock->Advance(999ms);
  EXPECT_FALSE(done.load());
  // 999 + 1 ms reaches the deadline: the Send to q1 is cancelled and counted, then Deliver finds 0
  // left for q2 and counts it too without a new sleep. That is why one advance is enough for the
  // join to return.
  clock->Advance(1ms);
  pub.join();
  // The first queue used up the second; the second was dropped at once.
  EXPECT_EQ(bus->CriticalDropCount(), 2);
  EXPECT_EQ(log.Count("critical event dropped after timeout"), 2u);
  EXPECT_EQ(log.Count("drop_count=2"), 1u);
}

TEST(BusTest, CriticalPayloadDeliveredWhenRoomAppearsInTime) {
  auto clock = std::make_shared<base::FakeClock>();
  auto bus = NewBus(clock);
  auto q = *bus->Subscribe(kCloudSyncFailed);
  Fill(*q);
  std::thread pub([&] { bus->Publish(kCloudSyncFailed, CloudSyncFailedEvent{.SourceID = 5}); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(500ms);
  ASSERT_TRUE(q->TryReceive().has_value());  // make room within the second
  // The clock stands at 500 ms and moves no further, so Publish can end only because its Send got
  // the freed place.
  pub.join();
  EXPECT_EQ(bus->CriticalDropCount(), 0);
  // One entry taken out and one put in: 2048 - 1 + 1.
  EXPECT_EQ(q->Len(), kQueueSize);
  // The queue is first in, first out, so the event that had to wait comes after all the filler and
  // is the last one received.
  std::optional<Payload> last;
  while (auto v = q->TryReceive()) last = std::move(v);
  ASSERT_TRUE(last.has_value());
  const auto* ev = std::any_cast<CloudSyncFailedEvent>(&*last);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->SourceID, 5);
}

TEST(BusTest, TopicsAreExactText) {
  auto clock = std::make_shared<base::FakeClock>();
  auto bus = NewBus(clock);
  auto q = *bus->Subscribe(kBackupCompleted);
  EXPECT_FALSE(IsCriticalTopic("Backup:completed"));
  EXPECT_TRUE(IsCriticalTopic("nas:storage_pool_alert"));
  EXPECT_FALSE(IsCriticalTopic("backup:progress"));
  // Differs from the subscribed topic only in its capital letter, so the lookup finds no
  // subscribers.
  bus->Publish("Backup:completed", 1);
  EXPECT_EQ(q->Len(), 0u);
}

TEST(BusTest, UnsubscribeOnlyClosesItsOwnQueueOnce) {
  auto bus = NewBus(std::make_shared<base::FakeClock>());
  auto a = *bus->Subscribe(kBackupProgress);
  auto b = *bus->Subscribe(kBackupStarted);
  bus->Unsubscribe(kBackupProgress, b);  // b belongs to another topic
  EXPECT_FALSE(b->Closed());
  bus->Publish(kBackupProgress, 1);
  bus->Unsubscribe(kBackupProgress, a);
  EXPECT_TRUE(a->Closed());
  // The first call already took the queue off the topic's list, so this one finds no match and
  // does not close it again.
  bus->Unsubscribe(kBackupProgress, a);  // second time: nothing
  bus->Publish(kBackupProgress, 2);
  // What was queued before closing can still be received, then the end.
  auto v = a->Receive();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::any_cast<int>(*v), 1);
  EXPECT_FALSE(a->Receive().has_value());
  bus->Publish(kBackupStarted, 3);
  EXPECT_EQ(b->Len(), 1u);
}

TEST(BusTest, SubscriberSkipsPayloadsOfOtherTypes) {
  auto bus = NewBus(std::make_shared<base::FakeClock>());
  auto q = *bus->Subscribe(kPowerResumed);
  bus->Publish(kPowerResumed, std::string("noise"));
  bus->Publish(kPowerResumed, PowerResumedEvent{42});
  int64_t slept = 0;
  while (auto v = q->TryReceive()) {
    // The pointer form of any_cast gives null for another type instead of throwing, so the string
    // is skipped and 42 is kept.
    if (const auto* ev = std::any_cast<PowerResumedEvent>(&*v)) slept = ev->SleptForSec;
  }
  EXPECT_EQ(slept, 42);
}

TEST(BusTest, ClosedQueueIsRecoveredAndOthersStillReceive) {
  CaptureLog log;
  auto bus = NewBus(std::make_shared<base::FakeClock>());
  auto closed = *bus->Subscribe(kBackupProgress);
  auto open = *bus->Subscribe(kBackupProgress);
  // Closed without Unsubscribe, the queue stays on the topic's list, and Deliver throws when it
  // comes to it. It was subscribed first, so the payload reaching `open` shows that the loop went
  // on.
  closed->Close();
  bus->Publish(kBackupProgress, 1);
  EXPECT_EQ(open->Len(), 1u);
  EXPECT_EQ(log.Count("event publish panic recovered"), 1u);
}

TEST(EventJsonTest, Keys) {
  // A ratio of 0 is still written, whereas the empty LastEventPath of the next record leaves its
  // key out.
  EXPECT_EQ(base::JsonEncode(ToJson(AnomalyDetectedEvent{1, "n", 2, 3, "r", 0.5, 0})),
            R"({"source_id":1,"source_name":"n","snapshot_time":2,"pinned_snapshot_time":3,"rules":"r",)"
            R"("modified_ratio":0.5,"ext_shift_ratio":0})");
  EXPECT_EQ(base::JsonEncode(ToJson(WatchChangeEvent{1, "n", 2, ""})),
            R"({"source_id":1,"source_name":"n","pending_count":2})");
}

}  // namespace
}  // namespace tarnel::event
