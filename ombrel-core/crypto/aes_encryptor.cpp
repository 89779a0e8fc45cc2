/*
 * Encrypts and decrypts byte strings with AES-256-GCM under keys the caller passes in, and derives
 * such keys with HKDF. Encrypt and Decrypt both get their cipher from getGCM, which looks it up by
 * the key's SHA-256 digest. The mutex covers only the map, while a once_flag in each entry makes
 * threads that meet on a new key share one construction.
 */
#include "ombrel-core/crypto/aes_encryptor.h"

#include "pkg/base/format.h"

namespace ombrel::crypto {

namespace {

base::Result<std::shared_ptr<const Gcm>> newGCM(base::ByteView key) {
  BASE_RETURN_IF_ERROR(validateAESKeyLength(key.size()));
  return Gcm::New(key);
}

}  // namespace

base::Status validateAESKeyLength(size_t n) {
  if (n == kKeySize) return base::OkStatus();
  return base::Errorf("invalid AES key length %d: expected 32 bytes (AES-256)", n);
}

std::shared_ptr<AESEncryptor> NewAESEncryptor() { return std::make_shared<AESEncryptor>(); }

size_t AESEncryptor::cacheSize() {
  std::lock_guard<std::mutex> l(mu);
  return cache.size();
}

base::Result<std::shared_ptr<const Gcm>> AESEncryptor::getGCM(base::ByteView key) {
  BASE_RETURN_IF_ERROR(validateAESKeyLength(key.size()));
  const Digest d = base::Sha256(key);
  std::shared_ptr<gcmEntry> e;
  {
    std::unique_lock<std::mutex> l(mu);
    auto it = cache.find(d);
    if (it != cache.end()) {
      e = it->second;
    } else if (cache.size() >= kMaxCachedKeys) {
      // Nothing is evicted, so with a full cache a new key gets a cipher for this call alone,
      // built after the lock is released.
      l.unlock();
      return newGCM(key);
    } else {
      e = std::make_shared<gcmEntry>();
      cache.emplace(d, e);
    }
  }
  // Runs outside mu, so building one key's cipher does not hold up lookups of others. Latecomers
  // wait here until the first caller has set gcm or err, which is why both are read below without
  // the lock.
  std::call_once(e->once, [&] {
    auto g = newGCM(key);
    if (g.ok()) {
      e->gcm = *g;
    } else {
      e->err = g.error();
    }
  });
  if (e->err.ok()) return e->gcm;
  {
    // A failed entry is dropped so that a later call tries again. The pointer comparison spares a
    // newer entry that another thread may have put under the same digest.
    std::lock_guard<std::mutex> l(mu);
    auto it = cache.find(d);
    if (it != cache.end() && it->second == e) cache.erase(it);
  }
  return e->err.error();
}

base::Result<base::Bytes> AESEncryptor::Encrypt(base::ByteView plaintext, base::ByteView key) {
  auto g = getGCM(key);
  if (!g.ok()) return base::Errorf("aes init: %w", g.error());
  base::Bytes out(kNonceSize + plaintext.size() + kTagSize);
  base::Status st = RandomFill(std::span<uint8_t>(out.data(), kNonceSize));
  if (!st.ok()) return base::Errorf("generate nonce: %w", st.error());
  BASE_RETURN_IF_ERROR((*g)->Seal(base::ByteView(out.data(), kNonceSize), plaintext, {}, out.data() + kNonceSize));
  return out;
}

base::Result<base::Bytes> AESEncryptor::Decrypt(base::ByteView sealed, base::ByteView key) {
  auto g = getGCM(key);
  if (!g.ok()) return base::Errorf("aes init: %w", g.error());
  if (sealed.size() < kNonceSize) return base::Error("ciphertext too short");
  base::ByteView body = sealed.subspan(kNonceSize);
  // A body shorter than the tag would wrap the subtraction; it gets an empty buffer and Open
  // refuses it.
  base::Bytes out(body.size() >= kTagSize ? body.size() - kTagSize : 0);
  base::Status st = (*g)->Open(sealed.first(kNonceSize), body, {}, out.data());
  if (!st.ok()) return base::Errorf("gcm open: %w", st.error());
  return out;
}

base::Result<base::SecretBytes> AESEncryptor::DeriveKey(base::ByteView secret, std::string_view label) {
  // The label goes in as the HKDF salt, with info left empty.
  auto k = HkdfSha256(secret, base::AsBytes(label), {}, kKeySize);
  if (!k.ok()) return base::Errorf("hkdf derive key: %w", k.error());
  return k;
}

}  // namespace ombrel::crypto
