// The cloud blob store of one upload run, with a local blob index and blob
// cache in the repository's cache folder (cloud::RepoCacheDir).
//
// The index (index.json) is the set of blob hashes known to be present in
// the one repository it names (`repoPath`); existence questions it answers
// cost no request, and an empty held index, or one rebuilt from the
// backend's listing during this run, answers "absent" for every hash it
// does not hold.
// An index file naming another repository, or none, is set aside like a
// corrupt one. A hash enters the index only after an upload of it succeeded,
// the backend answered "present", a rebuild listed it, or it was read from
// the file; it leaves on a failed upload, a validation miss, an eviction or a
// delete. Blobs written in deferred mode are pending until UploadPending puts
// them: they are kept in the file's `pending` list and never in `hashes`.
//
// Three transient failures (cloud::IsRetryableError) within 30 s mark the
// network down: Put and Exists then wait in 5 s steps, at most six, on the
// store's clock.
//
// Files are written 0600 and folders 0700 (the blob copies of an unencrypted
// repository are file contents).
//
// Thread safety: Exists, Put, PutStream, Get and the listings may run from
// several tasks at once; LoadIndex, ValidateIndex, RebuildIndex and
// EvictFromIndex before them, FlushIndex, CleanupBlobCache and Close after.
// Lock order: index before pending. No lock is held over a backend request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ombrel-core/simple/blob_store.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"

namespace tarnel::cloudstore {

class CachedCloudBlobStore : public ombrel::simple::SimpleBlobStore {
 public:
  // inner performs every backend request; cacheDir is the repository's
  // cache folder and repoPath the repository path the index belongs to.
  CachedCloudBlobStore(std::unique_ptr<CloudBlobStore> inner, std::string cacheDir, std::string repoPath,
                       std::shared_ptr<base::Clock> clock = base::SystemClock());

  // Replaces the held index by index.json. A missing file, a corrupt one, or
  // one of another repository gives an empty index (the last two with a
  // warning "OMBREL cloud index corrupt, rebuilding"); another read error
  // is returned and the held index stays as it was.
  base::Status LoadIndex();
  // Loads the index once, when none is held; a failure is only logged (every
  // existence question then goes to the backend).
  void EnsureIndexLoaded(const base::Context& ctx);
  // Writes the held index to index.json (nothing without one).
  base::Status FlushIndex();
  // The index is replaced by the listing of every blob of the repository
  // and saved; a failed listing leaves it unchanged.
  base::Status RebuildIndex(const base::Context& ctx);
  // Asks the backend about up to 20 indexed hashes; any hash found missing
  // clears the whole index (a rebuild follows). An API error changes
  // nothing; a cancelled context is returned.
  base::Status ValidateIndex(const base::Context& ctx);
  size_t IndexHashCount() const;
  // The held index holds the hash (no request; false without an index).
  bool IndexHolds(const std::string& hash) const;
  // Removes the hashes from the index (loading it first when none is held)
  // and saves it.
  void EvictFromIndex(const std::vector<std::string>& hashes);
  // Deletes the blob cache unless uploads are pending.
  base::Status CleanupBlobCache();
  // Blobs are written to the blob cache only, and pending, until
  // UploadPending.
  void EnableDeferredMode() { deferredMode_ = true; }
  // Uploads every pending blob from the blob cache; those that fail stay
  // pending and out of the index, and the first failure is returned.
  base::Status UploadPending(const base::Context& ctx);
  std::vector<std::string> PendingHashes() const;
  bool RebuildDone() const { return rebuildDone_.load(); }

  void SetSourceID(int64_t id);
  void SetSessionID(std::string id) { sessionID_ = std::move(id); }
  void SetUploadLimiter(std::shared_ptr<ombrel::ratelimit::Limiter> limiter);

  const std::string& cacheDir() const { return cacheDir_; }
  // The store that performs the backend requests (and its backend, for the
  // optional abilities a caller tests for).
  CloudBlobStore& inner() const { return *inner_; }
  std::string indexPath() const;
  std::string blobCachePath(const std::string& hash) const;

  // --- SimpleBlobStore ---
  // Saves the index, then closes the backend: the backend's error first,
  // else the save's.
  base::Status Close() override;
  // Deletes the blob, then drops it from the index and the blob cache.
  base::Status Delete(const base::Context& ctx, const std::string& hash) override;
  // Index first, then the backend.
  base::Result<bool> Exists(const base::Context& ctx, const std::string& hash) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& hash) override;
  base::Result<std::unique_ptr<ombrel::simple::BlobReader>> GetStream(const base::Context& ctx,
                                                                      const std::string& hash) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& shard) override;
  base::Result<std::vector<ombrel::simple::BlobInfo>> ListWithModTime(const base::Context& ctx,
                                                                      const std::string& shard) override;
  // Uploads (keeping a cached copy), or in deferred mode caches only.
  base::Status Put(const base::Context& ctx, const std::string& hash, base::ByteView data) override;
  // Streams into the blob cache, then uploads the cached file (size <= 0:
  // no length check).
  base::Status PutStream(const base::Context& ctx, const std::string& hash, ombrel::simple::ByteSource& reader,
                         int64_t size) override;

  // How long the network stays down after the third transient failure, and
  // the step and number of the waits.
  static constexpr base::Duration kNetDownFor = std::chrono::seconds(30);
  static constexpr base::Duration kNetWaitStep = std::chrono::seconds(5);
  static constexpr int kNetWaitSteps = 6;
  static constexpr size_t kValidateSample = 20;

 private:
  struct Index {
    std::string repoPath;
    std::set<std::string> hashes;
  };
  // The repository's GC generation (at the inner store's
  // gcGenerationKey()) the held index was last checked against, saved as
  // the file's "gcGeneration"; guarded by indexMu_.
  std::string gcGeneration_;
  // Clears the held index when the repository's generation differs from
  // gcGeneration_ or cannot be read: a collection on another device may
  // have deleted blobs it holds.
  void checkGeneration(const base::Context& ctx);
  base::Status loadLocked();
  base::Status saveLocked();
  base::Status putImmediate(const base::Context& ctx, const std::string& hash, base::ByteView data);
  base::Status putDeferred(const std::string& hash, base::ByteView data);
  void writeCacheFile(const std::string& path, base::ByteView data);
  bool isNetworkDown();
  void recordNetSuccess();
  void recordNetFailure(const base::Error& err);
  bool waitNetworkUp(const base::Context& ctx);
  void dropFromIndex(const std::string& hash, bool save);

  std::unique_ptr<CloudBlobStore> inner_;
  std::string cacheDir_;
  std::string repoPath_;
  std::shared_ptr<base::Clock> clock_;
  std::optional<Index> index_;
  mutable std::shared_mutex indexMu_;
  std::mutex netFailMu_;
  int netFailCount_ = 0;
  base::Time netFailTime_;
  std::atomic<bool> deferredMode_{false};
  mutable std::mutex pendingMu_;
  std::set<std::string> pending_;
  int64_t sourceID_ = 0;
  std::string sessionID_;
  std::atomic<bool> rebuildDone_{false};
};

}  // namespace tarnel::cloudstore
