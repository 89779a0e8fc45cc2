// The retention service as its callers see it: applying a source's
// retention policy, deleting snapshots and manifests, collecting
// unreferenced blobs in local and cloud repositories, verifying them, and
// the repository operation locks and deletion lock other services respect.
//
// The records' JSON forms (ToJson) write their keys in record order and
// leave out the keys their comments name when zero or empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/domain/config/delete_audit.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::retention {

// One snapshot a retention run deleted. JSON: all but snapshot_time and
// reason left out when zero or empty.
struct DeletedSnapshot {
  int64_t SnapshotTime = 0;
  std::string Reason;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t NewFiles = 0;
  int64_t NewBytes = 0;
  std::string Trigger;
  bool operator==(const DeletedSnapshot&) const = default;
};

struct KeptSnapshot {
  int64_t SnapshotTime = 0;
  std::string Reason;
  bool operator==(const KeptSnapshot&) const = default;
};

// What applying a policy did to a source's snapshots. JSON: the two lists
// left out when empty.
struct RetentionResult {
  int64_t SnapshotsRemoved = 0;
  int64_t SnapshotsKept = 0;
  int64_t EstimatedBytesFreed = 0;
  int64_t BytesFreed = 0;
  bool DryRun = false;
  std::vector<DeletedSnapshot> DeletedSnapshots;
  std::vector<KeptSnapshot> KeptSnapshots;
  bool operator==(const RetentionResult&) const = default;
};

// One safety decision of a collection (Timestamp in Unix seconds).
struct SafetyEvent {
  std::string Type;
  std::string Message;
  int64_t Timestamp = 0;
  bool operator==(const SafetyEvent&) const = default;
};

// What one garbage collection found and removed. JSON: errors, status,
// deleted_blob_hashes and safety_events left out when empty.
struct GCResult {
  int64_t OrphanPacks = 0;
  int64_t OrphanBlobs = 0;
  int64_t BytesFreed = 0;
  bool DryRun = false;
  int64_t DeletedPacks = 0;
  int64_t CandidatePacks = 0;
  int64_t CandidateBytes = 0;
  int64_t AliveBlobs = 0;
  int64_t TotalPacks = 0;
  int64_t TotalBlobs = 0;
  int64_t CompactedPacks = 0;
  int64_t CompactedBytes = 0;
  int64_t CompactErrors = 0;
  std::vector<std::string> Errors;
  std::string Status;
  std::vector<std::string> DeletedBlobHashes;
  bool PostGCVerified = false;
  int64_t PostGCMissing = 0;
  int64_t RestoredFromTrash = 0;
  int64_t PendingDeletions = 0;
  int64_t ConfirmedDeletions = 0;
  int64_t LockedOrphans = 0;
  int64_t LockedBytes = 0;
  std::vector<SafetyEvent> SafetyEvents;
  bool operator==(const GCResult&) const = default;
};

struct RepoGCResult {
  std::string RepoPath;
  std::optional<GCResult> Result;  // left out when absent
  std::string Error;               // left out when empty
  bool operator==(const RepoGCResult&) const = default;
};

struct RetentionAndGCResult {
  std::optional<RetentionResult> Retention;  // left out when absent
  std::vector<RepoGCResult> GCResults;       // left out when empty
  bool operator==(const RetentionAndGCResult&) const = default;
};

struct CleanupResult {
  int64_t VersionsRemoved = 0;
  int64_t BytesFreed = 0;
  bool DryRun = false;
  bool operator==(const CleanupResult&) const = default;
};

// Options of a cloud clean-up. Timeout is not part of the JSON form; a zero
// Cutoff means none.
struct CloudCleanupOpts {
  bool DryRun = false;
  Duration Timeout{0};
  base::Time Cutoff;
};

struct MaintenanceResult {
  int64_t OrphanBlobsDeleted = 0;
  int64_t BytesFreed = 0;
  int64_t VerifiedBlobs = 0;
  int64_t CorruptBlobs = 0;
  int64_t DurationMs = 0;
  bool operator==(const MaintenanceResult&) const = default;
};

struct VerifyRepoResult {
  int64_t TotalBlobs = 0;
  int64_t VerifiedBlobs = 0;
  std::vector<std::string> CorruptBlobs;
  std::vector<std::string> CorruptManifests;
  std::vector<std::string> MissingBlobs;
  int64_t DurationMs = 0;
  bool operator==(const VerifyRepoResult&) const = default;
};

// The status of a cloud collection; the retention service reports none.
struct GCStatus {
  int64_t CloudID = 0;
  std::string Status;
  std::string Progress;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  std::optional<GCResult> Result;  // left out when absent
  std::string Error;               // left out when empty
  bool operator==(const GCStatus&) const = default;
};

base::Json ToJson(const DeletedSnapshot& d);
base::Json ToJson(const KeptSnapshot& k);
base::Json ToJson(const RetentionResult& r);
base::Json ToJson(const SafetyEvent& e);
base::Json ToJson(const GCResult& r);
base::Json ToJson(const RepoGCResult& r);
base::Json ToJson(const RetentionAndGCResult& r);
base::Json ToJson(const CleanupResult& r);
// dry_run and cutoff (RFC 3339 in UTC).
base::Json ToJson(const CloudCleanupOpts& o);
base::Json ToJson(const MaintenanceResult& r);
base::Json ToJson(const VerifyRepoResult& r);
base::Json ToJson(const GCStatus& s);

// Every method may be called from several tasks at once; the repository
// operation locks order the runs on one repository. Snapshot times are
// microseconds since the Unix epoch.
class Service {
 public:
  virtual ~Service() = default;

  // --- Locks and status ---
  // The try and the waiting form of the shared operation lock table.
  virtual base::Result<ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op) = 0;
  virtual base::Result<ReleaseFunc> AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                          const std::string& op) = 0;
  // True while a collection or a retention run holds a lock.
  virtual bool IsGCRunning() = 0;
  // The status of a local collection holding that key; a zero record else.
  virtual LocalGCStatus GetLocalGCStatus(const std::string& key) = 0;
  // The cloud collections report no status: nothing, and an empty list.
  virtual std::optional<GCStatus> GetCloudGCStatus(int64_t backend_id) = 0;
  virtual std::vector<GCStatus> ListCloudGCStatuses() = 0;
  // The summary of one backend's GC directive file.
  virtual GCDirectivesStatus GetGCDirectivesStatus(int64_t backend_id) = 0;

  // --- Deletion lock ---
  // Stores the flag, then sets it. Engaging always engages (a failed store
  // is returned); a release that cannot be stored fails and keeps the lock.
  virtual base::Status SetRansomwareLock(const base::Context& ctx, bool locked) = 0;
  virtual bool IsRansomwareLocked() = 0;

  // --- Retention ---
  // Applies the named policy ("keep_all", "smart", "custom" with its text)
  // to the source's snapshots. Refused while the deletion lock is engaged
  // (the refusal holds "ransomware lock"). On some failures the result is
  // returned with the error.
  virtual base::Result<RetentionResult> Apply(const base::Context& ctx, int64_t source_id, const std::string& policy,
                                              const std::string& custom, bool dry_run) = 0;
  // Apply, then a collection of each of the source's repositories.
  virtual base::Result<RetentionAndGCResult> RunRetentionAndGC(const base::Context& ctx, int64_t source_id,
                                                               const std::string& policy, const std::string& custom,
                                                               const SafetyParams& params) = 0;
  // Removes the snapshots excluded by the source's settings.
  virtual base::Result<CleanupResult> CleanupExcluded(const base::Context& ctx, int64_t source_id, bool dry_run) = 0;
  // As CleanupExcluded for every source of one repository.
  virtual base::Result<CleanupResult> CleanupExcludedByRepo(const base::Context& ctx, const std::string& repo_path,
                                                            bool dry_run) = 0;
  // Deletes the snapshots at those times (an empty repository path: in
  // every repository of the source); answers how many records went.
  virtual base::Result<int64_t> DeleteSnapshots(const base::Context& ctx, int64_t source_id,
                                                const std::string& repo_path, const std::vector<int64_t>& times) = 0;
  // Deletes the notes whose snapshot is gone; answers how many times.
  virtual base::Result<int64_t> CleanupOrphanedNotes(const base::Context& ctx, int64_t source_id) = 0;

  // --- Source data ---
  // Removes every manifest and the registry of one source (by its cloud id)
  // from a repository; a "peer://" repository is left to its peer (0).
  // Gives the number of manifests removed.
  virtual base::Result<int64_t> DeleteSourceDataByCloudID(const base::Context& ctx, const std::string& repo_path,
                                                          const std::string& cloud_id) = 0;
  // Moves the manifests of a source that still exists into each
  // repository's trash; answers the total moved. RemoveSourceManifests
  // does the same.
  virtual int64_t TrashSourceManifests(const base::Context& ctx, int64_t source_id,
                                       const std::vector<std::string>& repo_paths) = 0;
  virtual int64_t RemoveSourceManifests(const base::Context& ctx, int64_t source_id,
                                        const std::vector<std::string>& repo_paths) = 0;

  // --- Collections and verification ---
  // The blob hashes the manifests of a repository (its trash included)
  // still reference.
  virtual base::Result<std::unordered_set<std::string>> ComputeAliveBlobs(const base::Context& ctx,
                                                                          const std::string& repo_path) = 0;
  // RunGCWithParams with the default parameters and DryRun from the flag.
  virtual base::Result<GCResult> RunGC(const base::Context& ctx, const std::string& repo_path, bool dry_run) = 0;
  // Collects one repository: a "cloud://" path collects that backend, a
  // "peer://" path gives an empty result, a local folder is collected under
  // its operation lock.
  virtual base::Result<GCResult> RunGCWithParams(const base::Context& ctx, const std::string& repo_path,
                                                 const SafetyParams& params) = 0;
  // As RunGCWithParams for a local folder, but waits for the repository's
  // operation lock (bound to ctx) instead of refusing while another
  // operation holds it.
  virtual base::Result<GCResult> RunGCWithParamsQueued(const base::Context& ctx, const std::string& repo_path,
                                                       const SafetyParams& params) = 0;
  // Collects the blobs of one cloud backend (by its record id) that no
  // manifest references, under the backend's operation lock.
  virtual base::Result<GCResult> RunCloudGCWithParams(const base::Context& ctx, int64_t backend_id,
                                                      const SafetyParams& params) = 0;
  virtual base::Result<GCResult> RunCloudGC(const base::Context& ctx, int64_t backend_id, bool dry_run) = 0;
  virtual base::Result<CleanupResult> CleanupCloud(const base::Context& ctx, int64_t backend_id,
                                                   const CloudCleanupOpts& opts) = 0;
  virtual base::Result<MaintenanceResult> RunCloudMaintenance(const base::Context& ctx, int64_t backend_id,
                                                              bool dry_run) = 0;
  // Finishes the local collections an earlier process left pending.
  virtual void RecoverPendingGC(const base::Context& ctx) = 0;
  virtual base::Result<VerifyRepoResult> VerifyRepo(const base::Context& ctx, const std::string& repo_path) = 0;

  // --- Wiring ---
  virtual void SetAuditService(std::shared_ptr<config::DeleteAuditService> svc) = 0;
  // Told after snapshots of a source were deleted (source id, count).
  virtual void SetOnSnapshotsDeleted(std::function<void(int64_t source_id, int count)> callback) = 0;
  // Stores the flag; always succeeds.
  virtual base::Status SetV2Enabled(bool enabled) = 0;
  virtual bool GetV2Enabled() = 0;
};

}  // namespace tarnel::retention
