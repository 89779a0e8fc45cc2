// The source domain: the source service, the import of sources from
// repositories written elsewhere, and the source registry that the staging
// service's note hook brings up to date.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/import/repo_import_service.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::bootstrap {

namespace {

// The source's registry, loaded from the first repository that has one,
// with its pins and notes brought up to date, saved back into every
// repository that has a metadata folder.
void refreshSourceRegistryAfterNote(const base::Context& ctx, const std::string& dataDir,
                                    const std::weak_ptr<source::SourceRepo>& weakSources,
                                    const std::weak_ptr<snapshot::PinRepo>& weakPins,
                                    const std::weak_ptr<snapshot::SnapshotNoteRepo>& weakNotes, int64_t sourceID) {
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
}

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
    refreshSourceRegistryAfterNote(ctx, dataDir, weakSources, weakPins, weakNotes, sourceID);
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
  return base::OkStatus();
}

// The import of sources from repositories written elsewhere. No cloud
// backend service or factory yet: cloud scans and imports fail. The
// configuration-change callback is the container's, set later in the
// core init.
base::Status wireRepoImportService(const base::Context&, app::Container& c) {
  services::RepoImportServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotRepo = c.SnapshotRepo;
  d.CloudBackendRepo = c.CloudBackendRepo;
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
