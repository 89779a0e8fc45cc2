/*
 * Seals a payload into one record and opens records by their four-byte magic. Encrypt picks the
 * layout by size: below one chunk it writes the small QZ1 form, up to 99999 chunks the large QZ1
 * form, beyond that QZ3. DecryptInto dispatches on the magic; the two QZ1 forms share one, so it
 * judges by the next four bytes and can try both. Encryptor and Decryptor hold their own key copy,
 * check it through keyError before any work and build a new Gcm for each record. After Close they
 * refuse further calls.
 */
#include "ombrel-core/crypto/records.h"

#include <cstring>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/primitives.h"
#include "pkg/base/format.h"

namespace ombrel::crypto {

namespace {

// The zero byte is part of the magic, so these are byte arrays compared at full length and not C
// strings.
constexpr uint8_t kQZ1[4] = {'Q', 'Z', '1', 0};
constexpr uint8_t kQZ2[4] = {'Q', 'Z', '2', 0};
constexpr uint8_t kQZ3[4] = {'Q', 'Z', '3', 0};

// The casts come before the shifts, because a byte promoted to signed int cannot hold a top bit
// shifted by 24. Bytes 00 01 86 9f give 99999.
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t BE64(const uint8_t* p) { return uint64_t(BE32(p)) << 32 | BE32(p + 4); }
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The size test comes first, so input shorter than a magic answers false without being read past
// its end.
bool HasMagic(base::ByteView d, const uint8_t (&m)[4]) { return d.size() >= 4 && std::memcmp(d.data(), m, 4) == 0; }

// Every cipher here is made through this function, so a key of the wrong size carries the "aes
// cipher: " prefix. This is also where an empty key fails, since validateAESKeySize lets it pass.
base::Result<std::shared_ptr<const Gcm>> NewCipher(base::ByteView key) {
  auto g = Gcm::New(key);
  if (!g.ok()) return base::Errorf("aes cipher: %w", g.error());
  return g;
}

}  // namespace

// Zero passes because an empty key means no encryption to callers that allow it; sealing or
// opening with one still fails in NewCipher.
base::Status validateAESKeySize(size_t n) {
  if (n == 0 || n == kKeySize) return base::OkStatus();
  return base::Errorf("invalid encryption key length %d: expected 32 bytes (AES-256) or empty for no encryption", n);
}

// These offsets must stay in step with ParseQZ3Header. encryptLargeV3 also feeds the same 24 bytes
// to each chunk's tag, so moving or changing one makes existing records unreadable.
std::array<uint8_t, 24> QZ3Header::Bytes() const {
  std::array<uint8_t, 24> b{};
  std::memcpy(b.data(), kQZ3, 4);
  b[4] = Version;
  b[5] = Flags;
  b[6] = HashAlg;
  b[7] = CompressionAlg;
  b[8] = EncryptionAlg;
  b[9] = ChunkingAlg;
  b[10] = uint8_t(KeyVersion >> 8);
  b[11] = uint8_t(KeyVersion);
  PutBE32(b.data() + 12, ChunkSize);
  PutBE32(b.data() + 16, uint32_t(PlaintextSize >> 32));
  PutBE32(b.data() + 20, uint32_t(PlaintextSize));
  return b;
}

// Fields are decoded first and then checked in a fixed order, which decides the message when
// several are wrong. Flags and KeyVersion are returned without a check.
base::Result<QZ3Header> ParseQZ3Header(base::ByteView r) {
  if (r.size() < 24) return base::Errorf("qz3 header too short: %d bytes", r.size());
  if (!HasMagic(r, kQZ3)) return base::Errorf("not a QZ3 blob: magic %q", base::AsString(r.first(4)));
  QZ3Header h;
  h.Version = r[4];
  h.Flags = r[5];
  h.HashAlg = r[6];
  h.CompressionAlg = r[7];
  h.EncryptionAlg = r[8];
  h.ChunkingAlg = r[9];
  h.KeyVersion = uint16_t(r[10] << 8 | r[11]);
  h.ChunkSize = BE32(r.data() + 12);
  h.PlaintextSize = BE64(r.data() + 16);
  if (h.Version != 1) return base::Errorf("unsupported qz3 version %d", h.Version);
  if (h.HashAlg != 1) return base::Errorf("unsupported qz3 hash algorithm %d", h.HashAlg);
  if (h.EncryptionAlg != 1) return base::Errorf("unsupported qz3 encryption algorithm %d", h.EncryptionAlg);
  if (h.ChunkingAlg != 1) return base::Errorf("unsupported qz3 chunking algorithm %d", h.ChunkingAlg);
  if (h.CompressionAlg > 1) return base::Errorf("unsupported qz3 compression algorithm %d", h.CompressionAlg);
  // Must come before the division below, which would otherwise divide by zero.
  if (h.ChunkSize == 0) return base::Error("qz3 invalid chunk size 0");
  if (h.ChunkSize > kQZ3MaxChunkSize)
    return base::Errorf("qz3 chunk size %d exceeds max %d", h.ChunkSize, kQZ3MaxChunkSize);
  // Rounds up by quotient and remainder, because adding ChunkSize - 1 first could wrap for a size
  // near 2^64. 20 bytes in chunks of 8 give 2 + 1 = 3.
  uint64_t chunks = h.PlaintextSize / h.ChunkSize + (h.PlaintextSize % h.ChunkSize != 0 ? 1 : 0);
  if (chunks > 0xffffffffull) return base::Error("qz3 chunk count overflows uint32");
  return h;
}

base::Result<std::array<uint8_t, 12>> newSmallBlobIV() { return newSmallBlobIV(RandomFill); }

base::Result<std::array<uint8_t, 12>> newSmallBlobIV(const RandomSource& random) {
  std::array<uint8_t, 12> iv{};
  // Only 99999 of the 2^32 possible first words are refused, so a uniform source rarely needs a
  // second draw. A failing source ends the loop with its error.
  for (;;) {
    base::Status st = random(iv);
    if (!st.ok()) return base::Errorf("iv: %w", st.error());
    uint32_t first = BE32(iv.data());
    // Zero is kept, because DecryptInto takes only 1..99999 for a count. A first word of 5 is
    // drawn again, while 100000 is accepted.
    if (first < 1 || first > kMaxQZ1Chunks) return iv;
  }
}

base::Result<base::Bytes> decryptSmall(base::ByteView body, base::ByteView key) {
  base::Bytes out;
  BASE_RETURN_IF_ERROR(decryptSmallInto(body, key, out));
  return out;
}

base::Status decryptSmallInto(base::ByteView body, base::ByteView key, base::Bytes& out) {
  // 28 bytes is the body of an empty payload. The check also keeps the size subtraction below from
  // wrapping.
  if (body.size() < kNonceSize + kTagSize) return base::Errorf("small blob too short: %d bytes", body.size());
  auto g = BASE_TRY(NewCipher(key));
  // The cipher writes every byte.
  base::ResizeForOverwrite(out, body.size() - kNonceSize - kTagSize);
  // The tag sits at the end of the sealed part, and no associated data was used, so the empty view
  // must match what Encrypt passed to Seal.
  base::Status st = g->Open(body.first(kNonceSize), body.subspan(kNonceSize), {}, out.data());
  if (!st.ok()) return base::Errorf("decrypt: %w", st.error());
  return base::OkStatus();
}

// ---- Encryptor ----

Encryptor::Encryptor(base::ByteView key, int64_t chunkSize)
    : key_(key),
      chunkSize_(chunkSize <= 0 ? kDefaultRecordChunkSize : chunkSize),
      keyErr_(validateAESKeySize(key.size())) {}

// Closed is tested first, so a closed object reports that even if its key was bad from the start.
// An empty key gets through here and fails later in NewCipher.
base::Status Encryptor::keyError() const {
  if (closed_) return base::Error("encryptor is closed");
  if (!keyErr_.ok()) return keyErr_;
  return validateAESKeySize(key_.size());
}

// The wipe happens in place and leaves the key's length as it was, so key() then shows zeros. A
// second call does nothing. No lock guards closed_ or key_, so Close must not overlap an Encrypt
// on another thread.
base::Status Encryptor::Close() {
  if (!closed_) {
    closed_ = true;
    if (!key_.empty()) base::SecureWipe(key_.data(), key_.size());
  }
  return base::OkStatus();
}

base::Result<base::Bytes> Encryptor::Encrypt(base::ByteView payload) const {
  BASE_RETURN_IF_ERROR(keyError());
  const uint64_t n = payload.size();
  const uint64_t S = static_cast<uint64_t>(chunkSize_);
  // The comparison is strict: a payload of exactly one chunk is written in the large form with a
  // count of 1. An empty payload is small, because S is at least 1.
  if (n < S) {
    auto g = BASE_TRY(NewCipher(key_.view()));
    auto iv = BASE_TRY(newSmallBlobIV());
    // The total is n + 32, so a 13-byte payload gives a 45-byte record.
    base::Bytes out(4 + kNonceSize + n + kTagSize);
    std::memcpy(out.data(), kQZ1, 4);
    std::memcpy(out.data() + 4, iv.data(), kNonceSize);
    BASE_RETURN_IF_ERROR(g->Seal(iv, payload, {}, out.data() + 16));
    return out;
  }
  // Here n >= S, so C is at least 1 and a zero count is never written. Above 99999 the reader
  // would no longer accept the count, hence the switch to QZ3.
  const uint64_t C = n / S + (n % S != 0 ? 1 : 0);
  if (C > kMaxQZ1Chunks) return encryptLargeV3(payload);
  auto g = BASE_TRY(NewCipher(key_.view()));
  // This is the exact final size, as the loop writes through offsets and never grows the buffer.
  // 20 bytes with S = 8 take 8 + 20 + 3 x 28 = 112.
  base::Bytes out(8 + n + C * (kNonceSize + kTagSize));
  std::memcpy(out.data(), kQZ1, 4);
  PutBE32(out.data() + 4, static_cast<uint32_t>(C));
  size_t pos = 8;
  for (uint64_t i = 0; i < C; ++i) {
    size_t from = static_cast<size_t>(i * S);
    size_t len = static_cast<size_t>(std::min<uint64_t>(S, n - from));
    // Each chunk needs its own IV, because GCM breaks down when a nonce repeats under one key.
    // These IVs may start with any value, since the count stands before them.
    base::Status st = RandomFill(std::span<uint8_t>(out.data() + pos, kNonceSize));
    if (!st.ok()) return base::Errorf("iv chunk %d: %w", i, st.error());
    BASE_RETURN_IF_ERROR(g->Seal(base::ByteView(out.data() + pos, kNonceSize), payload.subspan(from, len), {},
                                 out.data() + pos + kNonceSize));
    pos += kNonceSize + len + kTagSize;
  }
  return out;
}

// Unlike QZ1 large, this layout stores the chunk size and the total size and not the count; the
// reader works the count out from the two.
base::Result<base::Bytes> Encryptor::encryptLargeV3(base::ByteView payload) const {
  const uint64_t n = payload.size();
  const uint64_t S = static_cast<uint64_t>(chunkSize_);
  const uint64_t C = n / S + (n % S != 0 ? 1 : 0);
  if (C > 0xffffffffull) {
    return base::Errorf("encryptLargeV3: chunk count %d overflows uint32 for chunk size %d", C, chunkSize_);
  }
  auto g = BASE_TRY(NewCipher(key_.view()));
  QZ3Header h;
  h.Version = 1;
  // Bit 2 tells decryptLargeV3 that the header is associated data of every chunk. It has to agree
  // with the Seal call below.
  h.Flags = 2;
  h.HashAlg = 1;
  h.CompressionAlg = 0;
  h.EncryptionAlg = 1;
  h.ChunkingAlg = 1;
  h.KeyVersion = 1;
  h.ChunkSize = static_cast<uint32_t>(S);
  h.PlaintextSize = n;
  // Taken only after all fields are set, because the bytes written to the record and the bytes
  // bound into the tags must be the same.
  const auto header = h.Bytes();
  base::Bytes out(24 + n + C * (4 + 1 + kNonceSize + kTagSize));
  std::memcpy(out.data(), header.data(), 24);
  size_t pos = 24;
  for (uint64_t i = 0; i < C; ++i) {
    size_t from = static_cast<size_t>(i * S);
    size_t len = static_cast<size_t>(std::min<uint64_t>(S, n - from));
    // The stored length includes the tag, so a chunk of 8 plaintext bytes records 24. The zero
    // flag after it marks the chunk as not compressed.
    PutBE32(out.data() + pos, static_cast<uint32_t>(len + kTagSize));
    out[pos + 4] = 0;
    base::Status st = RandomFill(std::span<uint8_t>(out.data() + pos + 5, kNonceSize));
    if (!st.ok()) return base::Errorf("iv chunk %d: %w", i, st.error());
    BASE_RETURN_IF_ERROR(g->Seal(base::ByteView(out.data() + pos + 5, kNonceSize), payload.subspan(from, len), header,
                                 out.data() + pos + 17));
    pos += 17 + len + kTagSize;
  }
  return out;
}

// ---- Decryptor ----

Decryptor::Decryptor(base::ByteView key, int64_t chunkSize)
    : key_(key),
      chunkSize_(chunkSize <= 0 ? kDefaultRecordChunkSize : chunkSize),
      keyErr_(validateAESKeySize(key.size())) {}

base::Status Decryptor::keyError() const {
  if (closed_) return base::Error("decryptor is closed");
  if (!keyErr_.ok()) return keyErr_;
  return validateAESKeySize(key_.size());
}

base::Status Decryptor::Close() {
  if (!closed_) {
    closed_ = true;
    if (!key_.empty()) base::SecureWipe(key_.data(), key_.size());
  }
  return base::OkStatus();
}

base::Result<base::Bytes> Decryptor::Decrypt(base::ByteView record) const {
  base::Bytes out;
  BASE_RETURN_IF_ERROR(DecryptInto(record, out));
  return out;
}

// A QZ1 record whose next four bytes could be a count is first tried as chunked; otherwise it is
// opened as small straight into out.
base::Status Decryptor::DecryptInto(base::ByteView record, base::Bytes& out) const {
  BASE_RETURN_IF_ERROR(keyError());
  if (record.size() < 4) return base::Errorf("data too short: %d bytes", record.size());
  // Replaces out with the buffer of the chunked reader, so only the small form reuses the caller's
  // storage.
  auto take = [&out](base::Result<base::Bytes>&& r) -> base::Status {
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return base::OkStatus();
  };
  if (HasMagic(record, kQZ1)) {
    base::ByteView body = record.subspan(4);
    if (body.size() > 4) {
      uint32_t c = BE32(body.data());
      if (c >= 1 && c <= kMaxQZ1Chunks) {
        auto large = decryptLarge(body);
        if (large.ok()) return take(std::move(large));
        // A small record from another writer may have an IV that looks like a count, such as 00 00
        // 00 05. If this attempt fails too, the error of the chunked reading is the one reported.
        if (decryptSmallInto(body, key_.view(), out).ok()) return base::OkStatus();
        return large.error();
      }
    }
    auto small = decryptSmallInto(body, key_.view(), out);
    if (small.ok() || body.size() <= 4) return small;
    auto large = decryptLarge(body);
    if (large.ok()) return take(std::move(large));
    return small;
  }
  if (HasMagic(record, kQZ2)) return take(decryptLargeV2(record.subspan(4)));
  // QZ3 gets the whole record, magic included, because the first 24 bytes may be needed as
  // associated data.
  if (HasMagic(record, kQZ3)) return take(decryptLargeV3(record));
  return base::Errorf("invalid magic: %q", base::AsString(record.first(4)));
}

// The record does not hold its chunk size, so chunkSize_ must equal the writer's. Otherwise the
// chunks are cut in the wrong places and their tags fail.
base::Result<base::Bytes> Decryptor::decryptLarge(base::ByteView body) const {
  uint32_t C = body.size() >= 4 ? BE32(body.data()) : 0;
  if (C < 1 || C > kMaxQZ1Chunks) return base::Errorf("qz1 invalid chunk count: %d", C);
  auto g = BASE_TRY(NewCipher(key_.view()));
  const size_t maxSealed = static_cast<size_t>(chunkSize_) + kTagSize;
  base::Bytes out;
  out.reserve(body.size());  // the plaintext is never longer than the record
  size_t pos = 4;
  for (uint32_t i = 0; i < C; ++i) {
    size_t r = body.size() - pos;
    if (r < kNonceSize) return base::Errorf("chunk %d: missing IV", i);
    // Each chunk takes a full S + 16 bytes, or what is left. With S = 8 and a 108-byte body the
    // sealed parts are 24, 24 and 20 bytes, giving 8, 8 and 4 of plaintext.
    size_t sealed = std::min(r - kNonceSize, maxSealed);
    size_t at = out.size();
    // A remainder shorter than the tag would wrap the subtraction; with plain at 0, Open reports
    // the authentication failure.
    size_t plain = sealed >= kTagSize ? sealed - kTagSize : 0;
    out.resize(at + plain);
    base::Status st =
        g->Open(body.subspan(pos, kNonceSize), body.subspan(pos + kNonceSize, sealed), {}, out.data() + at);
    if (!st.ok()) return base::Errorf("decrypt chunk %d: %w", i, st.error());
    pos += kNonceSize + sealed;
  }
  // Reached only when the last chunk was full. Bytes added after a shorter one are taken into it
  // and fail its tag instead.
  if (pos != body.size()) return base::Errorf("qz1 trailing data after final chunk: %d bytes", body.size() - pos);
  return out;
}

base::Result<base::Bytes> Decryptor::decryptLargeV2(base::ByteView body) const {
  if (body.size() < 4) return base::Errorf("qz2 data too short: %d bytes", body.size());
  uint32_t C = BE32(body.data());
  if (C < 1 || C > kMaxQZ1Chunks) return base::Errorf("qz2 invalid chunk count: %d", C);
  auto g = BASE_TRY(NewCipher(key_.view()));
  base::Bytes out;
  out.reserve(body.size());
  size_t pos = 4;
  for (uint32_t i = 0; i < C; ++i) {
    size_t r = body.size() - pos;
    if (r < 5) return base::Errorf("chunk %d: missing size header", i);
    uint32_t L = BE32(body.data() + pos);
    uint8_t flag = body[pos + 4];
    // Checked before the buffer below is allocated, so a false length cannot ask for gigabytes.
    if (L > kQZ2MaxStoredSize) return base::Errorf("chunk %d: storedSize %d exceeds max %d", i, L, kQZ2MaxStoredSize);
    // The order matters: r >= 5 is known here and r >= 17 after this line, so neither unsigned
    // subtraction can wrap.
    if (r - 5 < kNonceSize) return base::Errorf("chunk %d: missing IV", i);
    if (r - 17 < L) return base::Errorf("chunk %d: missing ciphertext", i);
    base::Bytes plain(L >= kTagSize ? L - kTagSize : 0);
    base::Status st = g->Open(body.subspan(pos + 5, kNonceSize), body.subspan(pos + 17, L), {}, plain.data());
    if (!st.ok()) return base::Errorf("decrypt chunk %d: %w", i, st.error());
    // Any nonzero flag means zstd here, while QZ3 looks only at bit 0. Decompression runs after
    // the tag has been verified.
    if (flag != 0) {
      auto d = compress::SharedBlobZstd()->Decompress(plain);
      if (!d.ok()) return base::Errorf("decompress chunk %d: %w", i, d.error());
      out.insert(out.end(), d->begin(), d->end());
    } else {
      out.insert(out.end(), plain.begin(), plain.end());
    }
    pos += 17 + L;
  }
  if (pos != body.size()) return base::Errorf("qz2 trailing data after final chunk: %d bytes", body.size() - pos);
  return out;
}

base::Result<base::Bytes> Decryptor::decryptLargeV3(base::ByteView record) const {
  QZ3Header h = BASE_TRY(ParseQZ3Header(record));
  // The chunk size comes from the header, so the decryptor's own chunkSize_ plays no part. A
  // declared size of 0 gives no chunks, and the record must then end after the header.
  const uint64_t S = h.ChunkSize;
  const uint64_t C = h.PlaintextSize / S + (h.PlaintextSize % S != 0 ? 1 : 0);
  auto g = BASE_TRY(NewCipher(key_.view()));
  const bool bound = (h.Flags & 2) != 0;
  base::ByteView aad = bound ? record.first(24) : base::ByteView();
  // With S = 8 the limit is 1048; with S = 4194304 it is 4195344, the same as for QZ2.
  const uint64_t maxStored = S + 1040;
  base::Bytes out;
  // The header's size is only trusted up to what the record can hold.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(h.PlaintextSize, record.size())));
  size_t pos = 24;
  for (uint64_t i = 0; i < C; ++i) {
    size_t r = record.size() - pos;
    if (r < 5) return base::Errorf("qz3 chunk %d: missing size header", i);
    uint32_t L = BE32(record.data() + pos);
    uint8_t flag = record[pos + 4];
    if (L > maxStored) return base::Errorf("qz3 chunk %d: storedSize %d exceeds max %d", i, L, maxStored);
    if (r - 5 < kNonceSize) return base::Errorf("qz3 chunk %d: missing IV", i);
    if (r - 17 < L) return base::Errorf("qz3 chunk %d: missing ciphertext", i);
    base::Bytes plain(L >= kTagSize ? L - kTagSize : 0);
    base::Status st = g->Open(record.subspan(pos + 5, kNonceSize), record.subspan(pos + 17, L), aad, plain.data());
    if (!st.ok()) return base::Errorf("qz3 decrypt chunk %d: %w", i, st.error());
    if (flag & 1) {
      auto d = compress::SharedBlobZstd()->Decompress(plain);
      if (!d.ok()) return base::Errorf("qz3 decompress chunk %d: %w", i, d.error());
      out.insert(out.end(), d->begin(), d->end());
    } else {
      out.insert(out.end(), plain.begin(), plain.end());
    }
    pos += 17 + L;
    // Stop as soon as the chunks exceed the declared size instead of
    // collecting more output than the header allows.
    if (out.size() > h.PlaintextSize) {
      return base::Errorf("qz3 plaintext size mismatch: header %d, decrypted %d", h.PlaintextSize, out.size());
    }
  }
  if (pos != record.size()) return base::Errorf("qz3 trailing data after final chunk: %d bytes", record.size() - pos);
  // The loop only catches too much output; this catches too little, as when a compressed chunk
  // expands to fewer bytes than declared.
  if (out.size() != h.PlaintextSize) {
    return base::Errorf("qz3 plaintext size mismatch: header %d, decrypted %d", h.PlaintextSize, out.size());
  }
  return out;
}

std::unique_ptr<Encryptor> NewEncryptor(base::ByteView key, int64_t chunkSize) {
  return std::make_unique<Encryptor>(key, chunkSize);
}
std::unique_ptr<Decryptor> NewDecryptor(base::ByteView key, int64_t chunkSize) {
  return std::make_unique<Decryptor>(key, chunkSize);
}

}  // namespace ombrel::crypto
