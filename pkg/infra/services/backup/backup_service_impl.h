// The record of the backup service, shared by its source files (entry
// points and outcome, engine runs, dry run, registry metadata). Included by
// those files only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/pipeline.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/services/backup/backup_service.h"
#include "pkg/infra/services/backup/backup_slots.h"

namespace tarnel::services {

// "regular" or "directed".
using backupMode = std::string;

// One run's bookkeeping, built by runOMBRELBackup.
struct ombrelBackupState {
  backup::BackupResult result;
  std::vector<std::shared_ptr<const ombrel::simple::CompactManifest>> manifests;
  std::vector<backup::RepoBackupResult> repoResults;
  std::vector<std::string> allErrors;
  std::vector<base::Error> allErrorValues;
  std::vector<std::string> failedRepoPaths;
  std::shared_ptr<const ombrel::simple::CompactManifest> primaryManifest;
  std::string primaryLocalRepo;
  base::SecretBytes primaryLocalKey;
  // Local repositories whose source registry gets the source's metadata
  // once the snapshot is recorded.
  std::vector<std::string> registryRepos;

  void addSuccess(const std::string& repo, const ombrel::simple::PipelineResult& r);
  void addError(const std::string& repo, const base::Error& err);
};

// Opens the upload's latch when told, or at the latest when the last
// holder drops it (every way out of the run, exceptions included).
struct TargetsLatchOpener {
  TargetsLatch latch;
  TargetsLatchOpener() = default;
  TargetsLatchOpener(const TargetsLatchOpener&) = delete;
  TargetsLatchOpener& operator=(const TargetsLatchOpener&) = delete;
  void Open() {
    if (latch) latch->Close();
  }
  ~TargetsLatchOpener() { Open(); }
};

struct runOutcome {
  std::optional<backup::BackupResult> result;
  std::vector<std::shared_ptr<const ombrel::simple::CompactManifest>> manifests;
  base::Status err;
  std::shared_ptr<TargetsLatchOpener> targetsLatch;  // set when an upload was started
  std::vector<std::string> registryRepos;            // as ombrelBackupState's
};

class backupService : public BackupService, public std::enable_shared_from_this<backupService> {
 public:
  explicit backupService(BackupServiceDeps deps);

  base::Status BackupAll(const base::Context& ctx) override;
  base::Status BackupSource(const base::Context& ctx, int64_t source_id, const std::string& trigger) override;
  base::Status BackupSourceDirected(const base::Context& ctx, const backup::DirectedBackupParams& params) override;
  void CancelAll(const base::Context& ctx) override;
  base::Status CancelBackup(const base::Context& ctx, int64_t source_id) override;
  void Close() override;
  base::Result<backup::DryRunResult> DryRun(const base::Context& ctx, int64_t source_id) override;
  base::Status ForceFullBackup(const base::Context& ctx, int64_t source_id) override;
  std::map<int64_t, backup::BackupProgress> GetAllProgress(const base::Context& ctx) override;
  base::Result<std::optional<backup::BackupProgress>> GetProgress(const base::Context& ctx, int64_t source_id) override;
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context& ctx, int64_t source_id) override;
  base::Result<std::optional<source::Source>> GetSourceByID(const base::Context& ctx, int64_t source_id) override;
  bool IsRunning(int64_t source_id) override;
  void Start() override;
  base::Result<std::string> StartBackup(const base::Context& ctx, int64_t source_id, const std::string& trigger,
                                        bool force_full) override;
  base::Result<std::string> StartBackupWithMessage(const base::Context& ctx, int64_t source_id,
                                                   const std::string& trigger, const std::string& message,
                                                   bool force_full) override;
  void StashCheckpointMessage(int64_t source_id, const std::string& message) override;
  int ActiveBackupCount() override { return scheduler.ActiveBackupCount(); }
  int MaxConcurrency() override { return scheduler.MaxConcurrency(); }
  void ResizeConcurrency(int n) override { scheduler.ResizeConcurrency(n); }

  // Preparation (entry points).
  struct prepared {
    source::Source src;
    std::string backupDir;
    base::Context ctx;
    base::CancelFunc cancel;
  };
  base::Result<prepared> prepareBackupSource(const base::Context& ctx, int64_t source_id, const std::string& trigger);
  std::string shouldPauseBackup(const base::Context& ctx, const source::Source& src);
  void markPreparing(int64_t sourceID, const std::string& what);
  // Sets the run's phase, with `what` as its current item.
  void markPhase(int64_t sourceID, const std::string& phase, const std::string& what);
  void endReservation(const base::CancelFunc& cancel, const source::Source& src);
  // A failure before the engine ran (preparation, a missing source folder):
  // the activity entry, the session and backup:failed as for a failed run,
  // then the reservation ended.
  void failBeforeRun(const base::Context& ctx, const base::CancelFunc& cancel, const source::Source& src,
                     const std::string& sessionID, const base::Error& err);

  // Run core and outcome.
  base::Status backupSourceInProcess(const base::Context& ctx, const base::CancelFunc& cancel,
                                     const source::Source& src, const std::string& trigger,
                                     const std::string& backupDir);
  base::Status runBackupCore(const base::Context& ctx, const base::CancelFunc& cancel, const source::Source& src,
                             const backupMode& mode, const std::string& trigger, const std::string& backupDir);
  base::Status runBackupCoreWithOverlay(const base::Context& ctx, const base::CancelFunc& cancel,
                                        const source::Source& src, const std::string& overlayDir);
  struct coreRun {
    backupMode mode;
    std::string sessionTrigger;
    bool reuseSession = false;  // a session StartBackup opened is used
    std::string scanDir, overlayDir;
    std::string cleanDir;  // emptied but for ".parent-manifest.json" on the way out
    std::string finalTrigger;
  };
  base::Status runCore(const base::Context& ctx, const base::CancelFunc& cancel, const source::Source& src,
                       const coreRun& how);
  std::string openSession(const base::Context& ctx, const source::Source& src, const std::string& trigger);
  void cleanDatabaseStaging(int64_t sourceID, const std::string& dir);
  base::Status finalizeBackupResult(const base::Context& ctx, source::Source src, runOutcome run,
                                    const backupMode& mode, const std::string& trigger);
  // A run that left files out ends "partial" with partialReason naming them.
  // The error's kind and the count of links left out are kept with it.
  void recordSourceOutcome(const base::Context& ctx, const base::Context& runCtx, source::Source& src, bool failed,
                           bool cancelledMark, const base::Status& runErr, int64_t failedFiles,
                           const std::string& partialReason = "", int64_t skippedLinks = 0);
  base::Status emitBackupError(const base::Context& ctx, const source::Source& src,
                               const std::optional<backup::BackupResult>& result, const base::Status& runErr,
                               bool cancelledMark, const backupMode& mode);
  base::Status emitBackupSuccess(const base::Context& ctx, const source::Source& src,
                                 const backup::BackupResult& result, const backupMode& mode);
  void writeCompletionLog(const base::Context& ctx, const source::Source& src, const backup::BackupResult& result,
                          const backupMode& mode);
  void endUnclaimedSession(const base::Context& ctx, const std::string& sessionID, const base::Status& runErr,
                           bool cancelled);

  // Snapshot records.
  void writeHandoff(const source::Source& src, const backup::BackupResult& result);
  void writeSnapshotMetaEagerly(const base::Context& ctx, int64_t sourceID, const std::string& cloudID,
                                const backup::BackupResult& result);
  void createSnapshotRecords(const base::Context& ctx, int64_t sourceID, const backup::BackupResult& result);
  snapshot::SnapshotTarget buildOMBRELSnapshotTarget(int64_t sourceID, const std::string& cloudID, int64_t snapshotTime,
                                                     const backup::RepoBackupResult& r);
  void applyOMBRELRetentionAndGC(const base::Context& ctx, const source::Source& src);

  // Engine runs.
  runOutcome runOMBRELBackup(const base::Context& ctx, const source::Source& src, const std::string& scanPath,
                             const std::string& overlayDir, const std::string& sessionID);
  void runOMBRELBackupLocalRepo(const base::Context& ctx, const source::Source& src, const std::string& repo,
                                bool forceFull, const std::string& scanPath, const std::string& overlayDir,
                                ombrelBackupState& state, const std::string& sessionID);
  base::Result<retention::ReleaseFunc> lockRepoForBackup(const base::Context& ctx, const std::string& repo,
                                                         int64_t sourceID, const std::string& sessionID);
  // Writes this backup's lease into the local repository (renewed until
  // released), then waits while a live "gc" lease of another holder is
  // there. The release stops the renewal and removes the lease.
  // The repository operation lock of the shared table alone.
  base::Result<retention::ReleaseFunc> lockRepoOpForBackup(const base::Context& ctx, const std::string& repo,
                                                           int64_t sourceID, const std::string& sessionID);
  base::Result<retention::ReleaseFunc> takeBackupLease(const base::Context& ctx, const std::string& repo,
                                                       int64_t sourceID, const std::string& sessionID);
  bool verifyManifestBlobs(const base::Context& ctx, const source::Source& src, const std::string& repo,
                           const ombrel::simple::CompactManifest& m, const std::string& sessionID);
  base::Status backupSourceDirectedOMBREL(const base::Context& ctx, const base::CancelFunc& cancel,
                                          const source::Source& src, const backup::DirectedBackupParams& params);
  ombrel::simple::ProgressCallback progressCallback(const source::Source& src);
  void reSaveSourceRegistryWithMetadata(const base::Context& ctx, const std::string& repo, const source::Source& src);

  // Dry run.
  base::Result<std::string> resolveDryRunScanPath(const base::Context& ctx, const source::Source& src);

  void writeEntry(const base::Context& ctx, config::LogWriteEntry e);
  void publish(const char* topic, event::Payload payload);
  int64_t nowMicro() const { return clock->Now().UnixMicro(); }
  // Counts work that Close waits for.
  void addActive();
  void doneActive();

  BackupServiceDeps d;
  std::shared_ptr<base::Clock> clock;
  backupScheduler scheduler;
  event::QueuePtr progressCh;
  base::Context serviceCtx;
  base::CancelFunc serviceCancel;
  base::Context stopCtx;
  base::CancelFunc stopCancel;  // closes the stale-progress sweep
  std::mutex activeMu;
  std::condition_variable activeCv;
  int64_t activeCount = 0;
  std::mutex notesMu;
  std::map<int64_t, std::string> pendingNotes;
  std::atomic<bool> closed{false};
};

base::Logger backupLog();
// An activity-log entry of the source with the other fields empty.
config::LogWriteEntry sourceEntry(const source::Source& src, const char* level, const char* stage, const char* key,
                                  std::string message);
// Creates <data>/virtual/<id> with its parents, the folder itself 0700.
std::error_code makeVirtualDir(const std::string& dir);
// The source record with its repository paths; ErrSourceNotFound and an
// empty answer give "source %d not found", other failures wrap the cause.
base::Result<source::Source> readSource(source::SourceRepo& repo, const base::Context& ctx, int64_t id);
std::vector<std::string> manifestBlobHashes(const ombrel::simple::CompactManifest& m);

}  // namespace tarnel::services
