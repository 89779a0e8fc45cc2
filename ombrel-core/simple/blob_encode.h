// Turning source files into stored blobs.
//
// A file under 4 MiB becomes one blob; a larger one is cut into fixed 4 MiB
// or content-defined chunks, one blob each. A blob's key is the SHA-256 of
// its plaintext. The payload is the plaintext, or a zstd frame of it when
// that pays (or when the plaintext itself starts like a record or a frame, so
// no reader can mistake it); an encrypted repository seals the payload into a
// QZ1 small record. Files up to 32 MiB are read once; larger ones are read
// once to hash and once to store, the second read checked against the first.
// No file is ever held whole in memory beyond that limit, and a file is read
// only up to its scan-time size (a grown file is recorded as scanned).
//
// Thread safety: one BlobEncoder serves every upload worker of a run; all
// methods may be called concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/large_buffer.h"
#include "ombrel-core/simple/locked_file.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

inline constexpr int64_t kSmallFileLimit = 4194304;        // files below this are one blob
inline constexpr int64_t kFixedChunkSize = 4194304;        // fixed chunks
inline constexpr int64_t kKeepChunkBytesLimit = 33554432;  // files up to this are read once
inline constexpr size_t kCompressMinPayload = 65536;       // shorter payloads are not compressed
inline constexpr size_t kPoolBuf4M = 4194304;
inline constexpr size_t kPoolBuf16M = 16777216;

// By extension (case-insensitive) or by the names of Windows paging files.
bool isLikelyIncompressible(std::string_view path);

// True when a payload starts with a record magic (QZ1, QZ2, QZ3, QZR1, QVM1)
// or the zstd frame magic: stored raw, a reader would misread it.
bool payloadLooksFramed(base::ByteView payload);

// What the size of a stored record says of it, for a blob of a known
// plaintext size: kFits (a record the engine writes for it can have that
// size), kNever (none can: the record is truncated or grown), or kOnlyFramed
// (only a zstd frame of a plaintext that starts like a record or a frame,
// which is rare, has that size: reading the source again tells).
// mayCompress: the encoder compresses such a blob when that pays.
enum class StoredSizeVerdict { kFits, kOnlyFramed, kNever };
StoredSizeVerdict CheckStoredSize(int64_t storedSize, int64_t plainSize, bool encrypted, bool mayCompress);

// Pooled buffers of exactly 4 MiB and 16 MiB; larger sizes are fresh.
// The returned buffer's size is the pool size (or n when unpooled).
base::Bytes getChunkBuf(size_t n);
void putChunkBuf(base::Bytes buf);

// One blob of a file under 4 MiB.
struct SingleBlob {
  std::string hash;    // SHA-256 of the bytes read
  base::Bytes stored;  // the bytes to store
  int64_t size = 0;    // bytes read: the scan-time size, or less when the file shrank
};

struct ChunkedFile {
  std::string fileHash;
  std::vector<ChunkRef> chunks;
  std::vector<base::Bytes> chunkBytes;  // every chunk's bytes, or empty
  int64_t size = 0;                     // sum of the chunk sizes
};

struct BlobEncoderOptions {
  base::ByteView key;       // empty (plain) or 32 bytes
  uint64_t polynomial = 0;  // the repository's chunking polynomial
  bool cdc = true;          // content-defined chunks for large files
  FileOpenSeams files;      // opening source files
};

class BlobEncoder {
 public:
  BlobEncoder(std::shared_ptr<SimpleBlobStore> store, const BlobEncoderOptions& opts);
  ~BlobEncoder();

  void setPolynomial(uint64_t pol) { polynomial_ = pol; }
  bool cdc() const { return cdc_; }
  bool encrypted() const { return !key_.empty(); }

  // The sealer, built once; nullptr for a plain repository.
  base::Result<std::shared_ptr<const crypto::Gcm>> getGCM();

  // The stored form of one plaintext: compression rule, then the seal.
  // forcePlainRaw: a plain repository's single blob is stored raw (unless
  // it looks framed).
  base::Result<base::Bytes> encode(base::ByteView plain, bool compressible, bool singlePlain);
  // The stored form of one chunk (encode with singlePlain unset), built in
  // one large buffer: the compression attempt writes into the record's
  // payload, and the seal runs in place.
  base::Result<LargeBuffer> encodeChunk(base::ByteView plain, bool compressible);

  // Files under 4 MiB.
  base::Result<SingleBlob> hashAndEncryptFile(const base::Context& ctx, const std::string& path, int64_t size);
  base::Result<SingleBlob> hashOnlyFile(const base::Context& ctx, const std::string& path, int64_t size);

  // Files of 4 MiB or more: fixed chunks (reads up to the scan-time size) or
  // content-defined chunks.
  base::Result<ChunkedFile> hashFileWithChunks(const base::Context& ctx, const std::string& path, int64_t size,
                                               bool keepBytes);
  base::Result<ChunkedFile> hashFileCDC(const base::Context& ctx, const std::string& path, int64_t size,
                                        bool keepBytes);

  // Stores the chunks that need storing; returns the plaintext bytes handed
  // to the store, and the error that stopped it early.
  std::pair<int64_t, base::Status> uploadChangedChunks(const base::Context& ctx, const std::string& path,
                                                       const std::vector<ChunkRef>& chunks,
                                                       const std::vector<base::Bytes>& chunkBytes,
                                                       const std::vector<ChunkRef>* baseline);

  // hash -> present. Permission failures are errors; other failures count
  // as absent.
  base::Result<std::unordered_map<std::string, bool>> blobsExist(const base::Context& ctx,
                                                                 const std::vector<std::string>& hashes);

  SimpleBlobStore& store() { return *store_; }
  base::Result<int> open(const base::Context& ctx, const std::string& path) {
    return openFileWithRetry(ctx, path, files_);
  }

  // Wipes the key copy and drops the sealer.
  base::Status Close();

 private:
  std::shared_ptr<SimpleBlobStore> store_;
  std::shared_ptr<compress::ZstdCompressor> compressor_;
  base::SecretBytes key_;
  uint64_t polynomial_;
  bool cdc_;
  FileOpenSeams files_;
  std::mutex gcmMu_;
  bool gcmBuilt_ = false;
  std::shared_ptr<const crypto::Gcm> gcm_;
  std::optional<base::Error> gcmErr_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

// Reads until n bytes arrived or the file ended; returns the count.
base::Result<size_t> readFull(int fd, uint8_t* buf, size_t n, const std::string& path);

}  // namespace ombrel::simple
