// The manifest reader: every question about a snapshot's contents answered
// straight from its manifest (folder listings, searches, single file
// entries, file contents, change lists), with the manifest found through one
// load chain (memory, local repository, local copy of a cloud repository's
// manifests, sibling local repositories, the remote repository) and kept in
// two caches.
//
// One service per process, built at start-up; the snapshot service is its
// only holder. Every operation may be called from many tasks at once.
// Manifests and listings handed out are shared and read-only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/services/manifest/file_history_index.h"
#include "pkg/infra/services/manifest/manifest_cache.h"
#include "pkg/infra/services/repository/blob_access.h"

namespace ombrel::compress {
class Compressor;
}

namespace tarnel::services {

class ManifestFallback {
 public:
  virtual ~ManifestFallback() = default;
  // One folder of one snapshot, paged.
  virtual base::Result<snapshot::DirectoryPage> BrowseFromManifest(const base::Context& ctx,
                                                                   const snapshot::BrowseRequest& req) = 0;
  // Never fails: every failure answers false.
  virtual bool CheckManifestExists(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                   const std::string& repo_path) = 0;
  virtual void ClearCaches() = 0;
  virtual void Close() = 0;
  virtual base::Result<snapshot::ChangeCounts> CountChangesFromManifest(const base::Context& ctx, int64_t source_id,
                                                                        const std::string& repo_path,
                                                                        int64_t snapshot_time) = 0;
  // Nothing (no error) when the manifest or the file is missing.
  virtual base::Result<std::optional<snapshot::FileVersion>> GetFileEntry(const base::Context& ctx, int64_t source_id,
                                                                          const std::string& repo_path,
                                                                          int64_t snapshot_time,
                                                                          const std::string& file_path) = 0;
  // The history of one file of one source, newest first: one entry per
  // distinct content with the span of snapshots that held it. Only a failure
  // to list the source's snapshots is an error; every other problem gives a
  // shorter or empty history. The repository path may be empty (the oldest
  // snapshot's first target then serves); the file path may use either slash.
  virtual base::Result<std::vector<snapshot::FileHistoryEntry>> FileHistoryFromManifest(
      const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::string& file_path) = 0;
  // Forgets the source's file-history index held in memory; called after
  // snapshots of the source were deleted. The stored copy stays.
  virtual void InvalidateFHIndex(int64_t source_id) = 0;
  // Change lists are never cached: does nothing.
  virtual void InvalidateChangesCache(int64_t source_id, const std::vector<int64_t>& times) = 0;
  virtual base::Result<snapshot::ChangedFilePage> ListChangesFromManifest(const base::Context& ctx, int64_t source_id,
                                                                          const std::string& repo_path,
                                                                          int64_t snapshot_time,
                                                                          const snapshot::ChangeType& change_type,
                                                                          int64_t limit, int64_t offset) = 0;
  // The whole content, checked against the entry's size and hash.
  virtual base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path, int64_t snapshot_time,
                                                    const std::string& file_path) = 0;
  // The snapshots in the order given (newest first).
  virtual base::Result<snapshot::DirectoryPage> SearchAcrossSnapshots(
      const base::Context& ctx, const snapshot::GlobalSearchRequest& req,
      const std::vector<snapshot::Snapshot>& snapshots) = 0;
  virtual base::Result<snapshot::DirectoryPage> SearchFromManifest(const base::Context& ctx,
                                                                   const snapshot::SearchRequest& req) = 0;
};

// One leading "/" removed, "\" turned into "/", then every leading and
// trailing "/" removed. Inner doubled slashes stay.
std::string normalizeOMBRELPath(std::string_view path);

// The folder and files of a manifest folder: folders first, each group by
// name in byte order. A folder not in the manifest gives an empty list.
std::vector<snapshot::DirectoryEntry> listDirFromManifest(const ombrel::simple::CompactManifest& m,
                                                          std::string_view dir);

// The manifests of a local manifest folder by Unix second: names that are
// manifest files and begin with a decimal second before the first "_"; per
// second the first name in name order. Fails when the folder cannot be
// listed.
base::Result<std::vector<std::pair<int64_t, std::string>>> listManifestSeconds(const std::string& dir);

// Runs fn(0) .. fn(n-1) on at most `limit` tasks at a time and waits for all.
void forEachLimited(size_t n, size_t limit, const std::function<void(size_t)>& fn);

// The largest declared file size ReadFileContent serves (1 GiB).
inline constexpr int64_t kMaxPreviewFileSize = int64_t{1} << 30;

// Whether the manifest is the one of the snapshot at `snapshot_time`
// (microseconds): its timestamp is that instant or lies in that second.
bool manifestIsOfSnapshot(const ombrel::simple::Manifest& m, int64_t snapshot_time);
// The error of a snapshot whose manifest is missing and for which only
// `found`, an older manifest, could be loaded: it names both.
base::Error manifestStandInError(int64_t source_id, int64_t snapshot_time, const std::string& repo_path,
                                 const ombrel::simple::Manifest& found);
// The manifest's timestamp in microseconds; 0 when it does not parse.
int64_t manifestTimeMicro(const ombrel::simple::Manifest& m);

// Not-found answer of the remote manifest reader.
inline const base::ErrorKind ErrRemoteManifestNotFound{"manifest not found in remote repository"};

class manifestFallbackService : public ManifestFallback, public std::enable_shared_from_this<manifestFallbackService> {
 public:
  using CloudManifestReader = std::function<base::Result<base::Bytes>(
      const base::Context&, const std::string& repo_path, const std::string& folder, const std::string& prefix)>;
  using CloudBlobReader = std::function<base::Result<base::Bytes>(const base::Context&, const std::string& repo_path,
                                                                  const std::string& hash)>;

  ~manifestFallbackService() override;
  manifestFallbackService(std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<snapshot::SnapshotRepo> snaps,
                          std::shared_ptr<snapshot::SnapshotTargetRepo> targets,
                          std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
                          std::shared_ptr<vault::KeyStore> keys, std::shared_ptr<ombrel::compress::Compressor> comp,
                          std::string data_dir);

  // Builds openManifestBackend over the cloud backend store and the backend
  // factory (absent: opening a cloud path fails "create cloud backend: %w"),
  // and sets the remote manifest and blob readers over it.
  void SetCloudManifestReader(std::shared_ptr<repository::CloudBackendRepo> clouds,
                              std::shared_ptr<cloud::BackendFactory> factory = nullptr);
  void SetPeerRepo(std::shared_ptr<peer::PeerRepo> peers);

  // ManifestFallback.
  base::Result<snapshot::DirectoryPage> BrowseFromManifest(const base::Context& ctx,
                                                           const snapshot::BrowseRequest& req) override;
  bool CheckManifestExists(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                           const std::string& repo_path) override;
  void ClearCaches() override;
  void Close() override;
  base::Result<snapshot::ChangeCounts> CountChangesFromManifest(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo_path,
                                                                int64_t snapshot_time) override;
  base::Result<std::optional<snapshot::FileVersion>> GetFileEntry(const base::Context& ctx, int64_t source_id,
                                                                  const std::string& repo_path, int64_t snapshot_time,
                                                                  const std::string& file_path) override;
  base::Result<std::vector<snapshot::FileHistoryEntry>> FileHistoryFromManifest(const base::Context& ctx,
                                                                                int64_t source_id,
                                                                                const std::string& repo_path,
                                                                                const std::string& file_path) override;
  void InvalidateFHIndex(int64_t source_id) override;
  void InvalidateChangesCache(int64_t source_id, const std::vector<int64_t>& times) override;
  base::Result<snapshot::ChangedFilePage> ListChangesFromManifest(const base::Context& ctx, int64_t source_id,
                                                                  const std::string& repo_path, int64_t snapshot_time,
                                                                  const snapshot::ChangeType& change_type,
                                                                  int64_t limit, int64_t offset) override;
  base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                            int64_t snapshot_time, const std::string& file_path) override;
  base::Result<snapshot::DirectoryPage> SearchAcrossSnapshots(
      const base::Context& ctx, const snapshot::GlobalSearchRequest& req,
      const std::vector<snapshot::Snapshot>& snapshots) override;
  base::Result<snapshot::DirectoryPage> SearchFromManifest(const base::Context& ctx,
                                                           const snapshot::SearchRequest& req) override;

  // --- the load chain ---------------------------------------------------
  struct loaded {
    CompactPtr manifest;   // null: no place held it
    std::string repoPath;  // the path used
  };
  // The manifest is cached and found under the repository it is read from:
  // an empty path is first resolved to the snapshot's first repository.
  // Concurrent misses of one manifest run the chain once; the others wait
  // for that load and share its answer.
  base::Result<loaded> loadManifestForSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                               const std::string& repo_path);
  // Called at the start of every load that missed the cache, before the
  // chain runs, with the resolved repository (unset: nothing is called).
  // Set it before the service is shared.
  std::function<void(int64_t source_id, int64_t snapshot_time, const std::string& repo_path)> onManifestLoad;
  // How many callers are waiting for another caller's load right now.
  size_t manifestLoadWaiters();
  // The snapshot's own manifest through the same chain: a manifest that is
  // missing, or found only as an older manifest standing in for it (a lost
  // file, or one replaced by an older manifest's bytes), is an error that
  // names the snapshot, the repository and what was found instead.
  base::Result<loaded> loadExactManifest(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                         const std::string& repo_path);
  // The times (microseconds, in the order given) that one repository's own
  // manifests of these snapshots carry: each repository of a run names its
  // manifest by its own start second, which the snapshot's target there
  // records in its manifest path. A snapshot time stays as it is where no
  // target of that repository says otherwise.
  std::vector<int64_t> repoManifestTimes(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                         const std::vector<int64_t>& times);
  // Whether m is the snapshot's own manifest in that repository: it carries
  // the snapshot's time or the repository's own time of it.
  bool isOwnManifest(const base::Context& ctx, int64_t source_id, int64_t snapshot_time, const std::string& repo_path,
                     const ombrel::simple::Manifest& m);
  // Which passes a folder search runs.
  enum class pass { exactOnly, fallbackOnly, both };
  base::Result<CompactPtr> findAndLoadLocalManifest(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                                    const std::string& repo_path, pass passes = pass::both);
  base::Result<CompactPtr> findAndLoadCloudLocalManifest(int64_t source_id, int64_t snapshot_time,
                                                         const std::string& cloud_id, pass passes = pass::both);
  CompactPtr tryLoadFromLocalRepo(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                  pass passes = pass::both);
  struct localBlob {
    base::Bytes data;
    std::string repoPath;
  };
  std::optional<localBlob> tryReadBlobFromLocalRepo(const base::Context& ctx, int64_t source_id,
                                                    const std::string& hash);
  base::Result<ManifestPtr> resolveManifestData(const base::Context& ctx, base::ByteView data,
                                                const std::string& repo_path);

  // --- remote readers ---------------------------------------------------
  base::Result<std::shared_ptr<cloud::Backend>> openManifestBackend(const base::Context& ctx, const std::string& path);
  CloudManifestReader getCloudManifest;  // absent until SetCloudManifestReader
  CloudBlobReader getCloudBlob;

  // --- file content -----------------------------------------------------
  base::Result<base::Bytes> readChunkedFileContent(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path,
                                                   const ombrel::simple::FileEntry& entry);
  base::Result<base::Bytes> decryptAndDecompress(const base::Context& ctx, const std::string& key_repo_path,
                                                 base::ByteView stored, const std::string& hash);
  // The manifest of the newest snapshot before this one that loads.
  CompactPtr loadPrevManifest(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                              const std::string& repo_path);

  // --- file history ---------------------------------------------------
  // One snapshot's finding of a manifest scan.
  struct snapFileResult {
    int64_t snapTime = 0;
    std::string contentHash;
    int64_t size = 0;
    bool found = false;  // the snapshot's manifest loaded and holds the file
  };
  // One result per time (ascending), in the same order. `file_path` is
  // already normalised; the lookup is exact.
  std::vector<snapFileResult> batchFindFile(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                            const std::string& file_path, const std::vector<int64_t>& times);

  // --- file-history index (one per source) -----------------------------
  // Indexes are handed out and held in memory packed.
  using FHIndexPtr = std::shared_ptr<const fhPackedIndex>;
  // From the manifests one local repository holds for these times
  // (distinct, ascending). Fails only when the manifest folder cannot be
  // listed; manifests that do not load leave their snapshots without
  // versions.
  base::Result<std::shared_ptr<fhIndex>> buildFHIndex(const base::Context& ctx, int64_t source_id,
                                                      const std::string& repo_path, const std::vector<int64_t>& times);
  // Folds the manifests of new_times into idx, which then covers all_times.
  // Fails, leaving idx unchanged, when idx's times are not a prefix of
  // all_times. idx must be a copy nobody else holds.
  base::Status updateFHIndex(const base::Context& ctx, int64_t source_id, const std::string& repo_path, fhIndex& idx,
                             const std::vector<int64_t>& new_times, const std::vector<int64_t>& all_times);
  // Restricts idx to the kept times. A version whose first snapshot goes
  // moves to the first kept snapshot of its span and goes only when its span
  // keeps none.
  static void pruneFHIndex(fhIndex& idx, const std::vector<int64_t>& kept);
  // The stored index; null when there is none (no data folder, no file, a
  // legacy file that does not migrate, another version). A file that cannot
  // be read, decompressed or decoded, or that decodes to an index that is
  // not well formed, is an error.
  base::Result<std::shared_ptr<fhIndex>> loadFHIndex(int64_t source_id);
  // Writes the index atomically, mode 0600 (it names every file of the
  // source); nothing without a data folder.
  base::Status saveFHIndex(int64_t source_id, const fhIndex& idx);
  // The same for the stored form already encoded.
  base::Status saveEncodedFHIndex(int64_t source_id, const base::Bytes& encoded);
  // "<data>/file-history/<id>.fhb.zst" and the legacy "<id>.json.zst";
  // empty without a data folder.
  std::string fhIndexPath(int64_t source_id) const;
  std::string fhIndexLegacyPath(int64_t source_id) const;

  // The source's index for exactly these times, from memory, the stored
  // copy, an incremental update or prune, or a full build. The caller holds
  // getFHMutex(source_id).
  base::Result<FHIndexPtr> getOrBuildFHIndex(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                             const std::vector<int64_t>& times);
  // The source's mutex, created on first request, kept for the life of the
  // service.
  std::shared_ptr<std::mutex> getFHMutex(int64_t source_id);
  // The bytes the file-history indexes held in memory may take in all
  // (fhPackedIndex::Bytes); past it the least recently used ones leave,
  // but the newest index always stays. 0 or less: the default.
  static constexpr int64_t kDefaultFHCacheBytes = int64_t{256} << 20;
  void SetFHCacheByteBudget(int64_t bytes);
  // The sources whose indexes are held in memory now.
  std::vector<int64_t> fhCachedSources();
  // Keeps indexes current after every completed backup: one consumer task
  // on the bus's "backup:completed" queue. Call once; Close ends it.
  void SubscribeBackupEvents(const std::shared_ptr<event::Bus>& bus);
  void onBackupCompleted(int64_t source_id);
  // The clock of the memory cache's idle rule and of the timings logged
  // (the system clock by default).
  void SetClock(std::shared_ptr<base::Clock> clock);

  // Search helpers: the files whose folder, name or joined path holds the
  // query (ASCII letters compared without case), folders in key order and
  // files in recorded order, each passed as (folder index, file index) to
  // on_match, which returns false to stop; the context's end is its error.
  base::Status forEachManifestMatch(const base::Context& ctx, const ombrel::simple::CompactManifest& m,
                                    const std::string& query, const std::function<bool(size_t, size_t)>& on_match);
  // The same matches as listing entries, at most `maximum` of them (0: all).
  base::Result<std::vector<snapshot::DirectoryEntry>> collectManifestMatches(const base::Context& ctx,
                                                                             const ombrel::simple::CompactManifest& m,
                                                                             const std::string& query, int64_t maximum);
  base::Result<snapshot::DirectoryPage> searchManifestFiles(const base::Context& ctx,
                                                            const ombrel::simple::CompactManifest& m,
                                                            const std::string& query, int64_t limit, int64_t offset);
  // Replaces the provisional listing of another snapshot by the snapshot's
  // own; when the manifest cannot be loaded the provisional listing is
  // removed (while it is still the cached one).
  void verifyAndRefreshDirCache(const snapshot::BrowseRequest& req, int64_t source_id, int64_t snapshot_time,
                                const std::string& folder_key, const Listing& provisional);

  dirLRUCache dirCache{1000};
  manifestLRUCache manifestCache{200};

 private:
  // The clock's time, read under fhMu; and the milliseconds from start to it.
  base::Time clockNow();
  int64_t msSince(base::Time start);
  std::string cloudIDOf(const base::Context& ctx, int64_t source_id);
  base::Result<CompactPtr> searchManifestFolder(
      const std::string& dir, int64_t snapshot_time, pass passes,
      const std::function<void(const std::string&, const base::Error&, bool fallback)>& on_load_error);
  // The stored bytes of one blob (file or chunk) and the repository whose key
  // opens them.
  // The repository a load reads: the path given, or for an empty one the
  // snapshot's first repository. The first repository found for a
  // snapshot is remembered: while its manifest is cached, a request without
  // a repository is answered without asking the database again.
  base::Result<std::string> resolveRepoPath(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                            const std::string& repo_path);
  // The first repositories of snapshots found by resolveRepoPath, keyed by
  // (source, snapshot time, ""); at most kResolvedRepoCap entries.
  static constexpr size_t kResolvedRepoCap = 4096;
  std::mutex resolvedMu;
  std::unordered_map<cacheKey, std::string, cacheKeyHash> resolvedRepo;  // guarded by resolvedMu
  // The load chain itself, for a resolved repository; caches what it finds.
  // *decodedWhole is set when the manifest was decoded whole before it was
  // compacted (a remote one).
  base::Result<loaded> loadUncached(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                    const std::string& repo, bool* decodedWhole);
  // One load in flight: its callers wait on loadCv until done.
  struct inflightLoad {
    bool done = false;
    // The loader's own request ended (cancelled or past its deadline)
    // during the load: its answer is no answer for the waiters.
    bool loaderGone = false;
    size_t waiters = 0;
    std::optional<base::Result<loaded>> result;
  };
  std::mutex loadMu;  // guards inflight; never held during the chain
  std::condition_variable loadCv;
  std::unordered_map<cacheKey, std::shared_ptr<inflightLoad>, cacheKeyHash> inflight;

  base::Result<localBlob> readStoredBlob(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                         const std::string& hash, bool chunk);
  struct changeSets;
  base::Result<changeSets> compareWithPrevious(const base::Context& ctx, int64_t source_id,
                                               const std::string& repo_path, int64_t snapshot_time);

  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::shared_ptr<snapshot::SnapshotRepo> snapshotRepo;
  std::shared_ptr<snapshot::SnapshotTargetRepo> snapTgtRepo;
  std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor;
  std::shared_ptr<vault::KeyStore> keyStore;
  std::shared_ptr<ombrel::compress::Compressor> compressor;
  std::string dataDir;
  std::shared_ptr<peer::PeerRepo> peerRepo;
  std::shared_ptr<repository::CloudBackendRepo> cloudRepo;
  std::shared_ptr<cloud::BackendFactory> backendFactory;
  restoreHelper blobs;  // hash checks and the one blob decoder

  // File-history indexes held in memory. fhMu guards fhLocks, fhMemCache
  // and clock, and is never held during file or manifest work.
  struct fhMemEntry {
    FHIndexPtr idx;
    base::Time lastAccess;
    int64_t bytes = 0;  // idx->Bytes(), taken once
  };
  // Holds idx for the source and evicts by the byte budget; fhMu held.
  void putFHMemLocked(int64_t source_id, FHIndexPtr idx, base::Time now);
  std::mutex fhMu;
  int64_t fhCacheBudget = kDefaultFHCacheBytes;  // guarded by fhMu
  std::unordered_map<int64_t, std::shared_ptr<std::mutex>> fhLocks;
  std::unordered_map<int64_t, fhMemEntry> fhMemCache;
  std::shared_ptr<base::Clock> clock;
  // The backup-event subscription: Close runs the unsubscribe function
  // once and waits for the consumer.
  std::mutex subMu;
  event::QueuePtr backupEventCh;
  std::function<void()> backupEventUnsub;
  base::WaitGroup consumer;
};

std::shared_ptr<manifestFallbackService> NewManifestFallbackService(
    std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<snapshot::SnapshotRepo> snaps,
    std::shared_ptr<snapshot::SnapshotTargetRepo> targets, std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
    std::shared_ptr<vault::KeyStore> keys, std::shared_ptr<ombrel::compress::Compressor> comp, std::string data_dir);

}  // namespace tarnel::services
