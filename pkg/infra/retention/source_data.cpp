// Removal of a source's data: every manifest of one source and its registry
// leave a repository, deleted directly (no trash). In a cloud repository the
// source's blob hashes are recorded first as a source-deletion entry of the
// backend's GC directive, so the fast cloud collection can free them.
//
// A cloud id names the folder that goes as a whole, so only a
// "<device>/<source>" id is accepted: anything else could name the metadata
// folder itself or every source of a device. Nothing is removed while the
// deletion lock is engaged.
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::HasPrefix;
using internal::HasSuffix;
using internal::LastPathElement;

namespace {

// Shared by both entry points: the delete by cloud id returns it as its error, while the removal
// by source id only logs it, because that function returns a plain count.
constexpr const char* kSourceDataLocked = "delete blocked: ransomware lock is active";

// Each use builds on base::Log() at call time, so no logger is created during static
// initialisation.
base::Logger DsLog() { return base::Log().With({{"component", "deletesourcedata"}}); }
base::Logger TsLog() { return base::Log().With({{"component", "trashsourcemanifests"}}); }

// The source's hashes: the alive set when it has any, else those of the
// first manifest that parses; the sizes of every manifest that parses.
struct sourceHashes {
  std::vector<std::string> hashes;
  std::map<std::string, int64_t> sizes;
  // Set when the alive lookup fails outright or returns a result that carries an error. It is
  // consulted only when no hashes were found from either place, to decide how loudly to report
  // that.
  std::optional<base::Error> aliveErr;
};

// Expects CollectFromAlive to have run first on the same struct: hashes already there stop any
// manifest from supplying its own. Every manifest is still downloaded, because its sizes are
// wanted either way. One that can't be read or parsed is skipped, so a damaged manifest doesn't
// block the removal.
void CollectFromManifests(const base::Context& ctx, cloud::Backend& backend, const std::string& folder,
                          const std::vector<cloud::ObjectInfo>& objects, sourceHashes* out) {
  for (const auto& o : objects) {
    // Alive files sit among the listed objects but are not manifests, so both the compressed and
    // the plain form are passed over. The prefix test keeps out keys the listing may return from
    // outside the folder.
    if (!HasPrefix(o.Key, folder) || HasSuffix(o.Key, ".alive.json.zst") || HasSuffix(o.Key, ".alive.json")) continue;
    auto data = backend.Get(ctx, o.Key);
    if (!data.ok()) continue;
    auto m = ombrel::simple::LoadManifestFromData(*data);
    if (!m.ok()) continue;
    // While the list is empty this manifest's hashes are taken; the sizes
    // of every manifest are merged.
    std::vector<std::string> ignored;
    // With an empty list and manifests giving {x, y} and then {z}, hashes ends as {x, y}, while z
    // goes to the discarded vector and only its size is kept. A first manifest without hashes
    // leaves the list empty, so the next one gets its turn.
    internal::ManifestHashes(**m, out->hashes.empty() ? &out->hashes : &ignored, &out->sizes);
  }
}

// Fills hashes only from an alive result that is free of errors and not empty. Otherwise the list
// stays as it was, which is what lets CollectFromManifests supply a fallback.
void CollectFromAlive(const base::Context& ctx, cloudstore::CloudBlobStore& store, const std::string& cloudID,
                      sourceHashes* out) {
  auto alive = store.ListAliveHashes(ctx, cloudID);
  if (!alive.ok()) {
    out->aliveErr = alive.error();
    return;
  }
  // A successful call can still carry an error inside its result. Hashes that come with one are
  // ignored, since the set may be incomplete.
  if (alive->err) out->aliveErr = *alive->err;
  if (!alive->err && !alive->hashes.empty()) out->hashes.assign(alive->hashes.begin(), alive->hashes.end());
}

// Deletes what an earlier listing found and returns how many deletions succeeded. Alive files are
// not filtered out here, so a listing of three manifests and one alive file counts 4. A failed
// deletion is logged and left out of the count, and the rest still go.
int64_t DeleteListed(const base::Context& ctx, cloud::Backend& backend, const std::string& folder,
                     const std::vector<cloud::ObjectInfo>& objects) {
  int64_t deleted = 0;
  for (const auto& o : objects) {
    if (!HasPrefix(o.Key, folder)) continue;
    if (auto st = backend.Delete(ctx, o.Key); !st.ok()) {
      base::Log().Warn("cloud manifest delete failed",
                       {{"component", "deletesourcedata"}, {"key", o.Key}, {"error", st.error()}});
      continue;
    }
    ++deleted;
  }
  return deleted;
}

}  // namespace

// Wraps the library's check so that the error quotes the rejected id and keeps the underlying
// cause.
base::Status RetentionService::checkSourceCloudID(const std::string& cloud_id) const {
  if (auto st = ombrel::simple::validateSourceCloudID(cloud_id); !st.ok()) {
    return base::Errorf("invalid cloud id %q: %w", cloud_id, st.error());
  }
  return base::OkStatus();
}

// Returns the number of deleted manifests or objects. The order of the guards decides the answer:
// a peer repository gives 0 whatever the id or lock state, and a malformed id is reported as such
// even while the lock is engaged.
base::Result<int64_t> RetentionService::DeleteSourceDataByCloudID(const base::Context& ctx,
                                                                  const std::string& repo_path,
                                                                  const std::string& cloud_id) {
  if (isPeerRepoPath(repo_path)) {
    DsLog().Debug("skipping delete for peer repo (managed by remote peer)",
                  {{"repo", repo_path}, {"cloud_id", cloud_id}});
    return int64_t{0};
  }
  // Must stay ahead of the local and cloud branches, as both build the folder to delete from this
  // id.
  BASE_RETURN_IF_ERROR(checkSourceCloudID(cloud_id));
  if (IsRansomwareLocked()) return base::Error(kSourceDataLocked);
  if (repository::IsRemotePath(repo_path)) return deleteCloudSourceDataByCloudID(ctx, repo_path, cloud_id);

  const std::string meta = ombrel::simple::MetaDir(repo_path);
  // A failure here returns before the registry is touched. Once the manifests are gone, a registry
  // that can't be deleted is only a warning, and the count is still returned.
  auto n = ombrel::simple::deleteOrTrashAllManifests(meta, cloud_id, ombrel::simple::TrashMode::Delete);
  if (!n.ok()) return base::Errorf("delete manifests: %w", n.error());
  if (auto st = ombrel::simple::DeleteSourceRegistry(meta, cloud_id); !st.ok()) {
    DsLog().Warn("source registry delete failed", {{"error", st.error()}, {"repo", repo_path}});
  }
  const int64_t deleted = *n;
  DsLog().Info("deleted source data by cloud_id", {{"repo", repo_path}, {"cloud_id", cloud_id}, {"deleted", deleted}});
  if (d_.logService && deleted > 0) {
    config::LogWriteEntry e;
    e.Level = "info";
    e.Stage = "gc";
    e.MessageKey = "gc.directives_recorded";
    e.Message = base::Format("repo=%s, hashes=%d", LastPathElement(repo_path), deleted);
    (void)d_.logService->WriteEntry(ctx, e);
  }
  return deleted;
}

// Shared opening step of both cloud paths. Missing dependencies and a path that parses to backend
// id 0 are turned away before a connection is attempted. The caller has to close the backend it
// gets.
base::Result<std::shared_ptr<cloud::Backend>> RetentionService::openSourceDataBackend(const base::Context& ctx,
                                                                                      const std::string& path) {
  if (!d_.cloudBackendRepo || !d_.backendFactory) return base::Error("cloud deps not available");
  if (repository::ParseCloudPath(path).BackendID == 0) return base::Errorf("invalid cloud path: %s", path);
  auto backend = createCloudBackend(ctx, path);
  if (!backend.ok()) return base::Errorf("create cloud backend: %w", backend.error());
  return *backend;
}

// The order matters: hashes are read from the alive set and the manifests, then recorded as a GC
// directive, and only then are the objects deleted. Deleting first would destroy the only places
// here that the hashes are read from.
base::Result<int64_t> RetentionService::deleteCloudSourceDataByCloudID(const base::Context& ctx,
                                                                       const std::string& path,
                                                                       const std::string& cloud_id) {
  std::shared_ptr<cloud::Backend> be = BASE_TRY(openSourceDataBackend(ctx, path));
  internal::CloseOnExit<cloud::Backend> closer(be);
  const int64_t backendID = repository::ParseCloudPath(path).BackendID;
  // The no-op deleter gives the store a shared_ptr that doesn't own the backend, so `be` must
  // outlive it. Declaring the store after `be` and `closer` ensures this, since locals are
  // destroyed in reverse order.
  std::shared_ptr<cloud::Backend> unowned(be.get(), [](cloud::Backend*) {});
  cloudstore::CloudBlobStore store(unowned, "");

  sourceHashes h;
  CollectFromAlive(ctx, store, cloud_id, &h);
  if (!h.hashes.empty()) {
    DsLog().Info("extracted hashes from cloud per-source alive",
                 {{"cloud_id", cloud_id}, {"hashes", static_cast<int64_t>(h.hashes.size())}});
  }
  const std::string folder = ombrel::simple::ManifestDirKey(cloud_id);
  std::vector<cloud::ObjectInfo> objects;
  if (auto listed = be->List(ctx, folder); listed.ok()) {
    objects = std::move(*listed);
  } else if (isFolderNotFoundError(&listed.error())) {
    DsLog().Info("cloud manifest directory does not exist, using alive hashes only",
                 {{"repo", path}, {"cloud_id", cloud_id}, {"alive_hashes", static_cast<int64_t>(h.hashes.size())}});
  } else {
    return base::Errorf("list manifests: %w", listed.error());
  }
  CollectFromManifests(ctx, *be, folder, objects, &h);

  const std::string key = std::to_string(backendID);
  if (!h.hashes.empty()) {
    // The directive is filed under the backend id as a decimal string, so backend 7 uses the key
    // "7".
    appendGCDirective(key, gcDirectiveEntry{0, "source-delete", h.hashes, h.sizes});
    DsLog().Info("gc-directives: recorded hashes for cloud_id source deletion",
                 {{"cloud_id", cloud_id}, {"hashes", static_cast<int64_t>(h.hashes.size())}});
    if (d_.logService) {
      std::string label = LastPathElement(path);
      // The readable name is optional: if the lookup fails or finds no record, the last element of
      // the path stays as the label.
      if (auto rec = d_.cloudBackendRepo->GetByID(ctx, backendID); rec.ok() && rec->has_value()) {
        label = base::Format("%s (%s)", (*rec)->Name, (*rec)->Type);
      }
      config::LogWriteEntry e;
      e.Level = "info";
      e.Stage = "gc";
      e.MessageKey = "gc.directives_recorded";
      e.Message =
          base::Format("repo=%s, hashes=%d, cloud_id_int=%s", label, static_cast<int64_t>(h.hashes.size()), key);
      (void)d_.logService->WriteEntry(ctx, e);
    }
  } else {
    // Finding no hashes is normal when the alive lookup had no error or its folder doesn't exist,
    // so that is logged as info. Any other alive error, such as a failed connection, may have
    // hidden hashes and is logged as a warning. Deletion goes ahead in both cases.
    const bool quiet = !h.aliveErr || isFolderNotFoundError(&*h.aliveErr);
    const std::string aliveErr = h.aliveErr ? h.aliveErr->message() : "";
    config::LogWriteEntry e;
    e.Stage = "gc";
    e.MessageKey = "gc.no_hashes";
    if (quiet) {
      DsLog().Info("gc-directives: no hashes found for cloud source deletion (nothing to clean)",
                   {{"cloud_id", cloud_id}, {"alive_err", aliveErr}});
      e.Level = "info";
      e.Message = base::Format("cloud_id=%s, no hashes found (source may already be cleaned)", cloud_id);
    } else {
      DsLog().Warn("gc-directives: no hashes found for cloud source deletion",
                   {{"cloud_id", cloud_id}, {"alive_err", aliveErr}});
      e.Level = "warn";
      e.Message = base::Format("cloud_id=%s, alive_err=%s", cloud_id, aliveErr);
    }
    if (d_.logService) (void)d_.logService->WriteEntry(ctx, e);
  }
  const int64_t deleted = DeleteListed(ctx, *be, folder, objects);
  // Drops cached alive data for this source after its objects are deleted. The registry deletion
  // that follows is best effort: its result is discarded and it doesn't affect the returned count.
  store.InvalidateAliveCaches(ctx, cloud_id);
  (void)be->Delete(ctx, store.sourceRegistryKey(cloud_id));
  DsLog().Info("deleted cloud source data by cloud_id", {{"repo", path},
                                                         {"cloud_id", cloud_id},
                                                         {"deleted", deleted},
                                                         {"hashes_recorded", static_cast<int64_t>(h.hashes.size())}});
  return deleted;
}

// Same operation as TrashSourceManifests under a second name, with the same permanent deletion.
int64_t RetentionService::RemoveSourceManifests(const base::Context& ctx, int64_t source_id,
                                                const std::vector<std::string>& repo_paths) {
  return TrashSourceManifests(ctx, source_id, repo_paths);
}

// Handles each repository on its own: an error is logged and the loop moves on. If three
// repositories give 5, an error and 3, the result is 8. A return of 0 may therefore mean the lock,
// failures, or nothing to remove; the log tells them apart.
int64_t RetentionService::TrashSourceManifests(const base::Context& ctx, int64_t source_id,
                                               const std::vector<std::string>& repo_paths) {
  int64_t total = 0;
  if (IsRansomwareLocked()) {
    TsLog().Error("source manifests kept: " + std::string(kSourceDataLocked), {{"source_id", source_id}});
    return 0;
  }
  // The source's cloud id names its manifest folder in every local
  // repository: read once, for the first of them.
  std::optional<base::Result<std::string>> cloudID;
  for (const auto& p : repo_paths) {
    if (isPeerRepoPath(p)) {
      TsLog().Debug("skipping trash for peer repo (managed by remote peer)", {{"source_id", source_id}, {"repo", p}});
      continue;
    }
    if (repository::IsRemotePath(p)) {
      auto n = trashCloudSourceManifests(ctx, p, source_id);
      if (!n.ok()) {
        TsLog().Error("cloud trash failed", {{"error", n.error()}, {"repo", p}});
        continue;
      }
      total += *n;
      continue;
    }
    // A failed lookup is remembered as well, so each later local repository logs the same error
    // and is skipped without another query. Cloud repositories don't use this value;
    // trashCloudSourceManifests resolves the id itself.
    if (!cloudID) cloudID.emplace(resolveCloudID(ctx, source_id));
    if (!cloudID->ok()) {
      TsLog().Error("local delete failed", {{"error", cloudID->error()}, {"repo", p}});
      continue;
    }
    const std::string meta = ombrel::simple::MetaDir(p);
    auto n = ombrel::simple::deleteOrTrashAllManifests(meta, **cloudID, ombrel::simple::TrashMode::Delete);
    if (!n.ok()) {
      TsLog().Error("local delete failed", {{"error", n.error()}, {"repo", p}});
      continue;
    }
    if (auto st = ombrel::simple::DeleteSourceRegistry(meta, **cloudID); !st.ok()) {
      TsLog().Warn("source registry delete failed", {{"error", st.error()}, {"repo", p}});
    }
    total += *n;
  }
  // The count is the number of paths passed in, including peer repositories and those that failed.
  TsLog().Info("trashed manifests for source across repos",
               {{"count", static_cast<int64_t>(repo_paths.size())}, {"for_source", source_id}, {"trashed", total}});
  return total;
}

// Cloud counterpart of the local branch, starting from a source id instead of a cloud id. It
// follows the same sequence as deleteCloudSourceDataByCloudID: collect, record, delete.
base::Result<int64_t> RetentionService::trashCloudSourceManifests(const base::Context& ctx, const std::string& path,
                                                                  int64_t source_id) {
  std::shared_ptr<cloud::Backend> be = BASE_TRY(openSourceDataBackend(ctx, path));
  internal::CloseOnExit<cloud::Backend> closer(be);
  const int64_t backendID = repository::ParseCloudPath(path).BackendID;
  const std::string cloudID = BASE_TRY(resolveCloudID(ctx, source_id));
  const std::string folder = ombrel::simple::ManifestDirKey(cloudID);
  auto listed = be->List(ctx, folder);
  if (!listed.ok()) {
    // Unlike deleteCloudSourceDataByCloudID, a missing folder ends the work here, before the alive
    // set is read, so no directive is recorded.
    if (isFolderNotFoundError(&listed.error())) {
      TsLog().Info("cloud manifest directory does not exist, nothing to trash",
                   {{"repo", path}, {"source_id", source_id}, {"cloud_id", cloudID}});
      return int64_t{0};
    }
    return base::Errorf("list manifests: %w", listed.error());
  }
  std::shared_ptr<cloud::Backend> unowned(be.get(), [](cloud::Backend*) {});
  cloudstore::CloudBlobStore store(unowned, "");
  sourceHashes h;
  // Has to run before CollectFromManifests, which takes hashes from a manifest only while the list
  // is still empty.
  CollectFromAlive(ctx, store, cloudID, &h);
  CollectFromManifests(ctx, *be, folder, *listed, &h);
  const std::string key = std::to_string(backendID);
  if (!h.hashes.empty()) {
    appendGCDirective(key, gcDirectiveEntry{0, "source-delete", h.hashes, h.sizes});
    TsLog().Info("gc-directives: recorded hashes for source deletion",
                 {{"source_id", source_id},
                  {"cloud_id", key},
                  {"hashes", static_cast<int64_t>(h.hashes.size())},
                  {"sizes", static_cast<int64_t>(h.sizes.size())}});
  } else if (h.aliveErr) {
    TsLog().Warn("gc-directives: failed to get alive hashes for source deletion",
                 {{"source_id", source_id}, {"cloud_id", cloudID}, {"error", *h.aliveErr}});
  }
  const int64_t deleted = DeleteListed(ctx, *be, folder, *listed);
  (void)be->Delete(ctx, store.sourceRegistryKey(cloudID));
  store.InvalidateAliveCaches(ctx, cloudID);
  TsLog().Info("trashed cloud manifests for source", {{"repo", path}, {"source_id", source_id}, {"trashed", deleted}});
  return deleted;
}

}  // namespace tarnel::retention
