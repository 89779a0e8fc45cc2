// Backup slots, live progress, cancel functions and the per-source marks.
#include "pkg/infra/services/backup/backup_slots.h"

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/maintenance/leases.h"

namespace tarnel::services {

namespace {

using namespace std::chrono_literals;
using backup::BackupProgress;

int clampSlots(int n) {
  if (n < kMinBackupConcurrency) return kMinBackupConcurrency;
  return n > kMaxBackupConcurrency ? kMaxBackupConcurrency : n;
}

base::Logger schedLog() { return base::Log().With({{"component", "scheduler"}}); }

// Least gap between the end of a source's last run, failed or not, and the next PrepareSlot for
// it.
constexpr base::Duration kTooRecent = 30s;
// How long GetAllProgress still lists a finished record, so that a polling caller can see the
// outcome.
constexpr base::Duration kPurgeAfter = 8s;
constexpr base::Duration kQueuedStale = 30min;
constexpr base::Duration kFinishedStale = 15min;
constexpr base::Duration kNoProgressStale = 60min;

base::Duration sinceMicro(base::Time now, int64_t us) { return now.Sub(base::Time::FromUnixMicro(us)); }

}  // namespace

// Any other text, the empty string included, counts as a live phase and blocks a new PrepareSlot
// for the source.
bool isTerminalPhase(const backup::BackupPhase& p) { return p == "complete" || p == "error" || p == "cancelled"; }

// Without settings the limit starts at 4, and without a clock the system clock is used. A
// configured number below the minimum is raised to it.
backupScheduler::backupScheduler(config::SettingsService* settings, std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::SystemClock()) {
  int n = settings ? settings->GetMaxConcurrentBackups(base::Context::Background()) : 4;
  concurrency_ = n < kMinBackupConcurrency ? kMinBackupConcurrency : n;
}

// Checks and reserves under one hold of the lock, so of two simultaneous starts of a source only
// one gets through. The reservation is the "queued" record plus the cancel function; it takes no
// slot, which is left to AcquireSlot.
base::Result<std::pair<base::Context, base::CancelFunc>> backupScheduler::PrepareSlot(const base::Context& ctx,
                                                                                      int64_t source_id,
                                                                                      const std::string& name) {
  auto [child, cancel] = base::WithCancel(ctx);
  std::unique_lock lk(mu_);
  if (auto it = progress_.find(source_id); it != progress_.end() && !isTerminalPhase(it->second.Phase)) {
    lk.unlock();
    cancel();
    return base::Errorf("%w: source %d (%s)", base::Error(backup::ErrAlreadyRunning), source_id, name);
  }
  base::Time now = clock_->Now();
  if (auto it = lastBackupFinished_.find(source_id); it != lastBackupFinished_.end()) {
    // A run that ended 12 seconds ago is refused with 18 seconds left to wait; at exactly 30
    // seconds it passes.
    base::Duration passed = now.Sub(it->second);
    if (passed < kTooRecent) {
      lk.unlock();
      cancel();
      return backup::NewTooRecentError(source_id, name, kTooRecent - passed);
    }
  }
  BackupProgress rec;
  rec.SourceID = source_id;
  rec.SourceName = name;
  rec.Phase = "queued";
  rec.StartedAt = now.UnixMicro();
  rec.InProcess = true;
  progress_[source_id] = rec;
  cancelFuncs_[source_id] = cancel;
  // A time left from an earlier run would count towards the 60 minute limit in
  // CleanupStaleProgress and could end the new run early.
  lastProgressActivity_.erase(source_id);
  return std::make_pair(child, cancel);
}

// Blocks until a slot is free or the context ends. False means no slot was taken by this call,
// either because the context ended or because the source already holds one, so only a true result
// is to be paired with ReleaseSlot.
bool backupScheduler::AcquireSlot(const base::Context& ctx, int64_t source_id) {
  // Wake this waiter when its context ends. Registered before the lock is
  // taken: on an already ended context the callback runs at once.
  base::DoneRegistration watch = ctx.OnDone([this] {
    // Taking the lock before notifying closes a gap: a waiter that has just found its context live
    // but is not yet in wait would otherwise miss the wake-up and sleep on.
    std::lock_guard<std::mutex> lk(mu_);
    concurrencyCond_.notify_all();
  });
  // Declared after watch, so the lock is released before the registration is destroyed, and a
  // callback waiting for mu_ at that moment can still finish.
  std::unique_lock<std::mutex> lk(mu_);
  if (activeSources_.count(source_id)) {
    schedLog().Warn("slot already held by source, skipping", {{"source_id", source_id}});
    return false;
  }
  while (activeCount_ >= concurrency_) {
    if (ctx.Done()) return false;
    concurrencyCond_.wait(lk);
  }
  // A slot may come free just as the context ends, or be free from the start with the loop never
  // entered; an ended run must not take it.
  if (ctx.Done()) return false;
  ++activeCount_;
  activeSources_[source_id] = true;
  schedLog().Debug("slot acquired:",
                   {{"concurrency", concurrency_}, {"source_id", source_id}, {"active", activeCount_}});
  return true;
}

// Does nothing for a source without a slot, so a forced release by a cancel followed by the run's
// own release lowers the count once, not twice.
void backupScheduler::ReleaseSlot(int64_t source_id, bool forced) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!activeSources_.count(source_id)) return;
  if (activeCount_ > 0) --activeCount_;
  activeSources_.erase(source_id);
  if (forced) {
    schedLog().Debug("slot force-released for source", {{"source_id", source_id}, {"active", activeCount_}});
  } else {
    schedLog().Debug("slot released:",
                     {{"concurrency", concurrency_}, {"source_id", source_id}, {"active", activeCount_}});
  }
  // All waiters share one condition, so each is woken to check the count and its own context
  // again.
  concurrencyCond_.notify_all();
}

// Marks the source cancelled, ends its context and frees its slot for the next waiter without
// waiting for the run to wind down. The error tells that no cancel function was registered; the
// mark and a live record's change to "cancelled" are made even then.
base::Status backupScheduler::CancelBackup(const base::Context&, int64_t source_id) {
  std::optional<base::CancelFunc> cancel;
  std::string prev = "none";
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = cancelFuncs_.find(source_id); it != cancelFuncs_.end()) {
      cancel = it->second;
      // Removing the function makes a second cancel of the same run report that nothing is
      // running.
      cancelFuncs_.erase(it);
    }
    if (auto it = progress_.find(source_id); it != progress_.end()) {
      prev = it->second.Phase;
      if (!isTerminalPhase(it->second.Phase)) {
        it->second.Phase = "cancelled";
        it->second.InProcess = false;
        it->second.FinishedAt = nowMicro();
        changed = true;
      }
    }
    cancelledSources_[source_id] = true;
  }
  schedLog().Info("CancelBackup called", {{"source_id", source_id},
                                          {"has_cancel_func", cancel.has_value()},
                                          {"prev_phase", prev},
                                          {"phase_changed", changed}});
  // Called with mu_ free, because ending the context sets off the callback of AcquireSlot, which
  // takes mu_ itself.
  if (cancel) (*cancel)();
  ReleaseSlot(source_id, true);
  if (!cancel) return base::Errorf("no running backup for source %d", source_id);
  return base::Status();
}

void backupScheduler::CancelAll(const base::Context&) {
  std::vector<int64_t> ids;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, cancel] : cancelFuncs_) {
      cancel();
      ids.push_back(id);
      cancelledSources_[id] = true;
      if (auto it = progress_.find(id); it != progress_.end() && !isTerminalPhase(it->second.Phase)) {
        it->second.Phase = "cancelled";
        it->second.FinishedAt = nowMicro();
      }
    }
    cancelFuncs_.clear();
  }
  // ReleaseSlot locks mu_, which is not recursive, so the IDs are collected above and the slots
  // released once the lock is gone.
  for (int64_t id : ids) ReleaseSlot(id, true);
}

bool backupScheduler::IsRunning(int64_t source_id) {
  std::lock_guard lk(mu_);
  auto it = progress_.find(source_id);
  return it != progress_.end() && backup::IsRunningPhase(it->second.Phase);
}

// Lowering the limit takes no slot away. With 4 runs active and a new limit of 2, waiters stay
// blocked until the count is down to 1. The wake-up matters when the limit is raised.
void backupScheduler::ResizeConcurrency(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  concurrency_ = clampSlots(n);
  schedLog().Info("concurrency resized", {{"n", concurrency_}});
  concurrencyCond_.notify_all();
}

int backupScheduler::ActiveBackupCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return activeCount_;
}

int backupScheduler::MaxConcurrency() {
  std::lock_guard<std::mutex> lk(mu_);
  return concurrency_;
}

// Hands out a finished record once and erases it, so the next call finds nothing; a live record
// stays. The 30 second gap is unaffected, as it rests on lastBackupFinished_.
std::optional<BackupProgress> backupScheduler::GetProgress(int64_t source_id) {
  std::lock_guard lk(mu_);
  auto it = progress_.find(source_id);
  if (it == progress_.end()) return std::nullopt;
  BackupProgress copy = it->second;
  if (isTerminalPhase(copy.Phase)) progress_.erase(it);
  return copy;
}

std::map<int64_t, BackupProgress> backupScheduler::GetAllProgress() {
  std::lock_guard lk(mu_);
  base::Time now = clock_->Now();
  std::map<int64_t, BackupProgress> out;
  int64_t total = 0, processed = 0;
  for (auto it = progress_.begin(); it != progress_.end();) {
    const auto& p = it->second;
    if (isTerminalPhase(p.Phase) && p.FinishedAt > 0 && sinceMicro(now, p.FinishedAt) > kPurgeAfter) {
      it = progress_.erase(it);
      continue;
    }
    if (!isTerminalPhase(p.Phase)) {
      total += p.TotalFiles;
      processed += p.ProcessedFiles;
    }
    out[it->first] = p;
    ++it;
  }
  // Needs a second pass because the sums are complete only after the first. Live runs at 40 of 100
  // and 10 of 50 files give every entry 50 of 150; finished entries get these totals but add
  // nothing to them.
  for (auto& [id, p] : out) {
    p.GlobalTotalFiles = total;
    p.GlobalProcessedFiles = processed;
  }
  return out;
}

// Folds an update into the stored record. Zero and empty values mostly mean "not reported" and
// leave the stored value, so a partial update does not wipe earlier figures.
void backupScheduler::mergeProgressUpdate(BackupProgress& s, const BackupProgress& u) {
  if (isTerminalPhase(s.Phase)) {
    // A late callback from a run that was cancelled or has ended must not bring it back to life. A
    // terminal update may still fill in final figures, but the stored phase stays.
    if (!isTerminalPhase(u.Phase)) return;
    if (u.ProcessedFiles > 0) s.ProcessedFiles = u.ProcessedFiles;
    if (u.TotalBytes > 0) s.TotalBytes = u.TotalBytes;
    if (u.FinishedAt > 0) s.FinishedAt = u.FinishedAt;
    if (!u.RepoStatuses.empty()) s.RepoStatuses = u.RepoStatuses;
    return;
  }
  // Counting starts over in these two phases, so a zero here is a real value and clears the count
  // of the phase before.
  const bool resets = u.Phase == "chunking" || u.Phase == "writing";
  auto takePositive = [](int64_t& field, int64_t v) {
    if (v > 0) field = v;
  };
  takePositive(s.TotalFiles, u.TotalFiles);
  if (u.ProcessedFiles > 0) {
    s.ProcessedFiles = u.ProcessedFiles;
  } else if (resets) {
    s.ProcessedFiles = 0;
  }
  takePositive(s.TotalBytes, u.TotalBytes);
  if (u.ProcessedBytes > 0) {
    s.ProcessedBytes = u.ProcessedBytes;
  } else if (resets) {
    s.ProcessedBytes = 0;
  }
  if (!u.CurrentFile.empty()) s.CurrentFile = u.CurrentFile;
  // Copied even when zero, so that a stalled run does not go on showing its old speed.
  s.BytesPerSecond = u.BytesPerSecond;
  s.EstimatedETASec = u.EstimatedETASec;
  if (!u.Phase.empty()) s.Phase = u.Phase;
  if (!u.Warning.empty()) s.Warning = u.Warning;
  for (auto [field, v] : {std::pair{&s.CachedBytes, u.CachedBytes}, std::pair{&s.CachedFiles, u.CachedFiles},
                          std::pair{&s.ExcludedDirs, u.ExcludedDirs}, std::pair{&s.ExcludedFiles, u.ExcludedFiles},
                          std::pair{&s.HashedBytes, u.HashedBytes}, std::pair{&s.HashedFiles, u.HashedFiles},
                          std::pair{&s.UploadedBytes, u.UploadedBytes}, std::pair{&s.StartedAt, u.StartedAt},
                          std::pair{&s.FinishedAt, u.FinishedAt}}) {
    takePositive(*field, v);
  }
  if (!u.RepoStatuses.empty()) s.RepoStatuses = u.RepoStatuses;
  // Scales the bytes done by the ratio of files left to files done. With 25 of 100 files and 50 MB
  // done at 10 MB per second, 75 / 25 * 50 MB leaves 150 MB, or 15 seconds. The conditions also
  // keep both divisors above zero; otherwise the update's own estimate stands.
  if (s.TotalFiles > 0 && s.ProcessedFiles > 0 && s.BytesPerSecond > 0) {
    double remaining = static_cast<double>(s.TotalFiles - s.ProcessedFiles) / static_cast<double>(s.ProcessedFiles) *
                       static_cast<double>(s.ProcessedBytes);
    s.EstimatedETASec = static_cast<int64_t>(remaining) / s.BytesPerSecond;
  }
}

void backupScheduler::MergeProgress(const BackupProgress& update) {
  BackupProgress copy = update;
  std::lock_guard lk(mu_);
  auto it = progress_.find(copy.SourceID);
  if (it == progress_.end()) {
    // A record is created only while the run's cancel function is registered, so an update
    // arriving after a cancel does not revive a removed record.
    if (cancelFuncs_.count(copy.SourceID)) progress_[copy.SourceID] = std::move(copy);
    return;
  }
  mergeProgressUpdate(it->second, copy);
}

// Turns live records that look stuck into "error", which lets PrepareSlot accept the source again,
// and cancels their runs. It stamps no finish time, so the 30 second gap does not start here, and
// it gives back no slot.
void backupScheduler::CleanupStaleProgress() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    base::Time now = clock_->Now();
    std::vector<int64_t> stale;
    for (auto& [id, p] : progress_) {
      if (isTerminalPhase(p.Phase)) {
        lastProgressActivity_.erase(id);
        continue;
      }
      if (!lastProgressActivity_.count(id) || p.ProcessedFiles > 0 || p.ProcessedBytes > 0) {
        lastProgressActivity_[id] = now;
      }
      bool isStale = false;
      if (p.Phase == "waiting_for_lease") {
        // A run waiting for another holder's lease has not started: its
        // record keeps the previous run's end, so the rule of an unstarted
        // record below would end the wait after 15 minutes, with "backup
        // cancelled" in place of the lease that held it. The wait fails on
        // its own at its limit; only a wait well past that is stuck.
        if (now.Sub(lastProgressActivity_[id]) > maintenance::kLeaseWaitLimit + kFinishedStale) {
          schedLog().Error("source stuck waiting for a repository lease, clearing as error", {{"source_id", id}});
          isStale = true;
        }
      } else if (p.Phase == "queued") {
        // Measured from the reservation, as a queued run has no file counts to judge by.
        if (p.StartedAt > 0 && sinceMicro(now, p.StartedAt) > kQueuedStale) {
          schedLog().Info("source stuck in PhaseQueued, clearing as error",
                          {{"source_id", id}, {"duration", sinceMicro(now, p.StartedAt)}});
          isStale = true;
        }
      } else if (p.StartedAt > 0 && p.FinishedAt > 0 && sinceMicro(now, p.FinishedAt) > kFinishedStale) {
        schedLog().Error("source stuck with finishedAt > 15min, clearing as error",
                         {{"source_id", id}, {"phase", p.Phase}});
        isStale = true;
      } else if (p.StartedAt > 0 && now.Sub(lastProgressActivity_[id]) > kNoProgressStale) {
        schedLog().Error("source stuck (no progress for 60min), clearing as error",
                         {{"source_id", id},
                          {"phase", p.Phase},
                          {"started_at", p.StartedAt},
                          {"last_activity", lastProgressActivity_[id].UnixMicro()}});
        isStale = true;
      } else if (p.StartedAt == 0 && p.FinishedAt > 0 && sinceMicro(now, p.FinishedAt) > kFinishedStale) {
        schedLog().Error("source stuck with startedAt=0, finishedAt > 15min, clearing as error",
                         {{"source_id", id}, {"phase", p.Phase}});
        isStale = true;
      }
      if (!isStale) continue;
      p.Phase = "error";
      stale.push_back(id);
      if (auto c = cancelFuncs_.find(id); c != cancelFuncs_.end()) {
        // Only collected here and called after the lock is released, for the reason given in
        // CancelBackup.
        cancels.push_back(c->second);
        cancelFuncs_.erase(c);
      }
    }
    for (int64_t id : stale) {
      cancelledSources_.erase(id);
      lastProgressActivity_.erase(id);
    }
  }
  for (auto& c : cancels) c();
}

// The mark is kept until ClearForceFull; asking with IsForceFull does not use it up.
void backupScheduler::ForceFull(int64_t id) {
  std::lock_guard lk(mu_);
  forceFullSources_[id] = true;
}
bool backupScheduler::IsForceFull(int64_t id) {
  std::lock_guard lk(mu_);
  return forceFullSources_.count(id) > 0;
}
void backupScheduler::ClearForceFull(int64_t id) {
  std::lock_guard lk(mu_);
  forceFullSources_.erase(id);
}
// Sets the mark alone; the run's context and slot are untouched, unlike in CancelBackup.
void backupScheduler::SetCancelled(int64_t id) {
  std::lock_guard lk(mu_);
  cancelledSources_[id] = true;
}
bool backupScheduler::IsCancelled(int64_t id) {
  std::lock_guard lk(mu_);
  return cancelledSources_.count(id) > 0;
}
void backupScheduler::ClearCancelled(int64_t id) {
  std::lock_guard lk(mu_);
  cancelledSources_.erase(id);
}
// Drops the function without calling it. From then on CancelBackup reports no running backup and
// MergeProgress creates no new record for the source.
void backupScheduler::DeleteCancelFunc(int64_t id) {
  std::lock_guard lk(mu_);
  cancelFuncs_.erase(id);
}
// Writes the phase as given, without the terminal check of mergeProgressUpdate. A source without a
// record gets none.
void backupScheduler::SetProgressPhase(int64_t id, const backup::BackupPhase& phase) {
  std::lock_guard lk(mu_);
  if (auto it = progress_.find(id); it != progress_.end()) it->second.Phase = phase;
}
void backupScheduler::SetProgressSessionID(int64_t id, const std::string& session_id) {
  std::lock_guard lk(mu_);
  if (auto it = progress_.find(id); it != progress_.end()) it->second.SessionID = session_id;
}

// Zero counts and empty lists keep what the progress updates had already stored, so a caller may
// pass only the figures it knows.
void backupScheduler::SetProgressComplete(int64_t id, int64_t processed_files, int64_t total_bytes,
                                          const std::vector<backup::RepoStatusEntry>& repos, int64_t locked_files,
                                          int64_t failed_files, const std::string& trigger) {
  std::lock_guard lk(mu_);
  base::Time now = clock_->Now();
  if (auto it = progress_.find(id); it != progress_.end()) {
    auto& p = it->second;
    p.Phase = "complete";
    p.InProcess = false;
    p.FinishedAt = now.UnixMicro();
    if (processed_files > 0) p.ProcessedFiles = processed_files;
    if (total_bytes > 0) p.TotalBytes = total_bytes;
    if (locked_files > 0) p.LockedFiles = locked_files;
    if (failed_files > 0) p.FailedFiles = failed_files;
    if (!repos.empty()) p.RepoStatuses = repos;
    if (!trigger.empty()) p.Trigger = trigger;
  }
  // Stamped even if the record is already gone, so the gap before the next run holds in that case
  // too.
  lastBackupFinished_[id] = now;
}

// A terminal record keeps its phase, except that "cancelled" replaces it. A cancelled run that
// then fails with "error" therefore still shows as cancelled.
void backupScheduler::SetProgressError(int64_t id, const std::string& name, const backup::BackupPhase& phase) {
  std::lock_guard lk(mu_);
  base::Time now = clock_->Now();
  if (auto it = progress_.find(id); it != progress_.end()) {
    if (isTerminalPhase(it->second.Phase)) {
      if (phase == "cancelled") it->second.Phase = "cancelled";
      it->second.InProcess = false;
    } else {
      // A live record is replaced as a whole, which drops the counters, the session and the start
      // time of the failed run.
      BackupProgress rec;
      rec.SourceID = id;
      rec.SourceName = name;
      rec.Phase = phase;
      rec.FinishedAt = now.UnixMicro();
      it->second = rec;
    }
  }
  lastBackupFinished_[id] = now;
}

std::vector<backup::RepoStatusEntry> backupScheduler::GetProgressRepoStatuses(int64_t id) {
  std::lock_guard lk(mu_);
  auto it = progress_.find(id);
  return it == progress_.end() ? std::vector<backup::RepoStatusEntry>{} : it->second.RepoStatuses;
}

// Removes the record alone. While the cancel function is still registered, the next MergeProgress
// puts a record back.
void backupScheduler::RemoveProgress(int64_t id) {
  std::lock_guard lk(mu_);
  progress_.erase(id);
}

}  // namespace tarnel::services
