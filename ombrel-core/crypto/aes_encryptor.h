// The engine's general AES-256-GCM service with key derivation. Sealed form:
// nonce(12) | ciphertext | tag(16). Cipher instances are cached per key
// (by SHA-256 digest), at most 256 keys; further keys get an uncached one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "ombrel-core/crypto/primitives.h"
#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::crypto {

inline constexpr size_t kMaxCachedKeys = 256;

class AESEncryptor {
 public:
  base::Result<base::Bytes> Decrypt(base::ByteView sealed, base::ByteView key);
  base::Result<base::SecretBytes> DeriveKey(base::ByteView secret, std::string_view label);
  base::Result<base::Bytes> Encrypt(base::ByteView plaintext, base::ByteView key);

  size_t cacheSize();

 private:
  struct gcmEntry {
    std::once_flag once;
    std::shared_ptr<const Gcm> gcm;
    base::Status err;
  };
  base::Result<std::shared_ptr<const Gcm>> getGCM(base::ByteView key);

  std::mutex mu;
  std::map<Digest, std::shared_ptr<gcmEntry>> cache;
};

std::shared_ptr<AESEncryptor> NewAESEncryptor();

// "invalid AES key length %d: expected 32 bytes (AES-256)"
base::Status validateAESKeyLength(size_t n);

}  // namespace ombrel::crypto
