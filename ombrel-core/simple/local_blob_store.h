// The blob store over a repository folder on a local or mapped drive.
//
// Files under the repository root:
//   qz/<kk>/<key>.qz              one record, byte for byte what was put
//                                 (<kk>: the key's first two characters)
//   qz/<kk>/<key>.qz.<uuid>.tmp   a record being written; moved to the
//                                 final name once complete and flushed
// Shard folders are created on first use and never removed.
//
// Group commit: a put writes its temporary file, flushes it, closes it and
// moves it to the final name without ever replacing a file already there
// (a taken name means the record is present: the put succeeds). The flush
// of the shard folder that makes the new name durable is left to the next
// SyncBarrier, which flushes each folder that received a record (or a new
// shard) since the barrier before, once, many folders at once. Puts of many
// workers thus flush their files in parallel and share the folder flushes.
//
// A store object holds only caches, which live as long as it: the keys seen
// present (filled by Exists, puts, ExistsBatch and WarmExistsCache; emptied
// only by Delete through the same object, so a record another process
// deletes still answers present here) and the shard folders known to exist.
// Absence is never cached. Objects are cheap: each job builds its own.
//
// Concurrency: any number of tasks may use one object. Puts of one key
// through one object are serialised by that key's lock, held for the whole
// put; puts of different keys run in parallel; cache locks are held only for
// table access. Two objects or processes writing one key use distinct
// temporary names, and both succeed whichever rename lands first.
//
// Errors: ErrInvalidBlobHash for a bad key; Get and GetStream failures go
// through classifyOSError ("get", "open"), Exists and ExistsBatch failures
// through ClassifyPathError ("exists", "exists-batch"); write steps give
// "create tmp blob: %w", "write tmp blob: %w" (PutStream: "write tmp blob
// stream: ..."), "sync tmp blob: %w", "close tmp blob: %w" and "rename tmp
// blob: %w"; a failed flush or move is also ErrBlobNotDurable. The barrier
// gives "sync blob folder: %w", also ErrBlobNotDurable.
#pragma once

#include <sys/stat.h>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/digest_table.h"
#include "pkg/base/time.h"

namespace ombrel::simple {

// How old a temporary file must be, beyond the start of the run that looks
// at it, before that run takes it for a leftover: a put of another process
// rewrites its file's time while it writes, and renames it within seconds.
inline constexpr base::Duration kStaleTemporaryAge = std::chrono::minutes(2);

// The file operations of a put, a barrier, a deletion and the presence
// checks (Exists and the times of ListWithModTime), one virtual call each so
// that a test can fail any one of them. The methods are the plain system calls;
// errors are fsutil::PathError values (MoveNoReplace: those of
// fsutil::MoveFileNoReplace, ErrExist for a taken name).
class BlobFileEnv {
 public:
  virtual ~BlobFileEnv() = default;
  virtual base::Status MakeDirs(const std::string& dir);
  virtual base::Result<int> CreateFile(const std::string& path);
  virtual base::Status WriteAll(int fd, const std::string& path, base::ByteView data);
  virtual base::Status SyncFile(int fd, const std::string& path);
  virtual base::Status CloseFile(int fd, const std::string& path);
  virtual base::Status MoveNoReplace(const std::string& from, const std::string& to);
  virtual base::Status SyncDir(const std::string& dir);
  virtual void Remove(const std::string& path);
  // The removal of a record by Delete: an absent file is success, another
  // failure is its fsutil::PathError ("remove").
  virtual base::Status Unlink(const std::string& path);
  // The stat of a record by Exists and ListWithModTime; a failure is its
  // fsutil::PathError ("stat").
  virtual base::Status Stat(const std::string& path, struct stat* st);
};

// The barrier's folder flushes of one level run on up to this many tasks at
// once, each taking at least kBarrierFoldersPerTask of them.
inline constexpr size_t kBarrierTasks = 16;
inline constexpr size_t kBarrierFoldersPerTask = 4;
// The tasks that read the shard folders when the presence cache is warmed.
inline constexpr size_t kWarmTasks = 4;

class LocalBlobStore : public SimpleBlobStore,
                       public BatchExistencer,
                       public ExistsCacheWarmer,
                       public BlobSyncBarrier,
                       public BlobRepairer,
                       public WrittenBlobs {
 public:
  // env: the file operations; the system's own when null.
  explicit LocalBlobStore(std::string baseDir, std::shared_ptr<BlobFileEnv> env = nullptr);

  // Holds nothing to release: always ok.
  base::Status Close() override;
  // Removes the file; an absent one counts as success, another removal
  // failure is returned unwrapped.
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  // Reads no file larger than a record can be, and no FIFO or device.
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<BlobReader>> GetStream(const base::Context& ctx, const std::string& key) override;
  // One character of prefix selects 16 shards, two select one, a longer
  // prefix selects nothing. A shard that cannot be read is skipped; a blob
  // area that cannot be read is returned unwrapped.
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& prefix) override;
  base::Result<std::vector<BlobInfo>> ListWithModTime(const base::Context& ctx, const std::string& prefix) override;
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  // Copies through one 32 KiB buffer; the context is not consulted.
  base::Status PutStream(const base::Context& ctx, const std::string& key, ByteSource& reader, int64_t size) override;
  // Checks the keys not cached in order; the context ends the call between
  // checks with its error.
  base::Result<std::unordered_map<std::string, bool>> ExistsBatch(const base::Context& ctx,
                                                                  const std::vector<std::string>& keys) override;
  // One pass over every shard folder; the context is not consulted.
  base::Status WarmExistsCache(const base::Context& ctx) override;
  // Flushes the shard folders, then the folders above them; the folders of
  // one level at once on up to kBarrierTasks tasks, each taking at least
  // kBarrierFoldersPerTask folders (a level of fewer than twice that many is
  // flushed in turn, in reverse name order). A failure names the first
  // failed folder in reverse name order; the failed folders and the levels
  // above are kept for the next barrier. The context is not consulted.
  base::Status SyncBarrier(const base::Context& ctx) override;
  // Sizes are cached with presence (a warmed cache holds them all).
  base::Result<std::optional<int64_t>> StoredSize(const base::Context& ctx, const std::string& key) override;
  base::Status Replace(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  // The records this object's puts created (a replace creates none).
  int64_t RemoveWrittenBlobs(const base::Context& ctx) override;

  // Removes the temporary files of puts and manifest saves that no live
  // run can own, left by a run that was killed: names of the temporary
  // forms ("<key>.qz.<uuid>.tmp" in the shard folders, "<manifest>.<uuid>.tmp"
  // in the manifest folders) last written before `before` minus
  // kStaleTemporaryAge, that no put or save of this process is writing.
  // The shard folders' names are those the last WarmExistsCache saw (read
  // now when the cache was not warmed). Returns how many were removed; a
  // file that cannot be removed is left and not counted.
  base::Result<int64_t> RemoveStaleTemporaries(base::Time before);

  // The record's file path, or "" for a bad key.
  std::string BlobPath(const std::string& key) const;

 private:
  class Content;
  // replace: write even when the key is present, renaming over its record.
  base::Status putBlob(const base::Context& ctx, const std::string& key, const Content& content, int64_t size,
                       bool replace = false);
  base::Status putBytes(const base::Context& ctx, const std::string& key, base::ByteView data, bool replace);
  std::shared_ptr<std::mutex> keyLock(const std::string& key);
  bool cachedPresent(const std::string& key);
  // size: the record's size, or -1 when not known.
  void rememberPresent(const std::string& key, int64_t size = -1);
  // temps, when given, receives the paths of temporary-form names seen. A
  // shard folder that cannot be read fails the listing, unless
  // skipUnreadable.
  template <class Fn>
  base::Status listShards(const std::string& prefix, Fn&& onEntry, std::vector<std::string>* temps = nullptr,
                          bool skipUnreadable = false);

  void markUnsynced(const std::string& dir);

  const std::string baseDir;
  const std::shared_ptr<BlobFileEnv> env;
  // Folders holding names not yet flushed; guarded by unsyncedMu.
  std::set<std::string> unsynced;
  std::mutex unsyncedMu;
  std::unordered_set<std::string> dirCache;  // guarded by dirCacheMu
  std::mutex dirCacheMu;
  // The keys seen present, each with its record's size (-1: not known);
  // guarded by existsMu. A key is held as its 32 bytes in one flat table:
  // a rerun looks up every file's blob here, and each pointer followed to
  // a key cost a cache miss per look-up.
  using Digest = DigestTable::Digest;
  DigestTable existsSet;
  // The temporary-form names the last warm saw, and whether one ran;
  // guarded by existsMu.
  std::vector<std::string> warmTemporaries;
  bool warmed = false;
  std::shared_mutex existsMu;
  // One lock per key put through this object, never dropped; guarded by
  // putMuTableMu.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> putMu;
  std::mutex putMuTableMu;
  // The keys of the records this object's puts created, as 32 raw bytes
  // each; guarded by writtenMu.
  std::vector<Digest> written;
  std::mutex writtenMu;
};

std::shared_ptr<LocalBlobStore> NewLocalBlobStore(const std::string& root, std::shared_ptr<BlobFileEnv> env = nullptr);

}  // namespace ombrel::simple
