// The patrol: the daily pass over everything the server backs up. Ten
// minutes after Start, then once a day and whenever a user asks, one pass
// recovers failed uploads to remote repositories (pending syncs), lets the
// cross-repository guard copy manifests, rewrites the source registries and
// records the snapshots another installation wrote into the repositories of
// read-only sources, verifies every repository once a week, and checks that
// every blob the newest manifest of each local repository names is there.
// Each source's outcome is kept as the last results, stored as a row of
// patrol_results, summed up in the clean-up log and published as
// "patrol:completed". Beside the daily loop a recovery loop retries pending
// syncs every 5 minutes, and the API's manual retries go to a queue of the
// service's own.
//
// The pieces live in patrol_service.cpp (lifecycle, pass, blob check,
// history), patrol_recovery.cpp (pending syncs), patrol_verify.cpp (weekly
// verify) and patrol_registry.cpp (registries and discovery).
//
// Every collaborator may be missing; each step says what it answers then.
// Every timer runs on the injected clock. The public operations may be
// called from any task at once; Start, Stop and the setters are the
// start-up code's, and the setters are for use before Start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ombrel-core/simple/registry.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/crossrepo/crossrepo.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/patrol/patrol.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/sync/service.h"
#include "pkg/domain/sync/sync.h"

namespace tarnel::sqlite {
class DB;
}

namespace tarnel::safety {

// One more upload of a finished snapshot (its RFC 3339 time) into one
// remote repository. OK means the repository now holds the snapshot and its
// target is recorded.
using CloudSyncRetryFunc = std::function<base::Status(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::string& snapshot_timestamp)>;
// Fills a registry's pins and notes from the two stores.
using SourceRegistryMetaFunc =
    std::function<void(const base::Context& ctx, ombrel::simple::SourceRegistry& reg, int64_t source_id,
                       snapshot::PinRepo* pins, snapshot::SnapshotNoteRepo* notes)>;

struct PatrolServiceConfig {
  base::Duration Interval = std::chrono::hours(24);        // between scheduled passes
  base::Duration StartupDelay = std::chrono::minutes(10);  // before the first pass
  base::Duration VerifyInterval{0};                        // 0: 7 days
};

// The configuration key of the weekly verify's state.
inline constexpr const char* kVerifyStateKey = "patrol_verify_state";

struct PatrolServiceDeps {
  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::shared_ptr<repository::CloudBackendRepo> cloudBackendRepo;
  std::shared_ptr<cloud::BackendFactory> backendFactory;
  std::shared_ptr<peer::PeerRepo> peerRepo;  // for peer paths of the remote opener
  std::shared_ptr<config::SettingsService> settingsService;
  std::shared_ptr<config::LogService> logService;
  std::shared_ptr<event::Bus> events;
  std::string dataDir;
  std::string deviceID;  // this server's: the engine's cloud id of sources that name none
  PatrolServiceConfig config;
  std::shared_ptr<retention::Service> retentionSvc;  // none: no verify
  std::shared_ptr<crossrepo::Guard> crossRepoGuard;  // none: no replication step
  std::shared_ptr<sync::PendingSyncRepo> pendingSyncRepo;
  std::shared_ptr<sync::Service> syncService;  // none: nothing is paused
  CloudSyncRetryFunc cloudSyncRetryFn;         // none: due entries stay "pending"
  std::shared_ptr<snapshot::PinRepo> pinRepo;
  std::shared_ptr<snapshot::SnapshotNoteRepo> noteRepo;
  std::shared_ptr<snapshot::SnapshotRepo> snapshotRepo;
  std::shared_ptr<snapshot::SnapshotTargetRepo> snapshotTargetRepo;
  SourceRegistryMetaFunc registryMetaFn;
  // The one writer of registries; none: no registry is rewritten.
  std::shared_ptr<snapshot::SourceRegistryUpdater> registryUpdater;
  std::shared_ptr<backup::Service> backups;        // a source whose backup runs keeps its registries this pass
  std::shared_ptr<sqlite::DB> db;                  // none: no history
  std::shared_ptr<config::ConfigRepo> configRepo;  // none: the verify state lives in memory only
  std::shared_ptr<base::Clock> clock;              // null: the system clock
  // The age of the "syncing" targets the first recovery pass resets: the
  // time since this process started (uploads begun before it cannot be
  // running). Null: 0, every one.
  std::function<base::Duration()> firstPassStuckAge;
};

class PatrolService final : public patrol::Service {
 public:
  explicit PatrolService(PatrolServiceDeps deps);
  ~PatrolService() override;
  PatrolService(const PatrolService&) = delete;
  PatrolService& operator=(const PatrolService&) = delete;

  // Starts the patrol loop and the recovery loop under a child of ctx; a
  // second call does nothing.
  void Start(const base::Context& ctx);
  // Ends both loops, the manual retries and a running pass, and waits for
  // them; the service is not started again.
  void Stop();

  // --- patrol::Service ---
  patrol::PatrolStatus GetStatus() override;
  void Trigger() override;
  base::Result<patrol::PatrolHistoryPage> ListPatrolHistory(const base::Context& ctx, int64_t source_id, int64_t limit,
                                                            int64_t offset) override;
  std::vector<patrol::VerifyAlert> GetVerifyAlerts() override;
  base::Time GetLastVerifyTime() override;
  base::Status RetryPendingSync(const base::Context& ctx, int64_t id) override;
  base::Result<int64_t> RetryAllPendingSyncs(const base::Context& ctx) override;
  base::Result<sync::PendingSync> RetrySnapshotSync(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path,
                                                    const std::string& snapshot_timestamp) override;

  // --- Setters, before Start ---
  void SetDB(std::shared_ptr<sqlite::DB> db) { d.db = std::move(db); }
  void SetRetentionService(std::shared_ptr<retention::Service> svc) { d.retentionSvc = std::move(svc); }
  void SetCrossRepoGuard(std::shared_ptr<crossrepo::Guard> guard) { d.crossRepoGuard = std::move(guard); }
  void SetPendingSyncRepo(std::shared_ptr<sync::PendingSyncRepo> repo) { d.pendingSyncRepo = std::move(repo); }
  void SetSyncService(std::shared_ptr<sync::Service> svc) { d.syncService = std::move(svc); }
  void SetCloudSyncRetryFunc(CloudSyncRetryFunc fn) { d.cloudSyncRetryFn = std::move(fn); }
  void SetSnapshotMetaRepos(std::shared_ptr<snapshot::PinRepo> pins, std::shared_ptr<snapshot::SnapshotNoteRepo> notes,
                            SourceRegistryMetaFunc fn) {
    d.pinRepo = std::move(pins);
    d.noteRepo = std::move(notes);
    d.registryMetaFn = std::move(fn);
  }
  void SetSnapshotRepo(std::shared_ptr<snapshot::SnapshotRepo> repo) { d.snapshotRepo = std::move(repo); }
  void SetSnapshotTargetRepo(std::shared_ptr<snapshot::SnapshotTargetRepo> repo) {
    d.snapshotTargetRepo = std::move(repo);
  }

  // --- The steps, callable on their own for tests ---
  // One pass; a pass already running makes it return at once.
  void runPatrolOnce(const base::Context& ctx);
  // One recovery pass; one already running makes it return at once.
  void recoverPendingSyncs(const base::Context& ctx);
  void runPeriodicVerify(const base::Context& ctx);
  void syncSourceRegistries(const base::Context& ctx);
  void discoverNewSnapshots(const base::Context& ctx, const source::Source& src, const std::vector<std::string>& paths);

  // Back-off after the n-th failed retry (n >= 1; 4 and above wait 60 min).
  static base::Duration backoffFor(int64_t retry_count);
  static constexpr int64_t kMaxRetries = 5;
  static constexpr base::Duration kRetryLimit = std::chrono::minutes(15);
  static constexpr int kManualRetryWorkers = 2;
  // At most this many hashes and manifests are listed in an alert.
  static constexpr size_t kAlertListMax = 10;

  // The source's check: its result and the measured duration in whole
  // milliseconds (the same rounding as the result's duration text).
  struct SourceOutcome {
    patrol::PatrolResult result;
    int64_t durationMs = 0;
  };
  SourceOutcome patrolSource(const base::Context& ctx, const source::Source& src);
  // The missing blob references of the newest manifest among `entries` of
  // the folder.
  base::Result<int64_t> checkLatestManifestBlobs(const base::Context& ctx, const std::string& repo,
                                                 const std::string& manifestDir,
                                                 const std::vector<std::string>& fileNames);
  // A regular file of non-zero size at the blob's place (no content read);
  // a hash that is not 64 lower-case hex digits names no blob.
  static bool blobExists(const std::string& repo, const std::string& hash);
  // The references among `refs` whose blob is not present in the
  // repository, tested as blobExists does; the context's error when it
  // ends first.
  base::Result<int64_t> countMissingBlobs(const base::Context& ctx, const std::string& repo,
                                          const std::vector<const std::string*>& refs);
  // Tasks that test the presence of a large manifest's blobs at once.
  static constexpr size_t kBlobCheckTasks = 4;

 private:
  using LatestCache = std::map<std::pair<int64_t, std::string>, int64_t>;
  struct VerifyState {
    base::Time lastVerifyTime;
    std::vector<patrol::VerifyAlert> alerts;
    std::set<std::string> pending;
  };

  void patrolLoop(const base::Context& ctx);
  void pendingSyncRecoverLoop(const base::Context& ctx);
  // Runs body, logging a crash as the task's and going on.
  void safeRun(const char* task, const std::function<void()>& body);
  // Waits until `deadline` on the clock, a trigger or the end of ctx:
  // true for a trigger (taken), false for the deadline, nullopt for ctx.
  std::optional<bool> waitTriggerOr(const base::Context& ctx, base::Time deadline);
  void persistResults(const base::Context& ctx, base::Time start, const std::vector<SourceOutcome>& results);
  void writeCleanupSummary(const base::Context& ctx, const std::vector<patrol::PatrolResult>& results);

  // Recovery.
  void recoverFailedTargets(const base::Context& ctx);
  void resetStaleSyncing(const base::Context& ctx);
  void retryDueEntries(const base::Context& ctx);
  void recoverSinglePendingSync(const base::Context& ctx, const sync::PendingSync& entry);
  std::optional<int64_t> latestSnapshotTimeForRepo(const base::Context& ctx, int64_t source_id, const std::string& repo,
                                                   LatestCache& cache);
  bool supersededBySnapshot(const base::Context& ctx, int64_t source_id, const std::string& repo, int64_t micros,
                            LatestCache& cache);
  // Puts one entry on the manual retry queue, starting its workers first.
  void enqueueManualRetry(const sync::PendingSync& entry);
  void manualRetryWorker();
  // The service's own context with a limit on the clock; the cancel ends it.
  std::pair<base::Context, base::CancelFunc> retryContext();

  // Verify.
  void loadVerifyState();
  void saveVerifyState(const base::Context& ctx, const VerifyState& st);

  // Registry.
  std::string engineCloudID(const source::Source& src) const;
  base::Result<std::shared_ptr<cloud::Backend>> openCloud(const base::Context& ctx, const std::string& path);

  PatrolServiceDeps d;
  std::shared_ptr<base::Clock> clock;

  std::shared_mutex mu;  // lastRunTime, lastResults, verify
  base::Time lastRunTime;
  std::vector<patrol::PatrolResult> lastResults;
  VerifyState verify;
  std::once_flag verifyLoaded;

  std::mutex pendingRecoverMu;
  std::atomic<bool> isRunning{false};
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> isFirstRun{true};

  // The one-slot trigger, and the cancel of the loop's current wait.
  std::mutex triggerMu;
  bool triggerPending = false;
  base::CancelFunc wakeLoop;

  base::CancelFunc cancel;  // the context Start made
  base::WaitGroup loops;

  // The service's own context: manual and loop retries run under it, Stop
  // ends it.
  base::Context serviceCtx;
  base::CancelFunc cancelService;
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<sync::PendingSync> queue;
  bool queueClosed = false;
  std::vector<std::thread> workers;
};

std::shared_ptr<PatrolService> NewPatrolService(PatrolServiceDeps deps);

// A pending sync's snapshot time (RFC 3339, blanks around it trimmed) in
// Unix microseconds.
base::Result<int64_t> snapshotTimestampToMicro(const std::string& text);

}  // namespace tarnel::safety
