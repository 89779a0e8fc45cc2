// The read side of a cloud repository's metadata: manifest listings and
// downloads by time, and the source registries.
#include <set>

#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"

namespace tarnel::cloudstore {

namespace {
constexpr std::string_view kRegistryExt = ".json.zst";

std::string lastElement(const std::string& key) {
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}
}  // namespace

base::Result<ManifestPtr> CloudBlobStore::downloadManifestObject(const base::Context& ctx, const std::string& key,
                                                                 const std::string& what) {
  auto data = backend_->Get(ctx, key);
  if (!data.ok()) return base::Error::Wrap("download " + what, data.error());
  auto plain = decompressIfZstd(std::move(*data));
  if (!plain.ok()) return base::Error::Wrap("decompress " + what, plain.error());
  return ombrel::simple::LoadManifestFromData(*plain);
}

base::Result<std::vector<std::string>> CloudBlobStore::ListManifestTimestamps(const base::Context& ctx,
                                                                              const std::string& cloudID) {
  auto objects = backend_->List(ctx, manifestFolder(cloudID));
  if (!objects.ok()) return base::Error::Wrap("list manifest timestamps", objects.error());
  std::vector<std::string> out;
  for (const auto& o : *objects) {
    if (!isManifestObjectKey(o.Key)) continue;
    auto ts = ombrel::simple::ParseManifestFilenameTimestamp(lastElement(o.Key));
    if (ts.ok()) out.push_back(std::move(*ts));
  }
  return out;
}

base::Result<std::vector<ManifestPtr>> CloudBlobStore::ListManifests(const base::Context& ctx,
                                                                     const std::string& cloudID) {
  auto objects = backend_->List(ctx, manifestFolder(cloudID));
  if (!objects.ok()) return base::Error::Wrap("list manifests", objects.error());
  std::vector<ManifestPtr> out;
  int64_t failed = 0;
  auto warn = [&](const char* msg, const std::string& key, const base::Error& err) {
    base::Log().Warn(msg, {{"source_id", sourceID_}, {"key", key}, {"error", err}});
    ++failed;
  };
  for (const auto& o : *objects) {
    if (!isManifestObjectKey(o.Key)) continue;
    auto data = backend_->Get(ctx, o.Key);
    if (!data.ok()) {
      warn("OMBREL cloud manifest download failed", o.Key, data.error());
      continue;
    }
    auto plain = decompressIfZstd(std::move(*data));
    if (!plain.ok()) {
      warn("OMBREL cloud manifest decompress failed", o.Key, plain.error());
      continue;
    }
    auto m = ombrel::simple::LoadManifestFromData(*plain);
    if (!m.ok()) {
      warn("OMBREL cloud manifest parse failed", o.Key, m.error());
      continue;
    }
    out.push_back(std::move(*m));
  }
  if (failed > 0) {
    base::Log().Error("OMBREL cloud manifest: partial load failure",
                      {{"source_id", sourceID_},
                       {"cloud_id", cloudID},
                       {"loaded", static_cast<int64_t>(out.size())},
                       {"failed", failed},
                       {"total_objects", static_cast<int64_t>(objects->size())},
                       {"warning", "alive-set may be incomplete, GC should proceed with caution"}});
  }
  return out;
}

base::Result<ManifestPtr> CloudBlobStore::DownloadLatestManifest(const base::Context& ctx, const std::string& cloudID) {
  auto objects = backend_->List(ctx, manifestFolder(cloudID));
  if (!objects.ok()) return base::Error::Wrap("list manifests for latest", objects.error());
  const std::string* best = nullptr;
  int64_t bestTime = 0;
  for (const auto& o : *objects) {
    int64_t t = 0;
    if (!isManifestObjectKey(o.Key) || !manifestKeyTime(o.Key, &t)) continue;
    if (t > bestTime) {
      bestTime = t;
      best = &o.Key;
    }
  }
  if (!best) return ManifestPtr();
  return downloadManifestObject(ctx, *best, "latest manifest");
}

base::Result<ManifestPtr> CloudBlobStore::DownloadManifestByTimestamp(const base::Context& ctx,
                                                                      const std::string& cloudID, int64_t unixSeconds) {
  auto objects = backend_->List(ctx, manifestFolder(cloudID));
  if (!objects.ok()) return base::Error::Wrap("list manifests for timestamp", objects.error());
  for (const auto& o : *objects) {
    int64_t t = 0;
    if (!isManifestObjectKey(o.Key) || !manifestKeyTime(o.Key, &t) || t != unixSeconds) continue;
    return downloadManifestObject(ctx, o.Key, "manifest by timestamp");
  }
  return ManifestPtr();
}

base::Result<ombrel::simple::SourceRegistryList> CloudBlobStore::ListSourceRegistries(const base::Context& ctx) {
  const std::string folder = sourceRegistryFolder();
  auto objects = backend_->List(ctx, folder);
  if (!objects.ok()) return base::Error::Wrap("list source registries", objects.error());
  ombrel::simple::SourceRegistryList out;
  ombrel::simple::SourceRegistryLoadError failures;
  std::set<std::string> taken;
  for (const auto& o : *objects) {
    std::string_view key = o.Key;
    if (key.size() < kRegistryExt.size() || key.substr(key.size() - kRegistryExt.size()) != kRegistryExt) continue;
    std::string_view rest = key;
    if (rest.substr(0, folder.size()) == folder) rest.remove_prefix(folder.size());
    if (rest.find('/') != std::string_view::npos) continue;
    std::string flat(rest.substr(0, rest.size() - kRegistryExt.size()));
    auto data = backend_->Get(ctx, o.Key);
    if (!data.ok()) {
      failures.Failures.push_back({flat, o.Key, base::Error::Wrap("download", data.error())});
      continue;
    }
    auto reg = ombrel::simple::DecodeSourceRegistry(*data);
    if (!reg.ok()) {
      failures.Failures.push_back({flat, o.Key, reg.error()});
      continue;
    }
    if (!taken.insert(reg->CloudID).second) continue;
    out.registries.push_back(std::move(*reg));
  }
  if (!failures.Failures.empty()) {
    std::string msg = failures.Error();
    out.err = base::Error::WithPayload(std::move(msg), std::move(failures));
  }
  return out;
}

}  // namespace tarnel::cloudstore
