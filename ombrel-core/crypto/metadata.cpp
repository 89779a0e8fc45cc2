/*
 * Derives the metadata key, seals and opens QVM1 manifests, and opens a stored object by its first
 * four bytes. DecryptIfEncrypted sends QVM1 data to DecryptManifest and the QZ records to a
 * Decryptor, and refuses other magics.
 */
#include "ombrel-core/crypto/metadata.h"

#include <cstring>

#include "ombrel-core/crypto/primitives.h"
#include "ombrel-core/crypto/records.h"
#include "pkg/base/format.h"

namespace ombrel::crypto {

namespace {
// Input to the key derivation: with any byte changed, manifests sealed under the old metadata key
// no longer open.
constexpr std::string_view kMetadataSalt = "zqp/hashcore-lab/w4";
constexpr std::string_view kQVM1 = "QVM1";
}  // namespace

base::SecretBytes DeriveMetadataKey(base::ByteView masterKey) {
  auto k = HkdfSha256(masterKey, base::AsBytes(kMetadataSalt), {}, kKeySize);
  // HKDF over SHA-256 cannot fail for a 32-byte output; an OpenSSL failure
  // yields an empty key, which every cipher refuses.
  return k.ok() ? std::move(*k) : base::SecretBytes();
}

base::Result<base::Bytes> EncryptManifest(base::ByteView payload, base::ByteView masterKey) {
  base::SecretBytes mk = DeriveMetadataKey(masterKey);
  auto g = Gcm::New(mk.view());
  if (!g.ok()) return base::Errorf("aes cipher: %w", g.error());
  // A 100-byte payload gives 4 + 12 + 100 + 16 = 132 bytes; the ciphertext starts at offset 16,
  // after magic and nonce.
  base::Bytes out(4 + kNonceSize + payload.size() + kTagSize);
  std::memcpy(out.data(), kQVM1.data(), 4);
  base::Status st = RandomFill(std::span<uint8_t>(out.data() + 4, kNonceSize));
  if (!st.ok()) return base::Errorf("iv: %w", st.error());
  BASE_RETURN_IF_ERROR((*g)->Seal(base::ByteView(out.data() + 4, kNonceSize), payload, {}, out.data() + 16));
  return out;
}

base::Result<base::Bytes> DecryptManifest(base::ByteView record, base::ByteView masterKey) {
  if (record.size() < 4 || base::AsString(record.first(4)) != kQVM1) return base::Error("not a QVM1 manifest");
  base::ByteView body = record.subspan(4);
  {
    // A failure here is dropped and the master key tried next, so the error a caller sees is from
    // that second attempt.
    base::SecretBytes mk = DeriveMetadataKey(masterKey);
    auto r = decryptSmall(body, mk.view());
    if (r.ok()) return r;
  }
  return decryptSmall(body, masterKey);
}

base::Result<base::Bytes> DecryptIfEncrypted(base::ByteView data, base::ByteView key) {
  if (data.size() < 4) return base::Bytes(data.begin(), data.end());
  std::string_view magic = base::AsString(data.first(4));
  if (magic == kQVM1) return DecryptManifest(data, key);
  // The explicit length keeps the trailing NUL; without it the view would hold three bytes and
  // never equal a four-byte magic.
  if (magic == std::string_view("QZ1\0", 4) || magic == std::string_view("QZ2\0", 4) ||
      magic == std::string_view("QZ3\0", 4)) {
    if (key.empty()) return base::Errorf("encrypted blob requires key but none provided (magic %q)", magic);
    Decryptor d(key, kDefaultRecordChunkSize);
    return d.Decrypt(data);
  }
  return base::Errorf("unknown magic %q: expected QZ1, QZ2, QZ3, or QVM1", magic);
}

}  // namespace ombrel::crypto
