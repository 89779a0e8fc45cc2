/*
 * Wraps OpenSSL and the Argon2 library behind status-returning calls: AES-256-GCM, HKDF-SHA-256,
 * Argon2id and random bytes. A Gcm holds one context keyed at construction, and each Seal or Open
 * works on its own copy of it, which carries the nonce and running state. Library failures come
 * back as errors.
 */
#include "ombrel-core/crypto/primitives.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "pkg/base/format.h"

namespace ombrel::crypto {

namespace {

EVP_CIPHER_CTX* Ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// A per-call copy of the keyed template: the template's key schedule is
// reused and the template itself is never changed after construction.
struct CtxCopy {
  // May be null when allocation fails, so Seal and Open test it before use; freeing null does
  // nothing.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CtxCopy() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

base::Result<std::shared_ptr<const Gcm>> Gcm::New(base::ByteView key) {
  if (key.size() != kKeySize) return base::Error(base::Format("crypto/aes: invalid key size %d", key.size()));
  std::shared_ptr<Gcm> g(new Gcm());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return base::Error("crypto/aes: out of memory");
  // Stored before the key is set, so that the destructor frees the context if initialisation fails
  // below.
  g->ctx_ = c;
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return base::Error("crypto/aes: cipher initialisation failed");
  }
  return std::shared_ptr<const Gcm>(std::move(g));
}

Gcm::~Gcm() { EVP_CIPHER_CTX_free(Ctx(ctx_)); }

// Writes the ciphertext and then the tag, so out needs room for pt.size() + 16 bytes. A nonce must
// not be used twice under one key, since GCM then loses its protection; nothing here checks for
// that.
base::Status Gcm::Seal(base::ByteView nonce, base::ByteView pt, base::ByteView aad, uint8_t* out) const {
  if (nonce.size() != kNonceSize) return base::Error("cipher: incorrect nonce length given to GCM");
  CtxCopy cc;
  // The null cipher and key arguments keep those copied from the template, and only the nonce is
  // set.
  if (cc.c == nullptr || EVP_CIPHER_CTX_copy(cc.c, Ctx(ctx_)) != 1 ||
      EVP_EncryptInit_ex(cc.c, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return base::Error("cipher: seal initialisation failed");
  }
  int len = 0;
  // A null output marks the input as additional data: it is authenticated but not encrypted, and
  // must go in before the payload.
  if (!aad.empty() && EVP_EncryptUpdate(cc.c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return base::Error("cipher: seal failed");
  }
  size_t done = 0;
  // EVP takes int lengths; feed large inputs in pieces.
  while (done < pt.size()) {
    // At most 1 GiB a step, which fits an int: 2.5 GiB goes in as 1, 1 and 0.5. GCM puts out as
    // many bytes as it takes in, so done serves as the offset into both buffers.
    int piece = static_cast<int>(std::min<size_t>(pt.size() - done, 1u << 30));
    if (EVP_EncryptUpdate(cc.c, out + done, &len, pt.data() + done, piece) != 1) {
      return base::Error("cipher: seal failed");
    }
    done += static_cast<size_t>(len);
  }
  // The tag exists only once the final step has run. That step adds no ciphertext in GCM, so the
  // tag lands directly after pt.size() bytes.
  if (EVP_EncryptFinal_ex(cc.c, out + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + pt.size()) != 1) {
    return base::Error("cipher: seal failed");
  }
  return base::OkStatus();
}

// Decrypts into out before the tag is checked, so the caller must not use out unless the status is
// OK. It needs room for sealed.size() - 16 bytes.
base::Status Gcm::Open(base::ByteView nonce, base::ByteView sealed, base::ByteView aad, uint8_t* out) const {
  if (nonce.size() != kNonceSize) return base::Error("cipher: incorrect nonce length given to GCM");
  // Keeps the subtraction below from wrapping; exactly 16 bytes is valid and means an empty
  // plaintext.
  if (sealed.size() < kTagSize) return base::Error(ErrAuthFailed);
  const size_t n = sealed.size() - kTagSize;
  CtxCopy cc;
  if (cc.c == nullptr || EVP_CIPHER_CTX_copy(cc.c, Ctx(ctx_)) != 1 ||
      EVP_DecryptInit_ex(cc.c, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return base::Error("cipher: open initialisation failed");
  }
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(cc.c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return base::Error(ErrAuthFailed);
  }
  size_t done = 0;
  while (done < n) {
    int piece = static_cast<int>(std::min<size_t>(n - done, 1u << 30));
    if (EVP_DecryptUpdate(cc.c, out + done, &len, sealed.data() + done, piece) != 1) {
      return base::Error(ErrAuthFailed);
    }
    done += static_cast<size_t>(len);
  }
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);
  // The expected tag has to be set before the final step, whose result is the verdict on the whole
  // message.
  if (EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(cc.c, out + done, &len) != 1) {
    // Never leave unauthenticated plaintext behind.
    base::SecureWipe(out, n);
    return base::Error(ErrAuthFailed);
  }
  return base::OkStatus();
}

base::Result<base::SecretBytes> HkdfSha256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                           size_t out_len) {
  base::SecretBytes out(out_len);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (pc == nullptr) return base::Error("hkdf: context");
  // OpenSSL refuses an empty key or salt pointer of length 0 on some
  // versions; a one-byte dummy pointer with length 0 is accepted.
  static const uint8_t kEmpty[1] = {0};
  // The chain stops at the first failure, and the context is freed below either way. The derive
  // call must come first, as the setters apply to an initialised operation.
  bool ok = EVP_PKEY_derive_init(pc) == 1 && EVP_PKEY_CTX_set_hkdf_md(pc, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pc, salt.empty() ? kEmpty : salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(pc, ikm.empty() ? kEmpty : ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(pc, info.data(), static_cast<int>(info.size())) == 1);
  size_t len = out_len;
  // len goes in as the buffer's size and comes back as the bytes written, so a short result counts
  // as a failure.
  ok = ok && EVP_PKEY_derive(pc, out.data(), &len) == 1 && len == out_len;
  EVP_PKEY_CTX_free(pc);
  if (!ok) return base::Error("hkdf: derivation failed");
  return out;
}

base::Result<base::SecretBytes> Argon2id(std::string_view password, base::ByteView salt, uint32_t timeCost,
                                         uint32_t memoryKiB, uint32_t lanes, uint32_t outLen) {
  base::SecretBytes out(outLen);
  // Limits on cost and length are left to the library: a value it refuses, such as a salt under 8
  // bytes, comes back as its error text.
  int rc = argon2id_hash_raw(timeCost, memoryKiB, lanes, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), outLen);
  if (rc != ARGON2_OK) return base::Error(base::Format("argon2id: %s", argon2_error_message(rc)));
  return out;
}

base::Status RandomFill(std::span<uint8_t> out) {
  if (out.empty()) return base::OkStatus();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Error("crypto/rand: random source failed");
  }
  return base::OkStatus();
}

}  // namespace ombrel::crypto
