// The source registry updater (see source_registry_updater.h).
#include "pkg/infra/services/source/source_registry_updater.h"

#include <utility>

#include "ombrel-core/simple/registry.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::services {

sourceRegistryUpdater::sourceRegistryUpdater(std::shared_ptr<source::SourceRepo> sources,
                                             std::shared_ptr<snapshot::PinRepo> pins,
                                             std::shared_ptr<snapshot::SnapshotNoteRepo> notes, std::string data_dir)
    : sourceRepo(std::move(sources)),
      pinRepo(std::move(pins)),
      noteRepo(std::move(notes)),
      dataDir(std::move(data_dir)) {}

void sourceRegistryUpdater::UpdateSourceRegistry(const base::Context& ctx, int64_t source_id) {
  auto src = sourceRepo->GetByID(ctx, source_id);
  if (!src.ok() || !*src) {
    base::Error err = src.ok() ? base::Error::OfKind(source::ErrSourceNotFound, "source not found") : src.error();
    base::Log().Warn("SourceRegistryUpdater: source not found", {{"source_id", source_id}, {"error", err}});
    return;
  }
  const source::Source& s = **src;
  const std::string cloudID = registryCloudID(s);
  auto paths = sourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) {
    base::Log().Warn("SourceRegistryUpdater: get repo paths failed",
                     {{"source_id", source_id}, {"error", paths.error()}});
    return;
  }
  for (const auto& repo : *paths) {
    // A remote repository's registry is its local copy; several remote
    // repositories of the source share it and it is rewritten once each.
    const std::string metaDir =
        repository::IsRemoteRepoPath(repo) ? dataDir + "/cloud-manifests/" + cloudID : repo + "/.tarnel-backup";
    auto reg = ombrel::simple::LoadSourceRegistry(metaDir, cloudID);
    if (!reg.ok()) {
      base::Log().Warn("SourceRegistryUpdater: load failed",
                       {{"cloud_id", cloudID}, {"repo", repo}, {"error", reg.error()}});
      continue;
    }
    PopulateSourceRegistryMetadata(ctx, *reg, source_id, pinRepo.get(), noteRepo.get());
    reg->Settings = registrySettings(s);
    if (auto st = ombrel::simple::SaveSourceRegistry(metaDir, *reg); !st.ok()) {
      base::Log().Warn("SourceRegistryUpdater: save failed",
                       {{"cloud_id", cloudID}, {"repo", repo}, {"error", st.error()}});
    }
  }
}

std::shared_ptr<sourceRegistryUpdater> NewSourceRegistryUpdater(std::shared_ptr<source::SourceRepo> sources,
                                                                std::shared_ptr<snapshot::PinRepo> pins,
                                                                std::shared_ptr<snapshot::SnapshotNoteRepo> notes,
                                                                std::string data_dir) {
  return std::make_shared<sourceRegistryUpdater>(std::move(sources), std::move(pins), std::move(notes),
                                                 std::move(data_dir));
}

}  // namespace tarnel::services
