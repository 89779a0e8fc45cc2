// The retention domain: the repository operation locks that backups and
// retention share, and the maintenance scheduler with the repository paths
// it keeps and the peer upload window that garbage collection waits for.
#include <set>

#include "pkg/app/container.h"
#include "pkg/app/maintenance_scheduler.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::bootstrap {

// Gathers the paths of the source repositories first, then those of the peer receive repositories.
// A null store is skipped, and a listing that fails is only logged, so the result may be partial
// or empty but the other half is still kept.
std::vector<std::string> maintenanceRepoPaths(const base::Context& ctx, source::SourceRepo* sources,
                                              peer::ReceiveRepoRepo* receive) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    // Duplicates are judged by the path key, while the list keeps the spelling that came first. A
    // repository used by several sources is thus returned once.
    if (!seen.insert(pathutil::RepoPathKey(p)).second) return;
    out.push_back(p);
  };
  if (sources) {
    auto all = sources->GetAllRepoPaths(ctx);
    if (!all.ok()) {
      BootLog().Warn("cannot enumerate source repos for maintenance", {{"error", all.error()}});
    } else {
      for (const auto& [id, paths] : *all) {
        for (const auto& p : paths) add(p);
      }
    }
  }
  if (receive) {
    auto list = receive->List(ctx);
    if (!list.ok()) {
      BootLog().Warn("cannot enumerate peer receive repos for maintenance", {{"error", list.error()}});
    } else {
      for (const auto& r : *list) add(r.Path);
    }
  }
  return out;
}

// Returns the start of the oldest peer session still active in the repository, or a zero time when
// there is none. A failed lookup comes back as an error, so the caller can tell "no uploads" from
// "could not find out".
base::Result<base::Time> peerUploadWindow(const base::Context& ctx, peer::ReceiveRepoRepo* receive,
                                          peer::SyncSessionRepo* sessions, const std::string& repo_path) {
  if (!receive || !sessions || repo_path.empty()) return base::Time();
  // Both sides are compared by key, the same measure maintenanceRepoPaths uses to tell
  // repositories apart.
  std::string want = pathutil::RepoPathKey(repo_path);
  auto repos = receive->List(ctx);
  if (!repos.ok()) return base::Errorf("check peer receive repos for in-flight uploads: %w", repos.error());
  for (const auto& r : *repos) {
    if (pathutil::RepoPathKey(r.Path) != want) continue;
    auto active = sessions->ListActiveByRepo(ctx, r.ID);
    if (!active.ok()) return base::Errorf("list active peer sessions for in-flight uploads: %w", active.error());
    // Zero stands for "none seen yet". With start times 500, 300 and 400 it becomes 500, then 300,
    // and stays there; the value is in microseconds since the Unix epoch.
    int64_t earliest = 0;
    for (const auto& s : *active) {
      if (earliest == 0 || s.StartedAt < earliest) earliest = s.StartedAt;
    }
    return earliest == 0 ? base::Time() : base::Time::FromUnixMicro(earliest);
  }
  return base::Time();
}

// Has to run before wireRetentionService, which copies this pointer; a table created afterwards
// would not be the one the service locks on.
base::Status wireRepoOpLocks(const base::Context&, app::Container& c) {
  c.RepoOpLocks = retention::NewRepoOpLocks();
  return base::OkStatus();
}

// The retention service over the shared lock table (built above it). Its
// start-up task finishes the manifest removals and the collections that an
// earlier process left pending.
base::Status wireRetentionService(const base::Context& ctx, app::Container& c) {
  retention::ServiceDeps d;
  d.sourceRepo = c.SourceRepo;
  d.snapshotRepo = c.SnapshotRepo;
  d.snapshotTargetRepo = c.SnapshotTargetRepo;
  d.pinRepo = c.PinRepo;
  d.snapshotNoteRepo = c.SnapshotNoteRepo;
  d.logService = c.LogService;
  d.cloudBackendRepo = c.CloudBackendRepo;
  d.backendFactory = c.BackendFactory;
  d.keyStore = c.KeyStore;
  d.compressor = c.Compressor;
  d.configRepo = c.ConfigRepo;
  d.receiveRepos = c.ReceiveRepoRepo;
  d.repoOpLocks = c.RepoOpLocks;
  d.dataDir = c.DataDir;
  d.events = c.Events;
  // Kept under its concrete type so that the calls below can reach it; the container's field gets
  // the same object.
  auto svc = std::make_shared<retention::RetentionService>(ctx, std::move(d));
  c.RetentionService = svc;
  // Set before the recovery task is launched, so that the task already finds it in place.
  svc->SetAuditService(c.DeleteAuditService);
  // The task captures the service by value and so keeps it alive until recovery ends. Wiring goes
  // on without waiting for it.
  base::Go(ctx, [svc](const base::Context& tctx) { svc->RecoverPendingWork(tctx); });
  return base::OkStatus();
}

// Local collections wait for the peer uploads still in flight into the
// repository they collect.
void startUploadWindow(const base::Context&, const DeferredArgs& args) {
  // The setter belongs to the concrete class, so the container's pointer is cast back. An unset
  // service gives null, and then no provider is installed.
  auto svc = std::dynamic_pointer_cast<retention::RetentionService>(args.container->RetentionService);
  if (!svc) return;
  // The container owns the service and the service keeps this callback, so a strong pointer here
  // would form a cycle that never frees either.
  std::weak_ptr<app::Container> weak = args.container;
  svc->SetActiveUploadWindowProvider(
      [weak](const base::Context& ctx, const std::string& repo) -> base::Result<base::Time> {
        auto ctr = weak.lock();
        // With the container gone there are no stores to ask, and the answer is the same zero time
        // as for no uploads.
        if (!ctr) return base::Time();
        return peerUploadWindow(ctx, ctr->ReceiveRepoRepo.get(), ctr->SyncSessionRepo.get(), repo);
      });
}

// Retention and garbage collection every 6 h, the first pass 15 min after
// start. It needs the retention service.
void startMaintenance(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  if (!c->RetentionService) return;
  auto sched =
      maintenance::NewScheduler(c->RetentionService, std::chrono::hours(6), maintenance::ScheduledSafetyParams());
  sched->SetStartupDelay(std::chrono::minutes(15));
  sched->SetSourceRepo(c->SourceRepo);
  // Weak for the same reason: the container holds the scheduler, which holds the provider. The
  // paths are looked up on each call, so repositories added later are included.
  std::weak_ptr<app::Container> weak = c;
  sched->SetRepoPathProvider([weak](const base::Context& pctx) {
    auto ctr = weak.lock();
    if (!ctr) return std::vector<std::string>{};
    return maintenanceRepoPaths(pctx, ctr->SourceRepo.get(), ctr->ReceiveRepoRepo.get());
  });
  // One scheduler fills both slots. They are set before Start, so shutdown can find it as soon as
  // it runs.
  c->MaintenanceScheduler.Set(sched);
  c->SafetyParamsSetter.Set(sched);
  sched->Start(ctx, {});
  DeferredLog().Info("maintenance scheduler started (interval=6h, startupDelay=15m)");
}

// The slot is still empty if startMaintenance returned early for lack of a retention service.
bool stopMaintenance(const app::Container& c) { return stopIfSet(c.MaintenanceScheduler.Get()); }

}  // namespace tarnel::bootstrap
