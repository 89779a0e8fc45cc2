// The decoder of stored blob bytes.
#include "ombrel-core/simple/blob_decode.h"

#include <cstring>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/records.h"
#include "pkg/base/format.h"

namespace ombrel::simple {

namespace {

base::Status decryptRecord(base::ByteView stored, base::ByteView key, base::Bytes& out) {
  if (key.empty()) {
    std::string magic(reinterpret_cast<const char*>(stored.data()), 4);
    return base::Errorf("encrypted blob requires key but none provided (magic %q)", magic);
  }
  return crypto::NewDecryptor(key, crypto::kDefaultRecordChunkSize)->DecryptInto(stored, out);
}

base::Error notAFrameOf(const base::Error& cause) {
  return base::Error::OfKind(ErrBlobHashMismatch,
                             base::Format("%s (and not a zstd frame of it: %v)", ErrBlobHashMismatch.message(), cause));
}

// payload holds a blob's payload; on success it holds the plaintext, the
// payload itself when its SHA-256 is the hash, else the zstd frame's content
// when that hashes to it. The answer is always the hash's: the payload's
// first bytes only choose which of the two is tried first, so that a
// compressed payload is not hashed before it is decompressed (the engine
// frames every plaintext that starts like a frame). spare is working space.
base::Status checkPayload(base::Bytes& payload, base::Bytes& spare, std::string_view hash) {
  const auto& zstd = compress::SharedBlobZstd();
  if (compress::IsZstdFrame(payload)) {
    auto plain = zstd->DecompressInto(payload, spare);
    if (plain.ok() && base::Sha256Hex(spare) == hash) {
      std::swap(payload, spare);
      return base::OkStatus();
    }
    if (base::Sha256Hex(payload) == hash) return base::OkStatus();
    if (!plain.ok()) return notAFrameOf(plain.error());
    return ErrBlobHashMismatch;
  }
  if (base::Sha256Hex(payload) == hash) return base::OkStatus();
  if (auto plain = zstd->DecompressInto(payload, spare); !plain.ok()) return notAFrameOf(plain.error());
  if (base::Sha256Hex(spare) != hash) return ErrBlobHashMismatch;
  std::swap(payload, spare);
  return base::OkStatus();
}

}  // namespace

bool IsBlobRecord(base::ByteView data) {
  if (data.size() < 4 || data[3] != 0) return false;
  return std::memcmp(data.data(), "QZ1", 3) == 0 || std::memcmp(data.data(), "QZ2", 3) == 0 ||
         std::memcmp(data.data(), "QZ3", 3) == 0;
}

base::Result<base::Bytes> DecodeStoredBlob(base::ByteView stored, base::ByteView key, std::string_view hash) {
  base::Bytes payload, spare;
  if (IsBlobRecord(stored)) {
    BASE_RETURN_IF_ERROR(decryptRecord(stored, key, payload));
  } else {
    payload.assign(stored.begin(), stored.end());
  }
  BASE_RETURN_IF_ERROR(checkPayload(payload, spare, hash));
  return payload;
}

base::Status DecodeStoredBlobInPlace(base::Bytes& blob, base::Bytes& spare, base::ByteView key, std::string_view hash) {
  if (IsBlobRecord(blob)) {
    BASE_RETURN_IF_ERROR(decryptRecord(blob, key, spare));
    std::swap(blob, spare);
  }
  return checkPayload(blob, spare, hash);
}

}  // namespace ombrel::simple
