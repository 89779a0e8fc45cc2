// The in-memory bookkeeping of the backup service: concurrency slots (one
// per running source), one live progress record per source, the cancel
// function of every prepared or running backup, and two marks per source
// (the next run is full; the run was cancelled). A sweep clears records
// stuck too long. Nothing is stored on disk.
//
// Every operation holds the one mutex for its body; records handed out are
// copies. Safe to call from any task. Times come from the injected clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/config/settings.h"

namespace tarnel::services {

inline constexpr int kMinBackupConcurrency = 2;
inline constexpr int kMaxBackupConcurrency = 8;

// "complete", "error" and "cancelled".
bool isTerminalPhase(const backup::BackupPhase& p);

class backupScheduler {
 public:
  // The limit starts at the settings' maximum of parallel backups (4
  // without settings), raised to 2 when lower.
  explicit backupScheduler(config::SettingsService* settings, std::shared_ptr<base::Clock> clock = base::SystemClock());

  // Refuses a source whose record is not terminal ("%w: source %d (%s)"
  // around ErrAlreadyRunning) or whose last run ended less than 30 s ago
  // (TooRecentError); else stores a "queued" record and the cancel function
  // of the returned child of ctx.
  base::Result<std::pair<base::Context, base::CancelFunc>> PrepareSlot(const base::Context& ctx, int64_t source_id,
                                                                       const std::string& source_name);
  // Waits until a slot is free or ctx ends; false when ctx ended or the
  // source already holds a slot. Waiters are served in no fixed order.
  bool AcquireSlot(const base::Context& ctx, int64_t source_id);
  // Gives the source's slot back; nothing when it holds none.
  void ReleaseSlot(int64_t source_id, bool forced);
  base::Status CancelBackup(const base::Context& ctx, int64_t source_id);
  void CancelAll(const base::Context& ctx);
  bool IsRunning(int64_t source_id);
  // Clamps to 2..8, applies at once (also to backups already waiting) and
  // cancels nothing.
  void ResizeConcurrency(int n);
  int ActiveBackupCount();
  int MaxConcurrency();

  // A terminal record is handed out once and then removed.
  std::optional<backup::BackupProgress> GetProgress(int64_t source_id);
  // Drops terminal records finished more than 8 s ago; fills the global
  // totals from the records still running.
  std::map<int64_t, backup::BackupProgress> GetAllProgress();
  void MergeProgress(const backup::BackupProgress& update);
  void CleanupStaleProgress();

  void ForceFull(int64_t source_id);
  bool IsForceFull(int64_t source_id);
  void ClearForceFull(int64_t source_id);
  void SetCancelled(int64_t source_id);
  bool IsCancelled(int64_t source_id);
  void ClearCancelled(int64_t source_id);
  void DeleteCancelFunc(int64_t source_id);
  void SetProgressPhase(int64_t source_id, const backup::BackupPhase& phase);
  void SetProgressSessionID(int64_t source_id, const std::string& session_id);
  void SetProgressComplete(int64_t source_id, int64_t processed_files, int64_t total_bytes,
                           const std::vector<backup::RepoStatusEntry>& repos, int64_t locked_files,
                           int64_t failed_files, const std::string& trigger);
  void SetProgressError(int64_t source_id, const std::string& source_name, const backup::BackupPhase& phase);
  std::vector<backup::RepoStatusEntry> GetProgressRepoStatuses(int64_t source_id);
  void RemoveProgress(int64_t source_id);

 private:
  int64_t nowMicro() const { return clock_->Now().UnixMicro(); }
  void mergeProgressUpdate(backup::BackupProgress& stored, const backup::BackupProgress& u);

  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  std::unordered_map<int64_t, backup::BackupProgress> progress_;
  std::unordered_map<int64_t, base::CancelFunc> cancelFuncs_;
  int concurrency_;
  int activeCount_ = 0;
  std::unordered_map<int64_t, bool> activeSources_;
  std::condition_variable concurrencyCond_;
  std::unordered_map<int64_t, bool> cancelledSources_;
  std::unordered_map<int64_t, bool> forceFullSources_;
  std::unordered_map<int64_t, base::Time> lastProgressActivity_;
  std::unordered_map<int64_t, base::Time> lastBackupFinished_;
};

}  // namespace tarnel::services
