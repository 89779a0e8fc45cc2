// Recovery after a reinstall: rebuilding sources, snapshot records, pins and
// notes from a repository written by an earlier installation, the progress
// record clients poll, the repositories found on local disks, and the
// index-rebuild records the service reports.
//
// Implementations may be called from several tasks at once; a recovery runs
// as a background task of its own and is read through copies of its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::recovery {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

struct RecoveryRequest {
  std::string RepoPath;
  std::string Password;  // a secret: never logged
  bool operator==(const RecoveryRequest&) const = default;
};

// Times are microseconds since the Unix epoch.
struct RecoveryProgress {
  std::string RepoPath;
  std::string Status;  // "running", "completed" or "failed" (a cancel is "failed", "cancelled")
  int64_t TotalSnapshots = 0;
  int64_t ScannedSnapshots = 0;
  int64_t IndexedFiles = 0;
  std::string CurrentSnapshot;
  std::string Message;
  int64_t SourcesRecovered = 0;
  std::vector<std::string> Warnings;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool operator==(const RecoveryProgress&) const = default;
};

struct DetectedRepo {
  std::string Path;
  bool HasTarnel = false;
  bool Encrypted = false;
  bool operator==(const DetectedRepo&) const = default;
};

struct IndexRebuildProgress {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  std::string RepoPath;
  std::string Status;
  std::string Message;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  int64_t TotalFiles = 0;
  int64_t IndexedFiles = 0;
  std::string CurrentPath;
  bool operator==(const IndexRebuildProgress&) const = default;
};

struct RebuildAllProgress {
  int64_t SourceID = 0;
  std::string Status;
  int64_t TotalSnapshots = 0;
  int64_t DoneSnapshots = 0;
  int64_t FailedSnapshots = 0;
  std::string CurrentSnapshot;
  std::string Message;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool operator==(const RebuildAllProgress&) const = default;
};

// "repo_path", "password" (left out when empty).
base::Json ToJson(const RecoveryRequest& r);
base::Status FromJson(const base::Json& j, RecoveryRequest* out);
// "repo_path", "status", "total_snapshots", "scanned_snapshots",
// "indexed_files", "current_snapshot" and "message" (left out when empty),
// "sources_recovered", "warnings" (left out when empty), "started_at",
// "finished_at" (left out until set).
base::Json ToJson(const RecoveryProgress& p);
// "path", "has_tarnel", "encrypted".
base::Json ToJson(const DetectedRepo& d);

class Service {
 public:
  virtual ~Service() = default;
  // Checks that the path holds a repository, registers the progress record
  // and starts the recovery task; returns at once. The task outlives ctx.
  virtual base::Status StartRecovery(const base::Context& ctx, const RecoveryRequest& req) = 0;
  // Cancels the running recovery of the path ("no active recovery for: %s").
  virtual base::Status CancelRecovery(const base::Context& ctx, const std::string& repo_path) = 0;
  // A copy of the path's record ("no recovery task found for %s").
  virtual base::Result<RecoveryProgress> GetRecoveryProgress(const base::Context& ctx,
                                                             const std::string& repo_path) = 0;
  // Repositories on the local file systems and in the home folder's direct
  // subfolders; never an error.
  virtual std::vector<DetectedRepo> DetectLocalRepos(const base::Context& ctx) = 0;
  // The index-rebuild records. The system keeps no separate index, so no
  // rebuild is ever recorded and these answer nothing.
  // The record of one snapshot's rebuild in one repository; nothing when
  // none is recorded.
  virtual std::optional<IndexRebuildProgress> GetIndexRebuildProgress(const base::Context& ctx, int64_t source_id,
                                                                      int64_t snapshot_time,
                                                                      const std::string& repo_path) = 0;
  // The record of the source's whole rebuild; nothing when none is recorded.
  virtual std::optional<RebuildAllProgress> GetRebuildAllProgress(const base::Context& ctx, int64_t source_id) = 0;
  // The source's recorded rebuilds; empty when none is recorded.
  virtual std::vector<IndexRebuildProgress> ListActiveIndexRebuilds(const base::Context& ctx, int64_t source_id) = 0;
};

}  // namespace tarnel::recovery
