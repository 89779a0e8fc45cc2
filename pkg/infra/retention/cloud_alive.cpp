// The alive sets of a cloud repository and the log every cloud collection
// leaves.
//
// A cloud alive set covers every source whose data lies in the repository:
// the cloud ids named by a source registry and every "<device>/<source>"
// folder found under the manifest and trash folders (registries are best
// effort, a folder without one still holds manifests). It always holds the
// hashes of the trashed manifests of each covered id, so the trash stays a
// grace period. A per-source alive file only adds to the set: the
// manifests of every source are read all the same, and a file that lacks
// a hash of a manifest it names aborts the run. An alive cache stands only while
// it is younger than 24 hours and than every manifest object. Any listing that fails aborts
// the set: a partial set is never used to delete.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/cloud_sync.h"
#include "pkg/infra/retention/cloud_internal.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::HasPrefix;
using internal::HasSuffix;

namespace {

constexpr base::Duration kLocalAliveTTL = std::chrono::seconds(300);
constexpr base::Duration kAliveCacheTTL = std::chrono::hours(24);

// Lists a folder tree of cloud ids ("<root><device>/<source>/<file>") on a
// backend that lists every depth or one level at a time, and gathers the
// ids and their manifest objects. Any listing failure fails the scan.
base::Status ScanTree(const base::Context& ctx, cloud::Backend& backend, const std::string& root,
                      const std::set<std::string>& devices, std::vector<std::string>* ids, std::set<std::string>* seen,
                      std::map<std::string, std::vector<cloud::ObjectInfo>>* manifests) {
  // A backend whose listings reach two levels and show no folders (WebDAV)
  // shows the sources of a device only below the device's folder: the
  // folder of each known device that the first listing did not show is
  // listed too.
  std::vector<std::string> folders{root};
  std::set<std::string> listedFolders;
  bool rootDone = false;
  while (!folders.empty() || !rootDone) {
    if (folders.empty()) {
      rootDone = true;
      for (const auto& d : devices) {
        if (d.empty() || d.find('/') != std::string::npos || d == "_sources") continue;
        const std::string prefix = d + "/";
        const bool shown =
            std::any_of(ids->begin(), ids->end(), [&](const std::string& id) { return HasPrefix(id, prefix); });
        if (!shown) folders.push_back(root + prefix);
      }
      continue;
    }
    const std::string folder = folders.back();
    folders.pop_back();
    if (!listedFolders.insert(folder).second) continue;
    auto listed = backend.List(ctx, folder);
    if (!listed.ok()) {
      if (isFolderNotFoundError(&listed.error())) continue;
      return base::Errorf("list %s: %w", folder, listed.error());
    }
    for (const auto& o : *listed) {
      if (!HasPrefix(o.Key, root)) continue;
      const std::string rest = o.Key.substr(root.size());
      auto parts = internal::SplitPath(rest);
      if (HasSuffix(o.Key, "/")) {
        // A folder entry: "<device>/", "<device>/<source>/" (one-level
        // listings). A folder inside a source's folder may stand where a
        // manifest was: the scan fails, naming it.
        if (!parts.empty() && parts[0] == "_sources") continue;
        if (parts.size() >= 3) return base::Errorf("manifest folder entry %s is a folder, not a manifest", o.Key);
        if (o.Key != folder && !parts.empty() && parts.size() <= 2) folders.push_back(o.Key);
        if (parts.size() == 2) {
          const std::string id = parts[0] + "/" + parts[1];
          if (seen->insert(id).second) ids->push_back(id);
        }
        continue;
      }
      if (parts.size() < 3 || parts[0] == "_sources") continue;
      const std::string id = parts[0] + "/" + parts[1];
      if (seen->insert(id).second) ids->push_back(id);
      // An object below a source's folder (listings of every depth) lies
      // in a folder where a manifest may have been; a name that reads as a
      // manifest's but has another suffix may be one.
      if (parts.size() > 3) {
        return base::Errorf("manifest folder entry %s lies in a folder inside the source's folder", o.Key);
      }
      const std::string& name = parts[2];
      const bool known = cloudstore::isManifestObjectKey(o.Key) || HasSuffix(name, ".alive.json.zst") ||
                         HasSuffix(name, ".alive.json") || HasSuffix(name, ".sha256") ||
                         ombrel::simple::isSaveTemporaryName(name);
      if (!known && ombrel::simple::ParseManifestFilenameTimestamp(name).ok()) {
        return base::Errorf("manifest folder entry %s has a manifest's name but an unknown suffix", o.Key);
      }
      if (parts.size() == 3 && cloudstore::isManifestObjectKey(o.Key)) {
        auto& list = (*manifests)[id];
        if (std::none_of(list.begin(), list.end(), [&](const cloud::ObjectInfo& x) { return x.Key == o.Key; })) {
          list.push_back(o);
        }
      }
    }
  }
  // A backend whose listings show no folders hides a folder inside a
  // source's folder (an empty one at a manifest's name above all): each
  // source folder's own entries are looked at.
  if (auto* lister = dynamic_cast<cloud::FolderEntryLister*>(&backend)) {
    for (const auto& id : *ids) {
      auto entries = lister->ListFolderEntries(ctx, root + id + "/");
      if (!entries.ok()) {
        if (isFolderNotFoundError(&entries.error())) continue;  // the id came from the other tree
        return base::Errorf("list %s%s/: %w", root, id, entries.error());
      }
      for (const auto& e : *entries) {
        if (HasSuffix(e.Key, "/")) return base::Errorf("manifest folder entry %s is a folder, not a manifest", e.Key);
      }
    }
  }
  return base::OkStatus();
}

// The cloud ids and device ids the source registries name.
std::vector<std::string> RegistryNames(const ombrel::simple::SourceRegistryList& regs) {
  std::vector<std::string> out;
  for (const auto& r : regs.registries) {
    out.push_back(r.CloudID);
    out.push_back(r.DeviceID);
  }
  return out;
}

}  // namespace

base::Result<manifestTree> scanManifestTree(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                            const std::set<std::string>& devices) {
  manifestTree t;
  std::set<std::string> seen;
  const std::string meta = store.prefix() + ombrel::simple::MetaKeyPrefix();
  BASE_RETURN_IF_ERROR(ScanTree(ctx, store.backend(), meta + "manifests/", devices, &t.ids, &seen, &t.manifests));
  std::set<std::string> all = devices;
  for (const auto& id : t.ids) all.insert(id.substr(0, id.find('/')));
  BASE_RETURN_IF_ERROR(ScanTree(ctx, store.backend(), meta + "trash/", all, &t.ids, &seen, &t.trash));
  return t;
}

std::set<std::string> RetentionService::knownCloudDevices(const base::Context& ctx,
                                                          const std::vector<std::string>& cloudIDs) {
  std::set<std::string> out;
  for (const auto& id : cloudIDs) out.insert(id.substr(0, id.find('/')));
  out.insert(deviceID());
  if (d_.sourceRepo) {
    if (auto list = d_.sourceRepo->List(ctx); list.ok()) {
      for (const auto& s : *list) {
        const std::string id = source::CloudIDOf(s);
        out.insert(id.substr(0, id.find('/')));
        if (!s.DeviceID.empty()) out.insert(s.DeviceID);
      }
    }
  }
  out.erase("");
  return out;
}

bool manifestTree::anyManifest() const {
  for (const auto& [id, v] : manifests) {
    if (!v.empty()) return true;
  }
  for (const auto& [id, v] : trash) {
    if (!v.empty()) return true;
  }
  return false;
}

base::Result<std::unordered_set<std::string>> RetentionService::computeAliveBlobsFromStore(
    const base::Context& ctx, cloudstore::CloudBlobStore& store, int64_t backendID, bool force) {
  auto set = BASE_TRY(computeCloudAlive(ctx, store, backendID, force));
  return std::move(set.alive);
}

base::Result<cloudAliveSet> RetentionService::computeCloudAlive(const base::Context& ctx,
                                                                cloudstore::CloudBlobStore& store, int64_t backendID,
                                                                bool force, cloudAliveFetched* fetched) {
  auto log = CloudGCLogFor(backendID);
  cloudAliveFetched own;
  cloudAliveFetched& got = fetched ? *fetched : own;
  log.Info("cloud GC: listing source registries");
  if (!got.registries) got.registries = store.ListSourceRegistries(ctx);
  const auto& regs = *got.registries;
  if (!regs.ok()) {
    return base::Errorf(
        "cloud GC aborted: failed to list source registries (cannot safely compute alive set for shared cloud "
        "storage): %w",
        regs.error());
  }
  if (regs->registries.empty()) {
    return base::Error(
        "cloud GC aborted: source registry is empty (cannot safely compute alive set for shared cloud storage)");
  }
  // Every folder of the repository counts, whether a registry names it or
  // not.
  if (!got.perSource) got.perSource = store.ListSourceAlive(ctx);
  const auto& perSource = *got.perSource;
  std::vector<std::string> named = RegistryNames(*regs);
  if (perSource.ok()) {
    for (const auto& [id, h] : perSource->byCloudID) named.push_back(id);
  }
  std::set<std::string> devices = knownCloudDevices(ctx, named);
  if (!got.tree || got.treeDevices != devices) {
    auto scanned = scanManifestTree(ctx, store, devices);
    if (!scanned.ok()) {
      return base::Errorf("cloud GC aborted: failed to list manifest folders (cannot safely compute alive set): %w",
                          scanned.error());
    }
    got.tree = std::move(*scanned);
    got.treeDevices = std::move(devices);
  }
  const manifestTree* tree = &*got.tree;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& r : regs->registries) {
    if (seen.insert(r.CloudID).second) ids.push_back(r.CloudID);
  }
  for (const auto& id : tree->ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }

  cloudAliveSet out;
  out.anyManifest = tree->anyManifest();
  std::vector<std::string> failures;
  int64_t loaded = 0;

  // A per-source alive file is written by any computer that holds the
  // repository: it may add hashes, never stand in for a manifest. Every
  // source's manifests (or their alive indexes) are read, and a file that
  // lacks a hash of a manifest it names aborts the run, naming the source.
  if (!perSource.ok() || perSource->byCloudID.empty()) {
    log.Info("cloud GC: no per-source alive available, loading manifests for all sources",
             {{"source_count", ids.size()}});
  } else {
    for (const auto& [id, hashes] : perSource->byCloudID) out.alive.insert(hashes.begin(), hashes.end());
  }
  std::vector<std::string> uncovered;
  for (const auto& id : ids) {
    const cloudstore::HashSet* fileSet = nullptr;
    std::set<std::string> named;
    if (perSource.ok()) {
      auto file = perSource->byCloudID.find(id);
      auto names = perSource->manifestsByCloudID.find(id);
      if (file != perSource->byCloudID.end() && names != perSource->manifestsByCloudID.end()) {
        fileSet = &file->second;
        named.insert(names->second.begin(), names->second.end());
      }
    }
    // The manifests the file names are read apart, so that each hash they
    // reference is checked against the file.
    auto read = [&](const std::function<bool(const std::string&)>& keep) -> std::optional<cloudstore::HashSet> {
      auto got = keep ? store.ListAliveHashesWhere(ctx, id, keep) : store.ListAliveHashes(ctx, id);
      if (!got.ok()) {
        if (!isFolderNotFoundError(&got.error())) failures.push_back(base::Format("cloud_id %s: %v", id, got.error()));
        return std::nullopt;
      }
      if (got->err) {
        failures.push_back(base::Format("cloud_id %s: %v", id, *got->err));
        return std::nullopt;
      }
      out.alive.insert(got->hashes.begin(), got->hashes.end());
      return std::move(got->hashes);
    };
    if (!fileSet) {
      if (read(nullptr)) ++loaded;
      continue;
    }
    auto covered = read([&](const std::string& name) { return named.count(name) > 0; });
    auto others = read([&](const std::string& name) { return named.count(name) == 0; });
    if (!covered || !others) continue;
    ++loaded;
    int64_t lacking = 0;
    for (const auto& h : *covered) lacking += fileSet->count(h) ? 0 : 1;
    if (lacking > 0) {
      log.Error("cloud GC: per-source alive file does not cover the manifests it names",
                {{"source_cloud_id", id}, {"missing_hashes", lacking}});
      uncovered.push_back(base::Format("%s (%d hash(es) of its manifests missing)", id, lacking));
    }
  }
  if (!uncovered.empty()) {
    return base::Errorf(
        "cloud GC aborted: per-source alive file does not cover the manifests of source(s) %s (alive file forged or "
        "stale)",
        internal::JoinTexts(uncovered, ", "));
  }

  std::unordered_set<std::string> trash;
  for (const auto& id : ids) {
    auto got = store.ListTrashAliveHashes(ctx, id);
    if (!got.ok()) {
      if (isFolderNotFoundError(&got.error())) continue;
      failures.push_back(base::Format("trash cloud_id %s: %v", id, got.error()));
      continue;
    }
    if (got->err) {
      failures.push_back(base::Format("trash cloud_id %s: %v", id, *got->err));
      continue;
    }
    for (const auto& h : got->hashes) trash.insert(h);
  }
  for (const auto& h : trash) {
    if (out.alive.insert(h).second) out.trashOnly.insert(h);
  }

  if (!failures.empty()) {
    const int64_t failed = static_cast<int64_t>(failures.size());
    base::Log().Warn("cloud manifest load errors during alive blob computation",
                     {{"component", "computealiveblobscloud"},
                      {"errors", base::JoinList(failures)},
                      {"failed_sources", failed},
                      {"loaded_sources", loaded},
                      {"total_sources", loaded + failed}});
    // Force never stands in for a source's manifests: a blob that only an
    // unread manifest references would be deleted with a partial set.
    (void)force;
    return base::Errorf(
        "cloud GC aborted: %d/%d source(s) failed to load alive sets (cannot safely compute alive set): %s", failed,
        loaded + failed, base::JoinList(failures));
  }
  base::Log().Info("computed alive blobs (cloud)",
                   {{"component", "rungc"}, {"alive", out.alive.size()}, {"cloud_id", backendID}});
  return out;
}

base::Result<std::unordered_set<std::string>> RetentionService::computeAliveBlobsCloud(const base::Context& ctx,
                                                                                       const std::string& path) {
  if (!d_.cloudBackendRepo || !d_.backendFactory) return std::unordered_set<std::string>{};
  auto backend = createCloudBackend(ctx, path);
  if (!backend.ok()) return base::Errorf("create cloud backend for alive blobs: %w", backend.error());
  cloudstore::CloudBlobStore store(*backend, "");
  auto alive = computeAliveBlobsFromStore(ctx, store, repository::ParseCloudPath(path).BackendID, false);
  (void)(*backend)->Close();
  return alive;
}

base::Result<std::unordered_set<std::string>> RetentionService::computeLocalAlive(const base::Context& ctx,
                                                                                  int64_t backendID,
                                                                                  const gcDirective* directive) {
  std::shared_ptr<const std::unordered_set<std::string>> set;
  {
    std::shared_lock lk(localAliveCacheMu_);
    auto it = localAliveCache_.find(backendID);
    if (it != localAliveCache_.end() && clock_->Now().Sub(it->second.createdAt) < kLocalAliveTTL)
      set = it->second.alive;
  }
  if (!set) {
    if (!d_.sourceRepo) return base::Error("list sources: source repository not configured");
    auto list = d_.sourceRepo->List(ctx);
    if (!list.ok()) return base::Errorf("list sources: %w", list.error());
    const std::string prefix = base::Format("cloud://%d/", backendID);
    auto fresh = std::make_shared<std::unordered_set<std::string>>();
    int64_t counted = 0, failures = 0;
    for (const auto& src : *list) {
      auto paths = d_.sourceRepo->GetRepoPaths(ctx, src.ID);
      if (!paths.ok()) {
        ++failures;
        continue;
      }
      bool onBackend = false, local = false;
      for (const auto& p : *paths) {
        if (HasPrefix(p, prefix)) onBackend = true;
        if (!repository::IsRemotePath(p)) local = true;
      }
      if (!onBackend || !local) continue;
      const std::string cloudID = source::CloudIDOf(src);
      ++counted;
      for (const auto& p : *paths) {
        if (repository::IsRemotePath(p) || !ombrel::simple::IsQZRepo(p)) continue;
        auto ms = ombrel::simple::ListManifests(ombrel::simple::MetaDir(p), cloudID);
        if (!ms.ok()) {
          CloudGCLogFor(backendID).Warn("computeLocalAlive: manifest list failed",
                                        {{"source_id", src.ID}, {"repo", p}, {"error", ms.error()}});
          ++failures;
          continue;
        }
        if (!ms->failures.empty()) {
          std::vector<std::string> sample(ms->failures.begin(),
                                          ms->failures.begin() + std::min<size_t>(5, ms->failures.size()));
          base::Log().Error("computeLocalAlive: manifest load errors, alive set would be truncated",
                            {{"component", "cloud_gc"},
                             {"cloud_id", backendID},
                             {"source_id", src.ID},
                             {"repo", p},
                             {"failed_manifests", ms->failures.size()},
                             {"loaded", ms->manifests.size()},
                             {"sample", base::JoinList(sample)}});
          ++failures;
          continue;
        }
        for (const auto& m : ms->manifests) {
          const auto hashes = cloudstore::ManifestBlobHashes(*m);
          fresh->insert(hashes.begin(), hashes.end());
        }
      }
    }
    if (failures > 0) {
      return base::Errorf(
          "computeLocalAlive: %d/%d source(s) failed to list manifests, cannot safely compute local alive set",
          failures, counted);
    }
    {
      std::unique_lock lk(localAliveCacheMu_);
      localAliveCache_[backendID] = localAliveCacheEntry{fresh, clock_->Now()};
    }
    set = fresh;
  }
  std::unordered_set<std::string> out = *set;
  if (directive) {
    for (const auto& e : directive->Entries) {
      for (const auto& h : e.Hashes) out.erase(h);
    }
  }
  return out;
}

base::Result<cloudAliveSet> RetentionService::loadGlobalAlive(const base::Context& ctx,
                                                              cloudstore::CloudBlobStore& store, int64_t backendID,
                                                              bool force) {
  auto log = CloudGCLogFor(backendID);
  auto cache = store.DownloadAliveCache(ctx);
  if (!cache.ok() || cache->Hashes.empty()) {
    log.Info("fast GC: alive-cache not available, falling back to per-source alive",
             {{"cache_err", cache.ok() ? std::string("none") : cache.error().message()},
              {"cache_hashes", cache.ok() ? cache->Hashes.size() : 0}});
    return loadPerSourceAlive(ctx, store, backendID, force);
  }
  auto rebuilt = base::ParseRFC3339(cache->RebuiltAt);
  if (!rebuilt.ok()) {
    log.Warn("fast GC: alive-cache parse failed, falling back to per-source alive", {{"error", rebuilt.error()}});
    return loadPerSourceAlive(ctx, store, backendID, force);
  }
  const base::Duration age = clock_->Now().Sub(*rebuilt);
  const auto hours = std::chrono::round<std::chrono::hours>(age);
  if (age >= kAliveCacheTTL) {
    log.Warn("fast GC: alive-cache expired, falling back to per-source alive", {{"age", base::Duration(hours)}});
    return loadPerSourceAlive(ctx, store, backendID, force);
  }
  // The cache only knows the manifests that existed when it was rebuilt:
  // one written since (or of unknown time) may reference blobs it lacks.
  // The registries and the tree are handed to the fallback.
  cloudAliveFetched fetched;
  fetched.registries = store.ListSourceRegistries(ctx);
  fetched.treeDevices = knownCloudDevices(
      ctx, fetched.registries->ok() ? RegistryNames(**fetched.registries) : std::vector<std::string>{});
  auto tree = scanManifestTree(ctx, store, fetched.treeDevices);
  if (!tree.ok()) return base::Errorf("list manifest folders: %w", tree.error());
  for (const auto& [id, objects] : tree->manifests) {
    for (const auto& o : objects) {
      if (o.LastModified <= 0 || o.LastModified >= rebuilt->Unix()) {
        log.Info("fast GC: alive-cache older than a manifest, falling back to per-source alive", {{"manifest", o.Key}});
        fetched.tree = std::move(*tree);
        return loadPerSourceAlive(ctx, store, backendID, force, &fetched);
      }
    }
  }
  cloudAliveSet out;
  out.anyManifest = tree->anyManifest();
  out.alive.insert(cache->Hashes.begin(), cache->Hashes.end());
  for (const auto& id : tree->ids) {
    auto got = store.ListTrashAliveHashes(ctx, id);
    if (!got.ok()) {
      if (isFolderNotFoundError(&got.error())) continue;
      return base::Errorf("trash cloud_id %s: %w", id, got.error());
    }
    if (got->err) return base::Errorf("trash cloud_id %s: %w", id, *got->err);
    for (const auto& h : got->hashes) {
      if (out.alive.insert(h).second) out.trashOnly.insert(h);
    }
  }
  log.Info("fast GC: using alive-cache", {{"age", base::Duration(hours)}, {"hashes", cache->Hashes.size()}});
  return out;
}

base::Result<cloudAliveSet> RetentionService::loadPerSourceAlive(const base::Context& ctx,
                                                                 cloudstore::CloudBlobStore& store, int64_t backendID,
                                                                 bool force, cloudAliveFetched* fetched) {
  auto log = CloudGCLogFor(backendID);
  cloudAliveFetched own;
  if (!fetched) fetched = &own;
  fetched->perSource = store.ListSourceAlive(ctx);
  const auto& files = *fetched->perSource;
  if (!files.ok()) {
    if (!isFolderNotFoundError(&files.error())) return base::Errorf("list source alive: %w", files.error());
    log.Info("fast GC: no per-source alive files, falling back to manifest scan");
  } else if (files->byCloudID.empty()) {
    log.Info("fast GC: per-source alive empty, falling back to manifest scan");
  }
  // The full computation uses each file for the manifests it names and
  // reads the others; the files are not downloaded again.
  return computeCloudAlive(ctx, store, backendID, force, fetched);
}

void RetentionService::uploadPerSourceAlive(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                            int64_t backendID) {
  auto log = CloudGCLogFor(backendID);
  if (!d_.sourceRepo) return;
  auto list = d_.sourceRepo->ListEnabled(ctx);
  if (!list.ok()) {
    log.Warn("upload per-source alive: list sources failed", {{"error", list.error()}});
    return;
  }
  const std::string prefix = base::Format("cloud://%d/", backendID);
  for (const auto& src : *list) {
    auto paths = d_.sourceRepo->GetRepoPaths(ctx, src.ID);
    if (!paths.ok()) continue;
    if (std::none_of(paths->begin(), paths->end(), [&](const std::string& p) { return HasPrefix(p, prefix); })) {
      continue;
    }
    const std::string cloudID = source::ResolveCloudID(*d_.sourceRepo, ctx, src.ID);
    cloudstore::HashSet hashes;
    std::set<std::string> names;
    bool skip = false;
    for (const auto& p : *paths) {
      if (repository::IsRemotePath(p) || !ombrel::simple::IsQZRepo(p)) continue;
      const std::string meta = ombrel::simple::MetaDir(p);
      auto ms = ombrel::simple::ListManifests(meta, cloudID);
      if (!ms.ok()) {
        log.Warn("upload per-source alive: list manifests failed, skipping source",
                 {{"source_id", src.ID}, {"repo", p}, {"error", ms.error()}});
        skip = true;
        break;
      }
      if (!ms->failures.empty()) {
        std::vector<std::string> sample(ms->failures.begin(),
                                        ms->failures.begin() + std::min<size_t>(3, ms->failures.size()));
        base::Log().Error("upload per-source alive: skipping source, manifest load errors would truncate the alive set",
                          {{"component", "cloud_gc"},
                           {"cloud_id", backendID},
                           {"source_id", src.ID},
                           {"repo", p},
                           {"failed_manifests", ms->failures.size()},
                           {"loaded", ms->manifests.size()},
                           {"sample", base::JoinList(sample)}});
        skip = true;
        break;
      }
      for (const auto& m : ms->manifests) {
        hashes.merge(cloudstore::ManifestBlobHashes(*m));
        names.insert(cloudstore::manifestObjectName(*m));
      }
    }
    if (skip || hashes.empty()) continue;
    store.UploadSourceAlive(ctx, cloudID, hashes, std::vector<std::string>(names.begin(), names.end()));
  }
}

namespace {

// "%s (%s)" of the backend's name and type, else "cloud:%d".
std::string RepoLabel(const base::Context& ctx, repository::CloudBackendRepo* repo, int64_t id) {
  if (repo) {
    auto b = repo->GetByID(ctx, id);
    if (b.ok() && *b) return base::Format("%s (%s)", b->value().Name, b->value().Type);
  }
  return base::Format("cloud:%d", id);
}

}  // namespace

void RetentionService::writeCloudGCLog(const base::Context& ctx, int64_t backendID, const std::string& mode,
                                       const SafetyParams& params, const std::string& details) {
  if (!d_.logService || params.DryRun) return;
  // Written only when nothing was deleted: no orphans, nothing freed.
  std::string msg = base::Format("repo=%s, freed=%s, orphan_blobs=%d",
                                 RepoLabel(ctx, d_.cloudBackendRepo.get(), backendID), formatBytesRetention(0), 0);
  if (!mode.empty()) msg += base::Format(", mode=%s", mode);
  if (!details.empty()) msg += ", " + details;
  {
    auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(30));
    if (auto st = d_.logService->WriteCleanupLog(c, base::Format("cloud:%d", backendID), "gc", 0, 0, false, "");
        !st.ok()) {
      internal::RLog().Error("write cleanup log", {{"error", st.error()}});
    }
    cancel();
  }
  config::LogWriteEntry e;
  e.Level = "info";
  e.Stage = "gc";
  e.MessageKey = mode == "fast" ? "gc.fast_completed" : "gc.completed";
  e.Message = msg;
  e.TraceID = base::TraceID(ctx);
  if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok()) {
    base::Log().Warn("write log failed", {{"component", "cloud_gc"}, {"error", st.error()}});
  }
}

void RetentionService::writeCloudGCRunLog(const base::Context& ctx, int64_t backendID, const GCResult& res,
                                          const std::string& mode, bool succeeded) {
  if (!d_.logService) return;
  const std::string joined = internal::JoinTexts(res.Errors, "; ");
  {
    auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(30));
    if (auto st = d_.logService->WriteCleanupLog(c, base::Format("cloud:%d", backendID), "gc", res.OrphanBlobs,
                                                 res.BytesFreed, res.DryRun, joined);
        !st.ok()) {
      internal::RLog().Error("write cleanup log", {{"error", st.error()}});
    }
    cancel();
  }
  if (res.DryRun) return;
  std::string msg =
      base::Format("repo=%s, freed=%s, orphan_blobs=%d", RepoLabel(ctx, d_.cloudBackendRepo.get(), backendID),
                   formatBytesRetention(res.BytesFreed), res.OrphanBlobs);
  if (mode == "fast") msg += ", mode=fast";
  if (!joined.empty()) msg += base::Format(", errors=%d", res.Errors.size());
  config::LogWriteEntry e;
  e.Level = succeeded ? "info" : "error";
  e.Stage = "gc";
  e.MessageKey = mode == "fast" ? "gc.fast_completed" : "gc.completed";
  e.Message = msg;
  e.TraceID = base::TraceID(ctx);
  if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok()) {
    base::Log().Warn("write log failed", {{"component", "cloud_gc"}, {"error", st.error()}});
  }
}

}  // namespace tarnel::retention
