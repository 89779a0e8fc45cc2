// The blob store interface every repository offers, its optional abilities
// and its shared errors. The local store is in local_blob_store.h, the
// write-rate wrapper in rate_limited_store.h.
//
// A blob key is the 64-character lower-case hexadecimal SHA-256 of a blob's
// plaintext. Stores treat record bytes as opaque.
//
// Durability. A store may group the flushes of its puts: a put that has
// returned is complete and readable, but may become durable (survive a power
// loss) only at the next sync barrier (BlobSyncBarrier, below). A store
// without that ability makes every put durable before it returns. The
// invariant every writer of the repository keeps: no manifest is ever
// durable before every blob it references. The backup pipeline passes a
// barrier after its last put and before it writes the manifest, the source
// registry or anything else that names those blobs, and a run whose barrier
// or blob flush fails writes no manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

inline const base::ErrorKind ErrBlobNotFound{"blob not found"};
inline const base::ErrorKind ErrBlobStorePermissionDenied{"blob store permission denied"};
// A failure that another attempt may not meet (a remote store's time-out,
// throttling or unreachable service); only remote stores report it.
inline const base::ErrorKind ErrBlobTransient{"transient blob store failure"};
inline const base::ErrorKind ErrInvalidBlobHash{"invalid blob hash: expected 64-character hex SHA-256"};
// In the chain of a put or barrier failure after which a record the store
// may already show cannot be relied on to survive (its flush or rename
// failed): a run seeing it stops before any manifest.
inline const base::ErrorKind ErrBlobNotDurable{"blob not durable"};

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
// One task reads a stream at a time.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // Reads up to out.size() bytes; 0 at the end. A read after Close fails.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
  // Releases the stream; a second Close does nothing.
  virtual base::Status Close() = 0;
};

// A source of bytes for PutStream, read by one task at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 at the end.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

struct BlobInfo {
  std::string Hash;
  int64_t ModTime = 0;  // Unix seconds
  int64_t Size = 0;
};

// The operations on blob records that every repository offers. Stores treat
// record bytes as opaque and never check them against their key.
//
// Shared rules of every store (the contract suite of blob_store_contract.h
// checks them on each store and wrapper):
// - Keys: every method that takes a key answers a key that is not valid
//   (IsValidBlobHash) with ErrInvalidBlobHash, unwrapped, before any access.
// - Not found: Get and GetStream of an absent key fail with an error that is
//   ErrBlobNotFound; Exists answers (false, no error); Delete succeeds.
// - Concurrency: any number of tasks may call any methods of one store at
//   once, also with the same key; the store orders them itself. Two store
//   objects (or processes) over the same repository may write the same key
//   at once and both succeed.
// - Wrappers (a store that forwards to another) return the store they wrap
//   from Unwrap, so that As<T> finds optional abilities through them.
class SimpleBlobStore {
 public:
  virtual ~SimpleBlobStore() = default;

  // Ends the use of the store: no other call runs at the same time or
  // follows. Wrappers close the store they wrap.
  virtual base::Status Close() = 0;
  // Afterwards the key is absent. Idempotent: deleting an absent key
  // succeeds. A store may keep answering Exists true for a record another
  // object deleted (stores cache presence), never for one it deleted itself.
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
  // (true, ok) when present, (false, ok) when absent, (false, error) when
  // presence cannot be told. An error that is ErrBlobStorePermissionDenied
  // is a refused access; other errors leave the answer open. Absence is
  // never cached: a record placed by another writer is seen at the next call.
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& key) = 0;
  // The whole stored record, byte for byte what was put. Absent: an error
  // that is ErrBlobNotFound.
  virtual base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) = 0;
  // A reader of the stored record, which the caller closes (or drops).
  // Absent: an error that is ErrBlobNotFound.
  virtual base::Result<std::unique_ptr<BlobReader>> GetStream(const base::Context& ctx, const std::string& key) = 0;
  // The keys of the stored records whose shard (first two characters of the
  // key) begins with prefix; "" lists every record. Ascending key order.
  // Records being written and names that are not keys are never listed. A
  // store without records answers an empty list; a part of the store that
  // cannot be listed fails the whole listing, never a shorter list.
  virtual base::Result<std::vector<std::string>> List(const base::Context& ctx, const std::string& prefix) = 0;
  // As List, with the size and modification time of each record (0 where
  // they could not be read).
  virtual base::Result<std::vector<BlobInfo>> ListWithModTime(const base::Context& ctx, const std::string& prefix) = 0;
  // Afterwards the key is present; when it was absent, Get returns exactly
  // data. Idempotent: putting a present key succeeds without writing (the
  // stored bytes are not compared and stay as they are). A record appears
  // complete or not at all; a failed put leaves nothing behind. Puts of the
  // same key at once all succeed and leave one record.
  virtual base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) = 0;
  // As Put, with the content read from reader. The reader must deliver
  // exactly size bytes: fewer, more or a negative size fail the put and
  // place nothing. The reader is not read when the key is present.
  virtual base::Status PutStream(const base::Context& ctx, const std::string& key, ByteSource& reader,
                                 int64_t size) = 0;

  // The store this one wraps, or nullptr for a store that wraps none. The
  // wrapped store lives as long as the wrapper.
  virtual SimpleBlobStore* Unwrap() { return nullptr; }
};

// Optional ability: many presence checks in one call. Found with
// As<BatchExistencer>(store).
class BatchExistencer {
 public:
  virtual ~BatchExistencer() = default;
  // Present keys map to true; absent keys are left out. Any bad key fails
  // the whole call with ErrInvalidBlobHash; any failure drops the whole
  // answer, failures as for Exists. Safe to call concurrently with every
  // other method.
  virtual base::Result<std::unordered_map<std::string, bool>> ExistsBatch(const base::Context& ctx,
                                                                          const std::vector<std::string>& keys) = 0;
};

// Optional ability: a presence cache filled ahead of many checks. Found
// with As<ExistsCacheWarmer>(store).
class ExistsCacheWarmer {
 public:
  virtual ~ExistsCacheWarmer() = default;
  // Remembers every record present now as present. Nothing is forgotten; a
  // store without records succeeds. Safe to call concurrently with every
  // other method.
  virtual base::Status WarmExistsCache(const base::Context& ctx) = 0;
};

// Optional ability of a store whose puts are durable only together: found
// with As<BlobSyncBarrier>(store).
class BlobSyncBarrier {
 public:
  virtual ~BlobSyncBarrier() = default;
  // Makes every put that returned before this call durable. Safe to call
  // concurrently with every other method; puts that end while it runs are
  // left for the next barrier. A failure is ErrBlobNotDurable; the folders
  // it could not flush are flushed again by the next barrier.
  virtual base::Status SyncBarrier(const base::Context& ctx) = 0;
};

// Optional ability of a store that knows the sizes of its records and can
// put a record in place of a damaged one: found with As<BlobRepairer>(store).
class BlobRepairer {
 public:
  virtual ~BlobRepairer() = default;
  // The size of the stored record (nullopt when absent), from the store's
  // cache where it has one; failures as for Exists.
  virtual base::Result<std::optional<int64_t>> StoredSize(const base::Context& ctx, const std::string& key) = 0;
  // Puts data as the record of key in place of whatever is stored under it
  // (a damaged record): written aside, flushed and renamed over the old one,
  // so that the key holds the old record or the new one, never a part. The
  // caller has checked that data holds key's plaintext. Durable at the next
  // barrier, as a put.
  virtual base::Status Replace(const base::Context& ctx, const std::string& key, base::ByteView data) = 0;
};

// Optional ability of a store that remembers the records it wrote itself
// (not those it found present) and can take them back: a run that ends
// without a manifest naming them (its repository full) removes them. Found
// with As<WrittenBlobs>(store). Records put by another writer meanwhile
// count as found, never as written.
class WrittenBlobs {
 public:
  virtual ~WrittenBlobs() = default;
  // Removes every record this object wrote and forgets them; answers how
  // many it removed. A record that cannot be removed is left and not
  // counted.
  virtual int64_t RemoveWrittenBlobs(const base::Context& ctx) = 0;
};

// Passes the barrier of the first store in the chain that has one; ok for
// a store whose puts are durable on their own.
base::Status SyncBlobStore(const base::Context& ctx, SimpleBlobStore* store);

// The first store in the chain store, store->Unwrap(), ... that is a T, or
// nullptr. Wrappers are asked first, so a wrapper that changes what an
// ability answers offers that ability itself. The pointer lives as long as
// store.
template <class T>
T* As(SimpleBlobStore* store) {
  for (SimpleBlobStore* s = store; s != nullptr; s = s->Unwrap()) {
    if (auto* t = dynamic_cast<T*>(s)) return t;
  }
  return nullptr;
}

template <class T>
T* As(const std::shared_ptr<SimpleBlobStore>& store) {
  return As<T>(store.get());
}

}  // namespace ombrel::simple
