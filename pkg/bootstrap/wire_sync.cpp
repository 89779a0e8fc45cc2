// The sync domain: the sync-control service (cancelled at shutdown), the
// uploads that an earlier process left "syncing", the compliance check, and
// the note synchronisation and team invites that the deferred start puts
// into the container behind their adapters.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/services/sync/compliance_service.h"
#include "pkg/infra/services/sync/invite_service.h"
#include "pkg/infra/services/sync/note_sync_service.h"
#include "pkg/infra/services/sync/sync_service.h"

namespace tarnel::bootstrap {

namespace {

// The container's note synchronisation: results and errors pass through.
class noteSyncAdapter final : public app::NoteSyncer {
 public:
  explicit noteSyncAdapter(std::shared_ptr<services::NoteSyncService> svc) : svc_(std::move(svc)) {}
  base::Result<services::NoteSyncResult> SyncNotes(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path) override {
    return svc_->SyncNotes(ctx, source_id, repo_path);
  }

 private:
  std::shared_ptr<services::NoteSyncService> svc_;
};

// The container's invites: results and errors pass through.
class inviteAdapter final : public app::Inviter {
 public:
  explicit inviteAdapter(std::shared_ptr<services::InviteService> svc) : svc_(std::move(svc)) {}
  base::Result<services::InviteInfo> DecodeInviteInfo(const std::string& code) override {
    return svc_->DecodeInviteInfo(code);
  }
  base::Result<services::GenerateInviteResult> GenerateInvite(const base::Context& ctx, int64_t source_id,
                                                              const std::string& repo_path,
                                                              const std::string& passphrase) override {
    return svc_->GenerateInvite(ctx, source_id, repo_path, passphrase);
  }
  base::Result<services::JoinTeamResult> JoinTeam(const base::Context& ctx, const std::string& code,
                                                  const std::string& passphrase) override {
    return svc_->JoinTeam(ctx, code, passphrase);
  }

 private:
  std::shared_ptr<services::InviteService> svc_;
};

std::shared_ptr<services::NoteSyncService> newNoteSync(const app::Container& c) {
  services::NoteSyncDeps d;
  d.noteRepo = c.SnapshotNoteRepo;
  d.cloudBackendRepo = c.CloudBackendRepo;
  d.backendFactory = c.BackendFactory;
  d.sourceRepo = c.SourceRepo;
  d.deviceID = c.DeviceID;
  return std::make_shared<services::NoteSyncService>(std::move(d));
}

}  // namespace

base::Duration stuckSyncingAge(base::Time now, base::Time process_start) {
  base::Duration age = now.Sub(process_start);
  return age < base::Duration(0) ? base::Duration(0) : age;
}

base::Status wireSyncService(const base::Context&, app::Container& c) {
  c.SyncService = services::NewSyncService(c.SyncJobRepo, c.PendingSyncRepo, c.DB);
  return base::OkStatus();
}

bool stopSyncService(const app::Container& c) {
  if (!c.SyncService) return false;
  (void)c.SyncService->CancelAll(base::Context::Background(), 0);
  return true;
}

base::Status wireComplianceService(const base::Context&, app::Container& c) {
  c.ComplianceService = services::NewComplianceService(c.SourceRepo);
  return base::OkStatus();
}

// Uploads that an earlier process left "syncing" can no longer be running:
// put them into the error state. Only those begun before this process
// started; this process's own uploads are left alone.
void startStuckUploads(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  if (!c->SnapshotTargetRepo) return;
  auto reset = c->SnapshotTargetRepo->ResetStuckSyncing(ctx, stuckSyncingAge(base::Now(), args.process_start));
  if (!reset.ok()) {
    base::Log().Error("startup: failed to reset stuck syncing targets", {{"error", reset.error()}});
  } else if (!reset->empty()) {
    base::Log().Info("startup: reset stuck syncing targets", {{"count", static_cast<int64_t>(reset->size())}});
  }
}

// Two note synchronisations, one for the container and one inside the
// invite service, and the invite service; the device name is empty, so
// invites show no inviter and notes pushed without an author no name.
void startNoteSync(const base::Context&, const DeferredArgs& args) {
  auto& c = *args.container;
  c.NoteSyncService.Set(std::make_shared<noteSyncAdapter>(newNoteSync(c)));
  if (!c.CloudService || !c.SourceService) return;  // nothing to invite with
  services::InviteServiceDeps d;
  d.cloudService = c.CloudService;
  d.cloudBackendRepo = c.CloudBackendRepo;
  d.sourceService = c.SourceService;
  d.sourceRepo = c.SourceRepo;
  d.repositoryService = c.RepositoryService;
  d.noteSyncService = newNoteSync(c);
  c.InviteService.Set(std::make_shared<inviteAdapter>(std::make_shared<services::InviteService>(std::move(d))));
}

}  // namespace tarnel::bootstrap
