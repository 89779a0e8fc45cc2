// The repository format laid onto one object-store backend: blobs, the
// manifests with their checksum sidecars and alive indexes, the source
// registries, and the alive files that record which blobs the manifests of a
// cloud repository still reference.
//
// A store is a record over an opened backend and a key prefix (empty, or a
// path ending in "/"); every key it uses is the prefix followed directly by
// a repository-relative key:
//
//   qz/<hh>/<hash>.qz                                   a blob record
//   .tarnel-backup/manifests/<cloudID>/<unix>_<dev>.json.zst   a manifest
//     ... .json.zst.sha256                              its checksum sidecar
//     ... <unix>_<dev>.alive.json.zst                   its alive index
//   .tarnel-backup/trash/<cloudID>/...                  trashed manifests
//   .tarnel-backup/alive/<cloudID>.json.zst             per-source alive file
//   .tarnel-backup/alive-summary.json.zst               alive summary
//   .tarnel-backup/alive-cache.json.zst                 alive cache
//   .tarnel-backup/manifests/_sources/<flat cloudID>.json.zst  source registry
//
// The store owns the backend in the sense that Close closes it.
//
// Blobs: the store is a SimpleBlobStore with the engine's hash rule and
// error classes (backend failures classified by ClassifyBackendError), with
// one difference: a Put of a present key uploads again (a remote store
// cannot tell cheaply whether the object is complete). Only blob puts wait on
// the upload limiter; manifests, registries and alive files never do.
// Listings take only valid hashes lying at their own key, and descend one
// level themselves on backends that list folders one level deep.
//
// Cloud ids are checked (validateCloudID; validateSourceCloudID for writes)
// before any key is built from them, and so are ids read back from listed
// keys. Metadata objects are read compressed or plain by the Zstandard frame
// magic and written with the engine's shared manifest codec (level 1,
// 256 MiB decompression cap).
//
// Thread safety: the operations keep no state between calls and may run at
// once from several tasks; the setters are called before the store is
// shared. The upload limiter is shared with other stores and protects
// itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"

namespace ombrel::ratelimit {
class Limiter;
}

namespace tarnel::cloudstore {

namespace internal {
class AliveGatherer;
}

using ManifestPtr = std::shared_ptr<ombrel::simple::Manifest>;
using HashSet = std::set<std::string>;

// The repository-wide alive cache record.
struct AliveCache {
  int64_t Version = 0;
  int64_t SourceCount = 0;
  std::string RebuiltAt;  // RFC 3339, UTC, whole seconds
  std::vector<std::string> Hashes;
};

class CloudBlobStore : public ombrel::simple::SimpleBlobStore {
 public:
  CloudBlobStore(std::shared_ptr<cloud::Backend> backend, std::string prefix)
      : backend_(std::move(backend)), prefix_(std::move(prefix)) {}

  // The source on whose behalf the store works, for the `source_id` of its
  // log records (0 until set).
  void SetSourceID(int64_t id) { sourceID_ = id; }
  // Waited on for the size of each blob before its upload; null: no limit.
  void SetUploadLimiter(std::shared_ptr<ombrel::ratelimit::Limiter> limiter) { uploadLimiter_ = std::move(limiter); }
  // The clock that stamps the files it writes (the alive cache's
  // rebuilt_at); the system clock until set. Set it before the store is
  // shared.
  void SetClock(std::shared_ptr<base::Clock> clock) { clock_ = clock ? std::move(clock) : base::SystemClock(); }

  const std::string& prefix() const { return prefix_; }
  cloud::Backend& backend() const { return *backend_; }

  // --- Blobs (SimpleBlobStore) ---
  //
  // Every operation refuses a hash that is not valid with
  // ErrInvalidBlobHash before any request. Backend failures are classified
  // with the operation names "exists", "put", "get", "put-stream", "open"
  // and "delete"; listing failures are returned unchanged.

  // The backend's Close result.
  base::Status Close() override;
  // A missing blob is success; a deletion refused by S3 Object Lock returns
  // cloud::ErrObjectLocked itself.
  base::Status Delete(const base::Context& ctx, const std::string& hash) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& hash) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& hash) override;
  // The whole object, read from a copy in memory.
  base::Result<std::unique_ptr<ombrel::simple::BlobReader>> GetStream(const base::Context& ctx,
                                                                      const std::string& hash) override;
  // The hashes of the blobs whose shard begins with `shard` ("" for all), in
  // ascending order.
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& shard) override;
  // As List, with the size and time the backend listed (0 where it lists
  // none), sorted by hash.
  base::Result<std::vector<ombrel::simple::BlobInfo>> ListWithModTime(const base::Context& ctx,
                                                                      const std::string& shard) override;
  // Uploads the bytes (again when the key is present), after waiting on the
  // limiter for their size: "upload rate limit: %w" when the wait ends with
  // the context, and nothing is sent.
  base::Status Put(const base::Context& ctx, const std::string& hash, base::ByteView data) override;
  // As Put with exactly `size` bytes read from the reader first ("read blob
  // stream: ..." when it delivers fewer or more; a read failure is returned
  // unchanged).
  base::Status PutStream(const base::Context& ctx, const std::string& hash, ombrel::simple::ByteSource& reader,
                         int64_t size) override;

  // --- Manifests and source registries ---

  // Puts the local file's bytes unchanged at the manifest key of (cloud id,
  // time, device): "read local manifest: %w", "upload manifest: %w". Then,
  // best effort (logged, never returned): the "<path>.sha256" sidecar when
  // it can be read, and the manifest's alive index when it loads.
  base::Status UploadManifestFile(const base::Context& ctx, const std::string& cloudID, int64_t unixSeconds,
                                  const std::string& deviceID, const std::string& localPath);
  // The manifest at the key of (cloud id, time, device): "download manifest:
  // %w", "decompress manifest: %w", or the loader's error.
  base::Result<ManifestPtr> DownloadManifest(const base::Context& ctx, const std::string& cloudID, int64_t unixSeconds,
                                             const std::string& deviceID);
  // The manifest object with the greatest name time above 0 (the first in
  // listing order among equal times); null when there is none.
  base::Result<ManifestPtr> DownloadLatestManifest(const base::Context& ctx, const std::string& cloudID);
  // The first manifest object in listing order whose name time equals the
  // given Unix seconds; null when there is none.
  base::Result<ManifestPtr> DownloadManifestByTimestamp(const base::Context& ctx, const std::string& cloudID,
                                                        int64_t unixSeconds);
  // Every manifest object of the folder that downloads and decodes, in
  // listing order; failures are logged and skipped (never an error after a
  // successful listing). A failed listing: "list manifests: %w". Import and
  // discovery rely on this partial success; the collection reads
  // ListAliveHashes instead.
  base::Result<std::vector<ManifestPtr>> ListManifests(const base::Context& ctx, const std::string& cloudID);
  // One RFC 3339 UTC whole-second text per manifest object whose name begins
  // with decimal Unix seconds, in listing order, neither sorted nor
  // de-duplicated. A failed listing: "list manifest timestamps: %w".
  base::Result<std::vector<std::string>> ListManifestTimestamps(const base::Context& ctx, const std::string& cloudID);
  // As ListManifests over the trash folder ("list trash manifests: %w").
  base::Result<std::vector<ManifestPtr>> ListTrashManifests(const base::Context& ctx, const std::string& cloudID);

  // Encodes the registry (the engine's form) and puts it at the key of its
  // cloud id: the encoder's error, "upload source registry: %w".
  base::Status UploadSourceRegistry(const base::Context& ctx, ombrel::simple::SourceRegistry reg);
  // "download source registry: %w", "source registry %s: %w", or "source
  // registry identity mismatch: object is for cloudID %q but requested as
  // %q" when the object names another cloud id.
  base::Result<ombrel::simple::SourceRegistry> DownloadSourceRegistry(const base::Context& ctx,
                                                                      const std::string& cloudID);
  // Every registry lying directly in the registry folder (names ending in
  // ".json.zst"), in listing order, the first of each cloud id kept. Objects
  // that fail to download or decode come back as an error carrying
  // ombrel::simple::SourceRegistryLoadError in `err`, beside the registries
  // that loaded. A failed listing: "list source registries: %w".
  base::Result<ombrel::simple::SourceRegistryList> ListSourceRegistries(const base::Context& ctx);

  // --- Alive files ---

  // The result of the alive listings: the hashes found, and an error when
  // some object could be read neither way (the set is then incomplete).
  struct AliveResult {
    HashSet hashes;
    std::optional<base::Error> err;
  };
  // The union of the hashes of every manifest of the cloud id: from its
  // alive index when one is listed beside it and parses, else from the
  // manifest itself. A failed listing: "list manifests: %w" (no set).
  // Manifests readable neither way: "cloud alive partial failure for
  // cloud_id %s (%d manifests): %s" beside the set, the failures in listing
  // order. A caller that deletes by the set (the collection) must treat that
  // error as fatal. Up to kAliveReadTasks manifests are read at once.
  base::Result<AliveResult> ListAliveHashes(const base::Context& ctx, const std::string& cloudID);
  // ListAliveHashes over the manifests whose object names (the last
  // element of the key) `keep` accepts.
  base::Result<AliveResult> ListAliveHashesWhere(const base::Context& ctx, const std::string& cloudID,
                                                 const std::function<bool(const std::string& name)>& keep);
  // The manifests an alive listing reads at once (backends take several
  // tasks at once; the SFTP backend keeps 4 sessions).
  static constexpr size_t kAliveReadTasks = 8;
  // The same over the trash folder ("list trash manifests: %w", "trash alive
  // partial failure for cloud_id %s (%d manifests): %s").
  base::Result<AliveResult> ListTrashAliveHashes(const base::Context& ctx, const std::string& cloudID);

  // The per-source alive file (sorted hashes); failures only logged.
  void UploadSourceAlive(const base::Context& ctx, const std::string& cloudID, const HashSet& hashes);
  // The same, naming the manifest objects (last key elements) whose hashes
  // the file holds under the extra key "manifests". A reader trusts a file
  // for those manifests only; a file without the key covers none.
  void UploadSourceAlive(const base::Context& ctx, const std::string& cloudID, const HashSet& hashes,
                         const std::vector<std::string>& manifests);
  // The per-source alive file's hashes; nullopt without error when it does
  // not exist. "download source alive %s: %w", "decompress source alive %s:
  // %w", "parse source alive %s: %w".
  base::Result<std::optional<HashSet>> GetSourceAlive(const base::Context& ctx, const std::string& cloudID);
  // Every per-source alive file, by cloud id. A failed listing: "list source
  // alive: %w". Files that failed: "source alive partial failure (%d/%d):
  // %s" beside the map.
  struct SourceAliveResult {
    std::map<std::string, HashSet> byCloudID;
    // The "manifests" key of the files that carry one, by cloud id.
    std::map<std::string, std::vector<std::string>> manifestsByCloudID;
    std::optional<base::Error> err;
  };
  base::Result<SourceAliveResult> ListSourceAlive(const base::Context& ctx);

  // The alive summary; failures only logged.
  void UploadAliveSummary(const base::Context& ctx, const HashSet& hashes);
  // The backend's failure unchanged, "decompress alive summary: %w", "parse
  // alive summary: %w".
  base::Result<HashSet> DownloadAliveSummary(const base::Context& ctx);
  // The alive cache (version 1, source count 0, rebuilt now); failures only
  // logged.
  void UploadAliveCache(const base::Context& ctx, const HashSet& hashes);
  // The backend's failure unchanged, "decompress alive-cache: %w", "parse
  // alive-cache: %w".
  base::Result<AliveCache> DownloadAliveCache(const base::Context& ctx);
  // Deletes the cloud id's per-source alive file, the alive cache and the
  // alive summary; failures other than absence are logged.
  void InvalidateAliveCaches(const base::Context& ctx, const std::string& cloudID);

  // --- Keys (the prefix included) ---

  std::string blobKey(const std::string& hash) const;
  std::string manifestFolder(const std::string& cloudID) const;
  std::string trashFolder(const std::string& cloudID) const;
  std::string manifestKey(const std::string& cloudID, int64_t unixSeconds, const std::string& deviceID) const;
  std::string aliveKey(const std::string& cloudID, int64_t unixSeconds, const std::string& deviceID) const;
  std::string sourceAliveFolder() const;
  std::string sourceAliveKey(const std::string& cloudID) const;
  std::string aliveSummaryKey() const;
  std::string aliveCacheKey() const;
  std::string sourceRegistryFolder() const;
  std::string sourceRegistryKey(const std::string& cloudID) const;
  // GCGenerationKey() below the prefix: written by the collections, read
  // by the cached store.
  std::string gcGenerationKey() const;

 private:
  // Downloads one object and decodes it as a manifest; `what` names the
  // operation in the error texts ("latest manifest", ...).
  base::Result<ManifestPtr> downloadManifestObject(const base::Context& ctx, const std::string& key,
                                                   const std::string& what);
  base::Result<std::vector<ManifestPtr>> listManifestsIn(const base::Context& ctx, const std::string& cloudID,
                                                         const std::string& folder, bool trash);
  base::Result<AliveResult> listAliveIn(const base::Context& ctx, const std::string& cloudID, const std::string& folder,
                                        bool trash, const std::function<bool(const std::string& name)>& keep = nullptr);
  // The hashes of the manifest at key added to *into; the message of the
  // failed step.
  std::optional<std::string> appendAliveFromManifest(const base::Context& ctx, const std::string& key,
                                                     internal::AliveGatherer* into);
  // What one listed manifest adds to an alive listing: its alive index's
  // hashes (a hit) when the index is present and reads, else the manifest's
  // (a miss), added to *into; with the fallback's failure message.
  struct ManifestAlive {
    bool hit = false;
    std::optional<std::string> failure;
  };
  ManifestAlive readManifestAlive(const base::Context& ctx, const std::string& key, const std::string& alive,
                                  bool indexPresent, bool trash, internal::AliveGatherer* into);
  void uploadAliveIndex(const base::Context& ctx, const ombrel::simple::Manifest& m);
  void uploadSourceAliveJson(const base::Context& ctx, const std::string& cloudID, const HashSet& hashes,
                             const std::vector<std::string>* manifests);
  // The blob listing under the shard filter, with one level descended.
  base::Result<std::vector<ombrel::simple::BlobInfo>> listBlobs(const base::Context& ctx, const std::string& shard);
  // The listing of folder with folder entries ("<folder><name>/") listed in
  // turn, one level deep.
  base::Result<std::vector<cloud::ObjectInfo>> listDescending(const base::Context& ctx, const std::string& folder);
  base::Status putBlob(const base::Context& ctx, const std::string& hash, base::ByteView data, const char* op);

  std::shared_ptr<cloud::Backend> backend_;
  std::string prefix_;
  std::shared_ptr<ombrel::ratelimit::Limiter> uploadLimiter_;
  std::shared_ptr<base::Clock> clock_ = base::SystemClock();
  int64_t sourceID_ = 0;
};

// Rewritten by every cloud collection that deleted a blob:
// {"generation":"<32 random hex>","at":"<RFC 3339>"}. A missing object is
// the empty generation.
std::string GCGenerationKey();

// The last element of the key a manifest is uploaded at: "<unix>_<device>.json.zst"
// of its timestamp and device (as the per-source alive files name the
// manifests they cover).
std::string manifestObjectName(const ombrel::simple::Manifest& m);
std::string manifestObjectName(int64_t unixSeconds, const std::string& deviceID);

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
