// The lifecycle list and the core init that walks it.
//
// The entries stand in construction order. Comments name what a part that is
// not built yet will hold; the numbers are the steps of the core init.
#include "pkg/bootstrap/lifecycle.h"

#include <algorithm>

#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"

namespace tarnel::bootstrap {

base::Status notBuilt(const base::Context&, app::Container&) { return base::OkStatus(); }
void notBuilt(const base::Context&, const DeferredArgs&) {}
bool notBuilt(const app::Container&) { return false; }

namespace {

const Subsystem kLifecycle[] = {
    // 1.-2. The activity log and the delete audit over the database.
    {.Name = "log service", .Init = wireLogService, .Stop = {StopStep::kLogService, stopLogService}},
    {.Name = "delete audit", .Init = wireDeleteAudit},
    // 3. The repository operation locks and the cloud backend factory,
    //    then the retention service over them: SetAuditService, and one
    //    task that finishes the pending manifest removals and the pending
    //    collections; in the deferred start
    //    SetActiveUploadWindowProvider(peerUploadWindow).
    {.Name = "repository operation locks", .Init = wireRepoOpLocks},
    {.Name = "cloud backend factory", .Init = wireBackendFactory},
    {.Name = "retention service", .Init = wireRetentionService, .Start = {Stage::kUploadWindow, startUploadWindow}},
    // 4. The source service; the retention service is its manifest
    //    cleaner.
    {.Name = "source service", .Init = wireSourceService},
    // 5. PluginManager with the built-in plugins, JS plugins, dependency
    //    check.
    {.Name = "plugin manager", .Init = wirePluginManager},
    // 6. The repository service.
    {.Name = "repository service", .Init = wireRepositoryService},
    // 7.-8. The manifest reader, which the retention service tells of
    //    deleted snapshots, and the snapshot service, which deletes through
    //    the retention service.
    {.Name = "snapshot service", .Init = wireSnapshotService, .Start = {Stage::kNotesAndPins, startNotesAndPins}},
    // 9. The recovery service.
    {.Name = "recovery service", .Init = wireRecoveryService},
    // 10. The cloud-backend service.
    {.Name = "cloud service", .Init = wireCloudService},
    // 11. The sync-control service (CancelAll(0) at shutdown); the deferred
    //     start puts the uploads an earlier process left running into the
    //     error state.
    {.Name = "sync service",
     .Init = wireSyncService,
     .Start = {Stage::kStuckUploads, startStuckUploads},
     .Stop = {StopStep::kSync, stopSyncService}},
    // 12. The settings.
    {.Name = "settings", .Init = wireSettings},
    // 13. The notification service; closed right after the backup service,
    //     so that no publisher of its topics outlives it.
    {.Name = "notify service", .Init = wireNotifyService, .Stop = {StopStep::kNotify, stopNotifyService}},
    // 14. MountService (UnmountAll at shutdown).
    {.Name = "mount service", .Init = wireMountService, .Stop = {StopStep::kMount, stopMountService}},
    // 15. The compliance check.
    {.Name = "compliance service", .Init = wireComplianceService},
    // 16. The verification service, handed to the retention service.
    {.Name = "verification service", .Init = wireVerificationService},
    // 17. The note-writing service.
    {.Name = "note-writing service", .Init = wireAIService},
    // 18. The session service; the deferred start recovers the sessions an
    //     earlier process left running.
    {.Name = "session service", .Init = wireSessionService, .Start = {Stage::kStaleSessions, startStaleSessions}},
    // 19. The oversight service; its background verification stops with
    //     the health monitor.
    {.Name = "oversight service", .Init = wireOversightService},
    // 20. The staging service; its background processor starts in the
    //     deferred start.
    {.Name = "staging service",
     .Init = wireStagingService,
     .Start = {Stage::kStagingProcessor, startStagingProcessor},
     .Stop = {StopStep::kStaging, stopStagingService}},
    // 21. The Notion sync service, then Init (the legacy settings
    //     migration in the background).
    {.Name = "notion service", .Init = wireNotionService},
    // 22. The database dump service.
    {.Name = "database dump service", .Init = wireDatabaseService},
    // 23. The import of sources from repositories written elsewhere.
    {.Name = "repository import", .Init = wireRepoImportService},
    // 24. The upload and disk-write rate limiters.
    {.Name = "upload limiter", .Init = wireUploadLimiter, .Stop = {StopStep::kUploadLimiter, stopUploadLimiter}},
    {.Name = "disk write limiter",
     .Init = wireDiskWriteLimiter,
     .Stop = {StopStep::kDiskWriteLimiter, stopDiskWriteLimiter}},
    // 25. MemoryGuard: min(total MiB * 3 / 4, 8192); Stop at shutdown.
    {.Name = "memory guard", .Init = wireMemoryGuard, .Stop = {StopStep::kMemoryGuard, stopMemoryGuard}},
    // 26. Callbacks, then the stored rates.
    {.Name = "config mirror", .Init = wireConfigMirror, .Stop = {StopStep::kConfigMirror, stopConfigMirror}},
    {.Name = "schedule service",
     .Init = wireSourceChangeHook,
     .Start = {Stage::kSchedule, startSchedule},
     .Stop = {StopStep::kSchedule, stopSchedule}},
    {.Name = "stored rates", .Init = wireStoredRates},
    // 27. The restore service.
    {.Name = "restore service", .Init = wireRestoreService, .Stop = {StopStep::kRestore, stopRestoreService}},
    // 28. IndexerService; Start(ctx) in the deferred start, Stop (waits for
    //     its loop) at shutdown.
    {.Name = "indexer service",
     .Init = wireIndexerService,
     .Start = {Stage::kIndexer, startIndexer},
     .Stop = {StopStep::kIndexer, stopIndexer}},
    // 29. The cross-repository guard, read by the API routes when they are
    //     registered.
    {.Name = "cross-repo guard", .Init = wireCrossRepoGuard},
    // 30. The backup service.
    {.Name = "backup service", .Init = wireBackupService, .Stop = {StopStep::kBackup, stopBackupService}},
    // 31. The notification listeners on the bus.
    {.Name = "notify start", .Init = startNotifyListeners},
    // 32. The diagnose service with its 15 rules and the repair executor;
    //     the API server's TLS state is handed to it once the server exists.
    {.Name = "diagnose service", .Init = wireDiagnoseService},
    // 33. The staging service's backups and note retention.
    {.Name = "staging backups", .Init = wireStagingBackups},
    // 34. The oversight service's collaborators: the backup service, the
    //     cloud backends, the peers and the keys.
    {.Name = "oversight wiring", .Init = wireOversightDeps},

    // Built by the deferred start.
    {.Name = "startup repairs", .Start = {Stage::kRepairs, startRepairs}},
    // PatrolService: built, started after the stuck uploads are reset, Stop
    // (waits for its loops) at shutdown.
    {.Name = "patrol service",
     .Start = {Stage::kPatrol, startPatrolService},
     .Stop = {StopStep::kPatrol, stopPatrolService}},
    {.Name = "patrol start", .Start = {Stage::kPatrolStart, startPatrolLoops}},
    // AnomalyGuard and DrillService: built, stored and started; cancelled
    // and waited for at shutdown.
    {.Name = "anomaly guard",
     .Start = {Stage::kAnomalyGuard, startAnomalyGuard},
     .Stop = {StopStep::kAnomalyGuard, stopAnomalyGuard}},
    {.Name = "drill service", .Start = {Stage::kDrills, startDrills}, .Stop = {StopStep::kDrill, stopDrills}},
    // The note sync and invite services behind their adapters.
    {.Name = "note sync", .Start = {Stage::kNoteSync, startNoteSync}},
    // PeerService, PeerServer, PeerDiscovery (none yet); the upload-session
    // clean-up loop comes with the receive repositories.
    {.Name = "peer service", .Start = {Stage::kPeerService, startPeerService}},
    // EnsureDevice, then the discovery registration when there is one.
    {.Name = "peer identity", .Start = {Stage::kPeerIdentity, startPeerIdentity}},
    // The peer health check loop.
    {.Name = "peer health", .Start = {Stage::kPeerHealth, startPeerHealth}},
    {.Name = "usage ping", .Start = {Stage::kUsagePing, startUsagePing}, .Stop = {StopStep::kUsagePing, stopUsagePing}},
    {.Name = "maintenance scheduler",
     .Start = {Stage::kMaintenance, startMaintenance},
     .Stop = {StopStep::kMaintenance, stopMaintenance}},
    // The health monitor: built and started; stopped, with the oversight
    // service's background verification, before the log service and the
    // database close.
    {.Name = "health monitor",
     .Start = {Stage::kHealthMonitor, startHealthMonitor},
     .Stop = {StopStep::kHealthMonitor, stopHealthMonitor}},
    {.Name = "volume service", .Start = {Stage::kVolumes, startVolumes}, .Stop = {StopStep::kVolume, stopVolumes}},
    {.Name = "power monitor", .Start = {Stage::kPower, startPowerMonitor}},
    {.Name = "cloud health checker", .Start = {Stage::kCloudHealth, startCloudHealth}},
    {.Name = "health reporter", .Start = {Stage::kHealthReporter, startHealthReports}},
};

template <class Key>
std::vector<const Subsystem*> sortedBy(Key key) {
  std::vector<const Subsystem*> out;
  for (const auto& s : kLifecycle) {
    if (static_cast<int>(key(s)) != 0) out.push_back(&s);
  }
  std::stable_sort(out.begin(), out.end(), [&](const Subsystem* a, const Subsystem* b) { return key(*a) < key(*b); });
  return out;
}

}  // namespace

std::span<const Subsystem> Lifecycle() { return kLifecycle; }

std::vector<const Subsystem*> ByStartStage() {
  return sortedBy([](const Subsystem& s) { return s.Start.At; });
}

std::vector<const Subsystem*> ByStopStep() {
  return sortedBy([](const Subsystem& s) { return s.Stop.At; });
}

base::Status initCoreServices(const base::Context& ctx, app::Container& c, const std::string&) {
  for (const auto& s : kLifecycle) {
    if (!s.Init) continue;
    if (auto st = s.Init(ctx, c); !st.ok()) return st;
  }
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
