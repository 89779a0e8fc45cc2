// Retention: the counts of a smart policy and the safety knobs of a
// garbage-collection run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::retention {

using Duration = std::chrono::nanoseconds;

// The payload of a refusal of the retention service that the caller can
// wait out or retry later: a post-backup cooldown, the interval since the
// last collection, a repository busy with another operation (a backup
// among them) or leased by another process or machine. It is no fault of
// the server; the routes answer it 409 with its text.
struct Refusal {
  int64_t RetryAfterSeconds = 0;  // whole seconds, rounded up; 0: unknown
};

// A refusal with the given text, and how long to wait when known.
base::Error Refused(std::string message, Duration retryAfter = Duration(0));
// The refusal in err's chain, or nullptr.
inline const Refusal* AsRefusal(const base::Error& err) { return base::As<Refusal>(err); }

// Work that would delete data while the deletion lock (set by the anomaly
// guard) is engaged: the error's kind; its text is the refusal's own.
inline const base::ErrorKind ErrDeletionLocked{"ransomware lock is active"};
// A retention policy text that cannot be read: the error's kind.
inline const base::ErrorKind ErrInvalidPolicy{"invalid custom retention config"};

// An absent count differs from 0 in the stored JSON.
struct GFSConfig {
  int64_t KeepAllValue = 0;
  std::string KeepAllUnit;
  std::optional<int64_t> Hourly;
  std::optional<int64_t> Daily;
  std::optional<int64_t> Weekly;
  std::optional<int64_t> Monthly;
  std::optional<int64_t> Yearly;

  int64_t GetHourly() const { return Hourly.value_or(0); }
  int64_t GetDaily() const { return Daily.value_or(0); }
  int64_t GetWeekly() const { return Weekly.value_or(0); }
  int64_t GetMonthly() const { return Monthly.value_or(0); }
  int64_t GetYearly() const { return Yearly.value_or(0); }
  bool operator==(const GFSConfig&) const = default;
};

// The "smart" policy's buckets: keep everything of the last hour, then 24
// hourly, 7 daily, 4 weekly, 6 monthly and 3 yearly snapshots.
GFSConfig SmartGFSDefaults();

struct EpochGCPolicy {
  bool Enabled = false;
  bool operator==(const EpochGCPolicy&) const = default;
};

struct SafetyParams {
  Duration MinBlobAge{0};
  Duration PostBackupCooldown{0};
  Duration MarginBetweenGC{0};
  int64_t RetainRecentPacks = 0;
  bool RequireFullIndex = false;
  int64_t MaxGCParallelism = 0;
  bool DryRun = false;
  bool SafetyNone = false;
  bool SkipMinBlobAge = false;
  bool SkipTrashRetention = false;
  bool SkipPostBackupCheck = false;
  bool SkipBackgroundGC = false;
  bool Force = false;
  bool FullScan = false;
  // The user confirmed that another host using this installation's device
  // id in the repository is known (for this run only; never stored).
  bool ConfirmClonedDevice = false;
  Duration TrashRetention{0};
  Duration ForeignTrashRetention{0};
  EpochGCPolicy EpochGC;

  // With SafetyNone set: skip the age, trash and post-backup checks and zero
  // the waiting times; otherwise nothing changes.
  void ApplySafetyNone();
  // MarginBetweenGC + TrashRetention.
  Duration EstimatedRetentionTime() const { return MarginBetweenGC + TrashRetention; }
  bool operator==(const SafetyParams&) const = default;
};

// The preset every caller starts from: MinBlobAge 5 min, PostBackupCooldown
// 1 h, MarginBetweenGC 4 h, RetainRecentPacks 10, RequireFullIndex,
// MaxGCParallelism 4, every switch off, TrashRetention 24 h,
// ForeignTrashRetention 90 days, epoch collection on.
SafetyParams DefaultSafetyParams();

// The named presets, the name compared exactly: "aggressive" (cooldown
// 30 min, margin 1 h, 5 recent packs, trash 4 h, foreign trash 30 days) and
// "paranoid" (cooldown 2 h, margin 24 h, 20 recent packs, parallelism 2,
// trash 72 h, foreign trash 180 days), each otherwise DefaultSafetyParams;
// any other name, "" included, is DefaultSafetyParams.
SafetyParams SafetyParamsFromPreset(std::string_view name);

// Whoever hands safety parameters to later collections (the maintenance
// scheduler): the whole record is replaced, in memory only.
class SafetyParamsSetter {
 public:
  virtual ~SafetyParamsSetter() = default;
  virtual void SetSafetyParams(const SafetyParams& p) = 0;
};

// The counters of a running local garbage collection, as the lock table
// and the status queries report them.
struct LocalGCStatus {
  bool Running = false;
  std::string RepoPath;
  std::string Phase;
  int64_t StartedAt = 0;  // microseconds since the Unix epoch
  int64_t AliveBlobs = 0;
  int64_t TotalBlobs = 0;
  int64_t OrphansFound = 0;
  int64_t OrphansDeleted = 0;
  // Other hosts found using this installation's device id in the
  // repository (its leases or source registries) by the last collection.
  std::vector<std::string> ClonedDeviceHosts;
  bool operator==(const LocalGCStatus&) const = default;
};

// "running" always; the other keys only when not zero or empty
// ("cloned_device_hosts" a list of texts).
base::Json ToJson(const LocalGCStatus& s);

// A source's "custom" retention text. Config is the raw JSON text of the
// "config" value (a GFSConfig for Type "gfs"); empty when absent or null.
struct CustomRetentionConfig {
  std::string Type;
  std::string Config;
  int64_t KeepLast = 0;
  int64_t MinCount = 0;
  std::vector<std::string> IncludeTags;
  std::vector<std::string> ExcludeTags;
  bool operator==(const CustomRetentionConfig&) const = default;
};

// "min_count", "include_tags" and "exclude_tags" only when set; "config"
// only when there is text.
base::Json ToJson(const CustomRetentionConfig& c);
base::Status FromJson(const base::Json& j, CustomRetentionConfig* out);

// The summary of one backend's GC directive file.
struct GCDirectivesStatus {
  std::string CloudID;
  int64_t EntryCount = 0;
  int64_t TotalHashes = 0;
  int64_t OldestSnapshot = 0;
  int64_t NewestSnapshot = 0;
  bool operator==(const GCDirectivesStatus&) const = default;
};

// The two snapshot times only when not 0.
base::Json ToJson(const GCDirectivesStatus& s);

base::Json ToJson(const GFSConfig& g);
base::Json ToJson(const SafetyParams& p);
base::Status FromJson(const base::Json& j, GFSConfig* out);
base::Status FromJson(const base::Json& j, SafetyParams* out);

}  // namespace tarnel::retention
