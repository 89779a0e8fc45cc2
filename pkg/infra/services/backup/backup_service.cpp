// The backup service's entry points, preparation, run core and outcome.
#include "pkg/infra/services/backup/backup_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/domain/errkind/errkind.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/logutil/logutil.h"
#include "pkg/infra/services/backup/backup_service_impl.h"

namespace tarnel::services {

namespace {

using namespace std::chrono_literals;
using backup::BackupResult;

// The floor and ceiling of the free space shouldPauseBackup asks for on the data directory. A
// source of unknown size is held to the floor alone.
constexpr uint64_t kMinFreeBytes = 268435456ULL;   // 256 MiB
constexpr uint64_t kMaxFreeBytes = 4294967296ULL;  // 4 GiB
// How long the sweep task begun in Start sleeps between two cleanups of stale progress.
constexpr auto kSweepInterval = 30s;
// The time one background retention task may take, its wait for the indexer included.
constexpr auto kRetentionLimit = 10min;
// The failed files a session names one by one.
constexpr size_t kSessionFileErrorLimit = 100;

// Maps a caller's trigger to one a session may carry: the listed names pass unchanged and an
// unknown one becomes "manual". "checkpoint" survives only with keepCheckpoint, which StartBackup
// sets and runBackupCore does not, so a checkpoint run whose session is opened in runCore is
// recorded as "manual".
std::string sessionTrigger(const std::string& trigger, bool keepCheckpoint) {
  for (const char* t : {"api", "watch", "volume", "directed", "schedule"}) {
    if (trigger == t) return trigger;
  }
  if (keepCheckpoint && trigger == "checkpoint") return trigger;
  return "manual";
}

// True only when the context ended by cancellation. A context that ended for another reason, such
// as a deadline, gives false, so callers treat that run as failed and not as cancelled.
bool cancelledByContext(const base::Context& ctx) {
  auto err = ctx.Err();
  return !err.ok() && base::Is(err.error(), base::ErrCanceled);
}

// The last path component, for short repository names in log messages. Trailing slashes go first,
// since otherwise the part after the last slash would be empty: "/srv/repo//" becomes "/srv/repo"
// and then "repo". A path without a slash comes back whole.
std::string sourceBaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.find_last_of('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Joins at most limit items and says nothing of those it drops; callers that cut a list append
// their own " ...+N more".
std::string joinTexts(const std::vector<std::string>& items, size_t limit, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Why a run that completed left files out: "<n> file(s) could not be
// backed up: <first reasons>" (each names its path escaped); "" when none
// was.
// The first failed files of a run with their reasons. The pipeline writes
// each reason as "<path>: <why>"; the path is kept apart.
std::vector<session::FailedFile> sessionFailedFiles(const BackupResult& r) {
  std::vector<session::FailedFile> out;
  // The two lists are matched by index, and FailedErrors may be the shorter one: a path without a
  // reason is still listed, with an empty Error. The result stops at the session's sample limit.
  for (size_t i = 0; i < r.FailedPaths.size() && out.size() < session::kSessionSampleLimit; ++i) {
    session::FailedFile f;
    f.Path = r.FailedPaths[i];
    if (i < r.FailedErrors.size()) {
      f.Error = r.FailedErrors[i];
      const std::string prefix = f.Path + ": ";
      // Strips the path only where the reason really begins with it. For path "a/b" the reason
      // "a/b: permission denied" is stored as "permission denied"; a reason in another form stays
      // whole.
      if (f.Error.compare(0, prefix.size(), prefix) == 0) f.Error.erase(0, prefix.size());
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Builds the text from the FailedFiles count, with at most five reasons behind it. Seven failed
// files with seven reasons give "7 file(s) could not be backed up: r1; r2; r3; r4; r5 ...+2 more".
// The "+N" counts reasons and not files, so it can differ from the leading number when fewer
// reasons were kept.
std::string partialRunReason(const BackupResult& r) {
  if (r.FailedFiles <= 0) return "";
  std::string out = base::Format("%d file(s) could not be backed up", r.FailedFiles);
  if (!r.FailedErrors.empty()) out += ": " + joinTexts(r.FailedErrors, 5, "; ");
  if (r.FailedErrors.size() > 5) out += base::Format(" ...+%d more", int64_t(r.FailedErrors.size() - 5));
  return out;
}

// Adds up the file sizes below dir as a best effort. A missing directory gives 0, folders without
// read permission are skipped, and an error while walking ends the loop with the sum so far. The
// result can therefore be lower than the real size.
uint64_t treeSize(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code for each file: one that vanishes or cannot be read during the walk
    // adds nothing, while the loop's own ec stays clear and the walk goes on.
    std::error_code fe;
    if (it->is_directory(fe)) continue;
    auto sz = it->file_size(fe);
    if (!fe) total += sz;
  }
  return total;
}

}  // namespace

// Creates dir with its missing parents, then sets the mode on dir itself. The chmod also runs when
// the directory already existed, so an older folder with wider permissions is narrowed on the next
// run. Parents keep the mode they have.
std::error_code makeVirtualDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Virtual folders hold database dumps and exports: private to this user.
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  return ec;
}

base::Logger backupLog() { return base::Log().With({{"component", "backup"}}); }

// Finds the unit by integer division, then divides the value again as a double to keep one
// decimal. For 1536, q is 1 and rank stays 0, so v is 1.5 and the text "1.5 KB"; 1048576 gives q
// 1024, one more step, and "1.0 MB". Values below 1024, negative ones included, are printed as
// plain bytes.
std::string formatByteSize(int64_t n) {
  if (n < 1024) return base::Format("%d B", n);
  const char units[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  int rank = 0;
  int64_t q = n / 1024;
  // The bound on rank keeps the index inside units. The largest int64_t ends at rank 5, the last
  // entry.
  while (q >= 1024 && rank < 5) {
    q /= 1024;
    ++rank;
  }
  double v = static_cast<double>(n);
  for (int i = 0; i <= rank; ++i) v /= 1024.0;
  return base::Format("%.1f %cB", v, units[rank]);
}

// Shows at most two units and cuts the rest off without rounding: 59999 gives "59s", 90000 gives
// "1m 30s", and 3661000 is 61 minutes and a second, shown as "1h 1m". Zero and negative durations
// read "0s".
std::string formatDurationMs(int64_t ms) {
  if (ms <= 0) return "0s";
  if (ms < 1000) return base::Format("%dms", ms);
  int64_t s = ms / 1000;
  if (s < 60) return base::Format("%ds", s);
  int64_t m = s / 60;
  if (m >= 60) return base::Format("%dh %dm", m / 60, m % 60);
  return base::Format("%dm %ds", m, s - 60 * m);
}

// The scheduler is built from d and clock, and members are initialised in the order the class
// declares them, not in the order written here. Both must stay declared ahead of scheduler. The
// two contexts get a background value first and are replaced in the body, together with their
// cancel functions.
backupService::backupService(BackupServiceDeps deps)
    : d(std::move(deps)),
      clock(d.Clock ? d.Clock : base::SystemClock()),
      scheduler(d.Settings.get(), clock),
      serviceCtx(base::Context::Background()),
      stopCtx(base::Context::Background()) {
  std::tie(serviceCtx, serviceCancel) = base::WithCancel(base::Context::Background());
  std::tie(stopCtx, stopCancel) = base::WithCancel(base::Context::Background());
}

// The service must be owned by a shared_ptr: Start, StartBackup and emitBackupSuccess call
// shared_from_this so that their background tasks keep it alive.
std::shared_ptr<BackupService> NewBackupService(BackupServiceDeps deps) {
  return std::make_shared<backupService>(std::move(deps));
}

// Counts a backup in progress. Each call needs exactly one doneActive, which the callers ensure
// with a local guard object; a missing one would leave Close waiting for ever.
void backupService::addActive() {
  std::lock_guard lk(activeMu);
  ++activeCount;
}
void backupService::doneActive() {
  std::lock_guard lk(activeMu);
  // Only the step to zero wakes Close, whose wait tests for exactly that value.
  if (--activeCount == 0) activeCv.notify_all();
}

void backupService::writeEntry(const base::Context& ctx, config::LogWriteEntry e) {
  if (d.LogService) (void)d.LogService->WriteEntry(ctx, e);
}
void backupService::publish(const char* topic, event::Payload payload) {
  if (d.Events) d.Events->Publish(topic, std::move(payload));
}

// Starts two background tasks: one feeds published progress into the scheduler, the other sweeps
// out stale progress. Both hold the service through self, so it cannot be destroyed while they
// run. Without an event bus, or if the subscription fails, only the sweep is started.
void backupService::Start() {
  backupLog().Info("service initialized", {{"mode", "in-process"}, {"concurrency", scheduler.MaxConcurrency()}});
  auto self = shared_from_this();
  if (d.Events) {
    auto sub = d.Events->Subscribe(event::kBackupProgress);
    if (sub.ok()) {
      progressCh = *sub;
      // The task gets its own copy of the channel pointer, because Close resets progressCh while
      // the task may still be reading.
      auto ch = progressCh;
      base::Go(
          base::Context::Background(),
          [self, ch](const base::Context&) {
            while (auto v = ch->Receive()) {
              // Payloads of another type give a null pointer here and are passed over. The loop
              // ends when Receive yields nothing; stopCtx plays no part in it.
              if (const auto* p = std::any_cast<backup::BackupProgress>(&*v)) self->scheduler.MergeProgress(*p);
            }
          },
          [](const std::string& panic) {
            backupLog().Error("progress consumer panic recovered", {{"panic", panic}});
          });
    }
  }
  // Unlike the progress task, the sweep is tied to stopCtx, which Close cancels; the loop ends
  // once Sleep returns false.
  auto stop = stopCtx;
  base::Go(
      stop,
      [self](const base::Context& ctx) {
        while (self->clock->Sleep(ctx, kSweepInterval)) self->scheduler.CleanupStaleProgress();
      },
      [](const std::string& panic) {
        backupLog().Error("stale sweep panic recovered", {{"panic", panic}});
      });
}

// Cancels first, then blocks until the counted backups have returned, and only then drops the
// progress subscription, so that progress from runs that are winding down still has a consumer.
// Retention tasks are not counted in activeCount, so the wait does not cover them.
void backupService::Close() {
  // Only the first call does the work. A second one returns at once, even if the first is still
  // waiting for runs to end.
  if (closed.exchange(true)) return;
  stopCancel();
  serviceCancel();
  scheduler.CancelAll(base::Context::Background());
  {
    std::unique_lock lk(activeMu);
    activeCv.wait(lk, [&] { return activeCount == 0; });
  }
  if (progressCh && d.Events) {
    d.Events->Unsubscribe(event::kBackupProgress, progressCh);
    progressCh.reset();
  }
}

base::Status backupService::CancelBackup(const base::Context& ctx, int64_t id) {
  return scheduler.CancelBackup(ctx, id);
}
void backupService::CancelAll(const base::Context& ctx) { scheduler.CancelAll(ctx); }
std::map<int64_t, backup::BackupProgress> backupService::GetAllProgress(const base::Context&) {
  return scheduler.GetAllProgress();
}
base::Result<std::optional<backup::BackupProgress>> backupService::GetProgress(const base::Context&, int64_t id) {
  return scheduler.GetProgress(id);
}
bool backupService::IsRunning(int64_t id) { return scheduler.IsRunning(id); }
base::Result<std::vector<std::string>> backupService::GetRepoPaths(const base::Context& ctx, int64_t id) {
  return d.SourceRepo->GetRepoPaths(ctx, id);
}
base::Result<std::optional<source::Source>> backupService::GetSourceByID(const base::Context& ctx, int64_t id) {
  return d.SourceRepo->GetByID(ctx, id);
}

// Keeps one message per source until its run ends; a newer message replaces the older.
// finalizeBackupResult takes it out, turning it into a snapshot note after a successful run and
// dropping it after a failed one.
void backupService::StashCheckpointMessage(int64_t id, const std::string& message) {
  if (message.empty()) return;
  std::lock_guard lk(notesMu);
  pendingNotes[id] = message;
}

// Flags the source for a full run before starting it, then blocks until that run is over, since
// BackupSource works in the caller's thread.
base::Status backupService::ForceFullBackup(const base::Context& ctx, int64_t id) {
  scheduler.ForceFull(id);
  return BackupSource(ctx, id, "manual");
}

// Loads a source and gives "no such record" one error kind, whether the store reports it as an
// error or as an empty result. Other store errors are wrapped, so their cause can still be tested
// for. The caller gets its own copy.
base::Result<source::Source> readSource(source::SourceRepo& repo, const base::Context& ctx, int64_t id) {
  auto got = repo.GetByID(ctx, id);
  if (!got.ok()) {
    if (base::Is(got.error(), source::ErrSourceNotFound)) {
      return base::Error::OfKind(source::ErrSourceNotFound, base::Format("source %d not found", id));
    }
    return base::Errorf("source %d not found: %w", id, got.error());
  }
  if (!got->has_value()) return base::Error::OfKind(source::ErrSourceNotFound, base::Format("source %d not found", id));
  source::Source src = **got;
  // Stores that keep the paths apart from the record answer them here.
  if (src.RepoPaths.empty()) {
    // A failed lookup is not an error here: the list just stays empty, and prepareBackupSource
    // then refuses a source that has a type but no repositories.
    if (auto paths = repo.GetRepoPaths(ctx, id); paths.ok()) src.RepoPaths = *paths;
  }
  return src;
}

void backupService::markPreparing(int64_t id, const std::string& what) { markPhase(id, "preparing", what); }

// Sets the phase and then merges a progress record with the same phase, since the current item
// travels only in that record.
void backupService::markPhase(int64_t id, const std::string& phase, const std::string& what) {
  scheduler.SetProgressPhase(id, phase);
  backup::BackupProgress p;
  p.SourceID = id;
  p.Phase = phase;
  p.CurrentFile = what;
  scheduler.MergeProgress(p);
}

// Fills the fields that all entries about a source share. The trace id is left to the caller,
// which has the context.
config::LogWriteEntry sourceEntry(const source::Source& src, const char* level, const char* stage, const char* key,
                                  std::string message) {
  config::LogWriteEntry e;
  e.SourceID = src.ID;
  e.SourceName = src.Name;
  e.Level = level;
  e.Stage = stage;
  e.MessageKey = key;
  e.Message = std::move(message);
  return e;
}

// Undoes a reservation whose run never got to AcquireSlot, which is why ReleaseSlot is given true
// here and false at the end of runCore. The progress error comes last, so the source is shown as
// failed once its slot is free.
void backupService::endReservation(const base::CancelFunc& cancel, const source::Source& src) {
  cancel();
  scheduler.ReleaseSlot(src.ID, true);
  scheduler.SetProgressError(src.ID, src.Name, "error");
}

// Ends a prepared backup that fails before runCore takes over: reports it, then gives the
// reservation back. Each failure between PrepareSlot and runCore has to come through here, or the
// source would keep its slot. The error built by emitBackupError is dropped, as callers return err
// themselves.
void backupService::failBeforeRun(const base::Context& ctx, const base::CancelFunc& cancel, const source::Source& src,
                                  const std::string& sessionID, const base::Error& err) {
  // Logged and published like a failed run, so that the activity log and
  // every notification road learn of it; the run's context is cancelled
  // only afterwards.
  auto bg = base::WithoutCancel(ctx);
  // emitBackupError finds the session to fail through a result, so an otherwise empty one is made
  // to carry the id. Without an id there is no result, and no session is touched.
  std::optional<BackupResult> session;
  if (!sessionID.empty()) {
    session.emplace();
    session->SessionID = sessionID;
  }
  (void)emitBackupError(bg, src, session, base::Status(err), false, "regular");
  endReservation(cancel, src);
}

// Returns the reason to hold a backup back, or "" to let it run. It first checks free space on the
// data directory, then whether waiting uploads have filled the cache while no usable local
// repository is left. A check whose data cannot be read does not block the backup, except for the
// free-space figure of the second check.
std::string backupService::shouldPauseBackup(const base::Context& ctx, const source::Source& src) {
  if (!d.DataDir.empty()) {
    auto space = fsutil::GetDiskSpaceInfo(d.DataDir);
    if (space.ok) {
      uint64_t need = kMinFreeBytes;
      // Asks for a tenth of the source's last known size, clamped to the two bounds. A source of
      // 10 GiB needs 1 GiB free, one of 1 GiB is raised to 256 MiB, and one of 100 GiB is lowered
      // to 4 GiB. The floor applies to sources up to 2.5 GiB, the ceiling from 40 GiB.
      if (src.TotalBytes > 0) {
        need = static_cast<uint64_t>(src.TotalBytes) / 10;
        if (need < kMinFreeBytes) need = kMinFreeBytes;
        if (need > kMaxFreeBytes) need = kMaxFreeBytes;
      }
      if (space.freeBytes < need) {
        return base::Format(
            "Insufficient disk space on data directory (%s available, minimum %s required for this source)",
            formatByteSize(static_cast<int64_t>(space.freeBytes)), formatByteSize(static_cast<int64_t>(need)));
      }
    }
  }
  if (!d.PendingSyncRepo) return "";
  auto pending = d.PendingSyncRepo->ListBySource(ctx, src.ID);
  if (!pending.ok() || pending->empty()) return "";
  // Without a sync service, or when the query fails, a repository counts as not paused.
  auto paused = [&](const std::string& repo) {
    if (!d.SyncService) return false;
    auto p = d.SyncService->IsRepoPaused(ctx, src.ID, repo);
    return p.ok() && *p;
  };
  int count = 0;
  for (const auto& p : *pending) {
    // Only uploads still waiting or under way count, and only for repositories that are not
    // paused; a paused one is not expected to drain.
    if ((p.Status == sync::kPendingSyncPending || p.Status == sync::kPendingSyncSyncing) && !paused(p.RepoPath)) {
      ++count;
    }
  }
  if (count == 0) return "";
  auto repos = d.SourceRepo->GetRepoPaths(ctx, src.ID);
  if (!repos.ok()) return "";
  // One local repository that is not paused is enough to let the backup run, since it can be
  // written without the remote side.
  for (const auto& r : *repos) {
    if (!repository::IsRemotePath(r) && !paused(r)) return "";
  }
  if (d.DataDir.empty()) return "";
  // Walks the whole cache tree, so it is left to the end, after the cheaper reasons to return have
  // been tried.
  uint64_t used = treeSize(d.DataDir + "/cache");
  auto space = fsutil::GetDiskSpaceInfo(d.DataDir);
  // An unknown amount of free space counts as none, so any cached data at all then pauses the
  // backup.
  uint64_t avail = space.ok ? space.freeBytes : 0;
  // Keeps a tenth in reserve: of 1000 free bytes 900 count as available, and a cache holding 901
  // pauses the run.
  avail = avail - avail * 10 / 100;
  if (used > avail) {
    return base::Format(
        "Cloud repo unreachable and cache space insufficient (used %s, available %s). Please fix the remote repo or "
        "add a local repo",
        formatByteSize(static_cast<int64_t>(used)), formatByteSize(static_cast<int64_t>(avail)));
  }
  return "";
}

// Checks whether the source may run, reserves its slot, and for virtual sources fills the staging
// directory. The result holds the slot's context and cancel function, which the caller must hand
// on to backupSourceInProcess. Nothing needs undoing before PrepareSlot succeeds; after it, each
// failure goes through failBeforeRun.
base::Result<backupService::prepared> backupService::prepareBackupSource(const base::Context& ctx, int64_t id,
                                                                         const std::string& trigger) {
  auto read = readSource(*d.SourceRepo, ctx, id);
  if (!read.ok()) return read.error();
  source::Source src = *read;
  // A disabled source can still be run by hand; other triggers are refused with a kind of their
  // own that callers can test for.
  if (!src.Enabled && trigger != "manual") {
    return base::Error::OfKind(backup::ErrSourceDisabled, base::Format("source %d is disabled", id));
  }
  // The window binds scheduled runs only. An empty text, one that does not parse, or a window
  // whose start equals its end sets no limit.
  if (trigger == "schedule" && d.Settings) {
    std::string text = d.Settings->GetBackupWindow(ctx);
    if (!text.empty()) {
      auto win = backup::ParseBackupWindow(text);
      if (win.ok() && win->Start != win->End && !win->Contains(clock->Now())) {
        backupLog().Info("backup skipped: outside backup window",
                         {{"source_id", id}, {"window", text}, {"trigger", trigger}});
        return base::Errorf("backup skipped: outside backup window %s", text);
      }
    }
  }
  // Only sources with a type are held to this; one without a type goes on even with no repository
  // listed.
  if (!src.SourceType.empty() && src.RepoPaths.empty()) {
    return base::Errorf("no repository paths configured for source %d, please select a backup repository", id);
  }
  // Runs before the slot is reserved, so a paused source leaves no reservation behind. The pause
  // is both logged and published, since it returns before any session or run exists to report it.
  if (std::string reason = shouldPauseBackup(ctx, src); !reason.empty()) {
    auto e = sourceEntry(src, "warn", "backup", "backup.paused",
                         base::Format("source=%s, backup paused: %s", src.Name, reason));
    e.TraceID = logutil::TraceIDFromContext(ctx);
    writeEntry(ctx, e);
    publish(event::kBackupPaused, event::BackupPausedEvent{src.ID, src.Name, reason});
    return base::Errorf("backup paused: %s", reason);
  }
  // Reserves the source without waiting for a turn; the queueing happens in AcquireSlot in
  // runCore. A database dump or workspace sync below therefore runs before the backup gets its
  // turn.
  auto slot = scheduler.PrepareSlot(ctx, src.ID, src.Name);
  if (!slot.ok()) return slot.error();
  prepared out{src, "", slot->first, slot->second};
  if (!src.SourceType.empty() && !src.RepoPaths.empty()) {
    // Each virtual source has one fixed directory, named by its id and used again by later runs.
    std::string dir = base::Format("%s/virtual/%d", d.DataDir, src.ID);
    if (src.SourceType == "notion" && d.VirtualSyncer) {
      (void)makeVirtualDir(dir);
      markPreparing(src.ID, "Syncing Notion workspace");
      backupLog().Info("syncing virtual source to dir",
                       {{"source_id", src.ID}, {"source_type", src.SourceType}, {"dir", dir}});
      if (auto n = d.VirtualSyncer->SyncToDir(out.ctx, src.ID, dir); !n.ok()) {
        base::Error err = base::Errorf("virtual source sync: %w", n.error());
        failBeforeRun(ctx, out.cancel, src, "", err);
        return err;
      }
      // A non-empty backupDir becomes the run's scanDir and also skips the check that the source's
      // own path exists.
      out.backupDir = dir;
    } else if (src.SourceType == "database" && d.DBService && d.DBRepo) {
      auto cfg = d.DBRepo->GetConfigBySourceID(ctx, src.ID);
      if (!cfg.ok()) {
        base::Error err = base::Errorf("get db config: %w", cfg.error());
        failBeforeRun(ctx, out.cancel, src, "", err);
        return err;
      }
      (void)makeVirtualDir(dir);
      markPreparing(src.ID, "Running database backup");
      backupLog().Info("running database backup to staging dir",
                       {{"source_id", src.ID}, {"db_type", cfg->Type}, {"dir", dir}});
      auto r = d.DBService->BackupDatabase(ctx, cfg->ID, dir);
      if (!r.ok()) {
        base::Error err = base::Errorf("database backup: %w", r.error());
        failBeforeRun(ctx, out.cancel, src, "", err);
        return err;
      }
      // The call can succeed and still report a failed dump in its status, so both are checked;
      // otherwise a failed dump would go on to be backed up.
      if (r->Status == "failed") {
        base::Error err = base::Errorf("database backup failed: %s", r->Error);
        failBeforeRun(ctx, out.cancel, src, "", err);
        return err;
      }
      out.backupDir = dir;
    } else {
      // Reached by every other typed source, and also by "notion" or "database" sources whose
      // helper services are not configured. backupDir stays empty for them.
      backupLog().Info("plugin source backing up source path directly",
                       {{"source_id", src.ID}, {"source_type", src.SourceType}});
    }
  }
  return out;
}

// Prepares and runs a backup in the caller's thread and returns its final status. The count is
// raised before preparation, so Close also waits for a dump or sync in progress, and the guard
// lowers it on each way out.
base::Status backupService::BackupSource(const base::Context& ctx, int64_t id, const std::string& trigger) {
  addActive();
  struct done {
    backupService* s;
    ~done() { s->doneActive(); }
  } guard{this};
  auto prep = prepareBackupSource(ctx, id, trigger);
  if (!prep.ok()) return prep.error();
  return backupSourceInProcess(prep->ctx, prep->cancel, prep->src, trigger, prep->backupDir);
}

// Prepares in the caller's thread, so refusals and failed dumps come back as errors, then runs the
// backup in the background and returns the session id. An empty id means that no session could be
// opened; the backup runs all the same, and its outcome shows up in progress, log and events.
base::Result<std::string> backupService::StartBackup(const base::Context& ctx, int64_t id, const std::string& trigger,
                                                     bool force_full) {
  auto prep = prepareBackupSource(ctx, id, trigger);
  if (!prep.ok()) return prep.error();
  // Set only after preparation succeeded, so a refused start does not leave the flag behind for a
  // later run.
  if (force_full) scheduler.ForceFull(id);
  // Opened before the task starts, so that the id can be returned. The run finds it again through
  // the progress record, where openSession stores it.
  std::string sessionID = openSession(prep->ctx, prep->src, sessionTrigger(trigger, true));
  // Counted before the task is launched: if the task did this itself, Close could see zero in
  // between and return with a backup about to run.
  addActive();
  auto self = shared_from_this();
  prepared p = *prep;
  base::Go(
      p.ctx,
      [self, p, trigger](const base::Context&) {
        struct done {
          backupService* s;
          ~done() { s->doneActive(); }
        } guard{self.get()};
        auto st = self->backupSourceInProcess(p.ctx, p.cancel, p.src, trigger, p.backupDir);
        if (!st.ok()) {
          backupLog().Error(
              "backup failed after start",
              {{"source_id", p.src.ID}, {"source_name", p.src.Name}, {"trigger", trigger}, {"error", st.error()}});
          self->scheduler.SetProgressError(p.src.ID, p.src.Name, "error");
        }
      },
      [self, p, trigger](const std::string& panic) {
        backupLog().Error(
            "StartBackup panic recovered",
            {{"source_id", p.src.ID}, {"source_name", p.src.Name}, {"trigger", trigger}, {"panic", panic}});
        self->scheduler.SetProgressError(p.src.ID, p.src.Name, "error");
      });
  return sessionID;
}

// Stores the message before starting, because the background run could otherwise finish before its
// note is there. If the start fails, no run will collect the message, so it is removed here and
// cannot end up on a later snapshot.
base::Result<std::string> backupService::StartBackupWithMessage(const base::Context& ctx, int64_t id,
                                                                const std::string& trigger, const std::string& message,
                                                                bool force_full) {
  if (message.empty()) return StartBackup(ctx, id, trigger, force_full);
  StashCheckpointMessage(id, message);
  auto r = StartBackup(ctx, id, trigger, force_full);
  if (!r.ok()) {
    std::lock_guard lk(notesMu);
    pendingNotes.erase(id);
  }
  return r;
}

// Runs the enabled sources with at most eight tasks at a time and waits for all of them. The
// status is an error only if the list cannot be read; a source that fails is logged and the others
// go on.
base::Status backupService::BackupAll(const base::Context& ctx) {
  auto list = d.SourceRepo->ListEnabled(ctx);
  if (!list.ok()) return list.error();
  if (list->empty()) return base::Status();
  size_t gate = std::min<size_t>(list->size(), 8);
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  base::WaitGroup wg;
  for (const auto& src : *list) {
    {
      std::unique_lock lk(mu);
      // Blocks the loop itself until a task leaves. With 20 sources, eight start at once and the
      // ninth is launched when the first of them ends.
      cv.wait(lk, [&] { return running < gate; });
      ++running;
    }
    // Refers to locals of this function by reference, which holds because wg.Wait comes before the
    // return. Both the normal end and the panic handler must call it, or a crashed task would keep
    // its place and could stall the loop.
    auto leave = [&] {
      std::lock_guard lk(mu);
      --running;
      cv.notify_all();
    };
    wg.Go(
        ctx,
        [this, src, leave](const base::Context& c) {
          auto st = BackupSource(c, src.ID, "manual");
          if (!st.ok()) {
            backupLog().Error("backup failed in BackupAll",
                              {{"source_id", src.ID}, {"source_name", src.Name}, {"error", st.error()}});
          }
          leave();
        },
        [src, leave](const std::string& panic) {
          backupLog().Error("BackupAll task panic recovered", {{"source_id", src.ID}, {"panic", panic}});
          leave();
        });
  }
  wg.Wait();
  return base::Status();
}

// Backs up selected parts of a source. It shares the pause check and the slot with
// prepareBackupSource but does not look at the enabled flag, the backup window or virtual staging,
// and a pause is only returned, not logged or published.
base::Status backupService::BackupSourceDirected(const base::Context& ctx, const backup::DirectedBackupParams& params) {
  addActive();
  struct done {
    backupService* s;
    ~done() { s->doneActive(); }
  } guard{this};
  auto read = readSource(*d.SourceRepo, ctx, params.SourceID);
  if (!read.ok()) return read.error();
  if (std::string reason = shouldPauseBackup(ctx, *read); !reason.empty()) {
    return base::Errorf("directed backup paused: %s", reason);
  }
  auto slot = scheduler.PrepareSlot(ctx, read->ID, read->Name);
  if (!slot.ok()) return slot.error();
  return backupSourceDirectedOMBREL(slot->first, slot->second, *read, params);
}

base::Status backupService::backupSourceInProcess(const base::Context& ctx, const base::CancelFunc& cancel,
                                                  const source::Source& src, const std::string& trigger,
                                                  const std::string& backupDir) {
  // Only sources read straight from a local path are checked. Staged sources have a backupDir, and
  // other types may hold a path that is not a file system path.
  if (backupDir.empty() && (src.SourceType.empty() || src.SourceType == "local")) {
    struct stat st {};
    if (::stat(src.Path.c_str(), &st) != 0) {
      base::Error cause = ombrel::fsutil::PathError("stat", src.Path, errno);
      std::string sessionID;
      // After StartBackup the progress record carries the session id; after BackupSource no
      // session is open yet, and the id is normally empty.
      if (auto p = scheduler.GetAllProgress(); p.count(src.ID)) sessionID = p[src.ID].SessionID;
      base::Error out = base::Errorf(
          "source path %s not accessible: %w (if running in Docker, mount the directory as a volume)", src.Path, cause);
      // A session StartBackup opened has no result to end it: it fails here.
      failBeforeRun(ctx, cancel, src, sessionID, out);
      return out;
    }
  }
  return runBackupCore(ctx, cancel, src, "regular", trigger, backupDir);
}

// Ends a session for a run that produced no result, since emitBackupError can reach one only
// through a result. The context is detached from cancellation, because a cancelled run must still
// be able to store its end.
void backupService::endUnclaimedSession(const base::Context& ctx, const std::string& sessionID,
                                        const base::Status& runErr, bool cancelled) {
  if (!d.SessionService || sessionID.empty()) return;
  auto bg = base::WithoutCancel(ctx);
  if (cancelled) {
    (void)d.SessionService->CancelSession(bg, sessionID);
  } else {
    (void)d.SessionService->FailSession(bg, sessionID, runErr.ok() ? std::string() : runErr.error().message(),
                                        errkind::Of(runErr));
  }
}

// Starts a session and notes its id in the source's progress record, where runCore and
// backupSourceInProcess look for it. A failure is only logged and gives "": a backup goes on
// without a session.
std::string backupService::openSession(const base::Context& ctx, const source::Source& src,
                                       const std::string& trigger) {
  if (!d.SessionService) return "";
  auto s = d.SessionService->StartSession(ctx, src.ID, src.Name, trigger);
  if (!s.ok()) {
    backupLog().Warn("failed to start session",
                     {{"source_id", src.ID}, {"error", s.error()}, {"trace_id", logutil::TraceIDFromContext(ctx)}});
    return "";
  }
  scheduler.SetProgressSessionID(src.ID, s->ID);
  return s->ID;
}

// Sets up a regular run. It may take over the session StartBackup opened, and it keeps the
// caller's own trigger for the progress record while the session gets the mapped one.
base::Status backupService::runBackupCore(const base::Context& ctx, const base::CancelFunc& cancel,
                                          const source::Source& src, const backupMode& mode, const std::string& trigger,
                                          const std::string& backupDir) {
  coreRun how;
  how.mode = mode;
  how.sessionTrigger = sessionTrigger(trigger, false);
  how.reuseSession = true;
  how.scanDir = backupDir;
  // Only a database dump is removed after the run. A synced workspace stays in place for the next
  // sync.
  if (src.SourceType == "database") how.cleanDir = backupDir;
  how.finalTrigger = trigger;
  auto st = runCore(ctx, cancel, src, how);
  // The run's scan lists and manifests are freed by now; the allocator
  // keeps their pages unless asked to give them back.
  fsutil::TrimWorkingSet();
  return st;
}

// The directed counterpart of runBackupCore: the run gets an overlay directory in place of a scan
// directory, and its progress is completed under the trigger "manual".
base::Status backupService::runBackupCoreWithOverlay(const base::Context& ctx, const base::CancelFunc& cancel,
                                                     const source::Source& src, const std::string& overlayDir) {
  coreRun how;
  how.mode = "directed";
  how.sessionTrigger = "directed";
  how.overlayDir = overlayDir;
  how.finalTrigger = "manual";
  auto st = runCore(ctx, cancel, src, how);
  fsutil::TrimWorkingSet();  // as after runBackupCore
  return st;
}

// Takes a reserved backup through to its end: waits for a turn, makes sure there is a session,
// runs the engine and finalizes the outcome. Regular and directed runs both pass through here and
// differ only in the coreRun settings.
base::Status backupService::runCore(const base::Context& parent, const base::CancelFunc& cancel,
                                    const source::Source& src, const coreRun& how) {
  // A fresh trace id for each run ties together the log entries written from here on.
  base::Context ctx = logutil::WithTraceID(parent, logutil::NewTraceID());
  // The session StartBackup opened, read before the wait: a run cancelled
  // while queued loses its progress record.
  std::string startedSession;
  if (how.reuseSession) {
    if (auto p = scheduler.GetAllProgress(); p.count(src.ID)) startedSession = p[src.ID].SessionID;
  }
  // False means the run was cancelled while it waited. The slot was not acquired, so the release
  // guard does not exist yet and the bookkeeping is cleared by hand.
  if (!scheduler.AcquireSlot(ctx, src.ID)) {
    scheduler.RemoveProgress(src.ID);
    scheduler.DeleteCancelFunc(src.ID);
    cancel();
    endUnclaimedSession(ctx, startedSession, base::Status(), true);
    return base::Errorf("%s cancelled while queued", how.mode);
  }
  // Declared before the work starts, so its destructor runs after finalizeBackupResult on each way
  // out. The staging directory is emptied while the slot is still held; released first, a new run
  // of the same source could write its dump into a directory being cleaned.
  struct release {
    backupService* s;
    int64_t id;
    std::string cleanDir;
    ~release() {
      if (!cleanDir.empty()) s->cleanDatabaseStaging(id, cleanDir);
      s->scheduler.ReleaseSlot(id, false);
    }
  } guard{this, src.ID, how.cleanDir};
  // Reuses the session StartBackup opened, so that one backup does not show up as two sessions.
  std::string sessionID = startedSession.empty() ? openSession(ctx, src, how.sessionTrigger) : startedSession;
  scheduler.SetProgressPhase(src.ID, "preparing");
  publish(event::kBackupStarted, event::BackupStartedEvent{src.ID, src.Name, 0});
  runOutcome run = runOMBRELBackup(ctx, src, how.scanDir, how.overlayDir, sessionID);
  // The later steps know the session only through the result, so the id has to be set before
  // finalizing.
  if (run.result && !sessionID.empty()) run.result->SessionID = sessionID;
  if (!run.result) {
    // No result carries the session id to its end: end it here.
    endUnclaimedSession(ctx, sessionID, run.err, cancelledByContext(ctx) || scheduler.IsCancelled(src.ID));
  }
  return finalizeBackupResult(ctx, src, std::move(run), how.mode, how.finalTrigger);
}

// Empties the staging directory but keeps the directory itself and .parent-manifest.json. An entry
// that cannot be removed is logged and the rest are still tried.
void backupService::cleanDatabaseStaging(int64_t id, const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    backupLog().Warn("failed to read database staging dir for cleanup",
                     {{"source_id", id}, {"dir", dir}, {"error", ec.message()}});
    return;
  }
  for (const auto& e : it) {
    if (e.path().filename() == ".parent-manifest.json") continue;
    std::error_code re;
    std::filesystem::remove_all(e.path(), re);
    if (re) {
      backupLog().Warn("failed to clean database staging dump",
                       {{"source_id", id}, {"dir", dir}, {"error", re.message()}, {"file", e.path().string()}});
    }
  }
}

// Turns the engine's outcome into stored state, in a fixed order: snapshot records, registry
// metadata, progress and statistics, the source's last outcome, then log, session and events. src
// is a copy, because recordSourceOutcome updates it for the steps that follow.
base::Status backupService::finalizeBackupResult(const base::Context& ctx, source::Source src, runOutcome run,
                                                 const backupMode& mode, const std::string& trigger) {
  const auto& result = run.result;
  // A snapshot time above zero means that a snapshot exists. It is recorded before failure is even
  // looked at, so a run that made a snapshot and then failed still has its records.
  if (result && result->SnapshotTime > 0) {
    if (d.LogService) (void)d.LogService->UpdateSnapshotTime(ctx, src.ID, result->SnapshotTime);
    // Comes before the records, since it is what lets the next start recover them if the process
    // ends in between.
    writeHandoff(src, *result);
    writeSnapshotMetaEagerly(ctx, src.ID, src.CloudID, *result);
    createSnapshotRecords(ctx, src.ID, *result);
    // Opened only after both record steps, so that upload outcomes find target rows to be written
    // to.
    if (run.targetsLatch) run.targetsLatch->Open();  // the upload may record outcomes now
    if (d.Indexer) d.Indexer->SchedulePostIndex(src.ID, result->SnapshotTime, result->RepoPaths, src.ExcludePatterns);
  }
  // After the record: a process that ends before this leaves each registry
  // as the engine wrote it, and the next run adds the metadata again.
  for (const auto& repo : run.registryRepos) reSaveSourceRegistryWithMetadata(base::WithoutCancel(ctx), repo, src);
  // A run counts as complete only with no error, a result, and the status "complete"; a missing
  // result is a failure even when no error was given.
  bool failed = !run.err.ok() || !result || result->Status != "complete";
  scheduler.DeleteCancelFunc(src.ID);
  // Read before ClearCancelled wipes it, and wiped so that the next run of this source does not
  // start out as cancelled.
  bool mark = scheduler.IsCancelled(src.ID);
  scheduler.ClearCancelled(src.ID);
  bool ctxCancelled = cancelledByContext(ctx);
  auto bg = base::WithoutCancel(ctx);
  if (failed) {
    scheduler.SetProgressError(src.ID, src.Name, (ctxCancelled || mark) ? "cancelled" : "error");
  } else {
    (void)d.SourceRepo->UpdateStats(bg, src.ID, result->FilesBackedUp, result->BytesTotal);
    // The repositories' last known statuses are kept and only their phase is moved to "complete".
    auto repos = scheduler.GetProgressRepoStatuses(src.ID);
    for (auto& r : repos) r.Phase = "complete";
    scheduler.SetProgressComplete(src.ID, result->FilesBackedUp, result->BytesTotal, repos, result->LockedFiles,
                                  result->FailedFiles, trigger);
    // A run without locked files writes an empty list, which clears the ones left by an earlier
    // run.
    if (result->LockedFiles <= 0) {
      (void)d.SourceRepo->UpdateLockedFiles(bg, src.ID, {}, 0);
    } else {
      (void)d.SourceRepo->UpdateLockedFiles(bg, src.ID, result->LockedPaths, nowMicro());
    }
  }
  // Two contexts on purpose: bg does the writing and survives cancellation, while ctx is only
  // asked whether the run was cancelled.
  recordSourceOutcome(bg, ctx, src, failed, mark, run.err, result ? result->FailedFiles : 0,
                      result ? partialRunReason(*result) : std::string(), result ? result->SkippedLinks : 0);
  // Frees the manifests before the remaining steps, so that TrimMemory below can give their memory
  // back.
  run.manifests.clear();
  if (failed) {
    {
      std::lock_guard lk(notesMu);
      // A message belongs to the run it was given for, so a failed run drops it; left here, it
      // would be attached to a later snapshot.
      pendingNotes.erase(src.ID);
    }
    auto st = emitBackupError(ctx, src, result, run.err, mark, mode);
    if (d.MemoryGuard) d.MemoryGuard->TrimMemory();
    return st;
  }
  // Taken out of the map under the lock but stored after it is released, so a slow database write
  // does not block others that need notesMu.
  std::string note;
  {
    std::lock_guard lk(notesMu);
    if (auto it = pendingNotes.find(src.ID); it != pendingNotes.end()) {
      note = it->second;
      pendingNotes.erase(it);
    }
  }
  if (mode != "directed" && !note.empty() && result->SnapshotTime > 0 && d.NoteRepo) {
    snapshot::SnapshotNote n;
    n.SourceID = src.ID;
    n.SnapshotTime = result->SnapshotTime;
    n.Content = note;
    n.Source = "checkpoint";
    n.CreatedAt = nowMicro();
    if (auto st = d.NoteRepo->Create(bg, &n); !st.ok()) {
      backupLog().Warn("failed to persist checkpoint note", {{"source_id", src.ID}, {"error", st.error()}});
    }
  }
  auto st = emitBackupSuccess(ctx, src, *result, mode);
  if (d.MemoryGuard) d.MemoryGuard->TrimMemory();
  return st;
}

// Stores how the run ended on the source. Cancellation is tested first, because a cancelled run
// also counts as failed; a completed run that left files out is partial, and only one without
// failed files is a success.
void backupService::recordSourceOutcome(const base::Context& ctx, const base::Context& runCtx, source::Source& src,
                                        bool failed, bool mark, const base::Status& runErr, int64_t failedFiles,
                                        const std::string& partialReason, int64_t skippedLinks) {
  std::string status, text, kind;
  if (mark || cancelledByContext(runCtx)) {
    status = source::kStatusCancelled;
    text = "备份已取消";
    kind = std::string(errkind::kCancelled);
  } else if (failed) {
    status = source::kStatusFailed;
    text = runErr.ok() ? "备份未正常完成" : runErr.error().message();
    kind = runErr.ok() ? std::string(errkind::kOther) : errkind::Of(runErr);
  } else if (failedFiles > 0) {
    status = source::kStatusPartial;
    text = partialReason;
  } else {
    status = source::kStatusSuccess;
  }
  int64_t now = nowMicro();
  // A cancelled run is no backup: the time of the last one stays.
  const int64_t finished = status == source::kStatusCancelled && src.LastFinishedAt > 0 ? src.LastFinishedAt : now;
  if (auto st = d.SourceRepo->UpdateLastBackupResult(ctx, src.ID, status, text, finished, kind, skippedLinks);
      !st.ok()) {
    backupLog().Warn("failed to record backup outcome",
                     {{"source_id", src.ID}, {"status", status}, {"error", st.error()}});
    return;
  }
  // The copy follows only after the store accepted the values, so on a failed write src still
  // matches what is stored.
  src.LastStatus = status;
  src.LastError = text;
  src.LastFinishedAt = finished;
  src.LastErrorKind = source::KeepsLastError(status) ? kind : std::string();
  src.LastSkippedLinks = skippedLinks;
}

// Reports a run that did not complete, as cancelled or as failed, in the log, the session and an
// event, and returns the error for the caller. It returns an error even when runErr is ok, so an
// unfinished run cannot pass for a success.
base::Status backupService::emitBackupError(const base::Context& ctx, const source::Source& src,
                                            const std::optional<BackupResult>& result, const base::Status& runErr,
                                            bool mark, const backupMode& mode) {
  const bool directed = mode == "directed";
  // The run's context may already be cancelled at this point; the log entry and the session's end
  // must be written regardless.
  auto bg = base::WithoutCancel(ctx);
  config::LogWriteEntry e;
  e.SourceID = src.ID;
  e.SourceName = src.Name;
  e.TraceID = logutil::TraceIDFromContext(ctx);
  e.SessionID = result ? result->SessionID : "";
  e.SnapshotTime = result ? result->SnapshotTime : 0;
  e.Stage = "backup";
  if (mark || cancelledByContext(ctx)) {
    e.Level = "warn";
    e.MessageKey = directed ? "backup.directed_cancelled" : "backup.cancelled";
    e.Message =
        base::Format(directed ? "source=%s, directed backup cancelled" : "source=%s, backup cancelled", src.Name);
    writeEntry(bg, e);
    if (d.SessionService && !e.SessionID.empty()) (void)d.SessionService->CancelSession(bg, e.SessionID);
    publish(event::kBackupCancelled, event::BackupCancelledEvent{src.ID, e.SnapshotTime});
    return base::Error(directed ? "directed backup cancelled" : "backup cancelled");
  }
  std::string text = runErr.ok() ? std::string() : runErr.error().message();
  e.Level = "error";
  e.MessageKey = directed ? "backup.directed_failed" : "backup.failed";
  e.Message =
      base::Format(directed ? "source=%s, directed backup failed: %s" : "source=%s, backup failed: %s", src.Name, text);
  e.DurationMs = result ? result->DurationMs : 0;
  writeEntry(bg, e);
  if (d.SessionService && !e.SessionID.empty()) {
    (void)d.SessionService->FailSession(bg, e.SessionID, text, errkind::Of(runErr));
  }
  publish(event::kBackupFailed, event::BackupFailedEvent{src.ID, text, e.SnapshotTime});
  // Used when the engine gave no error but the run was still not complete, so that the returned
  // error has a cause.
  base::Error cause = runErr.ok() ? base::Error("backup did not complete") : runErr.error();
  return base::Errorf(directed ? "directed backup failed: %w" : "backup failed: %w", cause);
}

// Reports a completed run, closes its session if that is still open, and starts retention in the
// background. It returns without waiting for retention, whose failures therefore do not change the
// backup's status.
base::Status backupService::emitBackupSuccess(const base::Context& ctx, const source::Source& src,
                                              const BackupResult& result, const backupMode& mode) {
  writeCompletionLog(ctx, src, result, mode);
  publish(event::kBackupCompleted, event::BackupCompletedEvent{src.ID, result.SnapshotTime});
  auto bg = base::WithoutCancel(ctx);
  if (d.SessionService && !result.SessionID.empty()) {
    auto s = d.SessionService->GetSession(bg, result.SessionID);
    // Only a session still marked "running" is completed here; one that has been ended already
    // keeps its figures.
    if (s.ok() && s->Status == "running") {
      backupLog().Info("session still running after successful backup, completing it now",
                       {{"session", result.SessionID}});
      session::BackupSession done;
      int64_t now = nowMicro();
      done.SnapshotTime = result.SnapshotTime;
      done.FinishedAt = now;
      // The times are in microseconds, the duration in milliseconds: a difference of 2500000 is
      // stored as 2500.
      done.DurationMs = (now - s->StartedAt) / 1000;
      done.TotalFiles = result.FilesBackedUp;
      done.NewFiles = result.NewFiles;
      done.ChangedFiles = result.ChangedFiles;
      done.DeletedFiles = result.DeletedFiles;
      done.TotalBytes = result.BytesTotal;
      done.NewBytes = result.BytesNew;
      done.CachedBytes = result.CachedBytes;
      done.HashedBytes = result.HashedBytes;
      done.UploadedBytes = result.UploadedBytes;
      done.WarningCount = result.WarningCount;
      done.RepoPaths = result.RepoPaths;
      // Files left out (unreadable, or named in a way a manifest cannot
      // record) are the session's errors, each named with its reason.
      done.ErrorCount = result.FailedFiles;
      done.ErrorMessage = partialRunReason(result);
      done.SkippedLinks = result.SkippedLinks;
      done.SkippedLinkPaths = result.SkippedLinkPaths;
      if (done.SkippedLinkPaths.size() > session::kSessionSampleLimit) {
        done.SkippedLinkPaths.resize(session::kSessionSampleLimit);
      }
      done.FailedFiles = sessionFailedFiles(result);
      // Adds one event per failed file before the session is completed, up to 100. The full number
      // is still in ErrorCount.
      for (size_t i = 0; i < result.FailedErrors.size() && i < kSessionFileErrorLimit; ++i) {
        (void)d.SessionService->AddEvent(bg, result.SessionID, "error", "file", result.FailedErrors[i], "");
      }
      (void)d.SessionService->CompleteSession(bg, result.SessionID, done);
    }
  }
  // Old snapshots are thinned out only if the source has a retention policy and every repository
  // took the backup; after a partly failed run nothing is removed.
  if (src.Retention != source::kRetentionKeepAll && !result.PartialRepo && d.RetentionService) {
    auto self = shared_from_this();
    // Runs on a background context with its own time limit, so the end or cancellation of the
    // backup's context does not cut it short. self and the copy of src keep the data it needs
    // alive.
    base::Go(
        base::Context::Background(),
        [self, src](const base::Context&) {
          auto [rctx, cancel] = base::WithTimeout(base::Context::Background(), kRetentionLimit);
          self->applyOMBRELRetentionAndGC(rctx, src);
          cancel();
        },
        [](const std::string& panic) {
          backupLog().Error("retention task panic recovered", {{"panic", panic}});
        });
  }
  return base::Status();
}

// Writes one summary entry and, where files failed or were locked, a further warning entry for
// each of the two groups. The summary starts at level "info" and is raised to "warn" by failed
// files, locked files or failed repositories.
void backupService::writeCompletionLog(const base::Context& ctx, const source::Source& src, const BackupResult& r,
                                       const backupMode& mode) {
  const bool directed = mode == "directed";
  std::vector<std::string> parts;
  if (r.NewFiles > 0) parts.push_back(base::Format("%d new files", r.NewFiles));
  if (r.ChangedFiles > 0) parts.push_back(base::Format("%d changed files", r.ChangedFiles));
  if (r.DeletedFiles > 0) parts.push_back(base::Format("%d deleted files", r.DeletedFiles));
  std::string summary = parts.empty() ? "No changes" : joinTexts(parts, parts.size(), ", ");
  std::string title = directed ? "Directed backup completed" : "Backup completed";
  config::LogWriteEntry e;
  e.SourceID = src.ID;
  e.SourceName = src.Name;
  e.TraceID = logutil::TraceIDFromContext(ctx);
  e.SessionID = r.SessionID;
  e.Stage = "backup";
  e.MessageKey = directed ? "backup.directed_completed" : "backup.completed";
  e.Message = base::Format("source=%s, %s: %s (%d files, %s data)", src.Name, title, summary, r.FilesBackedUp,
                           formatByteSize(r.BytesTotal));
  // Names the repositories whose upload is still under way, by their last path component only.
  if (r.CloudSyncPending) {
    std::vector<std::string> syncing;
    for (const auto& rr : r.RepoResults) {
      if (rr.Status == "syncing") syncing.push_back(sourceBaseName(rr.RepoPath));
    }
    if (!syncing.empty()) e.Message += ", cloud_sync_pending=" + joinTexts(syncing, syncing.size(), ",");
  }
  e.Level = "info";
  if (r.FailedFiles > 0) {
    e.Message += base::Format(", failed=%d", r.FailedFiles);
    e.Level = "warn";
  }
  if (r.LockedFiles > 0) {
    e.Message += base::Format(", locked=%d", r.LockedFiles);
    e.Level = "warn";
  }
  if (r.PartialRepo) {
    std::vector<std::string> failed;
    for (const auto& p : r.FailedRepoPaths) failed.push_back(sourceBaseName(p));
    e.MessageKey = directed ? "backup.directed_partially_completed" : "backup.partially_completed";
    e.Level = "warn";
    // Replaces the message built so far, suffixes included. The failed and locked counts still
    // appear in the file entries below.
    e.Message = base::Format("source=%s, %s partially completed: %s (%d files, %s data, %d repos failed: %s)", src.Name,
                             title, summary, r.FilesBackedUp, formatByteSize(r.BytesTotal),
                             static_cast<int64_t>(r.FailedRepoPaths.size()), joinTexts(failed, failed.size(), ", "));
  }
  e.BytesProcessed = r.BytesTotal;
  e.SnapshotTime = r.SnapshotTime;
  e.DurationMs = r.DurationMs;
  e.FilesNew = r.NewFiles;
  e.FilesChanged = r.ChangedFiles;
  e.FilesDeleted = r.DeletedFiles;
  e.UploadedBytes = r.UploadedBytes;
  auto bg = base::WithoutCancel(ctx);
  writeEntry(bg, e);
  // One entry serves both file warnings: the shared fields are set once, and the locked case
  // overwrites the key and message of the failed case.
  config::LogWriteEntry f;
  f.SourceID = src.ID;
  f.SourceName = src.Name;
  f.TraceID = e.TraceID;
  f.SessionID = r.SessionID;
  f.Level = "warn";
  f.Stage = "file";
  f.SnapshotTime = r.SnapshotTime;
  if (r.FailedFiles > 0) {
    f.MessageKey = "backup.file_error";
    f.Message = base::Format("source=%s, failed=%d", src.Name, r.FailedFiles);
    if (!r.FailedPaths.empty()) {
      // Names at most ten paths and five reasons; twelve failed paths give ten names and " ...+2
      // more".
      f.Message += " files=" + joinTexts(r.FailedPaths, 10, ", ");
      if (r.FailedPaths.size() > 10) f.Message += base::Format(" ...+%d more", int64_t(r.FailedPaths.size() - 10));
    }
    if (!r.FailedErrors.empty()) {
      f.Message += " errors=" + joinTexts(r.FailedErrors, 5, "; ");
      if (r.FailedErrors.size() > 5) f.Message += base::Format(" ...+%d more", int64_t(r.FailedErrors.size() - 5));
    }
    writeEntry(bg, f);
  }
  if (r.LockedFiles > 0) {
    f.MessageKey = "backup.file_locked";
    f.Message = base::Format("source=%s, locked=%d (files in use by another process, skipped after retries)", src.Name,
                             r.LockedFiles);
    if (!r.LockedPaths.empty()) {
      f.Message += " files=" + joinTexts(r.LockedPaths, 10, ", ");
      if (r.LockedPaths.size() > 10) f.Message += base::Format(" ...+%d more", int64_t(r.LockedPaths.size() - 10));
    }
    writeEntry(bg, f);
  }
}

// The manifest path's cloud id: the one given, else the server's device id
// and the source id.
static std::string targetCloudID(const std::string& given, const std::string& serverDevice, int64_t sourceID) {
  return given.empty() ? base::Format("%s/%d", serverDevice, sourceID) : given;
}

// Describes one repository's copy of a snapshot. Both record steps build their rows here, so the
// two agree as long as they are given the same cloud id. With no cloud id, device "dev1" and
// source 7, the manifest path is built from "dev1/7".
snapshot::SnapshotTarget backupService::buildOMBRELSnapshotTarget(int64_t sourceID, const std::string& cloudID,
                                                                  int64_t snapshotTime,
                                                                  const backup::RepoBackupResult& r) {
  snapshot::SnapshotTarget t;
  t.SourceID = sourceID;
  t.RepoPath = r.RepoPath;
  t.SnapshotTime = snapshotTime;
  t.Status = r.Status;
  t.FileCount = r.FileCount;
  t.TotalSize = r.TotalSize;
  t.DurationMs = r.DurationMs;
  t.DeletedCount = r.DeletedCount;
  t.NewFiles = r.NewFiles;
  t.ChangedFiles = r.ChangedFiles;
  t.NewBytes = r.NewBytes;
  t.ManifestPath = backup::TargetManifestPath(targetCloudID(cloudID, d.DeviceID, sourceID), snapshotTime, d.DeviceID,
                                              r.ManifestFileName);
  t.CreatedAt = nowMicro();
  return t;
}

// The run's hand-off file: if the process ends before the records below
// are stored, the indexer of the next start records the snapshot from it.
// File lists stay empty (the engine result carries none); the indexer needs
// only the counters and the repository results.
void backupService::writeHandoff(const source::Source& src, const BackupResult& result) {
  if (!d.HandoffWriter) return;
  backup::OMBRELManifestData h;
  h.SourceID = src.ID;
  h.CloudID = targetCloudID(src.CloudID, d.DeviceID, src.ID);
  h.DeviceID = d.DeviceID;
  h.SnapshotTime = result.SnapshotTime;
  h.DurationMs = result.DurationMs;
  h.RepoPaths = result.RepoPaths;
  h.ExcludePatterns = src.ExcludePatterns;
  h.FileCount = result.FilesBackedUp;
  h.TotalSize = result.BytesTotal;
  h.NewFiles = result.NewFiles;
  h.ChangedFiles = result.ChangedFiles;
  h.NewBytes = result.BytesNew;
  for (const auto& r : result.RepoResults) {
    // Filled by position, so the order here must follow the field order of the target type; most
    // values are numbers, and a swap could compile unnoticed.
    h.TargetRepos.push_back({r.RepoPath, r.Status, r.FileCount, r.TotalSize, r.DurationMs, r.DeletedCount, r.NewFiles,
                             r.ChangedFiles, r.NewBytes, r.ManifestFileName});
  }
  // A failed write is only logged, as the records that follow are the regular way to store the
  // snapshot.
  if (auto st = d.HandoffWriter(d.DataDir, h); !st.ok()) {
    backupLog().Warn("handoff write failed", {{"source_id", src.ID}, {"error", st.error()}});
  }
}

// Builds the row both record steps store, so that they differ only in CreatedAt.
static snapshot::Snapshot snapshotRecord(int64_t sourceID, const BackupResult& r, int64_t now) {
  snapshot::Snapshot s;
  s.SourceID = sourceID;
  s.Timestamp = r.SnapshotTime;
  s.FileCount = r.FilesBackedUp;
  s.DirCount = r.DirCount;
  s.DeletedCount = r.DeletedFiles;
  s.TotalSize = r.BytesTotal;
  s.NewFiles = r.NewFiles;
  s.ChangedFiles = r.ChangedFiles;
  s.NewBytes = r.BytesNew;
  s.DurationMs = r.DurationMs;
  s.Status = "complete";
  s.CreatedAt = now;
  return s;
}

// The first of two record steps: stores the snapshot and its targets with the cloud id already at
// hand, without looking it up. Failures are warnings and each target is tried on its own, since
// createSnapshotRecords follows directly.
void backupService::writeSnapshotMetaEagerly(const base::Context& ctx, int64_t sourceID, const std::string& cloudID,
                                             const BackupResult& result) {
  if (!d.SnapshotRepo) return;
  auto bg = base::WithoutCancel(ctx);
  auto snap = snapshotRecord(sourceID, result, nowMicro());
  if (auto st = d.SnapshotRepo->Create(bg, &snap); !st.ok()) {
    backupLog().Warn("eager snapshot create failed (indexer will retry)",
                     {{"error", st.error()}, {"source_id", sourceID}});
  }
  for (const auto& r : result.RepoResults) {
    auto t = buildOMBRELSnapshotTarget(sourceID, cloudID, result.SnapshotTime, r);
    if (auto st = d.SnapshotRepo->CreateTarget(bg, t); !st.ok()) {
      backupLog().Warn("eager snapshot target create failed (indexer will retry)",
                       {{"error", st.error()}, {"source_id", sourceID}, {"repo", r.RepoPath}});
    }
  }
}

// The second record step: looks the cloud id up again and upserts each target, so rows the first
// step stored are brought up to date and ones it missed are added. Failures are logged as errors
// but do not change the outcome of the backup.
void backupService::createSnapshotRecords(const base::Context& ctx, int64_t sourceID, const BackupResult& result) {
  if (!d.SnapshotRepo) return;
  auto bg = base::WithoutCancel(ctx);
  auto snap = snapshotRecord(sourceID, result, nowMicro());
  if (auto st = d.SnapshotRepo->Create(bg, &snap); !st.ok()) {
    backupLog().Error("failed to create snapshot record", {{"error", st.error()}, {"source_id", sourceID}});
  }
  std::string cloudID = source::ResolveCloudID(*d.SourceRepo, bg, sourceID);
  for (const auto& r : result.RepoResults) {
    auto t = buildOMBRELSnapshotTarget(sourceID, cloudID, result.SnapshotTime, r);
    if (auto st = d.SnapshotRepo->UpsertTarget(bg, t); !st.ok()) {
      backupLog().Error("failed to upsert snapshot target for source repo",
                        {{"error", st.error()}, {"repo", r.RepoPath}, {"source_id", sourceID}});
    }
  }
}

// Applies the source's retention policy once its indexing is finished. It only removes snapshots
// according to the policy; no garbage collection runs here.
void backupService::applyOMBRELRetentionAndGC(const base::Context& ctx, const source::Source& src) {
  if (!d.RetentionService) return;
  if (d.Indexer) {
    // Waits for an index run of this source that is still going, so that snapshots are not removed
    // while they are being indexed. If the time limit passes first, retention is left out this
    // time.
    if (auto ch = d.Indexer->WaitRunning(src.ID)) {
      (void)ch->Receive(ctx);
      if (ctx.Done()) return;
    }
  }
  auto r = d.RetentionService->Apply(ctx, src.ID, src.Retention, src.RetentionCustom, false);
  if (!r.ok()) {
    backupLog().Warn("retention apply failed", {{"source_id", src.ID}, {"error", r.error()}});
    return;
  }
  if (r->SnapshotsRemoved > 0) {
    backupLog().Info("retention applied, GC deferred to maintenance scheduler",
                     {{"source_id", src.ID}, {"removed", r->SnapshotsRemoved}, {"kept", r->SnapshotsKept}});
  }
}

}  // namespace tarnel::services
