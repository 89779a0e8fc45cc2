// Cryptographic building blocks of the engine, over OpenSSL's EVP
// interfaces and libargon2: AES-256-GCM, HKDF-SHA-256, Argon2id. SHA-256
// itself is base::Sha256 / base::Sha256Hex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::crypto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

// The authentication failure of an open ("cipher: message authentication failed").
inline const base::ErrorKind ErrAuthFailed{"cipher: message authentication failed"};

// A SHA-256 digest (base::Sha256 computes one).
using Digest = std::array<uint8_t, 32>;

// An AES-256-GCM instance for one key (key schedule done once). Seal and
// Open may be called from any number of threads at once.
class Gcm {
 public:
  // The key must be 32 bytes: other lengths fail with
  // "crypto/aes: invalid key size %d".
  static base::Result<std::shared_ptr<const Gcm>> New(base::ByteView key);
  ~Gcm();
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Writes ciphertext and tag (plaintext.size() + 16 bytes) to out.
  base::Status Seal(base::ByteView nonce, base::ByteView plaintext, base::ByteView aad, uint8_t* out) const;
  // Writes sealed.size() - 16 bytes of plaintext to out; sealed shorter than
  // the tag or a failed authentication gives ErrAuthFailed.
  base::Status Open(base::ByteView nonce, base::ByteView sealed, base::ByteView aad, uint8_t* out) const;

 private:
  Gcm() = default;
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX holding the key schedule
};

// HKDF with SHA-256 (RFC 5869); out_len bytes.
base::Result<base::SecretBytes> HkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                           size_t out_len);

// Argon2id with no secret and no associated data.
base::Result<base::SecretBytes> Argon2id(std::string_view password, base::ByteView salt, uint32_t timeCost,
                                         uint32_t memoryKiB, uint32_t lanes, uint32_t outLen);

// Fills out from the secure random source (OpenSSL's RAND_bytes).
base::Status RandomFill(std::span<uint8_t> out);

}  // namespace ombrel::crypto
