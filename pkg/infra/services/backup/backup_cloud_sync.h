// The pass that brings one finished snapshot into one remote repository:
// open the backend, make sure the repository has a config.json, upload every
// blob the snapshot needs that the repository lacks (through a cached store
// whose blob index lies in the repository's own cache folder), save a local
// copy of the manifest and upload it, then the source registry and the
// source's alive index. Also the failed-hash memory: the hashes earlier
// uploads to a repository failed on, read back from the activity log.
//
// The pass takes no lock: its callers hold the repository's mutex and the
// backend's operation lock. A manifest goes up only when every blob of its
// set is present remotely, and nothing at all is written when the local
// repository is encrypted and no key is stored for the remote one.
//
// Stateless apart from its stores; safe from several tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/sync/service.h"
#include "pkg/domain/sync/sync.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/cloudstore/cloud_sync.h"

namespace ombrel::ratelimit {
class Limiter;
}

namespace tarnel::services {

struct CloudSyncPassDeps {
  std::string DataDir;
  std::string DeviceID;  // this server's, for the resolved cloud id
  std::shared_ptr<peer::PeerRepo> PeerRepo;
  std::shared_ptr<repository::CloudBackendRepo> CloudBackendRepo;
  std::shared_ptr<cloud::BackendFactory> BackendFactory;
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<vault::KeyStore> KeyStore;                  // optional: no remote keys
  std::shared_ptr<config::LogService> LogService;             // optional: no failed-hash memory
  std::shared_ptr<snapshot::PinRepo> PinRepo;                 // optional
  std::shared_ptr<snapshot::SnapshotNoteRepo> NoteRepo;       // optional
  std::shared_ptr<ombrel::ratelimit::Limiter> UploadLimiter;  // optional
  std::function<std::string()> Hostname;                      // null: the machine's
};

// The outcome of a pass: the blob step's result when the pass reached it.
struct CloudSyncPassResult {
  std::optional<cloudstore::CloudSyncResult> result;
  base::Status err;
};

class CloudSyncPass {
 public:
  explicit CloudSyncPass(CloudSyncPassDeps deps);

  CloudSyncPassResult SyncToRemoteRepo(const base::Context& ctx, const source::Source& src,
                                       const ombrel::simple::Manifest& manifest, const std::string& localRepo,
                                       const std::string& repoPath, const base::SecretBytes& localKey,
                                       const std::string& sessionID);

  // "<name> (<type>)" of the backend of a cloud:// path whose record exists,
  // else the text after the path's last "/".
  std::string cloudDisplayName(const std::string& repoPath);
  // The hashes of the 20 newest "cloud_sync.failed" entries of the source
  // for this repository (by display name), newest first, each once.
  std::vector<std::string> queryPreviouslyFailedHashes(const base::Context& ctx, int64_t sourceID,
                                                       const std::string& repoPath);
  // The previously failed hashes that are among `uploaded`.
  std::vector<std::string> computeRecoveredHashes(const base::Context& ctx, int64_t sourceID,
                                                  const std::string& repoPath,
                                                  const std::vector<std::string>& uploaded);

  // Parallel uploads by backend type (0: the blob step's own choice).
  static int maxWorkersFor(const std::string& backendType);

 private:
  void ensureCloudConfigJSON(const base::Context& ctx, cloud::Backend& backend, int64_t sourceID,
                             const std::string& repoPath);
  void uploadSourceRegistry(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                            const ombrel::simple::Manifest& manifest, const std::string& manifestCloudID,
                            const std::string& repoPath, const source::Source& src);
  void uploadPerSourceAliveAfterBackup(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                       const ombrel::simple::Manifest& manifest, const std::string& manifestCloudID);
  std::vector<std::string> failedHashes(const base::Context& ctx, int64_t sourceID, const std::string& repoPath,
                                        const std::vector<std::string>* onlyAmong);

  CloudSyncPassDeps d;
};

// The value of `key` in an activity message "k1=v1, k2=v2": from after
// "key=" up to the first ", " (a comma directly followed by a space), or the
// end; empty when the key does not occur.
std::string extractLogValue(const std::string& message, const std::string& key);

// An attempt cut off while it waited for the repository's mutex.
bool isRetryableSyncError(const base::Status& err);
// The remote repository's backend could not be opened.
bool isBackendNotFound(const base::Status& err);

struct CloudUploaderDeps {
  CloudSyncPassDeps Pass;
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;        // optional
  std::shared_ptr<sync::PendingSyncRepo> PendingSyncRepo;      // optional
  std::shared_ptr<repository::RepositoryRepo> RepositoryRepo;  // optional
  // The operation locks of the cloud backends; an upload to a cloud://
  // repository never writes without its backend's lock (none here: the
  // upload fails).
  std::shared_ptr<retention::RepoOpLocker> RepoOpLocks;
  std::shared_ptr<event::Bus> Events;                // optional
  std::shared_ptr<backup::MemoryGuard> MemoryGuard;  // optional
  // The pause switches: a paused repository gets no upload, only a pending
  // sync that a retry after the resume takes up (none: nothing is paused).
  std::shared_ptr<sync::Service> SyncService;
  std::shared_ptr<base::Clock> Clock;  // null: the system clock
};

// The upload of finished backups to their remote repositories, and the
// retry of one failed upload. Every upload runs under the uploader's own
// context, which Close ends; uploads to one repository path never overlap
// (one mutex per path), and an upload to a cloud:// repository holds the
// backend's operation lock "cloud:<id>" around its pass. Outcomes are
// recorded as snapshot targets, pending syncs, reachability marks, activity
// entries ("cloud_sync.*") and the cloud_sync events.
// The retry of one failed upload, as the patrol's pending-sync recovery
// calls it (an optional interface: the patrol binds it where offered).
class CloudSyncRetrier {
 public:
  virtual ~CloudSyncRetrier() = default;
  virtual base::Status RetryCloudSync(const base::Context& ctx, int64_t sourceID, const std::string& repoPath,
                                      const std::string& snapshotTimestamp) = 0;
};

struct RemoteUploadJob;

class CloudUploader : public CloudSyncRetrier {
 public:
  explicit CloudUploader(CloudUploaderDeps deps);
  ~CloudUploader() override;

  // The backup service's upload seam: waits until the run has recorded the
  // snapshot targets (the job's latch), then UploadAll. A close during that
  // wait starts nothing (the targets stay "syncing" for the start-up's
  // recovery).
  void Upload(const RemoteUploadJob& job);

  // Brings the snapshot into every remote repository of the list, starting
  // them 5 s apart on the clock, and returns when every one is done.
  void UploadAll(const source::Source& src, const ombrel::simple::Manifest& manifest, const std::string& localRepo,
                 const std::string& sessionID, const base::SecretBytes& localKey,
                 const std::vector<std::string>& remoteRepos);
  // One more pass for a pending sync: the manifest from the local copy
  // folder, else from the source's first local repository.
  base::Status RetryCloudSync(const base::Context& ctx, int64_t sourceID, const std::string& repoPath,
                              const std::string& snapshotTimestamp) override;
  // Ends every upload's waits and remote calls; they end as cancelled.
  void Close();

  static constexpr base::Duration kStagger = std::chrono::seconds(5);
  static constexpr int kMaxRetries = 3;
  static constexpr base::Duration kAttemptLimit = std::chrono::hours(2);
  static constexpr base::Duration kRetryLockLimit = std::chrono::minutes(5);

 private:
  struct SyncLock;
  std::shared_ptr<SyncLock> getSyncMutex(const std::string& repoPath);
  // A child of `parent` that ends once `limit` has passed on the clock.
  std::pair<base::Context, base::CancelFunc> clockTimeout(const base::Context& parent, base::Duration limit);
  // The repository's mutex, held for the caller until the returned
  // release runs, waited for until `wait` ends (the end of `ctx` is a
  // cancellation, the end of `wait` alone a timeout); an abandoned wait
  // releases it once it is obtained.
  base::Result<retention::ReleaseFunc> waitLockSync(const base::Context& ctx, const base::Context& wait,
                                                    const std::string& repoPath);
  base::Result<retention::ReleaseFunc> lockBackend(const base::Context& ctx, const std::string& repoPath);
  CloudSyncPassResult syncOMBRELToCloudRepoWithRetry(const source::Source& src,
                                                     const ombrel::simple::Manifest& manifest,
                                                     const std::string& localRepo, const std::string& repoPath,
                                                     const base::SecretBytes& localKey, const std::string& sessionID);
  CloudSyncPassResult syncOMBRELToCloudRepo(const base::Context& ctx, const source::Source& src,
                                            const ombrel::simple::Manifest& manifest, const std::string& localRepo,
                                            const std::string& repoPath, const base::SecretBytes& localKey,
                                            const std::string& sessionID);
  void uploadOne(const source::Source& src, const ombrel::simple::Manifest& manifest, const std::string& localRepo,
                 const std::string& repoPath, const base::SecretBytes& localKey, const std::string& sessionID,
                 size_t index, int64_t snapTime);
  void recordOutcome(const source::Source& src, const ombrel::simple::Manifest& manifest, const std::string& repoPath,
                     const std::string& sessionID, int64_t snapTime, const CloudSyncPassResult& out);

  void updateSnapshotTargetStatus(int64_t sourceID, const std::string& repoPath, int64_t snapTime,
                                  const std::string& status);
  void recordPendingSync(int64_t sourceID, const std::string& repoPath, const std::string& timestamp,
                         const std::string& message, const std::string& error_kind);
  void markRepoReachable(int64_t sourceID, const std::string& repoPath);
  void upsertSnapshotTarget(const source::Source& src, const ombrel::simple::Manifest& manifest,
                            const std::string& repoPath, int64_t snapTime, int64_t durationMs);
  bool repoPaused(int64_t sourceID, const std::string& repo);
  void writeEntry(const source::Source& src, const std::string& sessionID, config::LogWriteEntry e);

  CloudUploaderDeps d;
  CloudSyncPass pass;
  base::Context serviceCtx;
  base::CancelFunc cancelService;
  std::mutex syncMuGlobal;
  std::map<std::string, std::shared_ptr<SyncLock>> syncMu;
};

// Microseconds since the epoch of an RFC 3339 manifest time; 0 when it
// does not parse.
int64_t snapshotTimeOf(const std::string& timestamp);

}  // namespace tarnel::services
