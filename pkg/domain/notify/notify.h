// Notification delivery's narrow view of the event bus.
#pragma once

#include <string_view>

#include "pkg/domain/event/event.h"

namespace tarnel::notify {

// What notification delivery needs of the bus: subscribing and leaving.
// BusSubscriber adapts an event::Bus to it. Safe from any task at once.
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  // A new queue of the topic's payloads, as event::Bus::Subscribe.
  virtual base::Result<event::QueuePtr> Subscribe(std::string_view topic) = 0;
  // Removes and closes the queue; one not subscribed to the topic is left
  // alone, as event::Bus::Unsubscribe.
  virtual void Unsubscribe(std::string_view topic, const event::QueuePtr& queue) = 0;
};

// Adapts a bus to the narrow interface.
class BusSubscriber final : public EventSubscriber {
 public:
  explicit BusSubscriber(std::shared_ptr<event::Bus> bus) : bus_(std::move(bus)) {}
  base::Result<event::QueuePtr> Subscribe(std::string_view topic) override { return bus_->Subscribe(topic); }
  void Unsubscribe(std::string_view topic, const event::QueuePtr& queue) override { bus_->Unsubscribe(topic, queue); }

 private:
  std::shared_ptr<event::Bus> bus_;
};

}  // namespace tarnel::notify
