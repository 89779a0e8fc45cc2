// The source domain: the source service, the import of sources from
// repositories written elsewhere, and the one writer of source registries,
// which the staging service's note hook calls.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/import/repo_import_service.h"
#include "pkg/infra/services/source/source_registry_updater.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::bootstrap {

staging::NoteCreatedHook stagingNoteHook(app::Container& c) {
  std::weak_ptr<snapshot::SourceRegistryUpdater> weak = c.SourceRegistryUpdater;
  return [weak](const base::Context& ctx, int64_t sourceID) {
    if (auto updater = weak.lock()) updater->SpreadSourceRegistry(ctx, sourceID);
  };
}

// The source service. Its manifest cleaner is the retention service, not
// built yet: a deletion naming repositories then removes the source and
// starts no clean-up.
base::Status wireSourceService(const base::Context&, app::Container& c) {
  services::SourceServiceDeps d;
  d.repo = c.SourceRepo;
  d.configRepo = c.ConfigRepo;
  d.repositoryRepo = c.RepositoryRepo;
  d.pendingSyncRepo = c.PendingSyncRepo;
  d.dataDir = c.DataDir;
  d.deviceID = c.DeviceID;
  c.SourceService = services::NewSourceService(std::move(d));
  c.SourceRegistryUpdater = services::NewSourceRegistryUpdater(c.SourceRepo, c.PinRepo, c.SnapshotNoteRepo, c.DataDir);
  return base::OkStatus();
}

// The import of sources from repositories written elsewhere. The cloud
// backend service is not built yet. The configuration-change callback is
// the container's, set later in the core init.
base::Status wireRepoImportService(const base::Context&, app::Container& c) {
  services::RepoImportServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotRepo = c.SnapshotRepo;
  d.CloudBackendRepo = c.CloudBackendRepo;
  d.BackendFactory = c.BackendFactory;
  d.SnapshotNoteRepo = c.SnapshotNoteRepo;
  d.RepositoryService = c.RepositoryService;
  d.CloudService = c.CloudService;
  d.DeviceID = c.DeviceID;
  app::Container* self = &c;
  d.OnConfigChange = [self] {
    if (self->OnConfigChange) self->OnConfigChange();
  };
  c.RepoImportService = services::NewRepoImportService(std::move(d));
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
