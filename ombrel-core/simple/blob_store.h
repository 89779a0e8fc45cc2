// The blob store interface every repository offers, its shared errors, and
// the local store over a repository folder.
//
// A blob key is the 64-character lower-case hexadecimal SHA-256 of a blob's
// plaintext. Stores treat record bytes as opaque.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::ratelimit {
class Limiter;
}

namespace ombrel::simple {

inline const base::ErrorKind ErrBlobNotFound{"blob not found"};
inline const base::ErrorKind ErrBlobStorePermissionDenied{"blob store permission denied"};
inline const base::ErrorKind ErrInvalidBlobHash{"invalid blob hash: expected 64-character hex SHA-256"};

// "%s blob %s: %w: %w" with ErrBlobNotFound or ErrBlobStorePermissionDenied
// when the cause's chain is a not-found or permission failure, else
// "%s blob %s: %w". No cause (an ok status) gives ok.
base::Status ClassifyPathError(std::string_view op, std::string_view hash, const base::Status& cause);
// As ClassifyPathError, but only the platform's own not-found test of the
// cause attaches a sentinel; a refused access is wrapped plainly.
base::Status classifyOSError(std::string_view op, std::string_view hash, const base::Status& cause);

// True for exactly 64 characters of 0-9a-f.
bool IsValidBlobHash(std::string_view key);

// A readable stream of a stored record; the caller closes it (or drops it).
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // Reads up to out.size() bytes; 0 at the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual base::Status Close() = 0;
};

// A source of bytes for PutStream. Read returns 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

struct BlobInfo {
  std::string Hash;
  int64_t ModTime = 0;  // Unix seconds
  int64_t Size = 0;
};

class SimpleBlobStore {
 public:
  virtual ~SimpleBlobStore() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<std::unique_ptr<BlobReader>> GetStream(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& prefix) = 0;
  virtual base::Result<std::vector<BlobInfo>> ListWithModTime(const base::Context& ctx, const std::string& prefix) = 0;
  virtual base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) = 0;
  virtual base::Status PutStream(const base::Context& ctx, const std::string& key, ByteSource& reader,
                                 int64_t size) = 0;
};

// Optional second interface: holders test with dynamic_cast / dynamic_pointer_cast.
class BatchExistencer {
 public:
  virtual ~BatchExistencer() = default;
  // Present keys map to true; absent keys are left out.
  virtual base::Result<std::unordered_map<std::string, bool>> ExistsBatch(const base::Context& ctx,
                                                                          const std::vector<std::string>& keys) = 0;
};

class LocalBlobStore : public SimpleBlobStore, public BatchExistencer {
 public:
  explicit LocalBlobStore(std::string baseDir);

  base::Status Close() override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<BlobReader>> GetStream(const base::Context& ctx, const std::string& key) override;
  base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& prefix) override;
  base::Result<std::vector<BlobInfo>> ListWithModTime(const base::Context& ctx, const std::string& prefix) override;
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override;
  base::Status PutStream(const base::Context& ctx, const std::string& key, ByteSource& reader, int64_t size) override;
  base::Result<std::unordered_map<std::string, bool>> ExistsBatch(const base::Context& ctx,
                                                                  const std::vector<std::string>& keys) override;

  // The record's file path, or "" for a bad key.
  std::string BlobPath(const std::string& key) const;
  // Fills the presence cache from one pass over the blob area.
  base::Status WarmExistsCache(const base::Context& ctx);
  // Sets or clears (nullptr) the disk-write limiter.
  void SetWriteLimiter(std::shared_ptr<ratelimit::Limiter> limiter);

 private:
  class Content;
  base::Status putBlob(const base::Context& ctx, const std::string& key, const Content& content);
  std::shared_ptr<std::mutex> keyLock(const std::string& key);
  bool cachedPresent(const std::string& key);
  void rememberPresent(const std::string& key);
  template <class Fn>
  base::Status listShards(const std::string& prefix, Fn&& onEntry);

  std::string baseDir;
  std::unordered_set<std::string> dirCache;
  std::mutex dirCacheMu;
  std::unordered_set<std::string> existsSet;
  std::shared_mutex existsMu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> putMu;
  std::mutex putMuTableMu;
  std::shared_ptr<ratelimit::Limiter> writeLimiter;
  std::mutex limiterMu;
};

std::shared_ptr<LocalBlobStore> NewLocalBlobStore(const std::string& root);

}  // namespace ombrel::simple
