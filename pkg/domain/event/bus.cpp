// The event bus: per-subscriber bounded queues, delivered in the
// publisher's task under a reader lock.
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/domain/event/event.h"

namespace tarnel::event {

namespace {

// Compared as exact text by IsCriticalTopic. A topic added here makes its publishers wait for full
// queues, and the count in the header has to follow.
constexpr std::string_view kCriticalTopics[] = {
    "backup:completed",     "backup:failed",     "backup:cancelled",   "snapshots:deleted",
    "cloud_sync:completed", "cloud_sync:failed", "home:agent_offline", "nas:storage_pool_alert",
};

constexpr base::Duration kCriticalWait = std::chrono::seconds(1);

class bus final : public EventBus {
 public:
  explicit bus(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

  void Publish(std::string_view topic, Payload payload) override {
    // The shared lock is held through the whole delivery, waits included, so publishers can run
    // side by side while Subscribe and Unsubscribe stay out until the list is no longer being
    // walked.
    std::shared_lock lock(mu_);
    auto it = subscribers_.find(std::string(topic));
    if (it == subscribers_.end() || it->second.empty()) return;
    const bool critical = IsCriticalTopic(topic);
    // Taken once, before the first queue, so that all subscribers draw on the same second however
    // many of them are full.
    const base::Time deadline = clock_->Now().Add(kCriticalWait);
    for (const auto& q : it->second) {
      // The try sits inside the loop: an exception for one queue is logged and the next subscriber
      // still gets its payload.
      try {
        Deliver(topic, *q, payload, critical, deadline);
      } catch (const std::exception& e) {
        base::Log().Warn("event publish panic recovered", {{"topic", topic}, {"panic", e.what()}});
      } catch (...) {
        base::Log().Warn("event publish panic recovered", {{"topic", topic}, {"panic", "unknown exception"}});
      }
    }
  }

  base::Result<QueuePtr> Subscribe(std::string_view topic) override {
    auto q = std::make_shared<Queue>(kQueueSize);
    std::unique_lock lock(mu_);
    subscribers_[std::string(topic)].push_back(q);
    return q;
  }

  void Unsubscribe(std::string_view topic, const QueuePtr& queue) override {
    std::unique_lock lock(mu_);
    auto it = subscribers_.find(std::string(topic));
    if (it == subscribers_.end()) return;
    auto& list = it->second;
    for (auto q = list.begin(); q != list.end(); ++q) {
      if (*q == queue) {
        // The erase invalidates q, so the loop has to end here. A list left empty stays in the
        // map, and Publish returns early on it.
        list.erase(q);
        queue->Close();
        return;
      }
    }
  }

  int64_t CriticalDropCount() const override { return critical_drops_.load(); }

 private:
  void Deliver(std::string_view topic, Queue& q, const Payload& payload, bool critical, base::Time deadline) {
    // Queues are closed only under the write lock, so this means a queue
    // that its owner closed by hand.
    if (q.Closed()) throw std::runtime_error("send on closed channel");
    if (!critical) {
      q.TrySend(payload);  // a full queue drops the payload for this subscriber
      return;
    }
    base::Duration left = deadline.Sub(clock_->Now());
    if (left < base::Duration(1)) {
      CountDrop(topic);
      return;
    }
    // A queue with room is served here without the cost of a timer thread.
    if (q.TrySend(payload)) return;
    if (!SendWithin(q, payload, left)) CountDrop(topic);
  }

  // Waits until the queue takes the payload or `left` has passed on the
  // bus's clock. The timer is stopped on every way out.
  bool SendWithin(Queue& q, const Payload& payload, base::Duration left) {
    // Two contexts, one for each direction: the timer ends a blocked Send through send_ctx, and a
    // finished Send ends the timer through timer_ctx.
    auto [send_ctx, cancel_send] = base::WithCancel(base::Context::Background());
    auto [timer_ctx, cancel_timer] = base::WithCancel(base::Context::Background());
    std::thread timer([&, timer_ctx = timer_ctx, cancel_send = cancel_send] {
      if (clock_->Sleep(timer_ctx, left)) cancel_send();
    });
    bool sent = false;
    try {
      sent = q.Send(send_ctx, payload);
    } catch (...) {
      cancel_timer();
      timer.join();
      throw;
    }
    // Cancel comes before join, or the join would last for the rest of the wait. The join itself
    // is a must: the thread uses `left` by reference, and destroying a joinable std::thread ends
    // the program.
    cancel_timer();
    timer.join();
    return sent;
  }

  void CountDrop(std::string_view topic) {
    // fetch_add returns the old value, so adding 1 gives this drop its own number even when
    // several publishers drop at once.
    int64_t n = critical_drops_.fetch_add(1) + 1;
    base::Log().Error("critical event dropped after timeout", {{"topic", topic}, {"drop_count", n}});
  }

  std::shared_ptr<base::Clock> clock_;
  std::shared_mutex mu_;
  std::map<std::string, std::vector<QueuePtr>> subscribers_;
  std::atomic<int64_t> critical_drops_{0};
};

}  // namespace

bool IsCriticalTopic(std::string_view topic) {
  for (auto t : kCriticalTopics) {
    if (t == topic) return true;
  }
  return false;
}

std::shared_ptr<EventBus> NewBus(std::shared_ptr<base::Clock> clock) {
  // A null clock falls back to the system clock, so clock_ can be used without a check.
  return std::make_shared<bus>(clock ? std::move(clock) : base::SystemClock());
}

}  // namespace tarnel::event
