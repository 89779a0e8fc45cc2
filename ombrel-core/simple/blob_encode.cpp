/*
 * Turns source files into the byte strings a blob store keeps. Files are read only up to their
 * scan-time size and hashed as plaintext; the bytes are then optionally compressed and sealed by
 * encode or encodeChunk. Small files come back as one ready blob, while larger ones are first
 * hashed into a chunk list that uploadChangedChunks later stores, rereading the file when the
 * bytes were not kept. Workers share the compressor, a sealer built lazily under a mutex, and
 * process-wide buffer pools. Close ends the sealer's use for good, so it belongs after the last
 * encode.
 */
#include "ombrel-core/simple/blob_encode.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <unordered_set>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/chunker.h"
#include "pkg/base/format.h"
#include "pkg/base/sha256.h"

namespace ombrel::simple {

// Readers refuse records above kMaxBlobRecordSize: every blob written here
// must stay below it.
static_assert(kMaxBlobPlaintextSize >= static_cast<int64_t>(kCDCMaxSize));
static_assert(kMaxBlobPlaintextSize >= kFixedChunkSize && kMaxBlobPlaintextSize >= kSmallFileLimit);
// The 4 is the "QZ1\0" magic; with nonce and tag it is all that encode adds around a payload.
static_assert(kMaxBlobRecordOverhead >= static_cast<int64_t>(4 + crypto::kNonceSize + crypto::kTagSize));

namespace {

// Owns one descriptor and closes it on scope exit. A negative value means nothing to close, and
// copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A pooled buffer returned on every way out.
struct PooledBuf {
  // May be longer than the n asked for, since pooled buffers have the full pool size; users must
  // track how many bytes they filled.
  base::Bytes buf;
  explicit PooledBuf(size_t n) : buf(getChunkBuf(n)) {}
  ~PooledBuf() { putChunkBuf(std::move(buf)); }
  PooledBuf(const PooledBuf&) = delete;
  PooledBuf& operator=(const PooledBuf&) = delete;
};

// Entries are lower case and include the dot, so a lookup must pass the suffix in that same form.
// The table is built on the first call, which C++ makes safe across threads.
const std::unordered_set<std::string>& incompressibleExtensions() {
  static const std::unordered_set<std::string> table = {
      ".jpg",  ".jpeg", ".png",  ".gif",  ".bmp",      ".tiff",   ".tif",  ".webp",  ".heic", ".heif", ".avif",
      ".ico",  ".raw",  ".cr2",  ".nef",  ".orf",      ".arw",    ".dng",  ".rw2",   ".psd",  ".psb",  ".mp4",
      ".avi",  ".mkv",  ".mov",  ".wmv",  ".flv",      ".webm",   ".m4v",  ".mpg",   ".mpeg", ".3gp",  ".3g2",
      ".ts",   ".mts",  ".vob",  ".m2ts", ".rm",       ".rmvb",   ".mp3",  ".aac",   ".flac", ".ogg",  ".wma",
      ".m4a",  ".wav",  ".opus", ".aiff", ".alac",     ".amr",    ".ape",  ".wv",    ".tta",  ".zip",  ".zipx",
      ".rar",  ".rar5", ".7z",   ".gz",   ".bz2",      ".xz",     ".zst",  ".lz4",   ".tar",  ".tgz",  ".lz",
      ".lzma", ".br",   ".sz",   ".cab",  ".arj",      ".ace",    ".lha",  ".lzh",   ".arc",  ".uha",  ".kgb",
      ".z",    ".zz",   ".sit",  ".sitx", ".brotli",   ".iso",    ".dmg",  ".img",   ".bin",  ".nrg",  ".mdf",
      ".mds",  ".ccd",  ".sub",  ".vmdk", ".vdi",      ".vhd",    ".vhdx", ".qcow2", ".qcow", ".qed",  ".ova",
      ".ovf",  ".xva",  ".wim",  ".esd",  ".squashfs", ".cramfs", ".gho",  ".tib",   ".tibx", ".vbk",  ".vib",
      ".adi",  ".fbk",  ".sna",  ".pdf",  ".docx",     ".xlsx",   ".pptx", ".odt",   ".ods",  ".odp",  ".doc",
      ".xls",  ".ppt",  ".epub", ".mobi", ".azw3",     ".cbr",    ".cbz",  ".exe",   ".dll",  ".so",   ".dylib",
      ".jar",  ".war",  ".apk",  ".ipa",  ".deb",      ".rpm",    ".pkg",  ".msi",   ".app",  ".appx", ".msix",
      ".nupkg"};
  return table;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would become as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Process-wide pools of 4 MiB and 16 MiB buffers.
struct BufPool {
  std::mutex mu;
  std::vector<base::Bytes> free;
};
BufPool& pool4() {
  // Never destroyed, so a buffer handed back late in process shutdown still finds a live pool.
  static BufPool* p = new BufPool();
  return *p;
}
BufPool& pool16() {
  static BufPool* p = new BufPool();
  return *p;
}

}  // namespace

bool isLikelyIncompressible(std::string_view path) {
  // Both separators count, so a Windows path is split properly on any platform, and a dot in a
  // directory name is ignored: "dir.jpg/readme" is judged as "readme".
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last suffix matters: "a.tar.gz" is looked up as ".gz", and a file named just ".jpg"
  // matches too.
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && incompressibleExtensions().count(lower(base.substr(dot))) > 0) return true;
  std::string name = lower(base);
  return name == "pagefile.sys" || name == "hiberfil.sys" || name == "swapfile.sys";
}

bool payloadLooksFramed(base::ByteView p) {
  // The length test comes first, so an empty or very short payload is never read past its end;
  // "QZ" alone does not match.
  auto starts = [&](std::string_view magic) {
    return p.size() >= magic.size() && std::memcmp(p.data(), magic.data(), magic.size()) == 0;
  };
  if (starts("QZ1") || starts("QZ2") || starts("QZ3") || starts("QZR1") || starts("QVM1")) return true;
  return compress::IsZstdFrame(p);
}

base::Bytes getChunkBuf(size_t n) {
  // Picks the smallest class that holds n: 100 bytes gives a 4 MiB buffer, 4194305 gives a 16 MiB
  // one, and 20000000 gets a fresh buffer outside the pools.
  BufPool* p = n <= kPoolBuf4M ? &pool4() : (n <= kPoolBuf16M ? &pool16() : nullptr);
  if (p == nullptr) return base::Bytes(n);
  size_t want = n <= kPoolBuf4M ? kPoolBuf4M : kPoolBuf16M;
  {
    std::lock_guard<std::mutex> lock(p->mu);
    if (!p->free.empty()) {
      base::Bytes b = std::move(p->free.back());
      p->free.pop_back();
      // The last user may have shortened the buffer. Its old contents are not cleared, so callers
      // may rely only on bytes they have written themselves.
      b.resize(want);
      return b;
    }
  }
  base::Bytes b;
  // Reserving the exact size before resizing sets the capacity by which putChunkBuf later
  // recognises a pool buffer.
  b.reserve(want);
  b.resize(want);
  return b;
}

void putChunkBuf(base::Bytes buf) {
  // The class is told by capacity, not size, so a shortened buffer still returns to its pool. One
  // that was grown past its class, or never came from a pool, matches neither value and is simply
  // freed.
  BufPool* p = buf.capacity() == kPoolBuf4M ? &pool4() : (buf.capacity() == kPoolBuf16M ? &pool16() : nullptr);
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lock(p->mu);
  p->free.push_back(std::move(buf));
}

// A single read may deliver fewer bytes than asked, so this loops until n is reached. A count
// below n therefore means end of file, and callers use it to notice a file that shrank.
base::Result<size_t> readFull(int fd, uint8_t* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      // A signal interrupted the call before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return fsutil::PathError("read", path, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A key of the wrong length is not refused here; the error appears at the first getGCM call, and
// so at the first encode.
BlobEncoder::BlobEncoder(std::shared_ptr<SimpleBlobStore> store, const BlobEncoderOptions& opts)
    : store_(std::move(store)),
      compressor_(compress::NewZstdCompressorWithLimit(1, compress::kDefaultMaxOutput, nullptr)),
      key_(opts.key),
      polynomial_(opts.polynomial),
      cdc_(opts.cdc),
      files_(opts.files) {}

// The close status is dropped here; a caller that needs it must call Close itself, after which
// this call does nothing more.
BlobEncoder::~BlobEncoder() { (void)Close(); }

base::Status BlobEncoder::Close() {
  // The body runs once. Later callers get the same stored status, and a concurrent one waits until
  // the first has finished.
  std::call_once(closeOnce_, [&] {
    key_.Wipe();
    {
      std::lock_guard<std::mutex> lock(gcmMu_);
      gcm_.reset();
      // Marking the sealer as built while storing an error stops getGCM from trying to build one
      // from the wiped key. A caller that already holds the shared pointer keeps its sealer alive.
      gcmBuilt_ = true;
      gcmErr_ = base::Error("blob encoder closed");
    }
    closeErr_ = compressor_->Close();
  });
  return closeErr_;
}

base::Result<std::shared_ptr<const crypto::Gcm>> BlobEncoder::getGCM() {
  std::lock_guard<std::mutex> lock(gcmMu_);
  if (!gcmBuilt_) {
    // Set before the attempt, so its outcome sticks: a failed build is reported again on each
    // later call rather than retried.
    gcmBuilt_ = true;
    // An empty key is valid and leaves both gcm_ and gcmErr_ unset, so the call succeeds with a
    // null pointer. A 16-byte key, for example, gives the error.
    if (key_.size() != 0 && key_.size() != crypto::kKeySize) {
      gcmErr_ = base::Error(base::Format(
          "invalid encryption key length %d: expected 32 bytes (AES-256) or empty for no encryption", key_.size()));
    } else if (key_.size() == crypto::kKeySize) {
      auto g = crypto::Gcm::New(key_.view());
      if (g.ok()) {
        gcm_ = *g;
      } else {
        gcmErr_ = g.error();
      }
    }
  }
  if (gcmErr_) return *gcmErr_;
  return gcm_;
}

StoredSizeVerdict CheckStoredSize(int64_t storedSize, int64_t plainSize, bool encrypted, bool mayCompress) {
  // The smallest zstd frame: magic (4), frame header (2), block header (3).
  constexpr int64_t kMinZstdFrame = 9;
  if (plainSize < 0 || storedSize < 0) return StoredSizeVerdict::kNever;
  int64_t payload = storedSize;
  if (encrypted) {
    // The small record ("QZ1\0", nonce, tag) the engine writes, or the
    // large one (8 bytes and 28 per 4 MiB piece) a blob sealed again has.
    const int64_t pieces = std::max<int64_t>(1, (plainSize + kFixedChunkSize - 1) / kFixedChunkSize);
    if (storedSize == plainSize + 8 + 28 * pieces) return StoredSizeVerdict::kFits;
    // What is left is the payload inside a small record. It can turn negative for a truncated
    // record, which the minimum test below then answers with kNever.
    payload -= 4 + static_cast<int64_t>(crypto::kNonceSize) + static_cast<int64_t>(crypto::kTagSize);
  }
  // A raw payload has exactly the plaintext's length, whatever mayCompress says.
  if (payload == plainSize) return StoredSizeVerdict::kFits;
  const auto bound = static_cast<int64_t>(compress::ZstdCompressor::CompressBound(static_cast<size_t>(plainSize)));
  // Too short for any frame, or longer than zstd's worst case for this plaintext, so neither form
  // can explain it.
  if (payload < kMinZstdFrame || payload > bound) return StoredSizeVerdict::kNever;
  // An ordinary frame is kept only when shorter than the plaintext. With 100000 plain bytes, a
  // payload of 40000 fits if compression is allowed; one of 100010 can only be a forced frame.
  return mayCompress && payload < plainSize ? StoredSizeVerdict::kFits : StoredSizeVerdict::kOnlyFramed;
}

// Settles the payload first, forced frame, worthwhile frame or raw, and only then wraps it in a
// record if there is a key. The result owns its bytes, so the caller may reuse plain afterwards.
base::Result<base::Bytes> BlobEncoder::encode(base::ByteView plain, bool compressible, bool singlePlain) {
  std::shared_ptr<const crypto::Gcm> gcm;
  if (encrypted()) {
    auto g = getGCM();
    if (!g.ok()) return base::Errorf("gcm: %w", g.error());
    gcm = *g;
  }
  // A payload that starts like a record or a zstd frame is always framed;
  // raw, a reader could not tell it from one.
  const bool mustFrame = payloadLooksFramed(plain);
  std::optional<base::Bytes> frame;
  // The single blob of an unencrypted repository is exempt from optional compression, and so is
  // anything under 65536 bytes: 65535 is stored raw, 65536 is tried.
  const bool tryCompress = !(singlePlain && !gcm) && compressible && plain.size() >= kCompressMinPayload;
  if (mustFrame || tryCompress) {
    auto c = compressor_->Compress(plain);
    // A forced frame is kept even if it is longer than the plaintext; an optional one must be
    // strictly smaller.
    if (c.ok() && (mustFrame || c->size() < plain.size())) {
      frame = std::move(*c);
    } else if (mustFrame) {
      // Reached only when a required frame could not be made. If an optional attempt fails, the
      // code falls through and stores the plaintext.
      return base::Errorf("compress: %w", c.error());
    }
  }
  base::ByteView payload = frame ? base::ByteView(*frame) : plain;
  if (!gcm) {
    if (frame) return std::move(*frame);
    return base::Bytes(plain.begin(), plain.end());
  }
  // Each record asks for its own IV, because reusing a nonce under one key breaks GCM. Sealing the
  // same plaintext twice therefore gives different bytes.
  auto iv = crypto::newSmallBlobIV();
  if (!iv.ok()) return iv.error();
  base::Bytes out(4 + crypto::kNonceSize + payload.size() + crypto::kTagSize);
  // The explicit NUL is part of the magic; the literal's own terminator is a fifth byte and is not
  // copied.
  std::memcpy(out.data(), "QZ1\0", 4);
  std::memcpy(out.data() + 4, iv->data(), crypto::kNonceSize);
  BASE_RETURN_IF_ERROR(gcm->Seal(*iv, payload, {}, out.data() + 4 + crypto::kNonceSize));
  return out;
}

base::Result<LargeBuffer> BlobEncoder::encodeChunk(base::ByteView plain, bool compressible) {
  std::shared_ptr<const crypto::Gcm> gcm;
  if (encrypted()) {
    auto g = getGCM();
    if (!g.ok()) return base::Errorf("gcm: %w", g.error());
    gcm = *g;
  }
  // Space for magic and nonce is set aside in front, so the payload is produced at its final
  // offset and never has to be moved.
  const size_t head = gcm ? 4 + crypto::kNonceSize : 0;
  const size_t tail = gcm ? crypto::kTagSize : 0;
  const bool mustFrame = payloadLooksFramed(plain);
  const bool tryCompress = compressible && plain.size() >= kCompressMinPayload;
  // The room covers the worst-case frame, and also the plain size, since the raw bytes go to the
  // same place when the frame does not pay.
  const size_t room = mustFrame || tryCompress
                          ? std::max(compress::ZstdCompressor::CompressBound(plain.size()), plain.size())
                          : plain.size();
  LargeBuffer out(head + room + tail);
  // Opens the whole capacity for writing; the resize before each return cuts it to the real
  // length.
  out.resize(out.capacity());
  uint8_t* payload = out.data() + head;
  bool framed = false;
  size_t len = plain.size();
  if (mustFrame || tryCompress) {
    auto c = compressor_->CompressTo(plain, payload, room);
    // If the frame is rejected, its bytes stay in payload as leftovers while len keeps the
    // plaintext length. The copy or the seal below then overwrites them from plain.
    if (c.ok() && (mustFrame || *c < plain.size())) {
      framed = true;
      len = *c;
    } else if (mustFrame) {
      return base::Errorf("compress: %w", c.error());
    }
  }
  if (!gcm) {
    if (!framed) std::memcpy(payload, plain.data(), plain.size());
    out.resize(len);
    return out;
  }
  auto iv = crypto::newSmallBlobIV();
  if (!iv.ok()) return iv.error();
  std::memcpy(out.data(), "QZ1\0", 4);
  std::memcpy(out.data() + 4, iv->data(), crypto::kNonceSize);
  // In place over the frame, or from the plaintext.
  BASE_RETURN_IF_ERROR(gcm->Seal(*iv, framed ? base::ByteView(payload, len) : plain, {}, payload));
  // The final length is known only now, since len is either the frame's or the plaintext's size.
  out.resize(head + len + tail);
  return out;
}

namespace {

// Reads at most the scan-time size: bytes appended after the scan belong to
// the next run, and the recorded size must match what is stored.
base::Result<SingleBlob> readSmallFile(BlobEncoder& enc, const base::Context& ctx, const std::string& path,
                                       int64_t size) {
  auto fdr = enc.open(ctx, path);
  if (!fdr.ok()) return base::Errorf("open: %w", fdr.error());
  Fd fd(*fdr);
  // A negative size is treated as zero, which yields the blob of an empty file without reading
  // anything.
  base::Bytes buf(static_cast<size_t>(std::max<int64_t>(size, 0)));
  auto n = readFull(fd.fd, buf.data(), buf.size(), path);
  if (!n.ok()) return base::Errorf("read: %w", n.error());
  // The file may have shrunk since the scan; trimming here makes hash, size and stored bytes all
  // describe what was really read.
  buf.resize(*n);
  SingleBlob out;
  out.hash = base::Sha256Hex(buf);
  out.size = static_cast<int64_t>(*n);
  // Still the plaintext at this point; the callers replace it when the stored form differs.
  out.stored = std::move(buf);
  return out;
}

}  // namespace

base::Result<SingleBlob> BlobEncoder::hashAndEncryptFile(const base::Context& ctx, const std::string& path,
                                                         int64_t size) {
  // An unencrypted repository takes the raw path, which skips compression for single files.
  if (!encrypted()) return hashOnlyFile(ctx, path, size);
  // The limit is exclusive: 4194303 bytes are accepted, 4194304 are refused.
  if (size >= kSmallFileLimit) return base::Errorf("large file (%d bytes) must use streaming path", size);
  auto blob = BASE_TRY(readSmallFile(*this, ctx, path, size));
  auto stored = encode(blob.stored, !isLikelyIncompressible(path), false);
  if (!stored.ok()) return stored.error();
  // Only the stored bytes change; hash and size keep describing the plaintext.
  blob.stored = std::move(*stored);
  return blob;
}

base::Result<SingleBlob> BlobEncoder::hashOnlyFile(const base::Context& ctx, const std::string& path, int64_t size) {
  if (size >= kSmallFileLimit) return base::Errorf("large unencrypted file (%d bytes) must use streaming path", size);
  auto blob = BASE_TRY(readSmallFile(*this, ctx, path, size));
  // Most files leave here with the bytes just read, without another copy. Only content that looks
  // framed goes through encode, where the forced frame applies although compressible is false.
  if (payloadLooksFramed(blob.stored)) {
    auto stored = encode(blob.stored, false, true);
    if (!stored.ok()) return stored.error();
    blob.stored = std::move(*stored);
  }
  return blob;
}

base::Result<ChunkedFile> BlobEncoder::hashFileWithChunks(const base::Context& ctx, const std::string& path,
                                                          int64_t size, bool keepBytes) {
  auto fdr = open(ctx, path);
  if (!fdr.ok()) return base::Errorf("open: %w", fdr.error());
  Fd fd(*fdr);
  PooledBuf pooled(kPoolBuf4M);
  base::Sha256Stream whole;
  ChunkedFile out;
  int64_t remaining = size;
  // Bounded by the scan-time size, not by end of file. A file of 40 MiB + 5 bytes gives ten full
  // chunks and one of 5 bytes; a size of zero gives no chunks and the hash of empty input.
  while (remaining > 0) {
    // Cancellation is noticed between chunks, so at most one chunk is read after it.
    if (ctx.Done()) return ctx.Err().error();
    size_t want = static_cast<size_t>(std::min<int64_t>(kFixedChunkSize, remaining));
    auto n = readFull(fd.fd, pooled.buf.data(), want, path);
    if (!n.ok()) return base::Errorf("read: %w", n.error());
    // The file ended early; the chunks so far and the whole-file hash then describe the shorter
    // content.
    if (*n == 0) break;
    base::ByteView got(pooled.buf.data(), *n);
    whole.Update(got);
    out.chunks.push_back(ChunkRef{base::Sha256Hex(got), static_cast<int64_t>(*n)});
    // A copy is needed because got points into the pooled buffer, which the next round overwrites.
    if (keepBytes) out.chunkBytes.emplace_back(got.begin(), got.end());
    out.size += static_cast<int64_t>(*n);
    remaining -= static_cast<int64_t>(*n);
  }
  out.fileHash = whole.HexFinal();
  return out;
}

base::Result<ChunkedFile> BlobEncoder::hashFileCDC(const base::Context& ctx, const std::string& path, int64_t size,
                                                   bool keepBytes) {
  PooledBuf pooled(kPoolBuf16M);
  CDCFileOptions opts;
  opts.open = [&](const std::string& p) { return open(ctx, p); };
  // Lends the pooled buffer to the chunker; pooled is declared first so that it outlives the call.
  opts.buffer = &pooled.buf;
  auto r = hashFileWithCDC(ctx, path, size, keepBytes, polynomial_, opts);
  if (!r.ok()) return r.error();
  ChunkedFile out;
  out.fileHash = std::move(r->fileHash);
  out.chunks = std::move(r->chunks);
  out.chunkBytes = std::move(r->chunkBytes);
  // Summed from the chunks rather than taken from the size argument, so it matches what the chunk
  // list covers.
  for (const auto& c : out.chunks) out.size += c.Size;
  return out;
}

base::Result<std::unordered_map<std::string, bool>> BlobEncoder::blobsExist(const base::Context& ctx,
                                                                            const std::vector<std::string>& hashes) {
  std::unordered_map<std::string, bool> table;
  std::vector<std::string> unique;
  for (const auto& h : hashes) {
    // Each hash starts as absent and is asked for once, however often it is listed. Any lookup
    // that later fails thus leaves a false entry, not a missing one.
    if (table.emplace(h, false).second) unique.push_back(h);
  }
  if (unique.empty()) return table;
  if (auto* batch = As<BatchExistencer>(store_)) {
    auto r = batch->ExistsBatch(ctx, unique);
    if (r.ok()) {
      // Walks the requested hashes, not the reply, so a hash the store leaves out counts as absent
      // and an unasked one is not added.
      for (const auto& h : unique) {
        auto it = r->find(h);
        table[h] = it != r->end() && it->second;
      }
      return table;
    }
    // A refusal ends the check, as single lookups would not help. Any other batch failure falls
    // through to asking one hash at a time.
    if (base::Is(r.error(), ErrBlobStorePermissionDenied))
      return base::Errorf("batch blob exists check: %w", r.error());
  }
  for (const auto& h : unique) {
    auto r = store_->Exists(ctx, h);
    if (!r.ok()) {
      if (base::Is(r.error(), ErrBlobStorePermissionDenied)) {
        return base::Errorf("blob exists check for %s: %w", h, r.error());
      }
      // Leaving it absent costs at most a repeated upload, while claiming it present could leave a
      // chunk out of the store.
      continue;
    }
    if (*r) table[h] = true;
  }
  return table;
}

std::pair<int64_t, base::Status> BlobEncoder::uploadChangedChunks(const base::Context& ctx, const std::string& path,
                                                                  const std::vector<ChunkRef>& chunks,
                                                                  const std::vector<base::Bytes>& chunkBytes,
                                                                  const std::vector<ChunkRef>* baseline) {
  std::unordered_set<std::string> skip;
  // A baseline hash is skipped only if the store still holds it. With a null or empty baseline
  // every chunk is stored.
  if (baseline != nullptr && !baseline->empty()) {
    std::vector<std::string> hashes;
    hashes.reserve(baseline->size());
    for (const auto& c : *baseline) hashes.push_back(c.Hash);
    auto present = blobsExist(ctx, hashes);
    if (!present.ok()) return {0, present.error()};
    for (const auto& [h, ok] : *present) {
      if (ok) skip.insert(h);
    }
  }
  bool any = false;
  for (const auto& c : chunks) {
    if (skip.count(c.Hash) == 0) {
      any = true;
      break;
    }
  }
  if (!any) return {0, base::OkStatus()};

  // Kept bytes are used only when they match the chunk list one for one; otherwise the file is
  // read again.
  const bool fromKept = !chunkBytes.empty() && chunkBytes.size() == chunks.size();
  std::optional<Fd> fd;
  std::optional<PooledBuf> pooled;
  if (!fromKept) {
    auto fdr = open(ctx, path);
    if (!fdr.ok()) return {0, base::Errorf("open: %w", fdr.error())};
    fd.emplace(*fdr);
    pooled.emplace(cdc_ ? kPoolBuf16M : kPoolBuf4M);
  }
  // Builds the sealer before the loop, so an unusable key fails before any chunk is read.
  if (encrypted()) {
    auto g = getGCM();
    if (!g.ok()) return {0, base::Errorf("gcm: %w", g.error())};
  }
  const bool compressible = !isLikelyIncompressible(path);
  int64_t stored = 0;
  std::future<base::Status> pending;
  size_t pendingIndex = 0;
  int64_t pendingSize = 0;
  // Waits for the write in flight and counts it, or gives its failure.
  auto settlePending = [&]() -> base::Status {
    if (!pending.valid()) return base::OkStatus();
    // get() leaves the future invalid, so settling again is harmless and the same write is never
    // counted twice.
    base::Status put = pending.get();
    if (!put.ok()) return base::Errorf("put chunk %d: %w", pendingIndex, put.error());
    stored += pendingSize;
    return base::OkStatus();
  };
  // Every early return first settles the write in flight (it references
  // this frame's context).
  struct Settle {
    std::future<base::Status>& f;
    ~Settle() {
      if (f.valid()) f.wait();
    }
  } settle{pending};
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (ctx.Done()) {
      // The write in flight is settled first so that stored includes it; if that write failed, its
      // error is reported instead of the cancellation.
      if (base::Status ps = settlePending(); !ps.ok()) return {stored, ps};
      return {stored, ctx.Err()};
    }
    const ChunkRef& c = chunks[i];
    const bool needed = skip.count(c.Hash) == 0;
    base::ByteView plain;
    if (fromKept) {
      if (!needed) continue;
      plain = chunkBytes[i];
    } else {
      // The second pass reads the file in order without seeking, so even a chunk that is not
      // needed must be read to reach the next one.
      size_t len = static_cast<size_t>(c.Size);
      // A chunk longer than the pooled buffer enlarges it; the buffer is then freed at the end
      // rather than pooled.
      if (pooled->buf.size() < len) pooled->buf.resize(len);
      auto n = readFull(fd->fd, pooled->buf.data(), len, path);
      if (!n.ok()) {
        if (base::Status ps = settlePending(); !ps.ok()) return {stored, ps};
        return {stored, base::Errorf("read chunk %d: %w", i, n.error())};
      }
      if (*n < len) {
        if (base::Status ps = settlePending(); !ps.ok()) return {stored, ps};
        return {stored, base::Errorf("read chunk %d: file truncated (expected %d bytes, got %d): %w", i, len, *n,
                                     base::Error("unexpected EOF"))};
      }
      if (!needed) continue;
      plain = base::ByteView(pooled->buf.data(), len);
      std::string got = base::Sha256Hex(plain);
      // The chunk is stored under its recorded hash, so changed content would sit under the wrong
      // key. Skipped chunks and kept bytes are not hashed again.
      if (got != c.Hash) {
        if (base::Status ps = settlePending(); !ps.ok()) return {stored, ps};
        return {stored, base::Errorf("chunk %d content changed since hash (expected %s, got %s): file modified during "
                                     "backup",
                                     i, c.Hash.substr(0, 12), got.substr(0, 12))};
      }
    }
    // Passing false for singlePlain lets chunks be compressed even in an unencrypted repository.
    auto rec = encode(plain, compressible, false);
    if (!rec.ok()) {
      if (base::Status ps = settlePending(); !ps.ok()) return {stored, ps};
      return {stored, base::Errorf("iv chunk %d: %w", i, rec.error())};
    }
    // The store writes (and syncs) chunk i while chunk i+1 is read, hashed,
    // compressed and sealed: one write in flight per file.
    if (base::Status ps = settlePending(); !ps.ok()) return {stored, ps};
    // The task copies this pointer and the hash, so the record stays alive until Put returns,
    // although the loop has moved on.
    auto record = std::make_shared<base::Bytes>(std::move(*rec));
    pendingIndex = i;
    // Counts plaintext bytes, not the length of the record.
    pendingSize = c.Size;
    pending =
        std::async(std::launch::async, [this, &ctx, hash = c.Hash, record] { return store_->Put(ctx, hash, *record); });
  }
  // The last write has no following round to settle it, so its failure would go unreported without
  // this.
  if (base::Status ps = settlePending(); !ps.ok()) return {stored, ps};
  return {stored, base::OkStatus()};
}

}  // namespace ombrel::simple
