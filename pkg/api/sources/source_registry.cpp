#include "pkg/api/sources/source_registry.h"

#include "ombrel-core/simple/registry.h"
#include "pkg/base/log.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/service.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::api {

std::string sourceRegistryFolder(const std::string& dataDir, const std::string& repoPath, const std::string& cloudID) {
  if (repoPath.starts_with("cloud://")) return dataDir + "/cloud-manifests/" + cloudID;
  return repoPath + "/.tarnel-backup";
}

void refreshSourceRegistry(const SourceRegistryDeps& d, const base::Context& ctx, int64_t source_id) {
  auto warn = [&](const std::string& why) {
    base::Log().Warn("refresh source registry: save failed",
                     {{"component", "api"}, {"source_id", source_id}, {"error", why}});
  };
  if (!d.sources || !d.snapshots) return warn("source or snapshot service unavailable");
  auto got = d.sources->GetByID(ctx, source_id);
  if (!got.ok()) return warn(got.error().message());
  if (!got->has_value()) return warn(base::Format("source %d not found", source_id));
  const source::Source& src = **got;
  const std::string cloudID = services::registryCloudID(src);
  auto notes = d.snapshots->ListNotes(ctx, source_id);
  auto pins = d.snapshots->ListPins(ctx, source_id, "");

  for (const auto& repo : src.RepoPaths) {
    // The reader refuses a cloud id that would lead out of the folder
    // before it touches the file system.
    const std::string folder = sourceRegistryFolder(d.dataDir, repo, cloudID);
    auto reg = ombrel::simple::LoadSourceRegistry(folder, cloudID);
    if (!reg.ok()) continue;
    if (pins.ok()) {
      reg->Pins.clear();
      for (const auto& p : *pins) reg->Pins.push_back({p.RepoPath, p.SnapshotTime, p.Note, p.CreatedAt});
    }
    if (notes.ok()) {
      reg->Notes.clear();
      for (const auto& n : *notes) {
        reg->Notes.push_back({n.RepoPath, n.SnapshotTime, n.Content, n.PushedFiles, n.Source, n.CreatedAt,
                              n.AuthorDeviceID, n.AuthorName});
      }
    }
    if (auto st = ombrel::simple::SaveSourceRegistry(folder, *reg); !st.ok()) return warn(st.message());
    base::Log().Info("refresh source registry: saved",
                     {{"component", "api"}, {"source_id", source_id}, {"cloud_id", cloudID}});
    return;
  }
}

}  // namespace tarnel::api
