// The retention service: the one object of the process that decides which
// snapshots of a source to keep, removes the manifests of the others from
// their repositories, records for cloud repositories which blobs those
// manifests referenced (GC directives), and holds the repository operation
// locks (in the table that backups share) and the deletion lock.
//
// Files (all below the data directory, private: files 0600, folders 0700):
//   gc-directives/<backend id>.json   the GC directive of one cloud backend
// The deletion lock is stored in the configuration store under
// "retention_deletion_lock" ("1" engaged, "0" free), so that a restart
// keeps a halt that the anomaly guard or a user set.
//
// Every method may be called from any task at once. Times of snapshots are
// microseconds since the Unix epoch; local dates (bucket keys and reasons)
// are read in the process time zone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/config/delete_audit.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/domain/verification/verification.h"
#include "pkg/infra/retention/gc_guards.h"

namespace tarnel::maintenance {
struct LeaseCheck;
}

namespace tarnel::cloudstore {
class CloudBlobStore;
}

namespace tarnel::retention {

// What a cloud collection answers without the backend record store or the
// backend factory.
inline constexpr const char* kCloudGCUnavailable = "cloud GC not available: missing cloud backend dependencies";

// The configuration key that halts the collections of a repository,
// followed by its path key.
inline constexpr const char* kGCHaltPrefix = "gc_halted:";
std::string gcHaltKey(const std::string& repo);

// The configuration key of the deletion lock.
inline constexpr const char* kDeletionLockKey = "retention_deletion_lock";

// The start of the oldest upload still in flight into a repository, or the
// zero instant when there is none; an error when that cannot be told (the
// collection then aborts with it).
using ActiveUploadWindowProvider =
    std::function<base::Result<base::Time>(const base::Context&, const std::string& repo_path)>;
// Consulted by local garbage collection before anything else.
using GCGuard = std::function<base::Status(const std::string& repo_path)>;
// Told after snapshots of a source were deleted (source id, count).
using OnSnapshotsDeleted = std::function<void(int64_t source_id, int count)>;

// The collaborators of the service. The repositories, the factory and the
// lock table are shared with the rest of the process. configRepo holds the
// deletion lock; receiveRepos names the peer receive repositories, which
// the orphan clean-up never touches.
struct ServiceDeps {
  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::shared_ptr<snapshot::SnapshotRepo> snapshotRepo;
  std::shared_ptr<snapshot::SnapshotTargetRepo> snapshotTargetRepo;
  std::shared_ptr<snapshot::PinRepo> pinRepo;
  std::shared_ptr<snapshot::SnapshotNoteRepo> snapshotNoteRepo;
  std::shared_ptr<config::LogService> logService;
  std::shared_ptr<repository::CloudBackendRepo> cloudBackendRepo;
  std::shared_ptr<cloud::BackendFactory> backendFactory;
  std::shared_ptr<vault::KeyStore> keyStore;
  std::shared_ptr<ombrel::compress::Compressor> compressor;
  std::shared_ptr<config::ConfigRepo> configRepo;
  std::shared_ptr<peer::ReceiveRepoRepo> receiveRepos;
  std::shared_ptr<RepoOpLocker> repoOpLocks;  // the table backups use
  std::shared_ptr<base::Clock> clock;         // the system clock when null
  std::string dataDir;
  // This machine's host name; platform::Hostname when null.
  std::function<std::string()> hostname;
  // Receives "verify:alert" when alive blobs are missing after a
  // collection; nothing is published when null.
  std::shared_ptr<event::Bus> events;
};

// --- Keep set ---

struct resolvedPolicy {
  GFSConfig gfsCfg;  // all zero: no bucket rule
  int64_t keepLast = 0;
  int64_t minCount = 0;
  CustomRetentionConfig cfg;
};

// Both keyed by snapshot id.
struct keepDecision {
  std::unordered_set<int64_t> keep;
  std::unordered_map<int64_t, std::string> reasons;
};

struct deletePlan {
  std::vector<int64_t> toDelete;  // snapshot times, in the order of the list (newest first)
  std::unordered_set<int64_t> deleteSet;
  std::unordered_set<int64_t> pinned;      // snapshot times
  std::unordered_set<int64_t> inFiltered;  // snapshot ids
  int64_t estimatedBytesFreed = 0;
};

// What the policy of one run decides: the keep set and the deletion plan.
struct retentionPlan {
  resolvedPolicy policy;
  std::unordered_set<int64_t> aiNoted;  // snapshot times
  keepDecision decision;
  deletePlan plan;
  // Snapshot times dated after now plus the allowed skew: kept, flagged,
  // and left out of every keep slot.
  std::vector<int64_t> futureDated;
};

// --- GC directives ---

struct gcDirectiveEntry {
  int64_t SnapshotTime = 0;  // 0 for a whole source
  std::string DeviceID;      // or "unknown", "source-delete"
  std::vector<std::string> Hashes;
  std::map<std::string, int64_t> Sizes;  // left out of the file when empty
  bool operator==(const gcDirectiveEntry&) const = default;
};

struct gcDirective {
  int64_t Version = 1;
  std::string CloudID;
  std::vector<gcDirectiveEntry> Entries;  // oldest first
};

// The file's text, and its reader: "invalid JSON" (or the JSON reader's
// error), "directive is not an object", "entries is not an array", ...
std::string encodeGCDirective(const gcDirective& d);
base::Result<gcDirective> parseGCDirective(std::string_view text);

// One cloud manifest whose removal the two-step form prepares.
struct cloudRemovalTarget {
  int64_t sourceID = 0;
  int64_t snapshotTime = 0;
};

// What the content checks of a verification found.
struct verifyHashOutcome {
  std::vector<std::string> corrupt;
  std::vector<std::string> missing;
  int64_t verified = 0;
};

// The alive set of a cloud repository: every hash a manifest or a trashed
// manifest references (alive), those that only trashed manifests reference
// (trashOnly), and whether the listings found any manifest object at all.
// What a computation of a cloud alive set already fetched (cloud_internal.h).
struct cloudAliveFetched;

struct cloudAliveSet {
  std::unordered_set<std::string> alive;
  std::unordered_set<std::string> trashOnly;  // held by no manifest outside the trash
  bool anyManifest = false;
};

// The shortest age at which a cloud collection deletes a blob, whatever the
// caller asks: another device's upload may be about to reference it.
inline constexpr base::Duration kCloudMinBlobAge = std::chrono::hours(24);
// The shortest time between two full scans of a cloud repository.
inline constexpr base::Duration kCloudFullScanInterval = std::chrono::hours(24 * 7);
// The configuration key that halts the collections of a cloud backend.
std::string cloudGCHaltKey(int64_t backendID);

// One removal of a snapshot's manifest from one repository that has not
// succeeded yet: its rows are gone (or about to go), so nothing else would
// ever remove the manifest. Kept in <data>/retention/pending-removals.json.
struct pendingRemoval {
  std::string repoPath;
  int64_t sourceID = 0;
  int64_t snapshotTime = 0;
  int64_t attempts = 0;
  std::string lastError;
  bool operator==(const pendingRemoval&) const = default;
};

// pending-removals.json: a list of these; the reader fails with "parse
// pending removals: ..." on any fault.
std::string encodePendingRemovals(const std::vector<pendingRemoval>& list);
base::Result<std::vector<pendingRemoval>> parsePendingRemovals(std::string_view text);

// The outcome of one removal, as the pending list records it.
struct removalOutcome {
  std::string repoPath;
  int64_t sourceID = 0;
  int64_t snapshotTime = 0;
  base::Status status;
};

// The service is at once the retention service of the domain, the deleter
// of the snapshot service and the manifest cleaner of the source service.
class RetentionService : public Service,
                         public snapshot::RetentionDeleter,
                         public source::ManifestCleaner,
                         public std::enable_shared_from_this<RetentionService> {
 public:
  // Reads the stored deletion lock (an unreadable value starts engaged).
  RetentionService(const base::Context& ctx, ServiceDeps deps);

  // --- Operation locks (forwarded to the shared table) ---
  base::Result<ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op);
  base::Result<ReleaseFunc> AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                  const std::string& op);
  bool IsGCRunning();
  LocalGCStatus GetLocalGCStatus(const std::string& key);
  void updateGCPhase(const std::string& key, const std::string& phase);
  void updateGCProgress(const std::string& key, const LocalGCStatus& status);
  // The per-source mutex, unlocked; made on first use and kept.
  std::shared_ptr<std::mutex> acquireSourceLock(int64_t source_id);

  // --- Deletion lock ---
  // Stores the flag before it changes. Engaging always engages (a failed
  // write is returned); a release that is not stored fails and the lock
  // stays engaged.
  base::Status SetRansomwareLock(const base::Context& ctx, bool locked);
  bool IsRansomwareLocked() { return ransomwareLock_.load(); }

  // --- Setters: each stores its argument and does nothing else ---
  void SetAuditService(std::shared_ptr<config::DeleteAuditService> svc);
  void SetVerificationService(std::shared_ptr<verification::Service> svc);
  void SetActiveUploadWindowProvider(ActiveUploadWindowProvider provider);
  void SetGCGuard(GCGuard guard);
  void SetOnSnapshotsDeleted(OnSnapshotsDeleted callback);
  base::Status SetV2Enabled(bool enabled);
  bool GetV2Enabled() { return v2Enabled_.load(); }
  // The cloud collections report no status.
  std::optional<GCStatus> GetCloudGCStatus(int64_t) { return std::nullopt; }
  std::vector<GCStatus> ListCloudGCStatuses() { return {}; }

  // --- Applying retention ---
  // Runs the source's policy once (see the domain interface). The pending
  // removals of the source are retried first (real runs only).
  base::Result<RetentionResult> Apply(const base::Context& ctx, int64_t source_id, const std::string& policy,
                                      const std::string& custom, bool dry_run);
  // Apply, then a collection of each repository of the source; collection
  // failures are texts in the result.
  base::Result<RetentionAndGCResult> RunRetentionAndGC(const base::Context& ctx, int64_t source_id,
                                                       const std::string& policy, const std::string& custom,
                                                       const SafetyParams& params);
  // Every snapshot of the source, newest first, read in pages of 5000.
  base::Result<std::vector<snapshot::Snapshot>> listAllSnapshots(const base::Context& ctx, int64_t source_id);
  // Deletes the planned times in batches of 100 (rows first, then the
  // manifests of every repository), then leaves the pending-GC markers.
  base::Status executeDeletion(const base::Context& ctx, int64_t source_id, const std::vector<std::string>& repoPaths,
                               const deletePlan& plan, const std::vector<snapshot::Snapshot>& snaps);
  // The activity entry that flags snapshots dated after now.
  void logFutureDated(const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& snapshotTimes);
  // Refuses a collection of a repository in which another host uses
  // this installation's device id (its leases or source registries), unless
  // the run confirms it; records the hosts for the status and reports them.
  base::Status refuseClonedDevice(const base::Context& ctx, const std::string& repo,
                                  const maintenance::LeaseCheck& leases,
                                  const std::vector<ombrel::simple::SourceRegistry>& registries,
                                  const SafetyParams& params);
  void logRetentionRun(const base::Context& ctx, int64_t source_id, const std::string& policy,
                       const RetentionResult& result, int64_t newestSnapshot);

  // --- Snapshot deletion and orphaned notes ---
  // With a repository path given only that repository loses the times; the
  // snapshot rows, notes and pins go once no target of a time is left.
  // Answers the number of times that left the named repository, or the
  // snapshot rows deleted when no path is given.
  base::Result<int64_t> DeleteSnapshots(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                        const std::vector<int64_t>& times);
  base::Result<int64_t> CleanupOrphanedNotes(const base::Context& ctx, int64_t source_id);

  // --- Removal of a source's data ---
  // Each refuses a cloud id that could name anything but one source's
  // folder, and refuses while the deletion lock is engaged.
  base::Result<int64_t> DeleteSourceDataByCloudID(const base::Context& ctx, const std::string& repo_path,
                                                  const std::string& cloud_id);
  int64_t TrashSourceManifests(const base::Context& ctx, int64_t source_id, const std::vector<std::string>& repo_paths);
  int64_t RemoveSourceManifests(const base::Context& ctx, int64_t source_id,
                                const std::vector<std::string>& repo_paths);
  base::Result<int64_t> deleteCloudSourceDataByCloudID(const base::Context& ctx, const std::string& path,
                                                       const std::string& cloud_id);
  base::Result<int64_t> trashCloudSourceManifests(const base::Context& ctx, const std::string& path, int64_t source_id);

  // --- Clean-up of orphan targets ---
  base::Result<CleanupResult> CleanupExcluded(const base::Context& ctx, int64_t source_id, bool dry_run);
  base::Result<CleanupResult> CleanupExcludedByRepo(const base::Context& ctx, const std::string& repo_path,
                                                    bool dry_run);
  std::vector<int64_t> findOrphanSnapshotTimes(const base::Context& ctx, int64_t source_id, const std::string& repo,
                                               const std::unordered_set<int64_t>& known);

  // --- Pending removals ---
  std::string pendingRemovalsPath() const;
  base::Result<std::vector<pendingRemoval>> loadPendingRemovals() const;
  // Records the removals about to be attempted; a failure means: do not
  // delete the rows.
  base::Status addPendingRemovals(const std::vector<std::string>& repoPaths, int64_t sourceID,
                                  const std::vector<int64_t>& times);
  // Drops the entries that succeeded, counts an attempt on the others.
  void settlePendingRemovals(const std::vector<removalOutcome>& outcomes);
  // Both in one rewrite of the file: the outcomes of one batch settled and
  // the removals of the next recorded.
  base::Status updatePendingRemovals(const std::vector<removalOutcome>& outcomes,
                                     const std::vector<std::string>& repoPaths, int64_t sourceID,
                                     const std::vector<int64_t>& times);
  // Retries the recorded removals (of one source, or all with 0), never
  // while the deletion lock is engaged; an entry whose source or repository
  // is no longer configured is dropped with a warning, one whose snapshot is
  // still recorded there (snapshotStillRecorded) is dropped and its manifest
  // stays, and one whose rows cannot be read waits. Local repositories
  // are held under `op` while their manifests move; a busy one waits for
  // the next try.
  void retryPendingRemovals(const base::Context& ctx, int64_t sourceID, const std::string& op);
  // Whether the snapshot is still recorded for that repository: a target
  // row there, or, with no target left anywhere, the snapshot row. Such a
  // recorded removal was cut short before its rows went and is not due.
  base::Result<bool> snapshotStillRecorded(const base::Context& ctx, int64_t sourceID, const std::string& repo,
                                           int64_t snapshotTime);
  // The start-up task: the pending removals, then the pending collections.
  void RecoverPendingWork(const base::Context& ctx);

  // --- Keep set (read only; the apply run calls them in this order) ---
  base::Result<resolvedPolicy> resolvePolicy(const base::Context& ctx, int64_t source_id, const std::string& policy,
                                             const std::string& custom);
  // Snapshot times that carry a note of the source "ai".
  base::Result<std::unordered_set<int64_t>> loadAINoteTimestamps(const base::Context& ctx, int64_t source_id);
  static std::vector<snapshot::Snapshot> filterByTags(const std::vector<snapshot::Snapshot>& snaps,
                                                      const std::vector<std::string>& include,
                                                      const std::vector<std::string>& exclude);
  keepDecision computeKeepSet(const std::vector<snapshot::Snapshot>& filtered, const resolvedPolicy& policy,
                              const std::unordered_set<int64_t>& aiNoted);
  static keepDecision applyGFSWithNow(const std::vector<snapshot::Snapshot>& snaps, base::Time now,
                                      const std::unordered_set<int64_t>& aiNoted, const GFSConfig& cfg);
  static keepDecision applyKeepLast(const std::vector<snapshot::Snapshot>& snaps, int64_t n,
                                    const std::unordered_set<int64_t>& aiNoted);
  // Pins of every repository of the source.
  base::Result<std::unordered_set<int64_t>> listPinnedTimestamps(const base::Context& ctx, int64_t source_id);
  base::Result<deletePlan> buildDeletePlan(const base::Context& ctx, int64_t source_id,
                                           const std::vector<snapshot::Snapshot>& all, const keepDecision& decision,
                                           const std::unordered_set<int64_t>& aiNoted,
                                           const std::vector<snapshot::Snapshot>& filtered);
  // The whole decision for one source's snapshots (newest first): resolve,
  // filter, notes, keep set, plan. A policy with exclude tags over
  // snapshots that carry no tags plans nothing.
  base::Result<retentionPlan> planRetention(const base::Context& ctx, int64_t source_id, const std::string& policy,
                                            const std::string& custom, const std::vector<snapshot::Snapshot>& all);

  // --- GC directives ---
  std::string gcDirectivesPath(const std::string& key) const;
  // Nothing without an error: there is no file.
  base::Result<std::optional<gcDirective>> loadLocalGCDirectives(const std::string& key) const;
  // Failures are logged, never returned; a damaged file is never touched.
  void appendGCDirective(const std::string& key, const gcDirectiveEntry& entry);
  // The entries in one rewrite of the file.
  void appendGCDirectives(const std::string& key, const std::vector<gcDirectiveEntry>& entries);
  // Removes the given entries (as loaded earlier) and keeps every other one;
  // the file goes when none is left.
  void clearLocalGCDirectives(const std::string& key, const std::vector<gcDirectiveEntry>& loaded);
  GCDirectivesStatus GetGCDirectivesStatus(int64_t backend_id) const;
  GCDirectivesStatus GetGCDirectivesStatus(int64_t backend_id) {
    return static_cast<const RetentionService*>(this)->GetGCDirectivesStatus(backend_id);
  }
  bool HasGCDirectives(int64_t backend_id) const;

  // --- Manifest removal ---
  base::Result<std::shared_ptr<cloud::Backend>> createCloudBackend(const base::Context& ctx, const std::string& path);
  // Success also when nothing was to be done (already gone, a peer
  // repository, a cloud manifest kept back to prevent data loss).
  base::Status removeManifestFile(const base::Context& ctx, const std::string& path, int64_t source_id,
                                  int64_t snapshot_time);
  base::Status removeLocalManifest(const base::Context& ctx, const std::string& path, int64_t source_id,
                                   int64_t snapshot_time);
  base::Status removeCloudManifest(const base::Context& ctx, const std::string& path, int64_t source_id,
                                   int64_t snapshot_time);
  // The batch form for one cloud repository: reads and parses the manifests
  // of all targets, records every entry in one rewrite of the directive,
  // then trashes and deletes each. One result per target, in order.
  std::vector<base::Status> removeCloudManifests(const base::Context& ctx, const std::string& path,
                                                 const std::vector<cloudRemovalTarget>& targets);
  // After a local collection: moves into the trash the manifest folders of
  // sources this server no longer knows. Outcomes are logged.
  void cleanOrphanManifests(const base::Context& ctx, const std::string& path, const SafetyParams& params);
  // Whether the registry of the cloud id names this host, and its host name
  // ("" when unreadable).
  std::pair<bool, std::string> isLocalSource(const std::string& metaDir, const std::string& cloudID,
                                             const std::string& host);

  // --- Trash clean-up ---
  // Removes the trashed manifests of a local repository that have lain in
  // its trash longer than their retention (own or foreign by the cloud id's
  // device). Failures are logged; nothing is removed when the trashed
  // sources cannot be listed.
  void cleanTrashManifests(const std::string& path, const SafetyParams& params);
  // Deletes the trashed manifests of each cloud id of a cloud repository
  // once its newest trashed object is older than the retention. Failures
  // are logged and skip only what they concern.
  void cleanCloudTrashManifests(const base::Context& ctx, cloud::Backend& backend, const SafetyParams& params);

  // --- Collection guards ---
  // The deletion lock, then the post-backup cooldown, then the interval
  // since the last real collection of the key. A non-ok status means: do
  // not run; the result then carries the refusal's event.
  std::pair<gcPreflightResult, base::Status> gcPreflightCheck(const base::Context& ctx, const std::string& key,
                                                              int64_t backendID, const SafetyParams& params);
  base::Status checkPostBackupCooldown(const base::Context& ctx, const std::string& repoPath, base::Duration cooldown);
  base::Status checkCloudPostBackupCooldown(const base::Context& ctx, int64_t backendID, base::Duration cooldown);
  base::Status checkGCInterval(const base::Context& ctx, const std::string& key, base::Duration margin);
  // The start of the upload in flight into the repository, zero when none;
  // the provider's error when it cannot tell. A session older than two
  // hours is logged as stale but still counts: a long upload must not lose
  // its early blobs.
  base::Result<base::Time> activeUploadSince(const base::Context& ctx, const std::string& repoPath);
  // The minimum blob age to use and, when an upload raised it, the upload's
  // start (zero otherwise); the provider's error when it cannot tell.
  base::Result<std::pair<base::Duration, base::Time>> blobAgeFloor(const base::Context& ctx,
                                                                   const std::string& repoPath,
                                                                   base::Duration minBlobAge);
  // Selects the listed blobs outside the alive set that are old enough at
  // `markStart` and deletes them 20 at a time (a dry run only logs them).
  // Never fails as a whole: failures are texts in the result.
  orphanDeletion deleteOrphanBlobs(const base::Context& ctx, blobDeleter& deleter,
                                   const std::unordered_set<std::string>& alive,
                                   const std::vector<ombrel::simple::BlobInfo>& listed, const SafetyParams& params,
                                   const std::string& label, base::Time markStart);

  // --- Alive set and pending-GC markers ---
  // Every blob that a manifest or a trashed manifest of the local
  // repository references. Fails when any folder or manifest cannot be
  // read: a partial set is never returned.
  base::Result<std::unordered_set<std::string>> computeAliveBlobsOMBREL(const base::Context& ctx,
                                                                        const std::string& repo);
  // A peer path gives the empty set (the peer collects its own); another
  // remote path gives the cloud alive set of its repository
  // (computeAliveBlobsCloud).
  base::Result<std::unordered_set<std::string>> ComputeAliveBlobs(const base::Context& ctx, const std::string& repo);
  // <repo>/.tarnel-backup/pending-gc/<source id>: the time of writing in
  // nanoseconds. Failures are ignored.
  void writePendingGC(const std::string& repo, int64_t sourceID);
  bool hasPendingGC(const std::string& repo, int64_t sourceID) const;
  // Removes the markers of every source of the repository.
  void clearPendingGC(const std::string& repo);

  // --- GC caches (<data>/gc-cache/<key>/) ---
  // "local-" and the first 8 bytes of the SHA-256 of the path text as
  // given (two spellings of one folder are two keys), in hexadecimal.
  static std::string gcCacheKeyForLocal(const std::string& repo);
  // "cloud-" and the backend id.
  static std::string gcCacheKeyForCloud(int64_t backendID);
  // The files in every <device>/<source> folder of the manifests and the
  // trash tree, side files included.
  base::Result<int64_t> countLocalManifests(const std::string& repo);
  // The set stored under the key when it was computed for this count and
  // fingerprint less than 7 days ago; nothing on any doubt (unreadable,
  // unparsable, a hash that is no blob hash, a time ahead of the clock).
  std::optional<std::unordered_set<std::string>> loadAliveCache(const std::string& key, int64_t count,
                                                                const std::string& fingerprint);
  // Replaces alive.json whole (files 0600, folders 0700); failures are
  // silent and leave the previous file.
  void saveAliveCache(const std::string& key, int64_t count, const std::string& fingerprint,
                      const std::unordered_set<std::string>& alive);
  // What the full cloud collection of a backend found on its last run, for
  // 7 days after it.
  struct incrementalCache {
    std::unordered_set<std::string> allBlobHashes;
    std::unordered_set<std::string> aliveHashes;
    std::map<std::string, int64_t> blobSizes;
    base::Time computedAt;
  };
  std::optional<incrementalCache> loadIncrementalCache(const std::string& key);
  // Sorts both lists in place (the caller sees them sorted).
  void saveIncrementalCache(const std::string& key, std::vector<std::string>& allBlobHashes,
                            std::vector<std::string>& aliveHashes, const std::map<std::string, int64_t>& blobSizes);

  // --- Local garbage collection ---
  // The default parameters with DryRun from the flag; the try lock.
  base::Result<GCResult> RunGC(const base::Context& ctx, const std::string& repo, bool dryRun);
  base::Result<GCResult> RunGCWithParams(const base::Context& ctx, const std::string& repo, const SafetyParams& params);
  // Waits for the repository's lock (bound to the context).
  base::Result<GCResult> RunGCWithParamsQueued(const base::Context& ctx, const std::string& repo,
                                               const SafetyParams& params);
  // The whole run. A result may come with an error (a refusal with its
  // events, or alive blobs missing after the deletion).
  gcRun runGCInternal(const base::Context& ctx, const std::string& repo, const lockAcquirer& acquire,
                      SafetyParams params);
  // Collects, one after the other, the local repositories where an enabled
  // source left a pending-GC marker; no cooldown and no interval apply.
  void RecoverPendingGC(const base::Context& ctx);
  // After alive blobs went missing in a collection, every later collection
  // of the repository refuses until the mark is lifted. The mark is stored
  // under `haltKey` (gcHaltKey of a local repository, cloudGCHaltKey of a
  // backend); `repo` names the repository in texts and logs.
  void haltGC(const base::Context& ctx, const std::string& haltKey, const std::string& repo);
  base::Status checkGCHalt(const base::Context& ctx, const std::string& haltKey, const std::string& repo);
  // A clean verification (nothing missing or corrupt) removes the halt.
  void liftGCHalt(const base::Context& ctx, const std::string& haltKey, const std::string& repo);
  // What a collection does when alive blobs went missing after its
  // deletion: the halt, and the "verify:alert" with the missing hashes.
  void haltAfterLoss(const base::Context& ctx, const std::string& haltKey, const std::string& repo,
                     const std::vector<std::string>& missing);

  // --- Repository verification ---
  // Checks every alive blob of a local repository: present, and intact when
  // a verification service is set. A peer path gives an empty result; a
  // cloud path is checked by sample (verifyRepoCloud); an encrypted repository
  // whose key is not held is refused before anything is read. Holds the
  // "verify" operation lock (waiting at most 300 s for it). A result with
  // nothing missing or corrupt lifts the repository's collection halt.
  base::Result<VerifyRepoResult> VerifyRepo(const base::Context& ctx, const std::string& repo);
  // The content checks through the verification service, 8 at a time; none
  // without one. Stops taking hashes once the context ends.
  verifyHashOutcome verifyRepoBlobsHash(const base::Context& ctx, const std::string& repo,
                                        const std::vector<std::string>& hashes);

  // --- Cloud alive sets and the cloud GC log ---
  base::Result<std::unordered_set<std::string>> computeAliveBlobsFromStore(const base::Context& ctx,
                                                                           cloudstore::CloudBlobStore& store,
                                                                           int64_t backendID, bool force);
  // The same with the trash hashes apart and the manifest-object finding.
  // What `fetched` holds is used instead of being fetched again; what the
  // computation fetches is left there.
  base::Result<cloudAliveSet> computeCloudAlive(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                                int64_t backendID, bool force, cloudAliveFetched* fetched = nullptr);
  base::Result<std::unordered_set<std::string>> computeAliveBlobsCloud(const base::Context& ctx,
                                                                       const std::string& path);
  // The device ids of the cloud ids, of this server and of its sources.
  std::set<std::string> knownCloudDevices(const base::Context& ctx, const std::vector<std::string>& cloudIDs);
  // The blobs the local repositories of the backend's sources reference,
  // memoised for 300 s; without the directive's hashes when one is given.
  base::Result<std::unordered_set<std::string>> computeLocalAlive(const base::Context& ctx, int64_t backendID,
                                                                  const gcDirective* directive);
  base::Result<cloudAliveSet> loadGlobalAlive(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                              int64_t backendID, bool force);
  base::Result<cloudAliveSet> loadPerSourceAlive(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                                 int64_t backendID, bool force, cloudAliveFetched* fetched = nullptr);
  // Rebuilds the per-source alive files of this server's sources from
  // their local repositories. Failures are logged.
  void uploadPerSourceAlive(const base::Context& ctx, cloudstore::CloudBlobStore& store, int64_t backendID);
  // The log of a cloud collection that deleted nothing (not in a dry run).
  // `details` (when not empty) ends the message.
  void writeCloudGCLog(const base::Context& ctx, int64_t backendID, const std::string& mode, const SafetyParams& params,
                       const std::string& details);
  // The log of a cloud collection after its deletion step; its entry is at
  // level "error" when the run failed (alive blobs missing after it).
  void writeCloudGCRunLog(const base::Context& ctx, int64_t backendID, const GCResult& res, const std::string& mode,
                          bool succeeded);

  // --- Cloud verification ---
  base::Result<std::shared_ptr<cloudstore::CloudBlobStore>> createCloudBlobStore(const base::Context& ctx,
                                                                                 const std::string& path);
  base::Result<VerifyRepoResult> verifyRepoCloud(const base::Context& ctx, const std::string& path);
  // Intact or not; an error means the blob could not be read (missing).
  base::Result<bool> verifyCloudBlobHash(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                         const std::string& path, const std::string& hash);
  base::Status preCloudGCVerify(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                const std::unordered_set<std::string>& alive,
                                const std::vector<ombrel::simple::BlobInfo>& blobs, int64_t backendID);

  // --- Cloud garbage collection ---
  base::Result<GCResult> RunCloudGCWithParams(const base::Context& ctx, int64_t backendID, const SafetyParams& params);
  base::Result<GCResult> RunCloudGC(const base::Context& ctx, int64_t backendID, bool dryRun);
  base::Result<CleanupResult> CleanupCloud(const base::Context& ctx, int64_t backendID, const CloudCleanupOpts& opts);
  base::Result<MaintenanceResult> RunCloudMaintenance(const base::Context& ctx, int64_t backendID, bool dryRun);
  base::Result<GCResult> RunCloudGCFast(const base::Context& ctx, int64_t backendID, const SafetyParams& params);
  // The full collection; with handOver false it never gives the run to the
  // fast collection (the fast collection's fallback).
  gcRun runCloudGCFast(const base::Context& ctx, int64_t backendID, SafetyParams params);
  gcRun runCloudGCFull(const base::Context& ctx, int64_t backendID, SafetyParams params, bool handOver);
  // The ending both cloud collections share: deletes the orphans among
  // `blobs` (never one younger than 24 hours), takes the outcome into
  // run->result, and after a real deletion checks the alive blobs (a loss
  // fails the run and halts the backend's collections), rewrites the GC
  // generation and drops the local cloud cache. Candidates without a
  // listing time are headed first in a real run, in a dry run only when
  // headInDryRun.
  void deleteCloudOrphans(const base::Context& ctx, gcRun* run, cloudstore::CloudBlobStore& store, int64_t backendID,
                          const std::string& path, const std::unordered_set<std::string>& alive,
                          std::vector<ombrel::simple::BlobInfo>* blobs, const SafetyParams& params,
                          base::Time markStart, bool headInDryRun);
  // The delete-audit entry of a cloud collection that found orphans.
  void auditCloudRun(const base::Context& ctx, int64_t backendID, const GCResult& res, bool dryRun, const char* action,
                     const std::string& details);
  // A cloud path given to the collection entry.
  gcRun runGCCloudPath(const base::Context& ctx, const std::string& path, const SafetyParams& params);

  // The file operations of the run's blob store (tests fail them).
  void setBlobFileEnvForTest(std::shared_ptr<ombrel::simple::BlobFileEnv> env) { blobEnv_ = std::move(env); }
  // Called by a collection at each boundary between its phases, in the
  // run's task, so that a test can act or stop the process there; `repo`
  // is the repository's path, or "cloud:<id>" for a cloud backend. A local
  // and a full cloud collection pass, in order: "leased", "computing_alive",
  // "listing_blobs", "verifying", "deleting", "post_verify", "finishing"; a
  // fast cloud collection all but "listing_blobs" and "verifying". A dry
  // run passes no "verifying", a fast dry run no "leased" either. Set
  // before any run.
  using PhaseHook = std::function<void(const std::string& repo, const std::string& phase)>;
  void setPhaseHookForTest(PhaseHook hook) { phaseHook_ = std::move(hook); }
  // Publishes "verify:alert" for alive blobs found missing after a
  // collection (nothing without an event bus).
  void publishMissingAfterGC(const std::string& repo, const std::vector<std::string>& missing);

  // This installation's device id (<data>/device_id, 32 characters), or "".
  std::string deviceID() const;

 private:
  struct preparedCloudRemoval;
  base::Result<std::string> resolveCloudID(const base::Context& ctx, int64_t source_id);
  // The check of a snapshot's manifest in a local repository that comes
  // before its move: the file that holds the snapshot, or, when there is
  // none to move, the removal's outcome (already gone is success).
  struct localManifestCheck {
    std::string name;  // empty: nothing to move
    base::Status outcome;
  };
  // `encrypted`: the repository's encryption state when already read;
  // `claimed`: files chosen for other times (of the same second), which are
  // passed over as if already moved.
  localManifestCheck checkLocalManifest(const std::string& path, const std::string& cloudID,
                                        std::optional<bool> encrypted, const std::set<std::string>& claimed,
                                        int64_t source_id, int64_t snapshot_time);
  // The local manifests of one batch, checked: per local repository, one
  // check per time, in the order of the times, and the files they chose.
  // They only read files, so a batch's checks may run while the batch
  // before it (`before`, whose files are passed over) moves its manifests.
  struct localBatchCheck {
    std::map<std::string, std::vector<localManifestCheck>> repos;
    std::map<std::string, std::set<std::string>> claimed;
  };
  localBatchCheck checkLocalBatch(const base::Result<std::string>& cloudID, const std::vector<std::string>& repoPaths,
                                  int64_t sourceID, const std::vector<int64_t>& times,
                                  const localBatchCheck* before = nullptr);
  // The removals of a batch whose local manifests are checked: the checked
  // files move into the trash, cloud repositories take the batch form.
  std::vector<removalOutcome> removeCheckedManifests(const base::Context& ctx,
                                                     const std::vector<std::string>& repoPaths, int64_t sourceID,
                                                     const std::vector<int64_t>& times,
                                                     const base::Result<std::string>& cloudID,
                                                     const localBatchCheck& checked);
  preparedCloudRemoval prepareCloudRemoval(const base::Context& ctx, cloud::Backend& backend, const std::string& path,
                                           int64_t source_id, int64_t snapshot_time);
  base::Status finishCloudRemoval(const base::Context& ctx, cloud::Backend& backend, preparedCloudRemoval& p);
  void writeDirectiveLocked(const std::string& key, const std::string& file, const gcDirective& d);
  bool isReceiveRepo(const base::Context& ctx, const std::string& path, bool* listed);
  bool sourceNamesRepo(const base::Context& ctx, const std::vector<source::Source>& sources, const std::string& path);

  // The manifest removals of one batch: cloud repositories in the batch
  // form, local ones one by one. One outcome per repository and time.
  std::vector<removalOutcome> removeManifests(const base::Context& ctx, const std::vector<std::string>& repoPaths,
                                              int64_t sourceID, const std::vector<int64_t>& times);
  base::Status checkSourceCloudID(const std::string& cloud_id) const;
  base::Status writePendingRemovalsLocked(const std::vector<pendingRemoval>& list) const;
  std::shared_ptr<config::DeleteAuditService> auditService();
  OnSnapshotsDeleted onSnapshotsDeleted();
  // Takes the operation lock of every local repository (cloud ones have
  // none) into held; the first that is busy fails the whole with "repo
  // <name> busy, cannot <what>: <error>", the locks taken so far staying
  // in held.
  base::Status lockLocalRepos(const std::vector<std::string>& repos, const std::string& op, std::string_view what,
                              std::vector<ReleaseFunc>* held);
  // Records a forced real run in the deletion audit (action, under the
  // repository key); nothing for a dry or unforced run or without an audit
  // service.
  base::Status auditForcedRun(const base::Context& ctx, const SafetyParams& params, const std::string& repoKey,
                              const char* action);
  // The repository path "cloud://<id>[/<base path>]" of a stored cloud
  // backend: kCloudGCUnavailable without the backend store or factory,
  // "cloud backend %d not found" for an unknown id.
  base::Result<std::string> cloudCollectionPath(const base::Context& ctx, int64_t id);
  // The backend of a cloud repository whose source data is removed: "cloud
  // deps not available", "invalid cloud path: %s" or "create cloud backend:
  // %w" when it cannot be opened.
  base::Result<std::shared_ptr<cloud::Backend>> openSourceDataBackend(const base::Context& ctx,
                                                                      const std::string& path);
  // The clean-up log's row of a verification: "missing=%d corrupt=%d" as its
  // error when anything was missing or corrupt.
  void writeVerifyLog(const base::Context& ctx, const std::string& repo, int64_t missing, int64_t corrupt);

  ServiceDeps d_;
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex pendingMu_;  // orders every change of the pending removals file

  mutable std::mutex setterMu_;
  std::shared_ptr<config::DeleteAuditService> auditService_;
  std::shared_ptr<verification::Service> verificationSvc_;
  ActiveUploadWindowProvider activeUploadWindow_;
  GCGuard gcGuard_;
  OnSnapshotsDeleted onSnapshotsDeleted_;
  std::atomic<bool> v2Enabled_{false};

  std::mutex sourceMu_;
  std::unordered_map<int64_t, std::shared_ptr<std::mutex>> sourceLocks_;

  std::mutex lockFlagMu_;  // orders the store and the flag of the deletion lock
  std::atomic<bool> ransomwareLock_{false};
  std::shared_ptr<ombrel::simple::BlobFileEnv> blobEnv_;  // the system's own when null
  PhaseHook phaseHook_;
  // By repository: the other hosts the last collection found using this
  // installation's device id there.
  std::mutex clonedMu_;
  std::map<std::string, std::vector<std::string>> clonedHosts_;
  void phaseBoundary(const std::string& repo, const std::string& phase) {
    if (phaseHook_) phaseHook_(repo, phase);
  }

  struct localAliveCacheEntry {
    std::shared_ptr<const std::unordered_set<std::string>> alive;
    base::Time createdAt;
  };
  mutable std::shared_mutex localAliveCacheMu_;
  std::unordered_map<int64_t, localAliveCacheEntry> localAliveCache_;
};

bool isPeerRepoPath(const std::string& path);
// "folder not found", "not found: 404" or "NoSuchKey" in the error's text.
bool isFolderNotFoundError(const base::Error* err);
// "%.1f GB" / "MB" / "KB" from 2^30, 2^20, 1024 bytes on; "%d B" below.
std::string formatBytesRetention(int64_t n);

// The <device>/<source> folders below a tree root such as <meta>/manifests,
// by name ("_sources" and plain files passed over); a missing root gives
// none. A symbolic link among them, or a manifest file outside such a
// folder, fails the listing as the engine's does.
base::Result<std::vector<std::string>> listManifestSubDirs(const std::string& root);
// SHA-256 over one line per file counted by countLocalManifests (tree,
// folder, name, size, modification time in nanoseconds): any added,
// removed, moved, rewritten or touched file changes it.
base::Result<std::string> manifestFingerprint(const std::string& repo);
// Removes the sub-folders of <data>/gc-cache whose alive.json is missing,
// unparsable or older than 7 days at `now` (and gc-cache once empty);
// answers how many went. A folder whose file cannot be read stays.
base::Result<int> CleanupGCCache(const std::string& dataDir, base::Time now);
base::Result<int> CleanupGCCache(const std::string& dataDir);

}  // namespace tarnel::retention
