// The source domain: the source service, the import of sources from
// repositories written elsewhere, and the one writer of source registries,
// which the staging service's note hook calls.
#include "ombrel-core/simple/registry.h"
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/services/import/repo_import_service.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/services/source/source_registry_updater.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::bootstrap {

namespace {

// Uploads the source's registry, as the spread just wrote it into the local
// copy of its remote repositories, to each of its cloud:// repositories,
// through a short-lived store over the repository's backend (rooted at the
// repository folder, so with an empty prefix). Failures are logged.
void uploadRegistryToClouds(const base::Context& ctx, const app::Container& c, int64_t sourceID) {
  if (!c.SourceRepo) return;
  auto src = c.SourceRepo->GetByID(ctx, sourceID);
  if (!src.ok() || !*src) return;
  auto paths = c.SourceRepo->GetRepoPaths(ctx, sourceID);
  if (!paths.ok()) return;
  const std::string cloudID = services::registryCloudID(**src);
  for (const auto& path : *paths) {
    if (path.rfind("cloud://", 0) != 0) continue;
    auto reg = ombrel::simple::LoadSourceRegistry(repository::SourceRegistryDir(c.DataDir, path, cloudID), cloudID);
    if (!reg.ok()) continue;
    auto backend =
        services::createRemoteBackend(ctx, c.PeerRepo, c.CloudBackendRepo, c.BackendFactory, c.DataDir, path);
    if (!backend.ok()) continue;  // no such backend, or the factory refused it
    cloudstore::CloudBlobStore store(*backend, "");
    store.SetSourceID(sourceID);
    if (auto st = store.UploadSourceRegistry(ctx, std::move(*reg)); !st.ok()) {
      base::Log().Warn("staging: upload source registry to cloud failed",
                       {{"source_id", sourceID}, {"error", st.error()}});
    }
    (void)store.Close();
  }
}

}  // namespace

base::Result<ombrel::simple::SourceRegistry> downloadRegistryFromCloud(const base::Context& ctx,
                                                                       const app::Container& c, int64_t backendID,
                                                                       const std::string& prefix,
                                                                       const std::string& cloudID) {
  auto backend = services::createRemoteBackend(ctx, c.PeerRepo, c.CloudBackendRepo, c.BackendFactory, c.DataDir,
                                               repository::FormatCloudPath(backendID, prefix));
  if (!backend.ok()) return backend.error();
  cloudstore::CloudBlobStore store(*backend, "");
  auto reg = store.DownloadSourceRegistry(ctx, cloudID);
  (void)store.Close();
  return reg;
}

staging::NoteCreatedHook stagingNoteHook(app::Container& c) {
  std::weak_ptr<snapshot::SourceRegistryUpdater> weak = c.SourceRegistryUpdater;
  app::Container* self = &c;
  return [weak, self](const base::Context& ctx, int64_t sourceID) {
    auto updater = weak.lock();
    if (!updater) return;
    updater->SpreadSourceRegistry(ctx, sourceID);
    uploadRegistryToClouds(ctx, *self, sourceID);
  };
}

// The source service. Its manifest cleaner is the retention service: a
// deleted source's manifests and registry leave its repositories.
base::Status wireSourceService(const base::Context&, app::Container& c) {
  services::SourceServiceDeps d;
  d.manifestCleaner = std::dynamic_pointer_cast<source::ManifestCleaner>(c.RetentionService);
  d.repo = c.SourceRepo;
  d.configRepo = c.ConfigRepo;
  d.repositoryRepo = c.RepositoryRepo;
  d.pendingSyncRepo = c.PendingSyncRepo;
  d.dataDir = c.DataDir;
  d.deviceID = c.DeviceID;
  c.SourceService = services::NewSourceService(std::move(d));
  c.SourceRegistryUpdater = services::NewSourceRegistryUpdater(c.SourceRepo, c.PinRepo, c.SnapshotNoteRepo, c.DataDir);
  app::Container* self = &c;
  c.DownloadCloudRegistry = [self](const base::Context& ctx, int64_t backendID, const std::string& prefix,
                                   const std::string& cloudID) {
    return downloadRegistryFromCloud(ctx, *self, backendID, prefix, cloudID);
  };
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
