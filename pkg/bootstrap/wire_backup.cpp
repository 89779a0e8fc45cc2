// The backup domain: the backup sessions, the backup service, and the
// sessions and scheduled backups an earlier process left running.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/notion/notion.h"
#include "pkg/domain/session/service.h"
#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/backup/backup_service.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/services/database/database_service.h"
#include "pkg/infra/services/safety/indexer_manifest.h"
#include "pkg/infra/services/safety/indexer_service.h"
#include "pkg/infra/services/safety/memory_guard.h"
#include "pkg/infra/sqlite/session_repo.h"

namespace tarnel::bootstrap {

namespace {

// Runs the scheduled backup of a source again; a run that is not needed now
// is logged as such, any other failure as an error.
void requeueScheduledBackup(const base::Context& ctx, const std::shared_ptr<backup::Service>& backups, int64_t id) {
  auto st = backups->BackupSource(ctx, id, "schedule");
  if (st.ok()) return;
  auto [reason, handled] = requeueAlreadyHandled(st.error());
  if (handled) {
    DeferredLog().Info("scheduled backup requeue skipped: already handled", {{"source_id", id}, {"reason", reason}});
  } else {
    DeferredLog().Error("failed to requeue scheduled backup", {{"source_id", id}, {"error", st.error()}});
  }
}

}  // namespace

std::pair<std::string, bool> requeueAlreadyHandled(const base::Error& err) {
  if (base::Is(err, backup::ErrTooRecent)) return {"minimum backup interval not elapsed", true};
  if (base::Is(err, backup::ErrAlreadyRunning)) return {"another backup for this source is already running", true};
  return {"", false};
}

base::Status wireSessionService(const base::Context&, app::Container& c) {
  c.SessionService = services::NewSessionService(sqlite::NewSessionRepo(c.DB), c.SnapshotRepo, c.SourceRepo);
  return base::OkStatus();
}

// Backup sessions an earlier process left running; the scheduled backups
// among them run again, each on a task of its own.
void startStaleSessions(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  if (!c->SessionService) return;
  auto rec = c->SessionService->RecoverStaleSessions(ctx);
  if (rec.Recovered > 0) {
    DeferredLog().Info("recovered stale running sessions",
                       {{"count", rec.Recovered}, {"requeue", static_cast<int64_t>(rec.Requeue.size())}});
  }
  std::shared_ptr<backup::Service> backups = c->BackupService;
  for (int64_t id : rec.Requeue) {
    if (!backups) break;
    base::Go(ctx, [backups, id](const base::Context& tctx) { requeueScheduledBackup(tctx, backups, id); });
  }
}

namespace {

// The upload to remote repositories: one for the process, closed before the
// backup service so that the service's Close does not wait out uploads.
std::shared_ptr<services::CloudUploader>& cloudUploader() {
  static std::shared_ptr<services::CloudUploader> u;
  return u;
}

std::shared_ptr<services::CloudUploader> newCloudUploader(const app::Container& c) {
  services::CloudUploaderDeps u;
  u.Pass.DataDir = c.DataDir;
  u.Pass.DeviceID = c.DeviceID;
  u.Pass.PeerRepo = c.PeerRepo;
  u.Pass.CloudBackendRepo = c.CloudBackendRepo;
  u.Pass.BackendFactory = c.BackendFactory;
  u.Pass.SourceRepo = c.SourceRepo;
  u.Pass.KeyStore = c.KeyStore;
  u.Pass.LogService = c.LogService;
  u.Pass.PinRepo = c.PinRepo;
  u.Pass.NoteRepo = c.SnapshotNoteRepo;
  u.Pass.UploadLimiter = c.UploadLimiter;
  u.SnapshotRepo = c.SnapshotRepo;
  u.PendingSyncRepo = c.PendingSyncRepo;
  u.RepositoryRepo = c.RepositoryRepo;
  u.RepoOpLocks = c.RepoOpLocks;
  u.Events = c.Events;
  return std::make_shared<services::CloudUploader>(std::move(u));
}

// The Notion service as the backup service's syncer, held weakly: the
// Notion service holds the staging service, which holds the backup
// service, and the container owns all three.
class weakVirtualSyncer final : public backup::VirtualSourceSyncer {
 public:
  explicit weakVirtualSyncer(const std::shared_ptr<notion::NotionService>& s) : s_(s) {}
  base::Result<int> SyncToDir(const base::Context& ctx, int64_t source_id, const std::string& dir) override {
    auto s = s_.lock();
    if (!s) return base::Errorf("notion syncer not available for source %d", source_id);
    return s->SyncToDir(ctx, source_id, dir);
  }

 private:
  std::weak_ptr<notion::NotionService> s_;
};

}  // namespace

// The backup service, started at once, with the upload to remote
// repositories in its seam; a saved concurrency resizes its slots.
base::Status wireBackupService(const base::Context&, app::Container& c) {
  services::BackupServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.Events = c.Events;
  d.LogService = c.LogService;
  d.SessionService = c.SessionService;
  d.Settings = c.SettingsService;
  d.DataDir = c.DataDir;
  d.DeviceID = c.DeviceID;
  d.KeyStore = c.KeyStore;
  d.SnapshotRepo = c.SnapshotRepo;
  d.RepositoryRepo = c.RepositoryRepo;
  d.RetentionService = c.RetentionService;
  d.RepoOpLocks = c.RepoOpLocks;
  d.PendingSyncRepo = c.PendingSyncRepo;
  d.SyncService = c.SyncService;
  d.PinRepo = c.PinRepo;
  d.NoteRepo = c.SnapshotNoteRepo;
  d.DBRepo = c.DBRepo;
  if (c.NotionService) d.VirtualSyncer = std::make_shared<weakVirtualSyncer>(c.NotionService);
  d.DBService = services::NewDatabaseDumper(c.DBService);
  d.DiskWriteLimiter = c.DiskWriteLimiter;
  d.Indexer = c.IndexerService;
  d.MemoryGuard = c.MemoryGuard;
  d.HandoffWriter = safety::WriteOMBRELManifest;
  auto uploader = newCloudUploader(c);
  cloudUploader() = uploader;
  d.Uploader = [uploader](const base::Context&, const services::RemoteUploadJob& job) { uploader->Upload(job); };
  auto backups = services::NewBackupService(std::move(d));
  c.BackupService = backups;
  backups->Start();
  std::weak_ptr<services::BackupService> weak = backups;
  c.SettingsService->SetConcurrencyCallback([weak](int n) {
    if (auto b = weak.lock()) b->ResizeConcurrency(n);
  });
  return base::OkStatus();
}

std::shared_ptr<services::CloudSyncRetrier> cloudSyncRetrier() { return cloudUploader(); }

bool stopBackupService(const app::Container& c) {
  if (!c.BackupService) return false;
  auto bg = base::Context::Background();
  c.BackupService->CancelAll(bg);
  if (auto& u = cloudUploader()) u->Close();  // uploads end as cancelled, with pending syncs
  c.BackupService->Close();                   // waits for running backups and uploads
  return true;
}

}  // namespace tarnel::bootstrap
