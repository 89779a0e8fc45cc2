// The repository format laid onto one object-store backend: where a cloud
// repository keeps its manifests and source registries, and how they are
// listed and read.
//
// A store is a record over an opened backend and a key prefix (empty, or a
// path ending in "/"); every key it uses is the prefix followed directly by
// the repository-relative key of ombrel-core/simple/layout.h. The
// store owns the backend in the sense that Close closes it.
//
// Manifest objects are the keys of a manifest folder that end in ".json.zst"
// or ".json" and not in ".alive.json.zst"; checksum sidecars, alive indexes
// and folder entries (one-level listings) are skipped by every listing.
// Downloaded bytes that begin with a Zstandard frame are decompressed with
// the engine's manifest codec first, then decoded by the engine's manifest
// loader (envelope, QVM1 through the process-wide decrypt hook, JSON).
//
// Thread safety: the read operations keep no state between calls and may
// run at once from several tasks; the setters are called before the store
// is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"

namespace tarnel::cloudstore {

using ManifestPtr = std::shared_ptr<ombrel::simple::Manifest>;

class CloudBlobStore {
 public:
  CloudBlobStore(std::shared_ptr<cloud::Backend> backend, std::string prefix)
      : backend_(std::move(backend)), prefix_(std::move(prefix)) {}

  // The source on whose behalf the store works, for the `source_id` of its
  // log records (0 until set).
  void SetSourceID(int64_t id) { sourceID_ = id; }
  // The backend's Close result.
  base::Status Close();

  const std::string& prefix() const { return prefix_; }

  // The prefix followed by ombrel::simple::ManifestDirKey(cloudID) (the
  // cloud id unchanged).
  std::string manifestFolder(const std::string& cloudID) const;
  // The prefix followed by ombrel::simple::SourceRegistryDirKey().
  std::string sourceRegistryFolder() const;

  // Every registry lying directly in the registry folder (names ending in
  // ".json.zst"), in listing order, the first of each cloud id kept. Objects
  // that fail to download or decode come back as an error carrying
  // ombrel::simple::SourceRegistryLoadError in `err`, beside the registries
  // that loaded. A failed listing: "list source registries: %w".
  base::Result<ombrel::simple::SourceRegistryList> ListSourceRegistries(const base::Context& ctx);

  // One RFC 3339 UTC whole-second text per manifest object whose name begins
  // with decimal Unix seconds and "_", in listing order, neither sorted nor
  // de-duplicated. A failed listing: "list manifest timestamps: %w".
  base::Result<std::vector<std::string>> ListManifestTimestamps(const base::Context& ctx, const std::string& cloudID);

  // Every manifest object of the folder that downloads and decodes, in
  // listing order; failures are logged and skipped (never an error after a
  // successful listing). A failed listing: "list manifests: %w".
  base::Result<std::vector<ManifestPtr>> ListManifests(const base::Context& ctx, const std::string& cloudID);

  // The manifest object with the greatest name time above 0 (the first in
  // listing order among equal times); null when there is none.
  base::Result<ManifestPtr> DownloadLatestManifest(const base::Context& ctx, const std::string& cloudID);

  // The first manifest object in listing order whose name time equals the
  // given Unix seconds; null when there is none.
  base::Result<ManifestPtr> DownloadManifestByTimestamp(const base::Context& ctx, const std::string& cloudID,
                                                        int64_t unixSeconds);

 private:
  // Downloads one object and decodes it as a manifest; `what` names the
  // operation in the error texts ("latest manifest", ...).
  base::Result<ManifestPtr> downloadManifestObject(const base::Context& ctx, const std::string& key,
                                                   const std::string& what);

  std::shared_ptr<cloud::Backend> backend_;
  std::string prefix_;
  int64_t sourceID_ = 0;
};

// A key of a manifest folder that names a manifest (not an alive index,
// sidecar or folder entry).
bool isManifestObjectKey(std::string_view key);

// The snapshot time in Unix seconds read from the last element of a
// manifest key ("<unix>_<device>.json.zst"); false when it has none.
bool manifestKeyTime(std::string_view key, int64_t* seconds);

// Downloaded metadata bytes that begin with the Zstandard frame magic,
// decompressed with the engine's manifest codec (256 MiB cap); other bytes
// unchanged.
base::Result<base::Bytes> decompressIfZstd(base::Bytes data);

}  // namespace tarnel::cloudstore
