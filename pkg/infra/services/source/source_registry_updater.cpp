// The source registry updater (see source_registry_updater.h).
#include "pkg/infra/services/source/source_registry_updater.h"

#include <set>
#include <utility>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloudstore/backend_errors.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::services {

// The pin and note stores are tested before use, but `sourceRepo` is dereferenced by every
// operation that takes a source id and must not be null.
sourceRegistryUpdater::sourceRegistryUpdater(std::shared_ptr<source::SourceRepo> sources,
                                             std::shared_ptr<snapshot::PinRepo> pins,
                                             std::shared_ptr<snapshot::SnapshotNoteRepo> notes, std::string data_dir)
    : sourceRepo(std::move(sources)),
      pinRepo(std::move(pins)),
      noteRepo(std::move(notes)),
      dataDir(std::move(data_dir)) {}

std::optional<source::Source> sourceRegistryUpdater::sourceWithPaths(const base::Context& ctx, int64_t source_id,
                                                                     const char* op) {
  auto src = sourceRepo->GetByID(ctx, source_id);
  // Two cases end here: the lookup failed, or it succeeded and found no such source. The second
  // carries no error of its own, so one is made for the log.
  if (!src.ok() || !*src) {
    base::Error err = src.ok() ? base::Error::OfKind(source::ErrSourceNotFound, "source not found") : src.error();
    base::Log().Warn(base::Format("%s: source not found", op), {{"source_id", source_id}, {"error", err}});
    return std::nullopt;
  }
  auto paths = sourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) {
    base::Log().Warn(base::Format("%s: get repo paths failed", op),
                     {{"source_id", source_id}, {"error", paths.error()}});
    return std::nullopt;
  }
  source::Source s = std::move(**src);
  // The paths come from a separate query and replace whatever the record held. The loops over
  // RepoPaths in the other methods depend on this step and on the order the store returns.
  s.RepoPaths = std::move(*paths);
  return s;
}

std::optional<ombrel::simple::SourceRegistry> sourceRegistryUpdater::firstRegistry(const source::Source& src,
                                                                                   const std::string& cloudID,
                                                                                   std::string* folder) {
  for (const auto& repo : src.RepoPaths) {
    // The reader refuses a cloud id that would lead out of the folder
    // before it touches the file system.
    std::string dir = repository::SourceRegistryDir(dataDir, repo, cloudID);
    auto reg = ombrel::simple::LoadSourceRegistry(dir, cloudID);
    // Any failed load moves on to the next path without a log line. With paths {bare, with, cloud}
    // where only the last two hold a registry, "bare" is skipped and the one from "with" is
    // returned.
    if (!reg.ok()) continue;
    // Set only on success and only when asked for: a refresh saves back to this folder, while a
    // spread passes null because it writes to all of them.
    if (folder) *folder = std::move(dir);
    return std::move(*reg);
  }
  return std::nullopt;
}

sourceRegistryUpdater::PathResult sourceRegistryUpdater::UpdateRegistryIn(const base::Context& ctx,
                                                                          const source::Source& src,
                                                                          const std::string& repo) {
  const std::string cloudID = registryCloudID(src);
  const std::string dir = repository::SourceRegistryDir(dataDir, repo, cloudID);
  auto reg = ombrel::simple::LoadSourceRegistry(dir, cloudID);
  // Returning before the save is what keeps an update from creating a registry in a repository
  // that has none. The save status is then OK merely because no save was tried, so callers must
  // look at `load` first.
  if (!reg.ok()) return {reg.error(), base::OkStatus()};
  // The stores are read again for each path that loads, so a pin added in the middle of an update
  // can show up in the later registries only.
  PopulateSourceRegistryMetadata(ctx, *reg, src.ID, pinRepo.get(), noteRepo.get());
  reg->Settings = registrySettings(src);
  return {base::OkStatus(), ombrel::simple::SaveSourceRegistry(dir, *reg)};
}

void sourceRegistryUpdater::UpdateSourceRegistry(const base::Context& ctx, int64_t source_id) {
  auto s = sourceWithPaths(ctx, source_id, "SourceRegistryUpdater");
  if (!s) return;
  const std::string cloudID = registryCloudID(*s);
  // Several remote repositories of the source share one local copy, which
  // is rewritten once for each.
  for (const auto& repo : s->RepoPaths) {
    // One path's failure is logged and the loop goes on, so an unreachable repository does not
    // keep the others from being updated.
    auto r = UpdateRegistryIn(ctx, *s, repo);
    if (!r.load.ok()) {
      base::Log().Warn("SourceRegistryUpdater: load failed",
                       {{"cloud_id", cloudID}, {"repo", repo}, {"error", r.load.error()}});
    } else if (!r.save.ok()) {
      base::Log().Warn("SourceRegistryUpdater: save failed",
                       {{"cloud_id", cloudID}, {"repo", repo}, {"error", r.save.error()}});
    }
  }
}

void sourceRegistryUpdater::RefreshSourceRegistry(const base::Context& ctx, int64_t source_id,
                                                  const std::optional<std::vector<snapshot::Pin>>& pins,
                                                  const std::optional<std::vector<snapshot::SnapshotNote>>& notes) {
  auto s = sourceWithPaths(ctx, source_id, "refresh source registry");
  if (!s) return;
  const std::string cloudID = registryCloudID(*s);
  std::string folder;
  auto reg = firstRegistry(*s, cloudID, &folder);
  // No registry loaded from any path, so there is nothing to refresh. This ends without a log
  // line, unlike an unknown source or a failed save.
  if (!reg) return;
  // An absent list and an empty one differ: nullopt keeps the registry's pins, an empty vector
  // removes them all. The same holds for notes, and the stores are not consulted for either.
  if (pins) reg->Pins = registryPins(*pins);
  if (notes) reg->Notes = registryNotes(*notes);
  if (auto st = ombrel::simple::SaveSourceRegistry(folder, *reg); !st.ok()) {
    base::Log().Warn("refresh source registry: save failed", {{"source_id", source_id}, {"error", st.error()}});
    return;
  }
  base::Log().Info("refresh source registry: saved", {{"source_id", source_id}, {"cloud_id", cloudID}});
}

void sourceRegistryUpdater::SpreadSourceRegistry(const base::Context& ctx, int64_t source_id) {
  auto s = sourceWithPaths(ctx, source_id, "spread source registry");
  if (!s) return;
  const std::string cloudID = registryCloudID(*s);
  // The first registry that loads is the template for every folder. The others are overwritten
  // without being read, and a folder that had none gets one.
  auto reg = firstRegistry(*s, cloudID, nullptr);
  if (!reg) return;
  // Done once before the loop, so every folder receives the same pins and notes. The settings are
  // not renewed here and go out as the first registry held them.
  PopulateSourceRegistryMetadata(ctx, *reg, source_id, pinRepo.get(), noteRepo.get());
  // The remote repositories share one folder, written once.
  std::set<std::string> written;
  for (const auto& repo : s->RepoPaths) {
    const std::string dir = repository::SourceRegistryDir(dataDir, repo, cloudID);
    if (!written.insert(dir).second) continue;
    if (auto st = ombrel::simple::SaveSourceRegistry(dir, *reg); !st.ok()) {
      base::Log().Warn("spread source registry: save failed",
                       {{"source_id", source_id}, {"repo", repo}, {"error", st.error()}});
    }
  }
}

base::Status sourceRegistryUpdater::SaveRegistryCopy(const base::Context&, const std::string& repo_path,
                                                     const ombrel::simple::SourceRegistry& reg) {
  // The save works on a local copy, so the caller's registry stays as it was passed in.
  ombrel::simple::SourceRegistry copy = reg;
  // Folder and content both take the cloud id from the registry itself, so they cannot disagree.
  return ombrel::simple::SaveSourceRegistry(repository::SourceRegistryDir(dataDir, repo_path, copy.CloudID), copy);
}

snapshot::RegistryRewrite sourceRegistryUpdater::RewriteRegistryFields(
    const base::Context& ctx, const std::string& repo_path, const std::string& cloud_id,
    const std::shared_ptr<cloud::Backend>& remote, const std::function<void(ombrel::simple::SourceRegistry&)>& change) {
  // The stored registry, or a new one when none is stored; any other
  // failure leaves the stored one as it is.
  auto loaded = [&](base::Result<ombrel::simple::SourceRegistry> reg,
                    bool absent) -> base::Result<ombrel::simple::SourceRegistry> {
    if (reg.ok()) return reg;
    // Starting afresh after some other failure, such as a lost connection, would let the write
    // below replace a good registry with a nearly empty one.
    if (!absent) return reg.error();
    ombrel::simple::SourceRegistry fresh;
    // A new registry carries only its cloud id; `change` has to supply everything else that should
    // be in it.
    fresh.CloudID = cloud_id;
    return fresh;
  };
  // With a backend the registry is fetched from and sent back to the remote store. `repo_path` is
  // not used on this branch, and the local copy in the data folder is neither read nor written.
  if (remote) {
    cloudstore::CloudBlobStore store(remote, "");
    auto got = store.DownloadSourceRegistry(ctx, cloud_id);
    // Worked out before `got` is moved into `loaded`, since its error can no longer be relied on
    // after the move.
    const bool absent = !got.ok() && cloudstore::isCloudNotFound(got.error());
    auto reg = loaded(std::move(got), absent);
    if (!reg.ok()) return {reg.error(), base::OkStatus()};
    // Runs once, and only on a registry that loaded or was newly made; after a failed load the
    // callback is not called.
    change(*reg);
    return {base::OkStatus(), store.UploadSourceRegistry(ctx, std::move(*reg))};
  }
  const std::string dir = repository::SourceRegistryDir(dataDir, repo_path, cloud_id);
  auto got = ombrel::simple::LoadSourceRegistry(dir, cloud_id);
  // The local counterpart of the cloud test: only a missing file counts as absent, so a registry
  // that exists but cannot be read is reported and left alone.
  const bool absent = !got.ok() && ombrel::fsutil::IsNotExist(got.error());
  auto reg = loaded(std::move(got), absent);
  if (!reg.ok()) return {reg.error(), base::OkStatus()};
  change(*reg);
  return {base::OkStatus(), ombrel::simple::SaveSourceRegistry(dir, *reg)};
}

std::shared_ptr<sourceRegistryUpdater> NewSourceRegistryUpdater(std::shared_ptr<source::SourceRepo> sources,
                                                                std::shared_ptr<snapshot::PinRepo> pins,
                                                                std::shared_ptr<snapshot::SnapshotNoteRepo> notes,
                                                                std::string data_dir) {
  // The concrete type is returned rather than the interface, which lets a caller use
  // UpdateRegistryIn and report each path's result itself.
  return std::make_shared<sourceRegistryUpdater>(std::move(sources), std::move(pins), std::move(notes),
                                                 std::move(data_dir));
}

}  // namespace tarnel::services
