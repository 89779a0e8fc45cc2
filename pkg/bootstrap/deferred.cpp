// The deferred start: the second half of start-up, run as one task after
// the API server is listening. It repairs old data, builds the background
// services into the container and starts their loops.
//
// Steps run one after the other in the fixed order; a step whose service is
// not part of this program yet is one `notBuilt(...)` line that the service's
// own code replaces with its construction.
#include "pkg/bootstrap/deferred.h"

#include <set>

#include "pkg/app/cloud_health.h"
#include "pkg/app/container.h"
#include "pkg/app/maintenance_scheduler.h"
#include "pkg/app/startup_migrations.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/power_service.h"
#include "pkg/infra/services/schedule_service.h"
#include "pkg/infra/services/source_service.h"
#include "pkg/infra/services/volume_service.h"
#include "pkg/infra/services/watch_service.h"
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"
#include "pkg/infra/telemetry/telemetry.h"

namespace tarnel::bootstrap {

namespace {

base::Logger Log(const char* component) { return base::Log().With({{"component", component}}); }

// A step whose service this program does not build yet.
void notBuilt(const char*) {}

// What shutdown keeps of the volume service.
class volumeStopper final : public app::VolumeStopper {
 public:
  explicit volumeStopper(std::shared_ptr<services::VolumeService> v) : v_(std::move(v)) {}
  void Stop() override { v_->Stop(); }

 private:
  std::shared_ptr<services::VolumeService> v_;
};

// Backslashes as "/", then cleaned: the form in which two spellings of one
// folder compare equal. Local paths keep their case.
std::string PathKey(const std::string& p) {
  std::string s = p;
  for (auto& ch : s) {
    if (ch == '\\') ch = '/';
  }
  return pathutil::Clean(s);
}

}  // namespace

std::vector<std::string> maintenanceRepoPaths(const base::Context& ctx, source::SourceRepo* sources,
                                              peer::ReceiveRepoRepo* receive) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    if (!seen.insert(PathKey(p)).second) return;
    out.push_back(p);
  };
  if (sources) {
    auto all = sources->GetAllRepoPaths(ctx);
    if (!all.ok()) {
      Log("bootstrap").Warn("cannot enumerate source repos for maintenance", {{"error", all.error()}});
    } else {
      for (const auto& [id, paths] : *all) {
        for (const auto& p : paths) add(p);
      }
    }
  }
  if (receive) {
    auto list = receive->List(ctx);
    if (!list.ok()) {
      Log("bootstrap").Warn("cannot enumerate peer receive repos for maintenance", {{"error", list.error()}});
    } else {
      for (const auto& r : *list) add(r.Path);
    }
  }
  return out;
}

base::Time peerUploadWindow(const base::Context& ctx, peer::ReceiveRepoRepo* receive, peer::SyncSessionRepo* sessions,
                            const std::string& repo_path) {
  if (!receive || !sessions || repo_path.empty()) return base::Time();
  std::string want = PathKey(repo_path);
  auto repos = receive->List(ctx);
  if (!repos.ok()) {
    Log("bootstrap").Warn("cannot check peer receive repos for in-flight uploads", {{"error", repos.error()}});
    return base::Time();
  }
  for (const auto& r : *repos) {
    if (PathKey(r.Path) != want) continue;
    auto active = sessions->ListActiveByRepo(ctx, r.ID);
    if (!active.ok()) {
      Log("bootstrap")
          .Warn("cannot list active peer sessions for in-flight uploads",
                {{"repo_id", r.ID}, {"error", active.error()}});
      return base::Time();
    }
    int64_t earliest = 0;
    for (const auto& s : *active) {
      if (earliest == 0 || s.StartedAt < earliest) earliest = s.StartedAt;
    }
    return earliest == 0 ? base::Time() : base::Time::FromUnixMicro(earliest);
  }
  return base::Time();
}

std::pair<std::string, bool> requeueAlreadyHandled(const base::Error& err) {
  if (base::Is(err, backup::ErrTooRecent)) return {"minimum backup interval not elapsed", true};
  if (base::Is(err, backup::ErrAlreadyRunning)) return {"another backup for this source is already running", true};
  return {"", false};
}

base::Duration stuckSyncingAge(base::Time now, base::Time process_start) {
  base::Duration age = now.Sub(process_start);
  return age < base::Duration(0) ? base::Duration(0) : age;
}

void StartDeferred(const base::Context& ctx, const DeferredArgs& args) {
  auto start = base::Now();
  const auto& c = args.container;
  auto body = [&] {
    // 2. Start-up data migrations and clean-ups.
    app::StartupRepairOptions repairs;
    repairs.BackfillAutoExcludes = [c](const base::Context& rctx) {
      return services::BackfillAutoExcludes(rctx, c->SourceService.get(), c->RepositoryRepo.get(), c->DataDir);
    };
    app::runStartupRepairs(ctx, *c, repairs);
    // 3. The snapshot indexer.
    notBuilt("indexer");  // IndexerService->Start(ctx)
    // 4. Notes and pins back from their JSON copies.
    if (auto notes = std::dynamic_pointer_cast<sqlite::DualWriteSnapshotNoteRepo>(c->SnapshotNoteRepo)) {
      notes->RecoverFromJSON(ctx);
    }
    if (auto pins = std::dynamic_pointer_cast<sqlite::DualWritePinRepo>(c->PinRepo)) pins->RecoverFromJSON(ctx);
    // 5. Backup sessions an earlier process left running.
    if (c->SessionService) {
      auto rec = c->SessionService->RecoverStaleSessions(ctx);
      if (rec.Recovered > 0) {
        Log("bootstrap-deferred")
            .Info("recovered stale running sessions",
                  {{"count", rec.Recovered}, {"requeue", static_cast<int64_t>(rec.Requeue.size())}});
      }
      std::shared_ptr<backup::Service> backups = c->BackupService;
      for (int64_t id : rec.Requeue) {
        if (!backups) break;
        base::Go(ctx, [backups, id](const base::Context& tctx) {
          auto st = backups->BackupSource(tctx, id, "schedule");
          if (st.ok()) return;
          auto [reason, handled] = requeueAlreadyHandled(st.error());
          if (handled) {
            Log("bootstrap-deferred")
                .Info("scheduled backup requeue skipped: already handled", {{"source_id", id}, {"reason", reason}});
          } else {
            Log("bootstrap-deferred")
                .Error("failed to requeue scheduled backup", {{"source_id", id}, {"error", st.error()}});
          }
        });
      }
    }
    // 6. The patrol.
    notBuilt("patrol");  // build PatrolService
    // 7. Uploads that an earlier process left "syncing" can no longer be
    //    running: put them into the error state. Only those begun before
    //    this process started; this process's own uploads are left alone.
    if (c->SnapshotTargetRepo) {
      auto reset = c->SnapshotTargetRepo->ResetStuckSyncing(ctx, stuckSyncingAge(base::Now(), args.process_start));
      if (!reset.ok()) {
        base::Log().Error("startup: failed to reset stuck syncing targets", {{"error", reset.error()}});
      } else if (!reset->empty()) {
        base::Log().Info("startup: reset stuck syncing targets", {{"count", static_cast<int64_t>(reset->size())}});
      }
    }
    // 8.-14. Patrol start, anomaly guard, drills, note sync and invites,
    //        peer service, peer identity and mDNS, peer health check.
    notBuilt("patrol start");   // PatrolService->Start(ctx)
    notBuilt("anomaly guard");  // build, store and start AnomalyGuard
    notBuilt("drill service");  // build, store and start DrillService
    notBuilt("note sync");      // NoteSyncService and InviteService adapters
    notBuilt("peer service");   // PeerService, PeerServer, PeerDiscovery, session clean-up loop
    notBuilt("peer identity");  // EnsureDevice, then mDNS registration
    notBuilt("peer health");    // the peer health check loop
    // 15. The usage ping, unless TARNEL_TELEMETRY is "0".
    if (telemetry::EnabledByEnvironment()) {
      std::weak_ptr<source::SourceRepo> sources = c->SourceRepo;
      auto ping = telemetry::NewService(telemetry::DefaultServerURL(), c->DeviceID, args.version, [sources] {
        auto repo = sources.lock();
        if (!repo) return int64_t{0};
        auto list = repo->List(base::Context::Background());
        return list.ok() ? static_cast<int64_t>(list->size()) : int64_t{0};
      });
      c->TelemetryService.Set(ping);
      ping->Start();
    }
    // 16. The peer upload window for garbage collection.
    notBuilt("upload window");  // RetentionService->SetActiveUploadWindowProvider(peerUploadWindow)
    // 17. The maintenance scheduler: retention and garbage collection every
    //     6 h, the first pass 15 min after start. It needs the retention
    //     service.
    if (c->RetentionService) {
      auto sched =
          maintenance::NewScheduler(c->RetentionService, std::chrono::hours(6), maintenance::ScheduledSafetyParams());
      sched->SetStartupDelay(std::chrono::minutes(15));
      sched->SetSourceRepo(c->SourceRepo);
      std::weak_ptr<app::Container> weak = c;
      sched->SetRepoPathProvider([weak](const base::Context& pctx) {
        auto ctr = weak.lock();
        if (!ctr) return std::vector<std::string>{};
        return maintenanceRepoPaths(pctx, ctr->SourceRepo.get(), ctr->ReceiveRepoRepo.get());
      });
      c->MaintenanceScheduler.Set(sched);
      sched->Start(ctx, {});
      Log("bootstrap-deferred").Info("maintenance scheduler started (interval=6h, startupDelay=15m)");
    }
    // 18.-22. Health monitor, staging processor, schedule and watch, volume
    //         arrival, power monitor.
    notBuilt("health monitor");  // build HealthMonitor (never started)
    if (c->StagingService) c->StagingService->StartBackgroundProcessor(ctx);
    {
      // The schedule service owns the watch service: its Start starts the
      // watches and its Stop stops them.
      auto sched = services::NewScheduleService(c->SourceRepo, c->Events);
      auto watch = services::NewWatchService(c->SourceRepo, c->Events, c->BackupService);
      sched->SetWatchService(watch);
      sched->SetBackupService(c->BackupService);
      sched->SetVerificationService(c->VerificationService);
      sched->SetSettingsService(c->SettingsService);
      c->ScheduleService.Set(sched);
      c->WatchService.Set(watch);
      if (auto st = sched->Start(ctx); !st.ok()) {
        Log("bootstrap-deferred").Error("failed to start schedule service", {{"error", st.error()}});
      }
    }
    {
      auto volumes = services::NewVolumeService(c->SourceRepo, c->RepositoryRepo, c->BackupService);
      if (auto st = volumes->Start(ctx); !st.ok()) {
        Log("bootstrap-deferred").Error("failed to start volume service", {{"error", st.error()}});
      }
      c->VolumeService.Set(std::make_shared<volumeStopper>(volumes));
    }
    services::NewPowerMonitor(c->Events, std::chrono::seconds(15), std::chrono::seconds(90))->Start(ctx);
    // 23. The cloud repository health checker and the health reporter.
    {
      app::CloudHealthOptions health;
      health.Factory = c->BackendFactory;
      app::startCloudHealthChecker(ctx, c, std::move(health));
    }
    app::startHealthReporter(ctx, c);
    Log("bootstrap-deferred").Info("background services started", {{"duration", base::Now().Sub(start)}});
  };
  if (auto panic = base::CatchPanic(body)) {
    Log("bootstrap-deferred").Info("panic", {{"panic", *panic}});
  }
}

}  // namespace tarnel::bootstrap
