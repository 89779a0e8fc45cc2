// The staging domain: the staging service with its note hook, its backups
// and note retention, and its background processor.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/services/staging/staging_service.h"
#include "pkg/infra/sqlite/staging_session_repo.h"

namespace tarnel::bootstrap {

// Builds the staging service from what the container already holds and stores it back there. Later
// steps hand it the backup service and the note retention days, start its background processor,
// and close it. Starting and stopping do nothing while no service is set.
base::Status wireStagingService(const base::Context&, app::Container& c) {
  services::StagingServiceDeps d;
  d.Repo = sqlite::NewStagingSessionRepo(c.DB);
  d.SourceRepo = c.SourceRepo;
  d.NoteRepo = c.SnapshotNoteRepo;
  d.SnapshotRepo = c.SnapshotRepo;
  d.Events = c.Events;
  d.DataDir = c.DataDir;
  d.OnNoteCreated = stagingNoteHook(c);
  c.StagingService = services::NewStagingService(std::move(d));
  return base::OkStatus();
}

// Once the backup service exists.
base::Status wireStagingBackups(const base::Context&, app::Container& c) {
  // Uses the staging service without a check, so wireStagingService must have run first.
  c.StagingService->SetBackupService(c.BackupService);
  c.StagingService->SetNoteRetentionDays(c.SettingsService->GetAINoteRetentionDays(base::Context::Background()));
  return base::OkStatus();
}

void startStagingProcessor(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  if (c->StagingService) c->StagingService->StartBackgroundProcessor(ctx);
}

bool stopStagingService(const app::Container& c) {
  // False means that there was no service to close; true says only that Close was called, not how
  // it went.
  if (!c.StagingService) return false;
  c.StagingService->Close();
  return true;
}

}  // namespace tarnel::bootstrap
