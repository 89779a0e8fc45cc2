// The patrol domain: the daily patrol with its pending-sync recovery, built
// from the container and published for the API, started after the uploads
// an earlier process left "syncing" are reset, and stopped (waiting for its
// loops and retries) at shutdown.
#include "pkg/app/container.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/safety/patrol_service.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::bootstrap {

void startPatrolService(const base::Context&, const DeferredArgs& args) {
  auto& c = *args.container;
  safety::PatrolServiceDeps d;
  d.sourceRepo = c.SourceRepo;
  d.cloudBackendRepo = c.CloudBackendRepo;
  d.backendFactory = c.BackendFactory;
  d.peerRepo = c.PeerRepo;
  d.settingsService = c.SettingsService;
  d.logService = c.LogService;
  d.events = c.Events;
  d.dataDir = c.DataDir;
  d.deviceID = c.DeviceID;
  d.retentionSvc = c.RetentionService;
  d.crossRepoGuard = c.CrossRepoGuard;
  d.pendingSyncRepo = c.PendingSyncRepo;
  d.syncService = c.SyncService;
  if (auto retrier = cloudSyncRetrier()) {
    d.cloudSyncRetryFn = [retrier](const base::Context& ctx, int64_t sourceID, const std::string& repoPath,
                                   const std::string& timestamp) {
      return retrier->RetryCloudSync(ctx, sourceID, repoPath, timestamp);
    };
  }
  d.pinRepo = c.PinRepo;
  d.noteRepo = c.SnapshotNoteRepo;
  d.snapshotRepo = c.SnapshotRepo;
  d.snapshotTargetRepo = c.SnapshotTargetRepo;
  d.registryMetaFn = services::PopulateSourceRegistryMetadata;
  d.registryUpdater = c.SourceRegistryUpdater;
  d.backups = c.BackupService;
  d.db = c.DB;
  d.configRepo = c.ConfigRepo;
  const base::Time processStart = args.process_start;
  d.firstPassStuckAge = [processStart] { return stuckSyncingAge(base::Now(), processStart); };
  auto svc = safety::NewPatrolService(std::move(d));
  c.PatrolRunner.Set(svc);
  c.PatrolService.Set(svc);
}

bool stopPatrolService(const app::Container& c) { return stopIfSet(c.PatrolRunner.Get()); }

void startPatrolLoops(const base::Context& ctx, const DeferredArgs& args) {
  if (auto svc = args.container->PatrolRunner.Get()) svc->Start(ctx);
}

}  // namespace tarnel::bootstrap
