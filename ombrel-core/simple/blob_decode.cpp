// The decoder of stored blob bytes.
#include "ombrel-core/simple/blob_decode.h"

#include <cstring>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/records.h"
#include "pkg/base/format.h"

namespace ombrel::simple {

bool IsBlobRecord(base::ByteView data) {
  if (data.size() < 4 || data[3] != 0) return false;
  return std::memcmp(data.data(), "QZ1", 3) == 0 || std::memcmp(data.data(), "QZ2", 3) == 0 ||
         std::memcmp(data.data(), "QZ3", 3) == 0;
}

base::Result<base::Bytes> DecodeStoredBlob(base::ByteView stored, base::ByteView key, std::string_view hash) {
  base::Bytes payload;
  if (IsBlobRecord(stored)) {
    if (key.empty()) {
      std::string magic(reinterpret_cast<const char*>(stored.data()), 4);
      return base::Errorf("encrypted blob requires key but none provided (magic %q)", magic);
    }
    payload = BASE_TRY(crypto::NewDecryptor(key, crypto::kDefaultRecordChunkSize)->Decrypt(stored));
  } else {
    payload.assign(stored.begin(), stored.end());
  }
  if (base::Sha256Hex(payload) == hash) return payload;
  auto plain = compress::SharedBlobZstd()->Decompress(payload);
  if (!plain.ok())
    return base::Error::OfKind(ErrBlobHashMismatch, base::Format("%s (and not a zstd frame of it: %v)",
                                                                 ErrBlobHashMismatch.message(), plain.error()));
  if (base::Sha256Hex(*plain) != hash) return ErrBlobHashMismatch;
  return std::move(*plain);
}

}  // namespace ombrel::simple
