// The in-process event bus and the payload records of its topics.
//
// A publisher posts a topic and a payload; every subscriber of that topic
// receives the payload in a bounded queue of its own (2048 entries). The bus
// keeps no history: a payload that finds no room is lost, except that the
// critical topics make the publisher wait, up to one second per Publish call
// in total, for room. Delivery runs in the publisher's task, in subscription
// order; the bus starts no tasks of its own. Publish, Subscribe and
// Unsubscribe may be called from any task at once.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/task.h"

namespace tarnel::event {

// Room of each subscriber queue.
inline constexpr size_t kQueueSize = 2048;

// A payload is any value; by convention a copy of the topic's record.
using Payload = std::any;
using Queue = base::Channel<Payload>;
using QueuePtr = std::shared_ptr<Queue>;

// Topic names.
inline constexpr const char* kBackupStarted = "backup:started";
inline constexpr const char* kBackupProgress = "backup:progress";
inline constexpr const char* kBackupPaused = "backup:paused";
inline constexpr const char* kBackupCompleted = "backup:completed";
inline constexpr const char* kBackupFailed = "backup:failed";
inline constexpr const char* kBackupCancelled = "backup:cancelled";
inline constexpr const char* kCloudSyncCompleted = "cloud_sync:completed";
inline constexpr const char* kCloudSyncFailed = "cloud_sync:failed";
inline constexpr const char* kSnapshotsDeleted = "snapshots:deleted";
inline constexpr const char* kHomeAgentOffline = "home:agent_offline";
inline constexpr const char* kStoragePoolAlert = "nas:storage_pool_alert";
inline constexpr const char* kPowerResumed = "power:resumed";
inline constexpr const char* kWatchChanged = "watch:changed";
inline constexpr const char* kVerifyScheduled = "verify:scheduled";
inline constexpr const char* kVerifyCompleted = "verify:completed";
inline constexpr const char* kVerifyAlert = "verify:alert";
inline constexpr const char* kAnomalyDetected = "anomaly:detected";
inline constexpr const char* kDrillCompleted = "drill:completed";
inline constexpr const char* kPatrolCompleted = "patrol:completed";
inline constexpr const char* kSourceChanged = "source:changed";

// Whether a topic (exact text) is one of the eight critical topics.
bool IsCriticalTopic(std::string_view topic);

class Bus {
 public:
  virtual ~Bus() = default;
  // Delivers to every current subscriber of the topic; never fails.
  virtual void Publish(std::string_view topic, Payload payload) = 0;
  // A new queue of 2048 entries for the topic; the error is always empty.
  virtual base::Result<QueuePtr> Subscribe(std::string_view topic) = 0;
  // Removes the queue from the topic and closes it; a queue that is not
  // subscribed to the topic is left alone.
  virtual void Unsubscribe(std::string_view topic, const QueuePtr& queue) = 0;
};

// The implementation, with its counter of dropped critical payloads.
class EventBus : public Bus {
 public:
  // How many critical payloads found no room within their wait and were
  // lost since the bus was made; safe from any task.
  virtual int64_t CriticalDropCount() const = 0;
};

// The clock measures the one-second wait of critical topics.
std::shared_ptr<EventBus> NewBus(std::shared_ptr<base::Clock> clock = base::SystemClock());

// Payload records (times in microseconds since the Unix epoch).
struct BackupStartedEvent {
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t SnapshotTime = 0;
};
struct BackupCompletedEvent {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
};
struct BackupFailedEvent {
  int64_t SourceID = 0;
  std::string Error;
  int64_t SnapshotTime = 0;
};
struct BackupCancelledEvent {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
};
struct BackupPausedEvent {
  int64_t SourceID = 0;
  std::string SourceName;
  std::string Reason;
};
struct CloudSyncCompletedEvent {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  int64_t UploadedBytes = 0;
  int64_t DurationMs = 0;
};
struct CloudSyncFailedEvent {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Error;
  bool PendingRetry = false;
};
struct HomeAgentOfflineEvent {
  int64_t DeviceID = 0;
  std::string DeviceName;
  int64_t LastSeenAt = 0;
};
struct StoragePoolAlertEvent {
  std::string Path;
  double UsedPercent = 0;
  uint64_t FreeBytes = 0;
  uint64_t TotalBytes = 0;
  std::string Severity;
};
struct PowerResumedEvent {
  int64_t SleptForSec = 0;
};
struct WatchChangeEvent {
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t PendingCount = 0;
  std::string LastEventPath;
};
struct VerifyScheduledEvent {
  int64_t SourceID = 0;
  std::string RepoPath;
};
struct VerifyCompletedEvent {
  std::string TaskID;
  int64_t SourceID = 0;
  std::string Status;
  int64_t Total = 0;
  int64_t Verified = 0;
};
struct VerifyAlertEvent {
  std::string RepoPath;
  int64_t MissingCount = 0;
  int64_t CorruptCount = 0;
  std::vector<std::string> MissingBlobs;
  std::vector<std::string> CorruptBlobs;
  // The first corrupt manifests and their count (JSON: both left out when
  // empty).
  std::vector<std::string> CorruptManifests;
  int64_t CorruptManifestCount = 0;
};
struct AnomalyDetectedEvent {
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t SnapshotTime = 0;
  int64_t PinnedSnapshotAt = 0;
  std::string Rules;
  double ModifiedRatio = 0;
  double ExtShiftRatio = 0;
};
struct DrillCompletedEvent {
  int64_t SourceID = 0;
  std::string SourceName;
  std::string Status;
  int64_t SampledCount = 0;
  int64_t FailedCount = 0;
};
struct SourceChangedEvent {
  int64_t SourceID = 0;
};

base::Json ToJson(const BackupStartedEvent& e);
base::Json ToJson(const BackupCompletedEvent& e);
base::Json ToJson(const BackupFailedEvent& e);
base::Json ToJson(const BackupCancelledEvent& e);
base::Json ToJson(const BackupPausedEvent& e);
base::Json ToJson(const CloudSyncCompletedEvent& e);
base::Json ToJson(const CloudSyncFailedEvent& e);
base::Json ToJson(const HomeAgentOfflineEvent& e);
base::Json ToJson(const StoragePoolAlertEvent& e);
base::Json ToJson(const PowerResumedEvent& e);
base::Json ToJson(const WatchChangeEvent& e);
base::Json ToJson(const VerifyScheduledEvent& e);
base::Json ToJson(const VerifyCompletedEvent& e);
base::Json ToJson(const VerifyAlertEvent& e);
base::Json ToJson(const AnomalyDetectedEvent& e);
base::Json ToJson(const DrillCompletedEvent& e);
base::Json ToJson(const SourceChangedEvent& e);

}  // namespace tarnel::event
