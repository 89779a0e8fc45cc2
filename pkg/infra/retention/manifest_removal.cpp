// Manifest removal: one snapshot's manifest leaves one repository. In a
// local repository it moves into the trash (where it still keeps its blobs
// alive until the trash clean-up); in a cloud repository its blob hashes are
// recorded in the backend's GC directive first, then a copy goes into the
// cloud trash and the manifest and its alive index are deleted. A peer
// repository is left to its peer. A manifest that could lose the record of
// its blobs (unreadable by every route) stays where it is.
//
// The orphan clean-up moves into the trash the manifest folders of sources
// this server no longer knows: at once only for this installation's own
// folders; any other waits its grace period from its newest entry.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::GCLog;
using internal::HasPrefix;
using internal::HasSuffix;
using internal::RLog;

namespace {

constexpr int64_t kAliveIndexLimit = 268'435'456;  // 256 MiB of decompressed alive index

// The alive index key of a cloud manifest key; "" when it has none.
std::string AliveIndexKey(const std::string& key) {
  if (HasSuffix(key, ".json.zst")) return key.substr(0, key.size() - 9) + ".alive.json.zst";
  if (HasSuffix(key, ".json")) return key.substr(0, key.size() - 5) + ".alive.json.zst";
  return "";
}

std::string TrashKey(const std::string& key) {
  static const std::string from = ombrel::simple::ManifestsKeyPrefix();
  auto at = key.find(from);
  if (at == std::string::npos) return key;
  return key.substr(0, at) + ombrel::simple::TrashKeyPrefix() + key.substr(at + from.size());
}

// Whether a local manifest file name "<secs>_<device>[_<6 hex>].json[.zst]"
// names this device (the name's device part, with or without the suffix).
bool NameCarriesDevice(const std::string& name, const std::string& prefix, const std::string& device) {
  std::string rest = name.substr(prefix.size());
  if (HasSuffix(rest, ".json.zst")) {
    rest.resize(rest.size() - 9);
  } else if (HasSuffix(rest, ".json")) {
    rest.resize(rest.size() - 5);
  }
  if (rest == device) return true;
  if (rest.size() > 7 && rest[rest.size() - 7] == '_') {
    const std::string suffix = rest.substr(rest.size() - 6);
    const bool hex = suffix.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (hex && rest.substr(0, rest.size() - 7) == device) return true;
  }
  return false;
}

}  // namespace

// The hashes of a manifest in directory and file order (chunks, or the
// content hash of a file without chunks) and their plaintext sizes.
void internal::ManifestHashes(const ombrel::simple::Manifest& m, std::vector<std::string>* hashes,
                              std::map<std::string, int64_t>* sizes) {
  for (const auto& [path, dir] : m.Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      if (!f.Chunks.empty()) {
        for (const auto& c : f.Chunks) {
          hashes->push_back(c.Hash);
          (*sizes)[c.Hash] = c.Size;
        }
      } else if (!f.ContentHash.empty()) {
        hashes->push_back(f.ContentHash);
        (*sizes)[f.ContentHash] = f.Size;
      }
    }
  }
}

// What the first step of a cloud removal found.
struct RetentionService::preparedCloudRemoval {
  bool done = false;  // nothing more to do; `result` is the outcome
  base::Status result;
  int64_t sourceID = 0;
  int64_t snapshotTime = 0;
  std::string cloudID;
  std::string key;
  base::Bytes data;       // the manifest as read
  bool fallback = false;  // hashes from the alive index: no trash copy
  std::optional<gcDirectiveEntry> entry;
};

base::Result<std::string> RetentionService::resolveCloudID(const base::Context& ctx, int64_t source_id) {
  std::string id = d_.sourceRepo ? source::ResolveCloudID(*d_.sourceRepo, ctx, source_id)
                                 : ombrel::simple::ResolveCloudID("unknown", source_id);
  // A stored cloud id names folders and keys: one that could leave the
  // metadata folder is refused before any path is built.
  if (auto st = ombrel::simple::validateSourceCloudID(id); !st.ok()) {
    return base::Errorf("invalid cloud id %q: %w", id, st.error());
  }
  return id;
}

base::Result<std::shared_ptr<cloud::Backend>> RetentionService::createCloudBackend(const base::Context& ctx,
                                                                                   const std::string& path) {
  if (!d_.backendFactory) return base::Error("cloud backend factory not configured");
  return cloud::CreateBackendFromCloudPath(ctx, d_.cloudBackendRepo, d_.backendFactory.get(), path,
                                           cloud::BackendCacheDir(d_.dataDir, path));
}

base::Status RetentionService::removeManifestFile(const base::Context& ctx, const std::string& path, int64_t source_id,
                                                  int64_t snapshot_time) {
  if (isPeerRepoPath(path)) {
    RLog().Debug("skipping manifest removal for peer repo (managed by remote peer)",
                 {{"source_id", source_id}, {"repo", path}});
    return base::OkStatus();
  }
  if (repository::IsRemotePath(path)) return removeCloudManifest(ctx, path, source_id, snapshot_time);
  return removeLocalManifest(ctx, path, source_id, snapshot_time);
}

base::Status RetentionService::removeLocalManifest(const base::Context& ctx, const std::string& path, int64_t source_id,
                                                   int64_t snapshot_time) {
  const std::string cloudID = BASE_TRY(resolveCloudID(ctx, source_id));
  auto checked = checkLocalManifest(path, cloudID, std::nullopt, {}, source_id, snapshot_time);
  if (checked.name.empty()) return checked.outcome;
  return ombrel::simple::TrashManifestFile(ombrel::simple::MetaDir(path), cloudID, checked.name);
}

RetentionService::localManifestCheck RetentionService::checkLocalManifest(const std::string& path,
                                                                          const std::string& cloudID,
                                                                          std::optional<bool> encrypted,
                                                                          const std::set<std::string>& claimed,
                                                                          int64_t source_id, int64_t snapshot_time) {
  const std::string meta = ombrel::simple::MetaDir(path);
  const std::string dir = ombrel::simple::ManifestDirIn(meta, cloudID);
  const int64_t secs = snapshot_time / 1'000'000;
  // Only the files named for the snapshot's second are loaded; each must
  // hold that instant and the device its name carries. The names the engine
  // gives the source's own device are tried first, without a listing.
  const std::string prefix = std::to_string(secs) + "_";
  auto holdsSnapshot = [&](const std::string& name) {
    auto m = ombrel::simple::LoadManifestOfRepo(dir + "/" + name, encrypted);
    if (!m.ok()) {
      if (!ombrel::fsutil::IsNotExist(m.error())) {
        RLog().Warn("manifest unreadable, left in place",
                    {{"source_id", source_id}, {"file", name}, {"error", m.error()}});
      }
      return false;
    }
    auto t = base::ParseRFC3339((*m)->Timestamp);
    return t.ok() && t->Unix() == secs && NameCarriesDevice(name, prefix, (*m)->DeviceID);
  };
  const std::string device = cloudID.substr(0, cloudID.find('/'));
  // A file another time of the same second has claimed is not looked at
  // again.
  std::set<std::string> tried;
  auto passedOver = [&](const std::string& name) { return tried.count(name) || claimed.count(name); };
  for (const std::string& name : {prefix + device + ".json.zst", prefix + device + ".json"}) {
    if (passedOver(name) || ::access((dir + "/" + name).c_str(), F_OK) != 0) continue;
    tried.insert(name);
    if (holdsSnapshot(name)) return {name, base::OkStatus()};
  }
  auto files = ombrel::simple::readManifestFiles(dir);
  if (!files.ok() && !ombrel::fsutil::IsNotExist(files.error())) {
    return {"", base::Errorf("list manifests: %w", base::Errorf("readdir: %w", files.error()))};
  }
  if (files.ok()) {
    for (const auto& f : *files) {
      if (f.name.compare(0, prefix.size(), prefix) != 0 || passedOver(f.name)) continue;
      if (holdsSnapshot(f.name)) return {f.name, base::OkStatus()};
    }
  }
  RLog().Debug("manifest already removed", {{"source_id", source_id}, {"timestamp", snapshot_time}});
  return {"", base::OkStatus()};
}

RetentionService::preparedCloudRemoval RetentionService::prepareCloudRemoval(const base::Context& ctx,
                                                                             cloud::Backend& backend,
                                                                             const std::string& path, int64_t source_id,
                                                                             int64_t snapshot_time) {
  preparedCloudRemoval p;
  p.sourceID = source_id;
  p.snapshotTime = snapshot_time;
  auto finish = [&p](base::Status st) {
    p.done = true;
    p.result = std::move(st);
    return std::move(p);
  };
  auto cloudID = resolveCloudID(ctx, source_id);
  if (!cloudID.ok()) return finish(cloudID.error());
  p.cloudID = *cloudID;
  const std::string directiveKey = std::to_string(repository::ParseCloudPath(path).BackendID);

  auto listed = backend.List(ctx, ombrel::simple::ManifestDirKey(p.cloudID));
  if (!listed.ok()) return finish(base::Errorf("list cloud manifests: %w", listed.error()));
  const std::string prefix = std::to_string(snapshot_time / 1'000'000) + "_";
  for (const auto& o : *listed) {
    const std::string name = internal::LastElement(o.Key);
    if (name.compare(0, prefix.size(), prefix) == 0 && ombrel::simple::isManifestFile(name)) {
      p.key = o.Key;
      break;
    }
  }
  if (p.key.empty()) {
    RLog().Debug("cloud manifest already removed", {{"source_id", source_id}, {"timestamp", snapshot_time}});
    return finish(base::OkStatus());
  }

  auto data = backend.Get(ctx, p.key);
  if (!data.ok()) {
    RLog().Warn("cloud manifest read failed before trash, attempting alive index fallback",
                {{"key", p.key}, {"error", data.error()}});
    std::vector<std::string> hashes;
    if (const std::string aliveKey = AliveIndexKey(p.key); !aliveKey.empty()) {
      if (auto raw = backend.Get(ctx, aliveKey); raw.ok()) {
        base::Bytes bytes = std::move(*raw);
        if (bytes.size() > 3 && ombrel::compress::IsZstdFrame(bytes)) {
          auto z = ombrel::compress::NewZstdCompressorWithLimit(3, kAliveIndexLimit, nullptr);
          if (auto plain = z->Decompress(bytes); plain.ok()) bytes = std::move(*plain);
        }
        auto idx = ombrel::simple::UnmarshalAliveIndex(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (idx.ok()) hashes = std::move(idx->Hashes);
      }
    }
    if (hashes.empty()) {
      RLog().Error("cloud manifest and alive index both unavailable, skipping delete to prevent data loss",
                   {{"key", p.key}});
      return finish(base::OkStatus());
    }
    RLog().Info("gc-directives: recorded hashes from alive index fallback",
                {{"cloud_id", directiveKey}, {"hashes", static_cast<int64_t>(hashes.size())}});
    p.fallback = true;
    p.entry = gcDirectiveEntry{snapshot_time, "unknown", std::move(hashes), {}};
    return p;
  }
  p.data = std::move(*data);
  auto m = ombrel::simple::LoadManifestFromData(p.data);
  if (!m.ok()) {
    RLog().Error("gc-directives: failed to parse cloud manifest, skipping delete to prevent data loss",
                 {{"cloud_id", directiveKey}, {"key", p.key}, {"error", m.error()}});
    return finish(base::OkStatus());
  }
  gcDirectiveEntry e;
  e.SnapshotTime = snapshot_time;
  e.DeviceID = (*m)->DeviceID;
  internal::ManifestHashes(**m, &e.Hashes, &e.Sizes);
  if (!e.Hashes.empty()) p.entry = std::move(e);
  return p;
}

base::Status RetentionService::finishCloudRemoval(const base::Context& ctx, cloud::Backend& backend,
                                                  preparedCloudRemoval& p) {
  if (!p.fallback) {
    const std::string trashKey = TrashKey(p.key);
    if (auto st = backend.Put(ctx, trashKey, p.data); !st.ok()) {
      RLog().Warn("cloud manifest trash failed, deleting directly",
                  {{"key", p.key}, {"trash_key", trashKey}, {"error", st.error()}});
    }
  }
  if (auto st = backend.Delete(ctx, p.key); !st.ok()) {
    return base::Errorf("delete cloud manifest %s: %w", p.key, st.error());
  }
  if (const std::string aliveKey = AliveIndexKey(p.key); !p.fallback && !aliveKey.empty()) {
    if (auto alive = backend.Get(ctx, aliveKey); alive.ok()) {
      if (auto st = backend.Put(ctx, TrashKey(aliveKey), *alive); !st.ok()) {
        RLog().Warn("cloud alive index trash failed", {{"key", aliveKey}, {"error", st.error()}});
      }
      (void)backend.Delete(ctx, aliveKey);
    }
  }
  // The store over the same backend only deletes the alive files of the
  // cloud id; the backend is closed by the caller, not by the store.
  std::shared_ptr<cloud::Backend> unowned(&backend, [](cloud::Backend*) {});
  cloudstore::CloudBlobStore(unowned, "").InvalidateAliveCaches(ctx, p.cloudID);
  return base::OkStatus();
}

std::vector<base::Status> RetentionService::removeCloudManifests(const base::Context& ctx, const std::string& path,
                                                                 const std::vector<cloudRemovalTarget>& targets) {
  std::vector<base::Status> out(targets.size());
  if (targets.empty()) return out;
  auto backend = createCloudBackend(ctx, path);
  if (!backend.ok()) {
    for (auto& st : out) st = base::Errorf("create cloud backend for manifest delete: %w", backend.error());
    return out;
  }
  std::vector<preparedCloudRemoval> prepared;
  prepared.reserve(targets.size());
  std::vector<gcDirectiveEntry> entries;
  for (const auto& t : targets) {
    prepared.push_back(prepareCloudRemoval(ctx, **backend, path, t.sourceID, t.snapshotTime));
    if (!prepared.back().done && prepared.back().entry) entries.push_back(*prepared.back().entry);
  }
  // Every entry is on disk before the first manifest goes.
  appendGCDirectives(std::to_string(repository::ParseCloudPath(path).BackendID), entries);
  for (size_t i = 0; i < prepared.size(); ++i) {
    out[i] = prepared[i].done ? prepared[i].result : finishCloudRemoval(ctx, **backend, prepared[i]);
  }
  (void)(*backend)->Close();
  return out;
}

base::Status RetentionService::removeCloudManifest(const base::Context& ctx, const std::string& path, int64_t source_id,
                                                   int64_t snapshot_time) {
  return removeCloudManifests(ctx, path, {{source_id, snapshot_time}}).front();
}

std::pair<bool, std::string> RetentionService::isLocalSource(const std::string& metaDir, const std::string& cloudID,
                                                             const std::string& host) {
  auto reg = ombrel::simple::LoadSourceRegistry(metaDir, cloudID);
  if (!reg.ok()) return {false, ""};
  return {reg->Hostname == host, reg->Hostname};
}

bool RetentionService::isReceiveRepo(const base::Context& ctx, const std::string& path, bool* listed) {
  *listed = false;
  if (!d_.receiveRepos) return false;
  auto repos = d_.receiveRepos->List(ctx);
  if (!repos.ok()) {
    GCLog().Warn("cleanOrphanManifests: cannot list peer receive repos, skipping to prevent data loss",
                 {{"repo", path}, {"error", repos.error()}});
    return false;
  }
  *listed = true;
  const std::string want = pathutil::RepoPathKey(path);
  for (const auto& r : *repos) {
    if (pathutil::RepoPathKey(r.Path) == want) return true;
  }
  return false;
}

bool RetentionService::sourceNamesRepo(const base::Context& ctx, const std::vector<source::Source>& sources,
                                       const std::string& path) {
  auto all = d_.sourceRepo->GetAllRepoPaths(ctx);
  if (!all.ok()) return true;  // cannot tell: treat the repository as named
  for (const auto& s : sources) {
    auto it = all->find(s.ID);
    if (it == all->end()) continue;
    for (const auto& p : it->second) {
      if (p == path) return true;
      if (!repository::IsRemotePath(p) || !d_.cloudBackendRepo) continue;
      const auto cp = repository::ParseCloudPath(p);
      if (cp.BackendID <= 0) continue;
      auto rec = d_.cloudBackendRepo->GetByID(ctx, cp.BackendID);
      if (rec.ok() && rec->has_value() && repository::FormatCloudPath(cp.BackendID, (*rec)->Config.BasePath) == path) {
        return true;
      }
    }
  }
  return false;
}

void RetentionService::cleanOrphanManifests(const base::Context& ctx, const std::string& path,
                                            const SafetyParams& params) {
  // A peer receive repository holds only other machines' sources, all of
  // them unknown here: it is never cleaned.
  bool listed = false;
  if (isReceiveRepo(ctx, path, &listed) || !listed) {
    if (listed) GCLog().Info("cleanOrphanManifests: peer receive repository, skipped", {{"repo", path}});
    if (!d_.receiveRepos) GCLog().Warn("cleanOrphanManifests: peer receive repos unknown, skipped", {{"repo", path}});
    return;
  }
  // Another device's data keeps its grace period whatever the flags say.
  const base::Duration foreignRetention = params.ForeignTrashRetention > base::Duration(0)
                                              ? params.ForeignTrashRetention
                                              : DefaultSafetyParams().ForeignTrashRetention;
  const std::string host = d_.hostname();
  const std::string ownDevice = deviceID();

  if (!d_.sourceRepo) return;
  auto sources = d_.sourceRepo->List(ctx);
  if (!sources.ok()) {
    GCLog().Error("cleanOrphanManifests: list sources failed, skipping to prevent data loss",
                  {{"repo", path}, {"error", sources.error()}});
    return;
  }
  if (sources->empty()) {
    GCLog().Warn("cleanOrphanManifests: no active sources, skipping to prevent data loss", {{"repo", path}});
    return;
  }
  std::set<std::string> known;
  for (const auto& s : *sources) known.insert(s.CloudID.empty() ? std::to_string(s.ID) : s.CloudID);

  const std::string meta = ombrel::simple::MetaDir(path);
  auto ids = ombrel::simple::ListSourceCloudIDs(meta + "/manifests");
  if (!ids.ok() || ids->empty()) return;
  std::vector<std::string> orphans;
  for (const auto& id : *ids) {
    if (!known.count(id)) orphans.push_back(id);
  }
  if (orphans.empty()) return;
  if (orphans.size() == ids->size()) {
    const int64_t total = static_cast<int64_t>(ids->size());
    const int64_t orphanCount = static_cast<int64_t>(orphans.size());
    if (sourceNamesRepo(ctx, *sources, path)) {
      GCLog().Warn("cleanOrphanManifests: ALL source directories are orphan — skipping to prevent data loss",
                   {{"repo", path}, {"total_dirs", total}, {"orphan_dirs", orphanCount}});
      return;
    }
    GCLog().Warn("cleanOrphanManifests: all source dirs are orphan but repo has no active sources — safe to clean",
                 {{"repo", path}, {"total_dirs", total}, {"orphan_dirs", orphanCount}});
  }

  const base::Time now = clock_->Now();
  int64_t cleaned = 0;
  for (const auto& id : orphans) {
    // Own: this installation's device folder and a registry naming this
    // host. A cloned machine with the same name has another device id.
    auto [namesHost, regHost] = isLocalSource(meta, id, host);
    const std::string deviceFolder = id.substr(0, id.find('/'));
    const bool own = namesHost && !ownDevice.empty() && deviceFolder == ownDevice;
    if (!own) {
      auto entries = ombrel::simple::ReadDirSorted(ombrel::simple::ManifestDirIn(meta, id));
      if (!entries.ok()) continue;
      std::optional<base::Time> newest;
      for (const auto& e : *entries) {
        struct stat st;
        const std::string p = ombrel::simple::ManifestDirIn(meta, id) + "/" + e.name;
        if (::lstat(p.c_str(), &st) != 0) continue;
        const base::Time t = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (!newest || t > *newest) newest = t;
      }
      if (!newest) continue;  // no readable time: keep it
      const base::Duration age = now.Sub(*newest);
      if (age < foreignRetention) {
        GCLog().Info("cleanOrphanManifests: skipping foreign orphan (within retention)",
                     {{"repo", path},
                      {"cloud_id", id},
                      {"hostname", regHost},
                      {"age", base::FormatDuration(std::chrono::round<std::chrono::hours>(age))}});
        continue;
      }
    }
    auto moved = ombrel::simple::deleteOrTrashAllManifests(meta, id, ombrel::simple::TrashMode::Trash);
    if (!moved.ok()) {
      GCLog().Warn("cleanOrphanManifests: trash orphan source failed",
                   {{"repo", path}, {"cloud_id", id}, {"error", moved.error()}});
      continue;
    }
    cleaned += *moved;
  }
  if (cleaned >= 1) {
    GCLog().Info("trashed orphan OMBREL manifests (source no longer exists)", {{"repo", path}, {"cleaned", cleaned}});
  }
}

}  // namespace tarnel::retention
