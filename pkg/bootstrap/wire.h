// The wiring of each domain, one wire_<domain>.cpp per domain: the
// functions that the lifecycle list names for construction (wire...), the
// deferred start (start...) and shutdown (stop...). Each builds its services
// from the container's repositories and the services built before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/bootstrap/startup.h"

namespace tarnel::api {
class APIServer;
}
namespace tarnel::services {
class restoreHelper;
class CloudSyncRetrier;
}  // namespace tarnel::services

namespace tarnel::peer {
class PeerService;
}

namespace tarnel::bootstrap {

// Calls Stop on `part` when it is there; false when it is not.
template <class T>
bool stopIfSet(const std::shared_ptr<T>& part) {
  if (!part) return false;
  part->Stop();
  return true;
}

// wire_config.cpp: the activity log, the delete audit, the settings and the
// configuration mirror.
base::Status wireLogService(const base::Context& ctx, app::Container& c);
base::Status wireDeleteAudit(const base::Context& ctx, app::Container& c);
base::Status wireSettings(const base::Context& ctx, app::Container& c);
base::Status wireConfigMirror(const base::Context& ctx, app::Container& c);
bool stopConfigMirror(const app::Container& c);
bool stopLogService(const app::Container& c);

// wire_retention.cpp: the repository operation locks and the maintenance
// scheduler.
base::Status wireRepoOpLocks(const base::Context& ctx, app::Container& c);
base::Status wireRetentionService(const base::Context& ctx, app::Container& c);
void startUploadWindow(const base::Context& ctx, const DeferredArgs& args);
void startMaintenance(const base::Context& ctx, const DeferredArgs& args);
bool stopMaintenance(const app::Container& c);

// wire_source.cpp: the source service and the import of sources from
// repositories written elsewhere.
base::Status wireSourceService(const base::Context& ctx, app::Container& c);
base::Status wireRepoImportService(const base::Context& ctx, app::Container& c);

// wire_cloud.cpp: the cloud backend factory and the cloud-backend service.
base::Status wireBackendFactory(const base::Context& ctx, app::Container& c);
base::Status wireCloudService(const base::Context& ctx, app::Container& c);

// wire_repository.cpp: the repository service.
base::Status wireRepositoryService(const base::Context& ctx, app::Container& c);

// wire_snapshot.cpp: the manifest reader and the snapshot service.
base::Status wireSnapshotService(const base::Context& ctx, app::Container& c);
void startNotesAndPins(const base::Context& ctx, const DeferredArgs& args);

// wire_recovery.cpp: the recovery service.
base::Status wireRecoveryService(const base::Context& ctx, app::Container& c);

// wire_sync.cpp: the sync-control service, the uploads an earlier process
// left running, the compliance check, note sync and team invites.
base::Status wireSyncService(const base::Context& ctx, app::Container& c);
bool stopSyncService(const app::Container& c);
void startStuckUploads(const base::Context& ctx, const DeferredArgs& args);
base::Status wireComplianceService(const base::Context& ctx, app::Container& c);
void startNoteSync(const base::Context& ctx, const DeferredArgs& args);

// wire_verification.cpp: the verification service.
base::Status wireVerificationService(const base::Context& ctx, app::Container& c);

// wire_ai.cpp: the note-writing service.
base::Status wireAIService(const base::Context& ctx, app::Container& c);

// wire_plugin.cpp: the plugin manager with the JavaScript plugins and the
// dependency check.
base::Status wirePluginManager(const base::Context& ctx, app::Container& c);
// wire_notion.cpp: the Notion sync service.
base::Status wireNotionService(const base::Context& ctx, app::Container& c);

// wire_crossrepo.cpp: the cross-repository guard.
base::Status wireCrossRepoGuard(const base::Context& ctx, app::Container& c);

// wire_backup.cpp: the session service and the backup service.
base::Status wireSessionService(const base::Context& ctx, app::Container& c);
void startStaleSessions(const base::Context& ctx, const DeferredArgs& args);
base::Status wireBackupService(const base::Context& ctx, app::Container& c);
bool stopBackupService(const app::Container& c);
// The retry of one failed upload, over the upload wireBackupService built;
// null before it ran.
std::shared_ptr<services::CloudSyncRetrier> cloudSyncRetrier();

// wire_patrol.cpp: the patrol, built and published (stopped at shutdown),
// then started once the stuck uploads of an earlier process are reset.
void startPatrolService(const base::Context& ctx, const DeferredArgs& args);
bool stopPatrolService(const app::Container& c);
void startPatrolLoops(const base::Context& ctx, const DeferredArgs& args);

// wire_notify.cpp: the notification service, its listeners on the bus.
base::Status wireNotifyService(const base::Context& ctx, app::Container& c);
base::Status startNotifyListeners(const base::Context& ctx, app::Container& c);
bool stopNotifyService(const app::Container& c);

// wire_mount.cpp: the snapshot mount service.
base::Status wireMountService(const base::Context& ctx, app::Container& c);
bool stopMountService(const app::Container& c);

// wire_staging.cpp: the staging service.
base::Status wireStagingService(const base::Context& ctx, app::Container& c);
base::Status wireStagingBackups(const base::Context& ctx, app::Container& c);
void startStagingProcessor(const base::Context& ctx, const DeferredArgs& args);
// Ends the staging service's tasks (its processor, note writers and folder
// removals) and waits for them.
bool stopStagingService(const app::Container& c);

// wire_database.cpp: the database dump service.
base::Status wireDatabaseService(const base::Context& ctx, app::Container& c);

// wire_limits.cpp: the upload and disk-write rate limiters.
base::Status wireUploadLimiter(const base::Context& ctx, app::Container& c);
base::Status wireDiskWriteLimiter(const base::Context& ctx, app::Container& c);
base::Status wireStoredRates(const base::Context& ctx, app::Container& c);
bool stopUploadLimiter(const app::Container& c);
bool stopDiskWriteLimiter(const app::Container& c);

// wire_restore.cpp: the restore service, and the blob reader that restores
// and mounts share: the container's keys and encryptor, remote repositories
// through the remote opener.
base::Status wireRestoreService(const base::Context& ctx, app::Container& c);
std::shared_ptr<services::restoreHelper> newBlobReader(const app::Container& c);
bool stopRestoreService(const app::Container& c);

// wire_schedule.cpp: the schedule service with its watches, the volume
// service and the power monitor.
base::Status wireSourceChangeHook(const base::Context& ctx, app::Container& c);
void startSchedule(const base::Context& ctx, const DeferredArgs& args);
bool stopSchedule(const app::Container& c);
void startVolumes(const base::Context& ctx, const DeferredArgs& args);
bool stopVolumes(const app::Container& c);
void startPowerMonitor(const base::Context& ctx, const DeferredArgs& args);

// wire_oversight.cpp: the oversight service and its late collaborators.
base::Status wireOversightService(const base::Context& ctx, app::Container& c);
base::Status wireOversightDeps(const base::Context& ctx, app::Container& c);

// wire_diagnose.cpp: the diagnose service with its collector, rules and
// repair executor; then, once the API server exists, the server as the
// diagnosis's TLS source and certificate repairer (nothing without one).
base::Status wireDiagnoseService(const base::Context& ctx, app::Container& c);
void wireDiagnoseTLS(app::Container& c, const std::shared_ptr<api::APIServer>& srv);

// wire_health.cpp: the health monitor, the usage ping, the cloud repository
// health checker and the health reporter. The health monitor's stop also
// stops the oversight service's background verification.
void startHealthMonitor(const base::Context& ctx, const DeferredArgs& args);
bool stopHealthMonitor(const app::Container& c);
void startUsagePing(const base::Context& ctx, const DeferredArgs& args);
bool stopUsagePing(const app::Container& c);
void startCloudHealth(const base::Context& ctx, const DeferredArgs& args);
void startHealthReports(const base::Context& ctx, const DeferredArgs& args);

// wire_safety.cpp: the process memory guard, the indexer with the preview
// cache, the anomaly guard and the restore drills.
base::Status wireMemoryGuard(const base::Context& ctx, app::Container& c);
bool stopMemoryGuard(const app::Container& c);
base::Status wireIndexerService(const base::Context& ctx, app::Container& c);
void startIndexer(const base::Context& ctx, const DeferredArgs& args);
bool stopIndexer(const app::Container& c);
void startAnomalyGuard(const base::Context& ctx, const DeferredArgs& args);
bool stopAnomalyGuard(const app::Container& c);
void startDrills(const base::Context& ctx, const DeferredArgs& args);
bool stopDrills(const app::Container& c);

// wire_peer.cpp: the peer service, this server's peer identity and the
// peer health check.
void startPeerService(const base::Context& ctx, const DeferredArgs& args);
void startPeerIdentity(const base::Context& ctx, const DeferredArgs& args);
void startPeerHealth(const base::Context& ctx, const DeferredArgs& args);
// The health check's state of one peer: consecutive failed pings and the
// instant before which it is not pinged again.
struct peerBackoff {
  int failCount = 0;
  base::Time nextPing;
};
// One pass of the health check over the listed peers at `now`; keeps only
// the back-off of peers that are listed, active and have a host.
void peerHealthPass(const base::Context& ctx, peer::PeerService& svc, std::map<int64_t, peerBackoff>& backoff,
                    base::Time now);

// wire_repairs.cpp: the start-up data migrations and clean-ups.
void startRepairs(const base::Context& ctx, const DeferredArgs& args);

}  // namespace tarnel::bootstrap
