/*
 * Runs repository maintenance in a background task that Start launches. The loop waits out the
 * start-up delay, makes a first pass and then one per tick. A pass takes its paths from the
 * provider, or else from the list given to Start, and hands them one by one to runMaintenance,
 * which applies retention before it collects. RunNow and RunCloudNow collect in the caller's task,
 * apply no retention and return a report. The mutex guards settings and status, and is released
 * before sleeps, callbacks and collections.
 */
#include "pkg/app/maintenance_scheduler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/maintenance/maintenance_lock.h"

namespace tarnel::maintenance {

namespace {

constexpr std::string_view kComponent = "maintenance";
constexpr std::string_view kDelegatedReason = "remote repo is collected where it is stored";

// A list as Go's %v prints it: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// The rest is cut off towards zero: 1.9 ms is reported as 1.
int64_t WholeMillis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Shared by the scheduled passes and RunNow, so both leave the same log line for a path they do
// not collect.
void LogDelegated(const std::string& path) {
  base::Log().Info("maintenance delegated to repo owner",
                   {{"component", kComponent}, {"repo", path}, {"reason", kDelegatedReason}});
}

}  // namespace

retention::SafetyParams ScheduledSafetyParams() {
  // The retention defaults with the two changes of scheduled runs: a run may
  // follow a backup at once, and no blob younger than the trash retention
  // is collected.
  retention::SafetyParams p = retention::DefaultSafetyParams();
  p.SkipPostBackupCheck = true;
  // Taken from the defaults rather than written as a figure, so the two ages stay equal if the
  // default trash retention changes.
  p.MinBlobAge = p.TrashRetention;
  return p;
}

// A time not yet set is written as the zero time, 0001-01-01T00:00:00Z, while an empty repository
// list leaves its key out. Readers have to expect both forms.
base::Json ToJson(const SchedulerStatus& s) {
  base::Json j = base::Json::object();
  j["running"] = s.Running;
  j["interval"] = base::FormatDuration(s.Interval);
  j["last_run_at"] = s.LastRunAt.FormatRFC3339Nano();
  j["next_run_at"] = s.NextRunAt.FormatRFC3339Nano();
  if (!s.LastRunRepos.empty()) j["last_run_repos"] = s.LastRunRepos;
  return j;
}

// Counts are written even when they are 0. The errors key appears just when a failure was
// recorded, so a reader must not rely on finding it.
base::Json ToJson(const MaintenanceReport& r) {
  base::Json j = base::Json::object();
  j["start_time"] = r.StartTime.FormatRFC3339Nano();
  j["end_time"] = r.EndTime.FormatRFC3339Nano();
  j["duration_ms"] = r.DurationMs;
  j["orphan_blobs_deleted"] = r.OrphanBlobsDeleted;
  j["bytes_freed"] = r.BytesFreed;
  j["blobs_packed"] = r.BlobsPacked;
  j["bytes_packed"] = r.BytesPacked;
  j["alive_blobs"] = r.AliveBlobs;
  j["total_blobs"] = r.TotalBlobs;
  j["deleted_packs"] = r.DeletedPacks;
  j["candidate_packs"] = r.CandidatePacks;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  return j;
}

// A null clock becomes the system clock, so later code uses clock_ without a check. A null
// retention service is kept, and the passes and both immediate runs test for it. Neither pointer
// changes afterwards, which is why they are read without the mutex.
Scheduler::Scheduler(std::shared_ptr<retention::Service> retention_svc, base::Duration interval,
                     retention::SafetyParams safety_params, std::shared_ptr<base::Clock> clock)
    : retentionSvc_(std::move(retention_svc)),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      interval_(interval),
      safetyParams_(std::move(safety_params)) {}

Scheduler::~Scheduler() = default;

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<retention::Service> retention_svc, base::Duration interval,
                                        retention::SafetyParams safety_params, std::shared_ptr<base::Clock> clock) {
  // Start calls shared_from_this, which needs a shared_ptr owner; on a scheduler without one it
  // would throw bad_weak_ptr.
  return std::make_shared<Scheduler>(std::move(retention_svc), interval, std::move(safety_params), std::move(clock));
}

// Reaches a running pass at its next repository, because runMaintenance copies the parameters for
// each path. RunNow and RunCloudNow copy them once for their whole list.
void Scheduler::SetSafetyParams(const retention::SafetyParams& p) {
  std::lock_guard lock(mu_);
  safetyParams_ = p;
}

void Scheduler::SetSourceRepo(std::shared_ptr<source::SourceRepo> repo) {
  std::lock_guard lock(mu_);
  sourceRepo_ = std::move(repo);
}

// An empty provider is allowed; the pass then goes straight to the fallback paths.
void Scheduler::SetRepoPathProvider(RepoPathProvider provider) {
  std::lock_guard lock(mu_);
  repoPathProvider_ = std::move(provider);
}

// A loop reads the delay once, when it begins, so a later change counts for the next Start. Zero
// or less means no wait.
void Scheduler::SetStartupDelay(base::Duration d) {
  std::lock_guard lock(mu_);
  startupDelay_ = d;
}

void Scheduler::SetLockedRunner(LockedRunner runner) {
  std::lock_guard lock(mu_);
  lockedRunner_ = std::move(runner);
}

void Scheduler::Start(const base::Context& ctx, std::vector<std::string> fallback_paths) {
  std::lock_guard lock(mu_);
  if (running_) return;
  // Set here under the mutex and not in the new task, so two calls close together cannot start two
  // loops.
  running_ = true;
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  hasCancel_ = true;
  // The loop keeps the number of its own Start. One that is still winding down can then tell that
  // a newer loop now owns running_.
  uint64_t generation = ++generation_;
  // The task holds a shared pointer, so the scheduler lives as long as its loop even if the owner
  // lets go of it.
  auto self = shared_from_this();
  loops_.Go(loop_ctx, [self, generation, fallback = std::move(fallback_paths)](const base::Context& c) {
    self->loop(c, generation, fallback);
  });
}

// A second call finds no cancel function and running_ false, and does nothing. A collection in
// hand is not waited for; WaitForLoops does that.
void Scheduler::Stop() {
  base::CancelFunc cancel;
  bool had_cancel = false;
  bool was_running = false;
  {
    std::lock_guard lock(mu_);
    if (hasCancel_) {
      // Taken out under the mutex but called after its release, so that code woken by the
      // cancellation can lock the mutex itself.
      cancel = cancel_;
      had_cancel = true;
      cancel_ = base::CancelFunc();
      hasCancel_ = false;
    }
    was_running = running_;
    running_ = false;
  }
  if (had_cancel) cancel();
  if (was_running) base::Log().Info("scheduler stopped", {{"component", kComponent}});
}

// The fields are copied under one lock, so they all belong to the same moment.
SchedulerStatus Scheduler::Status() const {
  std::lock_guard lock(mu_);
  SchedulerStatus s;
  s.Running = running_;
  s.Interval = interval_;
  s.LastRunAt = lastRunAt_;
  s.NextRunAt = nextRunAt_;
  s.LastRunRepos = lastRunRepos_;
  return s;
}

bool Scheduler::WaitForLoops(base::Duration timeout) { return loops_.WaitFor(timeout); }

void Scheduler::setNextRun() {
  std::lock_guard lock(mu_);
  nextRunAt_ = clock_->Now().Add(interval_);
}

// An end during the start-up delay clears running_. After the first pass the loop leaves running_
// alone, so if the caller's context ends it, the status reads as running until Stop is called.
void Scheduler::loop(const base::Context& ctx, uint64_t generation, const std::vector<std::string>& fallback) {
  base::Duration delay;
  base::Duration interval;
  {
    std::lock_guard lock(mu_);
    delay = startupDelay_;
    interval = interval_;
    // While the loop waits, Status shows the end of the delay as the next run: a delay of 15
    // minutes begun at 10:00 gives 10:15.
    if (delay.count() > 0) nextRunAt_ = clock_->Now().Add(delay);
  }
  if (delay.count() > 0) {
    base::Log().Info("scheduler waiting before first run", {{"component", kComponent}, {"waiting", delay}});
    if (!clock_->Sleep(ctx, delay) || ctx.Done()) {
      {
        std::lock_guard lock(mu_);
        // A Start after a Stop may already run a newer loop.
        if (generation == generation_) running_ = false;
      }
      base::Log().Info("scheduler stopped during startup delay", {{"component", kComponent}});
      return;
    }
  }

  runAllRepos(ctx, fallback);
  setNextRun();

  // A ticker that starts when the first pass ends. A pass that outlasts the
  // interval is followed at once by one more; further missed ticks are
  // dropped.
  if (interval.count() > 0) {
    base::Time next = clock_->Now().Add(interval);
    while (!ctx.Done()) {
      base::Time now = clock_->Now();
      // If next has already passed, there is no sleep and the pass starts at once.
      if (now.Before(next) && !clock_->Sleep(ctx, next.Sub(now))) break;
      if (ctx.Done()) break;
      base::Log().Info("scheduler tick: starting periodic run", {{"component", kComponent}});
      runAllRepos(ctx, fallback);
      setNextRun();
      base::Time after = clock_->Now();
      // Example with a 6 h interval: the tick at 6 h starts a pass that ends at 21 h. Here next
      // goes to 12 h, then over 18 h to 24 h, and back to 18 h. That is in the past, so one pass
      // follows at once; after it next is 24 h, on the old beat again.
      next = next.Add(interval);
      if (!after.Before(next)) {
        while (!after.Before(next)) next = next.Add(interval);
        next = next.Add(-interval);  // the one tick that waited fires now
      }
    }
  } else {
    // Without a positive interval there is just the first pass, and the task then idles until its
    // context ends.
    ctx.Wait();
  }
  base::Log().Info("scheduler stopped", {{"component", kComponent}});
}

void Scheduler::runAllRepos(const base::Context& ctx, const std::vector<std::string>& fallback) {
  RepoPathProvider provider;
  {
    std::lock_guard lock(mu_);
    provider = repoPathProvider_;
  }
  std::vector<std::string> paths;
  // Called without the mutex, since the provider may be slow or may call back into the scheduler.
  if (provider) paths = provider(ctx);
  if (paths.empty()) {
    if (fallback.empty()) {
      base::Log().Info("no repo paths found, skipping run", {{"component", kComponent}});
      return;
    }
    base::Log().Info("repoPathProvider returned empty, using fallback paths",
                     {{"component", kComponent}, {"using", static_cast<int64_t>(fallback.size())}});
    paths = fallback;
  }
  if (!retentionSvc_) {
    // Without a retention service there is nothing that could apply a
    // policy or collect a repository; the pass is not counted as a run.
    base::Log().Info("no retention service, skipping run", {{"component", kComponent}});
    return;
  }

  base::Time began = clock_->Now();
  {
    // Recorded before the work starts, so Status names a pass while it runs. A pass cancelled half
    // way still shows its full list of paths.
    std::lock_guard lock(mu_);
    lastRunAt_ = began;
    lastRunRepos_ = paths;
  }
  base::Log().Info(
      "starting run",
      {{"component", kComponent}, {"repos", ListText(paths)}, {"repo_count", static_cast<int64_t>(paths.size())}});
  for (const auto& p : paths) {
    // Checked between repositories; the pass itself does not break off a collection that has
    // begun.
    if (ctx.Done()) {
      base::Log().Info("run cancelled after", {{"component", kComponent}, {"after", clock_->Now().Sub(began)}});
      return;
    }
    runMaintenance(ctx, p);
  }
  base::Log().Info("run completed: repos", {{"component", kComponent},
                                            {"completed", clock_->Now().Sub(began)},
                                            {"count", static_cast<int64_t>(paths.size())}});
}

// Returns fn's own error or the reason the lock was not taken. The caller gets a plain error in
// both cases and has to tell them apart by the message.
base::Status Scheduler::runLocked(const std::string& repo, const std::function<base::Status()>& fn) {
  LockedRunner runner;
  {
    std::lock_guard lock(mu_);
    runner = lockedRunner_;
  }
  if (runner) return runner(repo, "gc", fn);
  return WithMaintenanceLock(repo, "gc", fn);
}

// Retention goes first, so the collection works on what retention has left. Cloud paths skip both
// retention and the lock; other remote paths get retention but no collection.
void Scheduler::runMaintenance(const base::Context& ctx, const std::string& p) {
  retention::SafetyParams params;
  std::shared_ptr<source::SourceRepo> sources;
  {
    std::lock_guard lock(mu_);
    params = safetyParams_;
    sources = sourceRepo_;
  }
  base::Log().Info("starting Apply+GC", {{"component", kComponent}, {"repo", p}});
  base::Time began = clock_->Now();
  const bool is_cloud = repository::IsCloudPath(p);

  // Retention of every enabled source that stores this exact path.
  bool blocked = false;
  if (!is_cloud && sources) {
    auto enabled = sources->ListEnabled(ctx);
    if (enabled.ok()) {
      for (const auto& src : *enabled) {
        if (src.Retention == source::kRetentionKeepAll) continue;
        auto repo_paths = sources->GetRepoPaths(ctx, src.ID);
        if (!repo_paths.ok()) continue;
        // Compared byte for byte: a source listed with "/SRV/Backups" does not match the path
        // "/srv/backups".
        if (std::find(repo_paths->begin(), repo_paths->end(), p) == repo_paths->end()) continue;
        // Apply is given the source and not the path, so a source that stores in two repositories
        // of a pass is applied once for each of them.
        auto applied = retentionSvc_->Apply(ctx, src.ID, src.Retention, src.RetentionCustom, false);
        if (!applied.ok()) {
          base::Log().Warn("retention apply failed",
                           {{"component", kComponent}, {"source_id", src.ID}, {"error", applied.error()}});
          // The block is recognised by these words in the message, so rewording that error would
          // let the collection go ahead. Other failures are logged and do not hold it back. The
          // remaining sources still get their turn.
          if (applied.error().message().find("ransomware lock") != std::string::npos) blocked = true;
        }
      }
    }
  }
  if (blocked) {
    base::Log().Warn("skipping GC because retention was blocked by ransomware lock",
                     {{"component", kComponent}, {"repo", p}});
    return;
  }

  if (!is_cloud && repository::IsRemotePath(p)) {
    LogDelegated(p);
    return;
  }

  retention::GCResult result;
  base::Status err;
  if (is_cloud) {
    auto r = retentionSvc_->RunGCWithParams(ctx, p, params);
    if (r.ok()) {
      result = *r;
    } else {
      err = base::Error::Wrap("GC", r.error());
    }
  } else {
    // The lambda writes to locals through references, so a runner must call fn before it returns
    // and must not keep it.
    err = runLocked(p, [&]() -> base::Status {
      auto r = retentionSvc_->RunGCWithParams(ctx, p, params);
      if (!r.ok()) return base::Error::Wrap("GC", r.error());
      result = *r;
      return base::OkStatus();
    });
  }

  base::Duration took = clock_->Now().Sub(began);
  if (err.ok()) {
    base::Log().Info("GC", {{"component", kComponent},
                            {"gc", took},
                            {"repo", p},
                            {"alive", result.AliveBlobs},
                            {"orphan", result.OrphanBlobs},
                            {"freed", result.BytesFreed},
                            {"compacted", result.CompactedPacks}});
  } else if (is_cloud) {
    // A cloud failure is logged as an error. A local one is logged as skipped at info level,
    // because it can simply mean that someone else holds the lock.
    base::Log().Error("maintenance failed",
                      {{"component", kComponent}, {"repo", p}, {"duration", took}, {"error", err.error()}});
  } else {
    base::Log().Info("maintenance skipped",
                     {{"component", kComponent}, {"repo", p}, {"duration", took}, {"error", err.error()}});
  }
}

MaintenanceReport Scheduler::RunNow(const base::Context& ctx, const std::vector<std::string>& paths) {
  retention::SafetyParams params;
  {
    std::lock_guard lock(mu_);
    params = safetyParams_;
  }
  MaintenanceReport report;
  report.StartTime = clock_->Now();
  for (const auto& p : paths) {
    if (repository::IsRemotePath(p)) {
      LogDelegated(p);
      continue;
    }
    base::Status err;
    // Tested before the lock is taken, so each local path gets its own entry in the report and no
    // lock file is created.
    if (!retentionSvc_) {
      err = base::Error("retention service not available");
    } else {
      err = runLocked(p, [&]() -> base::Status {
        auto r = retentionSvc_->RunGCWithParams(ctx, p, params);
        if (!r.ok()) return base::Error::Wrap("GC", r.error());
        // Summed over the paths. A failed collection returns before this point and adds nothing.
        report.OrphanBlobsDeleted += r->OrphanBlobs;
        report.BytesFreed += r->BytesFreed;
        report.AliveBlobs += r->AliveBlobs;
        report.TotalBlobs += r->TotalBlobs;
        return base::OkStatus();
      });
    }
    if (!err.ok()) report.Errors.push_back(p + ": " + err.message());
  }
  report.EndTime = clock_->Now();
  report.DurationMs = WholeMillis(report.EndTime.Sub(report.StartTime));
  return report;
}

// Works by backend id and without the maintenance lock. A failure becomes an entry such as
// "CloudGC 7: token expired", and the next id is still tried.
MaintenanceReport Scheduler::RunCloudNow(const base::Context& ctx, const std::vector<int64_t>& backend_ids) {
  retention::SafetyParams params;
  {
    std::lock_guard lock(mu_);
    params = safetyParams_;
  }
  MaintenanceReport report;
  report.StartTime = clock_->Now();
  for (int64_t id : backend_ids) {
    if (!retentionSvc_) {
      report.Errors.push_back(base::Format("CloudGC %d: retention service not available", id));
      continue;
    }
    auto r = retentionSvc_->RunCloudGCWithParams(ctx, id, params);
    if (!r.ok()) {
      report.Errors.push_back(base::Format("CloudGC %d: %s", id, r.error().message()));
      continue;
    }
    report.OrphanBlobsDeleted += r->OrphanBlobs;
    report.BytesFreed += r->BytesFreed;
    report.AliveBlobs += r->AliveBlobs;
    report.TotalBlobs += r->TotalBlobs;
    // Pack counts are summed for cloud backends; RunNow leaves both at 0.
    report.DeletedPacks += r->DeletedPacks;
    report.CandidatePacks += r->CandidatePacks;
  }
  report.EndTime = clock_->Now();
  report.DurationMs = WholeMillis(report.EndTime.Sub(report.StartTime));
  return report;
}

}  // namespace tarnel::maintenance
