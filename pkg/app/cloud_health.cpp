/*
 * Runs two periodic background tasks: one tests the connection of each cloud repository and
 * records when it becomes unreachable or recovers, the other logs a snapshot of backup, source,
 * memory and thread figures. Both start functions hand a closure to StartTask, and inside it
 * TickerLoop repeats a single pass until the context ends. The closures share ownership of the
 * Container, so it lives as long as they do. A health pass compares each result with the mark
 * already stored and writes to the repository only when the two differ.
 */
#include "pkg/app/cloud_health.h"

#include <malloc.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/repository/remote_backend.h"

namespace tarnel::app {

namespace {

// Waits first_delay, then runs fn on a ticker of `interval` that starts
// when the delay ends; a tick missed while fn ran fires once at once. No
// exception is caught here: the task's own handler decides.
void TickerLoop(const base::Context& ctx, base::Clock& clock, base::Duration first_delay, base::Duration interval,
                const std::function<void()>& fn) {
  // A false result from Sleep ends the task before fn has run even once.
  if (!clock.Sleep(ctx, first_delay) || ctx.Done()) return;
  // interval must be above zero, or the catch-up loop below would never get past now.
  base::Time next = clock.Now().Add(interval);
  for (;;) {
    fn();
    if (ctx.Done()) return;
    base::Time now = clock.Now();
    if (now.Before(next)) {
      if (!clock.Sleep(ctx, next.Sub(now)) || ctx.Done()) return;
      // Advances from the planned time, not from now, so small delays do not add up.
      next = next.Add(interval);
    } else {
      while (!now.Before(next)) next = next.Add(interval);
    }
  }
}

// With a WaitGroup the task is started through it, so its owner can wait for the task at shutdown;
// without one it goes through base::Go.
void StartTask(const base::Context& ctx, base::WaitGroup* wg, std::function<void(const base::Context&)> body,
               base::PanicHandler on_panic) {
  if (wg) {
    wg->Go(ctx, std::move(body), std::move(on_panic));
  } else {
    base::Go(ctx, std::move(body), std::move(on_panic));
  }
}

// A failure to store the mark is only logged, so one repository does not end the pass for the
// others.
void MarkUnreachable(Container& c, const base::Context& ctx, const std::string& path, const std::string& msg) {
  auto st = c.RepositoryRepo->MarkUnreachable(ctx, path, msg);
  if (!st.ok()) {
    base::Log().Warn("failed to mark cloud repo unreachable",
                     {{"component", "cloud-health"}, {"repo", path}, {"error", st.error()}});
  }
}

// Reads the kernel's own count for this process: the line "Threads:\t12" leaves "\t12" after its
// 8-character label, and stoll skips the tab. No such line, or no number in it, gives nullopt.
std::optional<int64_t> ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        return std::stoll(line.substr(8));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns an error only when the list of repositories can't be read; trouble with a single one is
// logged or marked and the loop moves on.
base::Status checkCloudRepoHealth(const base::Context& ctx, Container& c, const CloudHealthOptions& opts) {
  if (!c.RepositoryRepo || !c.CloudBackendRepo) return base::OkStatus();  // nowhere to record reachability
  auto repos = c.RepositoryService ? c.RepositoryService->List(ctx) : c.RepositoryRepo->List(ctx);
  if (!repos.ok()) return repos.error();

  for (const auto& r : *repos) {
    if (!repository::IsCloudPath(r.Path)) continue;
    auto parsed = repository::ParseCloudPath(r.Path);
    if (parsed.BackendID <= 0) continue;
    // The state as listed at the start of the pass. It limits marks and their log lines to
    // changes, so a repository that stays down is not reported on every tick.
    const bool marked = r.IsUnreachable();

    auto rec = c.CloudBackendRepo->GetByID(ctx, parsed.BackendID);
    if (!rec.ok()) {
      // A failed read says nothing about the repository; try again next pass.
      base::Log().Warn("cloud repo health check skipped",
                       {{"component", "cloud-health"}, {"repo", r.Path}, {"error", rec.error()}});
      continue;
    }
    // Here the read succeeded and found no such backend, which, unlike a failed read, does count
    // against the repository.
    if (!rec->has_value()) {
      if (!marked) {
        MarkUnreachable(c, ctx, r.Path, base::Format("cloud backend %d not found", parsed.BackendID));
        base::Log().Warn("cloud repo unreachable — backend not found",
                         {{"component", "cloud-health"}, {"backend_id", parsed.BackendID}, {"repo", r.Path}});
      }
      continue;
    }
    if (!opts.Factory) continue;  // no backend can be opened in this build

    auto backend = opts.Factory->Create(cloud::CloudConfigFromBackend(**rec, parsed.Folder),
                                        cloud::BackendCacheDir(c.DataDir, r.Path));
    if (!backend.ok()) {
      if (!marked) {
        MarkUnreachable(c, ctx, r.Path, base::Format("create backend: %v", backend.error()));
        base::Log().Info("unreachable (create backend failed)",
                         {{"component", "cloud-health"}, {"error", backend.error()}, {"backend", r.Path}});
      }
      continue;
    }
    std::shared_ptr<cloud::Backend> b = *backend;
    // Set before the connection test, because the test itself may refresh the token, and the new
    // one must be stored under this backend's id to be used next time.
    if (auto* oauth = dynamic_cast<cloud::OAuth2Backend*>(b.get())) {
      Container* cp = &c;
      int64_t id = parsed.BackendID;
      oauth->SetOnTokenSave(
          [cp, id](const cloud::OAuth2Token& tok) { cloud::SaveRefreshedToken(*cp->CloudBackendRepo, id, tok); });
    }
    // Declared outside the block so the result outlives the timed context; the backend is closed
    // before the result is examined, whichever way the test went.
    base::Status tested;
    {
      auto [test_ctx, cancel] = base::WithTimeout(ctx, opts.TestTimeout);
      tested = b->TestConnection(test_ctx);
      cancel();
    }
    (void)b->Close();

    if (!tested.ok()) {
      if (!marked) {
        MarkUnreachable(c, ctx, r.Path, tested.message());
        base::Log().Info("cloud repo unreachable",
                         {{"component", "cloud-health"}, {"error", tested.error()}, {"repo", r.Path}});
      }
      continue;
    }
    // A repository that answers and carries no mark needs no write at all.
    if (marked) {
      auto st = c.RepositoryRepo->MarkReachable(ctx, r.Path);
      if (!st.ok()) {
        base::Log().Warn("failed to mark cloud repo reachable",
                         {{"component", "cloud-health"}, {"repo", r.Path}, {"error", st.error()}});
      }
      base::Log().Info("recovered — marked reachable", {{"component", "cloud-health"}, {"repo", r.Path}});
    }
  }
  return base::OkStatus();
}

// The status of a pass is dropped: when the list can't be read, the next tick simply tries again.
// opts.Clock is dereferenced, so it must be set.
void startCloudHealthChecker(const base::Context& ctx, std::shared_ptr<Container> c, CloudHealthOptions opts) {
  auto on_panic = [](const std::string& what) {
    base::Log().Info("panic", {{"component", "cloud-health"}, {"panic", what}});
  };
  // Taken out first, since opts is moved into the closure below.
  base::WaitGroup* wg = opts.Tasks;
  StartTask(
      ctx, wg,
      [c = std::move(c), opts = std::move(opts)](const base::Context& task_ctx) {
        TickerLoop(task_ctx, *opts.Clock, opts.FirstDelay, opts.Interval,
                   [&] { (void)checkCloudRepoHealth(task_ctx, *c, opts); });
      },
      on_panic);
}

// Blocks that malloc maps separately (hblkhd) are part of neither uordblks nor arena, so they are
// added to both sums.
void ReadProcessStats(ProcessStats* stats) {
  struct mallinfo2 mi = ::mallinfo2();
  stats->LiveHeapBytes = static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
  stats->ObtainedBytes = static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
  auto threads = ThreadCount();
  // Falls back to 1, as the calling thread at least exists.
  stats->Tasks = threads && *threads > 0 ? *threads : 1;
}

void collectAndLogHealth(Container& c, ProcessStats* stats, const HealthReporterOptions& opts) {
  ReadProcessStats(stats);
  // Its own deadline, not the services' context: a record is still written
  // while shutdown cancels everything else.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts.QueryTimeout);

  std::map<int64_t, backup::BackupProgress> progress;
  if (c.BackupService) progress = c.BackupService->GetAllProgress(ctx);
  int64_t active = 0, queued = 0, errored = 0;
  // A phase not named here counts as active, so a new working phase needs no change, but a new
  // final one must be added to the exclusions.
  for (const auto& [id, p] : progress) {
    if (p.Phase == "error") {
      ++errored;
    } else if (p.Phase == "queued") {
      ++queued;
    } else if (p.Phase != "complete" && p.Phase != "cancelled") {
      ++active;
    }
  }

  // Stays 0 both without a source repository and when listing fails; the snapshot is logged either
  // way.
  int64_t sources_total = 0;
  if (c.SourceRepo) {
    auto sources = c.SourceRepo->List(ctx);
    if (sources.ok()) sources_total = static_cast<int64_t>(sources->size());
  }

  // In microseconds, the unit FinishedAt is compared in.
  const int64_t cutoff = opts.Clock->Now().Add(-std::chrono::hours(24)).UnixMicro();
  int64_t recent = 0, stale = 0;
  for (const auto& [id, p] : progress) {
    // Zero or less means no finish time. A backup completed 30 hours ago is stale, one that failed
    // 2 hours ago is both recent and errored, and one exactly at the cutoff is neither recent nor
    // stale.
    if (p.FinishedAt <= 0) continue;
    if (p.FinishedAt > cutoff) ++recent;
    if (p.Phase == "complete" && p.FinishedAt < cutoff) ++stale;
  }
  cancel();

  // The division drops the fraction: 1.5 MiB is logged as 1.
  constexpr uint64_t kMiB = 1024 * 1024;
  base::Log().Info("health snapshot", {{"component", "health-reporter"},
                                       {"sources_total", sources_total},
                                       {"backups_active", active},
                                       {"backups_queued", queued},
                                       {"backups_errored", errored},
                                       {"backups_recent_24h", recent},
                                       {"backups_stale_24h", stale},
                                       {"heap_alloc_mb", stats->LiveHeapBytes / kMiB},
                                       {"heap_sys_mb", stats->ObtainedBytes / kMiB},
                                       {"tasks", stats->Tasks}});
}

void startHealthReporter(const base::Context& ctx, std::shared_ptr<Container> c, HealthReporterOptions opts) {
  auto on_panic = [](const std::string& what) {
    base::Log().Error("health reporter panic", {{"component", "health-reporter"}, {"panic", what}});
  };
  base::WaitGroup* wg = opts.Tasks;
  StartTask(
      ctx, wg,
      [c = std::move(c), opts = std::move(opts)](const base::Context& task_ctx) {
        // Lives in the task across ticks; each pass overwrites its figures before logging them.
        ProcessStats stats;
        TickerLoop(task_ctx, *opts.Clock, opts.FirstDelay, opts.Interval,
                   [&] { collectAndLogHealth(*c, &stats, opts); });
      },
      on_panic);
}

}  // namespace tarnel::app
