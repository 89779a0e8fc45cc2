// Notification delivery: the service that turns bus events into e-mail,
// webhook, desktop and channel notifications, its records, and its narrow
// view of the event bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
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

// The figures of one backup run as a completion notice prints them.
struct BackupNotifyResult {
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  int64_t DurationMs = 0;
  int64_t NewFiles = 0;
  bool operator==(const BackupNotifyResult&) const = default;
};

// A verification that found damage. The blob lists are carried along but no
// message prints them.
struct VerifyAlertNotify {
  std::string RepoPath;
  int64_t MissingCount = 0;
  int64_t CorruptCount = 0;
  std::vector<std::string> MissingBlobs;
  std::vector<std::string> CorruptBlobs;
  bool operator==(const VerifyAlertNotify&) const = default;
};

// JSON forms: file_count, total_bytes, duration_ms, new_files; repo_path,
// missing_count, corrupt_count, missing_blobs and corrupt_blobs (left out
// when empty).
base::Json ToJson(const BackupNotifyResult& r);
base::Json ToJson(const VerifyAlertNotify& v);

// The notification service. Every Send reads the settings afresh and
// delivers on every road in order (e-mail, legacy webhook, desktop notice,
// channels); one failing road never stops the later ones, and the roads'
// failures come back together as "notify: [...]". Safe from any task at
// once; Start is called once, Close any number of times.
class Service {
 public:
  virtual ~Service() = default;
  // Ends every topic listener and waits for them; a second call does nothing.
  virtual void Close() = 0;
  virtual base::Status SendAgentOffline(const base::Context& ctx, const std::string& deviceName,
                                        int64_t lastSeenAt) = 0;
  // The modified ratio can exceed 1; texts print both ratios times 100.
  virtual base::Status SendAnomalyAlert(const base::Context& ctx, const std::string& sourceName,
                                        const std::string& rules, double modifiedRatio, double extShiftRatio) = 0;
  virtual base::Status SendBackupComplete(const base::Context& ctx, const std::string& sourceName,
                                          const BackupNotifyResult& result) = 0;
  virtual base::Status SendBackupFailed(const base::Context& ctx, const std::string& sourceName,
                                        const base::Error& err) = 0;
  virtual base::Status SendCloudSyncFailed(const base::Context& ctx, const std::string& sourceName,
                                           const std::string& repoPath, const base::Error& err) = 0;
  virtual base::Status SendDrillAlert(const base::Context& ctx, const std::string& sourceName,
                                      const std::string& status, int64_t sampled, int64_t failed) = 0;
  virtual base::Status SendStoragePoolAlert(const base::Context& ctx, const std::string& path, double usedPercent,
                                            uint64_t freeBytes, uint64_t totalBytes, const std::string& severity) = 0;
  virtual base::Status SendVerifyAlert(const base::Context& ctx, const VerifyAlertNotify& alert) = 0;
  // One desktop notice with both texts as given (not folded or cut).
  virtual base::Status ShowDesktopNotification(const std::string& title, const std::string& message) = 0;
  // Starts one listener task per notified topic and returns at once.
  virtual void Start(std::shared_ptr<EventSubscriber> events) = 0;
  // The test sends: one road each, no desktop notice; the delivery error
  // comes back unchanged.
  virtual base::Status TestChannel(const base::Context& ctx, const std::string& channelID) = 0;
  virtual base::Status TestEmail(const base::Context& ctx) = 0;
  virtual base::Status TestWebhook(const base::Context& ctx) = 0;
};

}  // namespace tarnel::notify
