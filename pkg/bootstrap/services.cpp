// initCoreServices: every core service, built in a fixed order from the
// container's repositories, stored in its container field.
//
// A service that is not part of this program yet is one `absent(...)` line
// in its place in the order; its field stays empty and its readers answer as
// for an absent service.
#include "ombrel-core/ratelimit/limiter.h"
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/schedule/schedule.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/autostart/autostart.h"
#include "pkg/infra/services/ai_service.h"
#include "pkg/infra/services/backup_service.h"
#include "pkg/infra/services/database_service.h"
#include "pkg/infra/services/delete_audit_service.h"
#include "pkg/infra/services/log_service.h"
#include "pkg/infra/services/manifest_fallback.h"
#include "pkg/infra/services/recovery_service.h"
#include "pkg/infra/services/remote_backend.h"
#include "pkg/infra/services/repo_import_service.h"
#include "pkg/infra/services/repository_service.h"
#include "pkg/infra/services/restore_service.h"
#include "pkg/infra/services/session_service.h"
#include "pkg/infra/services/settings_service.h"
#include "pkg/infra/services/snapshot_service.h"
#include "pkg/infra/services/source_registry_meta.h"
#include "pkg/infra/services/source_registry_updater.h"
#include "pkg/infra/services/source_service.h"
#include "pkg/infra/services/staging_service.h"
#include "pkg/infra/services/verification_service.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/staging_session_repo.h"

namespace tarnel::bootstrap {

namespace {
// A service this program does not build yet.
void absent(const char*) {}
}  // namespace

std::optional<std::string> stagingMetaDir(const std::string& data_dir, const std::string& cloud_id,
                                          const std::string& repo_path) {
  if (repo_path.rfind("cloud://", 0) == 0) return data_dir + "/cloud-manifests/" + cloud_id;
  if (repo_path.find("://") != std::string::npos) return std::nullopt;
  return repo_path + "/.tarnel-backup";
}

staging::NoteCreatedHook stagingNoteHook(app::Container& c) {
  std::string dataDir = c.DataDir;
  std::weak_ptr<source::SourceRepo> weakSources = c.SourceRepo;
  std::weak_ptr<snapshot::PinRepo> weakPins = c.PinRepo;
  std::weak_ptr<snapshot::SnapshotNoteRepo> weakNotes = c.SnapshotNoteRepo;
  return [=](const base::Context& ctx, int64_t sourceID) {
    auto sources = weakSources.lock();
    if (!sources) return;
    auto src = sources->GetByID(ctx, sourceID);
    if (!src.ok() || !src->has_value()) return;
    const source::Source& s = **src;
    std::string cloudID = services::registryCloudID(s);
    std::optional<ombrel::simple::SourceRegistry> reg;
    for (const auto& repo : s.RepoPaths) {
      auto dir = stagingMetaDir(dataDir, cloudID, repo);
      if (!dir) continue;
      auto loaded = ombrel::simple::LoadSourceRegistry(*dir, cloudID);
      if (loaded.ok()) {
        reg = std::move(*loaded);
        break;
      }
    }
    if (!reg) return;
    auto pins = weakPins.lock();
    auto notes = weakNotes.lock();
    services::PopulateSourceRegistryMetadata(ctx, *reg, sourceID, pins.get(), notes.get());
    for (const auto& repo : s.RepoPaths) {
      auto dir = stagingMetaDir(dataDir, cloudID, repo);
      if (!dir) continue;
      if (auto st = ombrel::simple::SaveSourceRegistry(*dir, *reg); !st.ok()) {
        base::Log().Warn("staging: save source registry after note creation failed",
                         {{"source_id", sourceID}, {"repo", repo}, {"error", st.error()}});
      }
      // The upload of the registry to "cloud://" repositories waits for the
      // cloud store, which this program does not build yet.
    }
  };
}

base::Status initCoreServices(const base::Context&, app::Container& c, const std::string&) {
  auto bg = base::Context::Background();
  // 1.-2. The activity log and the delete audit over the database.
  c.LogService = services::NewLogService(c.DB);
  c.DeleteAuditService = services::NewDeleteAuditService(c.DB);
  absent("retention service");  // 3. RetentionService, SetAuditService, RecoverPendingGC task
  // The repository operation locks that backups and retention share.
  c.RepoOpLocks = retention::NewRepoOpLocks();
  // 4. The source service. Its manifest cleaner is the retention service,
  //    not built yet: a deletion naming repositories then removes the
  //    source and starts no clean-up.
  {
    services::SourceServiceDeps d;
    d.repo = c.SourceRepo;
    d.configRepo = c.ConfigRepo;
    d.repositoryRepo = c.RepositoryRepo;
    d.pendingSyncRepo = c.PendingSyncRepo;
    d.dataDir = c.DataDir;
    d.deviceID = c.DeviceID;
    c.SourceService = services::NewSourceService(std::move(d));
  }
  absent("plugin manager");  // 5. PluginManager with the built-in plugins, JS plugins, dependency check
  // The one cloud backend factory of the process, for every service that
  // opens a cloud repository.
  c.BackendFactory = cloud::NewBackendFactory();
  // 6. The repository service. Peer backends are not available yet.
  {
    services::RepositoryServiceDeps deps;
    deps.Repo = c.RepositoryRepo;
    deps.CloudRepo = c.CloudBackendRepo;
    deps.Factory = c.BackendFactory;
    deps.KeyStore = c.KeyStore;
    deps.SourceRepo = c.SourceRepo;
    deps.PeerRepo = c.PeerRepo;
    deps.DB = c.DB;
    deps.DataDir = c.DataDir;
    c.RepositoryService = services::NewRepositoryService(std::move(deps));
  }
  // 7. The manifest reader. The retention service that would report deleted
  //    snapshots (SetOnSnapshotsDeleted) is absent.
  auto manifestFallback = services::NewManifestFallbackService(c.SourceRepo, c.SnapshotRepo, c.SnapshotTargetRepo,
                                                               c.Encryptor, c.KeyStore, c.Compressor, c.DataDir);
  manifestFallback->SetCloudManifestReader(c.CloudBackendRepo, c.BackendFactory);
  manifestFallback->SetPeerRepo(c.PeerRepo);
  manifestFallback->SubscribeBackupEvents(c.Events);  // file-history indexes kept current after backups
  // 8. The snapshot service, the one holder of the manifest reader. The
  //    retention service is not built yet: deletions take the service's
  //    own branch (target rows, notes and pins).
  {
    services::SnapshotServiceDeps deps;
    deps.snapshotRepo = c.SnapshotRepo;
    deps.snapshotTgtRepo = c.SnapshotTargetRepo;
    deps.pinRepo = c.PinRepo;
    deps.noteRepo = c.SnapshotNoteRepo;
    deps.sourceRepo = c.SourceRepo;
    deps.blobRefRepo = c.BlobRefRepo;
    deps.manifestFallback = manifestFallback;
    deps.registryUpdater = services::NewSourceRegistryUpdater(c.SourceRepo, c.PinRepo, c.SnapshotNoteRepo, c.DataDir);
    c.SnapshotService = services::NewSnapshotService(std::move(deps));
  }
  // 9. The recovery service.
  {
    services::RecoveryServiceDeps d;
    d.SourceRepo = c.SourceRepo;
    d.SnapshotRepo = c.SnapshotRepo;
    d.SnapshotTargetRepo = c.SnapshotTargetRepo;
    d.CloudBackendRepo = c.CloudBackendRepo;
    d.RepoRepo = c.RepositoryRepo;
    d.PinRepo = c.PinRepo;
    d.NoteRepo = c.SnapshotNoteRepo;
    d.KeyStore = c.KeyStore;
    d.Encryptor = c.Encryptor;
    d.Factory = c.BackendFactory;
    d.DataDir = c.DataDir;
    c.RecoveryService = services::NewRecoveryService(std::move(d));
  }
  absent("cloud service");  // 10. CloudService
  absent("sync service");   // 11. SyncService
  // 12. The settings, with the start-with-the-session manager.
  c.SettingsService = services::NewSettingsService(c.ConfigRepo, autostart::NewManager());
  // Secrets that older versions kept in plain are sealed before anything
  // reads them.
  if (auto st = c.SettingsService->MigrateLegacySecrets(bg); !st.ok()) {
    base::Log().Warn("migrate legacy secrets failed", {{"component", "bootstrap"}, {"error", st.error()}});
  }
  absent("notify service");      // 13. NotifyService
  absent("mount service");       // 14. MountService
  absent("compliance service");  // 15. ComplianceService
  // 16. The verification service; the retention service that also takes
  //     it is not built yet, the schedule service gets it in the deferred
  //     start.
  {
    services::VerificationServiceDeps deps;
    deps.SourceRepo = c.SourceRepo;
    deps.ConfigRepo = c.ConfigRepo;
    deps.Bus = c.Events;
    deps.KeyStore = c.KeyStore;
    c.VerificationService = services::NewVerificationService(std::move(deps));
  }
  // 17. The note-writing service.
  c.AIService = services::NewAIService(c.SnapshotRepo, c.SnapshotTargetRepo);
  // 18. The session service.
  c.SessionService = services::NewSessionService(sqlite::NewSessionRepo(c.DB), c.SnapshotRepo, c.SourceRepo);
  absent("oversight service");  // 19. OversightService
  // 20. The staging service with the note-created hook.
  {
    services::StagingServiceDeps d;
    d.Repo = sqlite::NewStagingSessionRepo(c.DB);
    d.SourceRepo = c.SourceRepo;
    d.NoteRepo = c.SnapshotNoteRepo;
    d.SnapshotRepo = c.SnapshotRepo;
    d.Events = c.Events;
    d.DataDir = c.DataDir;
    d.OnNoteCreated = stagingNoteHook(c);
    c.StagingService = services::NewStagingService(std::move(d));
  }
  absent("notion service");  // 21. NotionService, then Init
  // 22. The database dump service.
  c.DBService = services::NewDatabaseService(c.DBRepo, c.SourceRepo, c.DeviceID);
  // 23. The import of sources from repositories written elsewhere. The
  //     cloud backend service is not built yet. The configuration-change
  //     callback is set below (step 26).
  {
    services::RepoImportServiceDeps deps;
    deps.SourceRepo = c.SourceRepo;
    deps.SnapshotRepo = c.SnapshotRepo;
    deps.CloudBackendRepo = c.CloudBackendRepo;
    deps.BackendFactory = c.BackendFactory;
    deps.SnapshotNoteRepo = c.SnapshotNoteRepo;
    deps.RepositoryService = c.RepositoryService;
    deps.CloudService = c.CloudService;
    deps.DeviceID = c.DeviceID;
    app::Container* self = &c;
    deps.OnConfigChange = [self] {
      if (self->OnConfigChange) self->OnConfigChange();
    };
    c.RepoImportService = services::NewRepoImportService(std::move(deps));
  }
  // 24. The upload and disk-write rate limiters, unlimited until a stored
  //     rate is set.
  c.UploadLimiter = ombrel::ratelimit::NewLimiter(0);
  c.DiskWriteLimiter = ombrel::ratelimit::NewLimiter(0);
  absent("memory guard");  // 25. MemoryGuard: min(total MiB * 3 / 4, 8192)
  // 26. Callbacks, then the stored rates.
  if (auto mirror = std::dynamic_pointer_cast<sqlite::DualWriteConfigRepo>(c.ConfigRepo)) {
    std::weak_ptr<sqlite::DualWriteConfigRepo> weak = mirror;
    c.OnConfigChange = [weak] {
      if (auto m = weak.lock()) m->SyncToJSONNow();
    };
  }
  // The file watches belong to the schedule service, which the deferred
  // start builds; until then a source change has no watches to refresh.
  app::Container* ctr = &c;
  c.OnSourceChange = [ctr] {
    if (auto sched = ctr->ScheduleService.Get()) sched->RefreshWatches(base::Context::Background());
  };
  // The stored rates (bytes per second; the limiter honours every positive
  // 64-bit rate).
  if (int64_t up = c.SettingsService->GetUploadRateLimit(bg); up > 0) c.UploadLimiter->SetRate(up);
  if (int64_t disk = c.SettingsService->GetDiskWriteRateLimit(bg); disk > 0) c.DiskWriteLimiter->SetRate(disk);
  // 27. The restore service. Remote repositories open through the remote
  //     opener; with no peer transport yet, peer reads fail with the
  //     opener's errors.
  {
    services::RestoreServiceDeps deps;
    deps.SourceRepo = c.SourceRepo;
    deps.Blobs = std::make_shared<services::restoreHelper>();
    deps.Blobs->keyStore = c.KeyStore;
    deps.Blobs->encryptor = c.Encryptor;
    deps.Blobs->openBackend = [peers = c.PeerRepo, clouds = c.CloudBackendRepo, factory = c.BackendFactory,
                               dataDir = c.DataDir](const base::Context& ctx, const std::string& path) {
      return services::createRemoteBackend(ctx, peers, clouds, factory, dataDir, path);
    };
    c.RestoreService = services::NewRestoreService(std::move(deps));
  }
  absent("indexer service");   // 28. IndexerService
  absent("cross-repo guard");  // 29. CrossRepoGuard
  // 30. The backup service, started at once; a saved concurrency resizes
  //     its slots. The upload to remote repositories is not built yet.
  {
    services::BackupServiceDeps deps;
    deps.SourceRepo = c.SourceRepo;
    deps.Events = c.Events;
    deps.LogService = c.LogService;
    deps.SessionService = c.SessionService;
    deps.Settings = c.SettingsService;
    deps.DataDir = c.DataDir;
    deps.DeviceID = c.DeviceID;
    deps.KeyStore = c.KeyStore;
    deps.SnapshotRepo = c.SnapshotRepo;
    deps.RepositoryRepo = c.RepositoryRepo;
    deps.RetentionService = c.RetentionService;
    deps.RepoOpLocks = c.RepoOpLocks;
    deps.PendingSyncRepo = c.PendingSyncRepo;
    deps.SyncService = c.SyncService;
    deps.PinRepo = c.PinRepo;
    deps.NoteRepo = c.SnapshotNoteRepo;
    deps.DBRepo = c.DBRepo;
    deps.DBService = services::NewDatabaseDumper(c.DBService);
    deps.DiskWriteLimiter = c.DiskWriteLimiter;
    auto backups = services::NewBackupService(std::move(deps));
    c.BackupService = backups;
    backups->Start();
    std::weak_ptr<services::BackupService> weak = backups;
    c.SettingsService->SetConcurrencyCallback([weak](int n) {
      if (auto b = weak.lock()) b->ResizeConcurrency(n);
    });
  }
  absent("notify start");      // 31. NotifyService->Start(bus)
  absent("diagnose service");  // 32. DiagnoseService with its 15 rules
  // 33. The staging service's backups and note retention.
  c.StagingService->SetBackupService(c.BackupService);
  c.StagingService->SetNoteRetentionDays(c.SettingsService->GetAINoteRetentionDays(bg));
  absent("oversight wiring");  // 34. OversightService collaborators
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
