// The blob store over a repository folder on a local or mapped drive.
//
// Files under the repository root:
//   qz/<kk>/<key>.qz              one record, byte for byte what was put
//                                 (<kk>: the key's first two characters)
//   qz/<kk>/<key>.qz.<uuid>.tmp   a record being written; renamed onto the
//                                 final name once complete and flushed
// Shard folders are created on first use and never removed.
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
// stream: ..."), "sync tmp blob: %w", "close tmp blob: %w", "rename tmp
// blob: %w" and "sync parent dir: %w".
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ombrel-core/simple/blob_store.h"

namespace ombrel::simple {

class LocalBlobStore : public SimpleBlobStore, public BatchExistencer, public ExistsCacheWarmer {
 public:
  explicit LocalBlobStore(std::string baseDir);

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

  // The record's file path, or "" for a bad key.
  std::string BlobPath(const std::string& key) const;

 private:
  class Content;
  base::Status putBlob(const base::Context& ctx, const std::string& key, const Content& content);
  std::shared_ptr<std::mutex> keyLock(const std::string& key);
  bool cachedPresent(const std::string& key);
  void rememberPresent(const std::string& key);
  template <class Fn>
  base::Status listShards(const std::string& prefix, Fn&& onEntry);

  const std::string baseDir;
  std::unordered_set<std::string> dirCache;  // guarded by dirCacheMu
  std::mutex dirCacheMu;
  std::unordered_set<std::string> existsSet;  // guarded by existsMu
  std::shared_mutex existsMu;
  // One lock per key put through this object, never dropped; guarded by
  // putMuTableMu.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> putMu;
  std::mutex putMuTableMu;
};

std::shared_ptr<LocalBlobStore> NewLocalBlobStore(const std::string& root);

}  // namespace ombrel::simple
