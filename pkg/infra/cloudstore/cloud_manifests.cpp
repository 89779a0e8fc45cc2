// Manifests and source registries of a cloud repository: uploads of a
// locally written manifest with its sidecar and alive index, downloads by
// key, time or the latest, listings, and the source registries.
#include <set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"

namespace tarnel::cloudstore {

namespace {
// A listed key must end in this to count as a source registry, and the same length is cut off
// again to get the flat name.
constexpr std::string_view kRegistryExt = ".json.zst";

// A key without a slash comes back whole, and one ending in a slash gives the empty string.
std::string lastElementOf(const std::string& key) {
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}
}  // namespace

// Shared by the downloads by key, by time and of the latest manifest. The get and decompress steps
// prefix their error with the step and `what`, while the loader's error passes through as it is.
base::Result<ManifestPtr> CloudBlobStore::downloadManifestObject(const base::Context& ctx, const std::string& key,
                                                                 const std::string& what) {
  auto data = backend_->Get(ctx, key);
  if (!data.ok()) return base::Error::Wrap("download " + what, data.error());
  auto plain = decompressIfZstd(std::move(*data));
  if (!plain.ok()) return base::Error::Wrap("decompress " + what, plain.error());
  return ombrel::simple::LoadManifestFromData(*plain);
}

base::Status CloudBlobStore::UploadManifestFile(const base::Context& ctx, const std::string& cloudID,
                                                int64_t unixSeconds, const std::string& deviceID,
                                                const std::string& localPath) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateSourceCloudID(cloudID));
  // The device id becomes part of the object's name.
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(deviceID));
  // A cloud id such as "d1/1" may hold a slash, so the check above is not enough for a device id.
  // With device "a/b" the key would end in "<unix>_a/b.json.zst", whose last element "b.json.zst"
  // no longer carries the time that the listings read from it.
  if (deviceID.find('/') != std::string::npos || deviceID.find('\\') != std::string::npos) {
    return base::Errorf("invalid device id %q", deviceID);
  }
  const std::string key = manifestKey(cloudID, unixSeconds, deviceID);
  auto data = ombrel::fsutil::ReadFile(localPath);
  if (!data.ok()) return base::Error::Wrap("read local manifest", data.error());
  // The manifest goes first, and its failure ends the upload, so this call leaves no sidecar or
  // alive index beside a manifest that was not stored. The bytes are sent exactly as read, which
  // keeps a checksum made over the local file valid.
  if (auto st = backend_->Put(ctx, key, *data); !st.ok()) return base::Error::Wrap("upload manifest", st.error());
  base::Log().Info("OMBREL cloud manifest uploaded", {{"source_id", sourceID_},
                                                      {"cloud_id", cloudID},
                                                      {"key", key},
                                                      {"compressed_bytes", static_cast<int64_t>(data->size())}});
  // The sidecar and the alive index are best effort: the manifest is stored.
  if (auto sidecar = ombrel::fsutil::ReadFile(localPath + ".sha256"); sidecar.ok()) {
    const std::string sidecarKey = key + ".sha256";
    // A failed sidecar is only logged, and control still goes on to the alive index.
    if (auto st = backend_->Put(ctx, sidecarKey, *sidecar); !st.ok()) {
      base::Log().Warn("OMBREL cloud manifest checksum upload failed",
                       {{"source_id", sourceID_}, {"cloud_id", cloudID}, {"key", sidecarKey}, {"error", st.error()}});
    }
  }
  base::Bytes plain = *data;
  // The Zstandard magic is four bytes long, so shorter data cannot be a frame. The call works on a
  // copy: when decompression fails, `plain` still holds the original bytes and the loader below
  // decides about them.
  if (plain.size() > 3) {
    if (auto d = decompressIfZstd(plain); d.ok()) plain = std::move(*d);
  }
  // The index is made from the decoded manifest alone; the cloud id, time and device passed to
  // this method are not handed on. A manifest that does not load gets no index, and an alive
  // listing then falls back to reading the manifest itself.
  if (auto m = ombrel::simple::LoadManifestFromData(plain); m.ok()) uploadAliveIndex(ctx, **m);
  return base::OkStatus();
}

base::Result<ManifestPtr> CloudBlobStore::DownloadManifest(const base::Context& ctx, const std::string& cloudID,
                                                           int64_t unixSeconds, const std::string& deviceID) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(deviceID));
  // The key is built directly, without a listing, so an absent manifest is a download error here,
  // whereas the latest and by-timestamp lookups answer null.
  return downloadManifestObject(ctx, manifestKey(cloudID, unixSeconds, deviceID), "manifest");
}

base::Result<std::vector<std::string>> CloudBlobStore::ListManifestTimestamps(const base::Context& ctx,
                                                                              const std::string& cloudID) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  auto objects = backend_->List(ctx, manifestFolder(cloudID));
  if (!objects.ok()) return base::Error::Wrap("list manifest timestamps", objects.error());
  std::vector<std::string> out;
  for (const auto& o : *objects) {
    if (!isManifestObjectKey(o.Key)) continue;
    // A name whose time does not parse is left out without a log record, so the result can be
    // shorter than the number of manifests.
    auto ts = ombrel::simple::ParseManifestFilenameTimestamp(lastElementOf(o.Key));
    if (ts.ok()) out.push_back(std::move(*ts));
  }
  return out;
}

// Runs each manifest object through download, decompression and loading, one at a time. A failure
// in any step is logged and counted, and the loop goes on to the next object. `trash` changes the
// texts and leaves out the closing summary record.
base::Result<std::vector<ManifestPtr>> CloudBlobStore::listManifestsIn(const base::Context& ctx,
                                                                       const std::string& cloudID,
                                                                       const std::string& folder, bool trash) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  auto objects = backend_->List(ctx, folder);
  if (!objects.ok()) return base::Error::Wrap(trash ? "list trash manifests" : "list manifests", objects.error());
  std::vector<ManifestPtr> out;
  int64_t failed = 0;
  const std::string what = trash ? "OMBREL cloud trash manifest " : "OMBREL cloud manifest ";
  auto warn = [&](const char* step, const std::string& key, const base::Error& err) {
    base::Log().Warn(what + step, {{"source_id", sourceID_}, {"key", key}, {"error", err}});
    ++failed;
  };
  for (const auto& o : *objects) {
    if (!isManifestObjectKey(o.Key)) continue;
    auto data = backend_->Get(ctx, o.Key);
    if (!data.ok()) {
      warn("download failed", o.Key, data.error());
      continue;
    }
    auto plain = decompressIfZstd(std::move(*data));
    if (!plain.ok()) {
      warn("decompress failed", o.Key, plain.error());
      continue;
    }
    auto m = ombrel::simple::LoadManifestFromData(*plain);
    if (!m.ok()) {
      warn("parse failed", o.Key, m.error());
      continue;
    }
    out.push_back(std::move(*m));
  }
  // The total counts every listed object, not just manifests. Three manifests, each with a sidecar
  // and an alive index, of which one fails to parse, give loaded 2, failed 1 and total_objects 9.
  if (failed > 0 && !trash) {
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

base::Result<std::vector<ManifestPtr>> CloudBlobStore::ListManifests(const base::Context& ctx,
                                                                     const std::string& cloudID) {
  // The id is checked inside listManifestsIn, before the listing request is made.
  return listManifestsIn(ctx, cloudID, manifestFolder(cloudID), false);
}

base::Result<std::vector<ManifestPtr>> CloudBlobStore::ListTrashManifests(const base::Context& ctx,
                                                                          const std::string& cloudID) {
  return listManifestsIn(ctx, cloudID, trashFolder(cloudID), true);
}

base::Result<ManifestPtr> CloudBlobStore::DownloadLatestManifest(const base::Context& ctx, const std::string& cloudID) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  auto objects = backend_->List(ctx, manifestFolder(cloudID));
  if (!objects.ok()) return base::Error::Wrap("list manifests for latest", objects.error());
  // Points into the listing, so `objects` must stay alive and unchanged until the download below
  // is done.
  const std::string* best = nullptr;
  int64_t bestTime = 0;
  for (const auto& o : *objects) {
    int64_t t = 0;
    if (!isManifestObjectKey(o.Key) || !manifestKeyTime(o.Key, &t)) continue;
    // The strict comparison keeps the first of equal times: 100, 300, 300, 200 picks the second
    // object. Starting from 0 also means that a name time of 0 or below is never chosen.
    if (t > bestTime) {
      bestTime = t;
      best = &o.Key;
    }
  }
  // Null here is a successful result, so callers must test the pointer as well as the status.
  if (!best) return ManifestPtr();
  return downloadManifestObject(ctx, *best, "latest manifest");
}

base::Result<ManifestPtr> CloudBlobStore::DownloadManifestByTimestamp(const base::Context& ctx,
                                                                      const std::string& cloudID, int64_t unixSeconds) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  auto objects = backend_->List(ctx, manifestFolder(cloudID));
  if (!objects.ok()) return base::Error::Wrap("list manifests for timestamp", objects.error());
  for (const auto& o : *objects) {
    int64_t t = 0;
    if (!isManifestObjectKey(o.Key) || !manifestKeyTime(o.Key, &t) || t != unixSeconds) continue;
    // The first match decides. If it fails to download or decode, that error is returned, and a
    // later object with the same time, such as one from another device, is not tried.
    return downloadManifestObject(ctx, o.Key, "manifest by timestamp");
  }
  return ManifestPtr();
}

base::Status CloudBlobStore::UploadSourceRegistry(const base::Context& ctx, ombrel::simple::SourceRegistry reg) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateSourceCloudID(reg.CloudID));
  // The key comes from the registry's own cloud id, which keeps object and key in agreement for
  // the identity check in DownloadSourceRegistry.
  const std::string key = sourceRegistryKey(reg.CloudID);
  auto data = ombrel::simple::EncodeSourceRegistry(reg);
  if (!data.ok()) return data.error();
  if (auto st = backend_->Put(ctx, key, *data); !st.ok())
    return base::Error::Wrap("upload source registry", st.error());
  base::Log().Info("OMBREL cloud source registry uploaded",
                   {{"source_id", sourceID_}, {"cloud_id", reg.CloudID}, {"key", key}});
  return base::OkStatus();
}

base::Result<ombrel::simple::SourceRegistry> CloudBlobStore::DownloadSourceRegistry(const base::Context& ctx,
                                                                                    const std::string& cloudID) {
  BASE_RETURN_IF_ERROR(ombrel::simple::validateCloudID(cloudID));
  auto data = backend_->Get(ctx, sourceRegistryKey(cloudID));
  if (!data.ok()) return base::Error::Wrap("download source registry", data.error());
  // The decoder takes the bytes as downloaded, as the counterpart of EncodeSourceRegistry, so
  // there is no separate decompression step.
  auto reg = ombrel::simple::DecodeSourceRegistry(*data);
  if (!reg.ok()) return base::Errorf("source registry %s: %w", cloudID, reg.error());
  // The object's own cloud id is compared with the requested one, so a registry lying under
  // another id's key is refused instead of being used for the wrong source.
  if (reg->CloudID != cloudID) {
    return base::Errorf("source registry identity mismatch: object is for cloudID %q but requested as %q", reg->CloudID,
                        cloudID);
  }
  return reg;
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
    // The length test must come first: the subtraction is unsigned and would wrap around for a key
    // shorter than the extension.
    if (key.size() < kRegistryExt.size() || key.substr(key.size() - kRegistryExt.size()) != kRegistryExt) continue;
    std::string_view rest = key;
    if (rest.substr(0, folder.size()) == folder) rest.remove_prefix(folder.size());
    // What is left after the folder must be a bare name: "a.json.zst" is taken with the flat name
    // "a", while "x/a.json.zst" is skipped.
    if (rest.find('/') != std::string_view::npos) continue;
    std::string flat(rest.substr(0, rest.size() - kRegistryExt.size()));
    auto data = backend_->Get(ctx, o.Key);
    if (!data.ok()) {
      // The flat name stands in for the cloud id in a failure entry, because the real id is known
      // only once the object has been decoded.
      failures.Failures.push_back({flat, o.Key, base::Error::Wrap("download", data.error())});
      continue;
    }
    auto reg = ombrel::simple::DecodeSourceRegistry(*data);
    if (!reg.ok()) {
      failures.Failures.push_back({flat, o.Key, reg.error()});
      continue;
    }
    // Duplicates are judged by the id inside the registry, not by key, and later ones are dropped
    // without a failure entry. The id is taken only after decoding, so a broken object cannot
    // displace a good one listed after it.
    if (!taken.insert(reg->CloudID).second) continue;
    out.registries.push_back(std::move(*reg));
  }
  if (!failures.Failures.empty()) {
    // The text has to be built before `failures` is moved into the payload. Done within the one
    // call, the order of evaluation would not be guaranteed.
    std::string msg = failures.Error();
    out.err = base::Error::WithPayload(std::move(msg), std::move(failures));
  }
  // The result is successful even when objects failed, so a caller that needs the complete set
  // must also look at `err`.
  return out;
}

}  // namespace tarnel::cloudstore
