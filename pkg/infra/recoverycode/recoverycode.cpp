// Recovery codes: see recoverycode.h.
#include "pkg/infra/recoverycode/recoverycode.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace tarnel::recoverycode {
namespace {

// Seals a key under a password as dash-grouped text and opens it again. Encode derives an AES key
// from the password and a fresh salt, encrypts check bytes and key together, and joins salt,
// nonce, ciphertext and tag; Decode cuts the same layout at fixed offsets and reverses the steps.
// The constants are part of the format: the text carries a version prefix but no lengths or Argon2
// costs, so changing one makes existing codes unreadable.
constexpr size_t kSaltLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kCheckLen = 4;
constexpr uint32_t kArgonTime = 3;
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr uint32_t kArgonLanes = 4;
constexpr size_t kKeyLen = 32;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The same password and salt give the same key, which lets Decode rebuild it from the salt stored
// in the code.
base::Result<base::SecretBytes> deriveKey(std::string_view password, base::ByteView salt) {
  base::SecretBytes out(kKeyLen);
  int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return base::Errorf("derive key: %s", argon2_error_message(rc));
  return out;
}

void checkBytes(base::ByteView key, uint8_t out[kCheckLen]) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  for (size_t i = 0; i < kCheckLen; ++i) out[i] = digest[i];
}

// Dropping dashes loses no data, because the standard Base64 alphabet has "+" and "/" but no "-".
std::string removeDashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

}  // namespace

base::Result<std::string> Encode(base::ByteView key, std::string_view password) {
  auto salt = base::RandomBytes(kSaltLen);
  if (!salt.ok()) return base::Errorf("generate salt: %w", salt.error());
  auto aesKey = deriveKey(password, *salt);
  if (!aesKey.ok()) return aesKey.error();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return base::Errorf("create cipher: %w", base::Error("cannot set up AES-256"));
  }
  // The nonce length has to be set after the cipher is chosen and before the nonce is given, hence
  // the two init calls around it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1) {
    return base::Errorf("create GCM: %w", base::Error("cannot set the nonce size"));
  }
  auto nonce = base::RandomBytes(kNonceLen);
  if (!nonce.ok()) return base::Errorf("generate nonce: %w", nonce.error());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, aesKey->data(), nonce->data()) != 1) {
    return base::Errorf("create cipher: %w", base::Error("cannot set the key"));
  }

  // The check bytes are encrypted with the key, so the code does not expose a partial hash of it.
  base::SecretBytes payload(kCheckLen + key.size());
  checkBytes(key, payload.data());
  std::copy(key.begin(), key.end(), payload.data() + kCheckLen);

  base::Bytes blob;
  blob.reserve(kSaltLen + kNonceLen + payload.size() + kTagLen);
  blob.insert(blob.end(), salt->begin(), salt->end());
  blob.insert(blob.end(), nonce->begin(), nonce->end());
  // GCM output is as long as its input. For a 32-byte key the ciphertext starts at 44 and takes 36
  // bytes, the tag starts at 80, and the blob ends at 96.
  const size_t ctStart = blob.size();
  blob.resize(ctStart + payload.size() + kTagLen);
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), blob.data() + ctStart, &len, payload.data(), static_cast<int>(payload.size())) !=
      1) {
    return base::Error("seal recovery payload");
  }
  int fin = 0;
  // GCM writes no more bytes here, but this step completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), blob.data() + ctStart + len, &fin) != 1) {
    return base::Error("seal recovery payload");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          blob.data() + ctStart + payload.size()) != 1) {
    return base::Error("seal recovery payload");
  }

  const std::string b64 = base::Base64Encode(blob, base::Base64Kind::RawStd);
  std::string code(kPrefix);
  // 96 bytes give 128 characters: 16 groups and 15 dashes. A last group may be shorter, as append
  // stops at the end of the string.
  for (size_t i = 0; i < b64.size(); i += 8) {
    if (i > 0) code.push_back('-');
    code.append(b64, i, 8);
  }
  return code;
}

base::Result<base::SecretBytes> Decode(std::string_view code, std::string_view password) {
  code = base::TrimSpace(code);
  if (code.substr(0, kPrefix.size()) != kPrefix) {
    return base::Error("invalid recovery code format: missing prefix");
  }
  auto blob = base::Base64Decode(removeDashes(code.substr(kPrefix.size())), base::Base64Kind::RawStd);
  if (!blob.ok()) return base::Errorf("decode recovery code: %w", blob.error());
  // 64 bytes leave 4 for the ciphertext after salt, nonce and tag, so the subtractions below
  // cannot wrap.
  if (blob->size() < 64) return base::Error("recovery code too short");

  auto aesKey = deriveKey(password, base::ByteView(blob->data(), kSaltLen));
  if (!aesKey.ok()) return aesKey.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return base::Errorf("create cipher: %w", base::Error("cannot set up AES-256"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1) {
    return base::Errorf("create GCM: %w", base::Error("cannot set the nonce size"));
  }
  const size_t rest = blob->size() - kSaltLen;
  if (rest < kNonceLen + kTagLen) return base::Error("encrypted data too short");
  const uint8_t* nonce = blob->data() + kSaltLen;
  const uint8_t* ct = nonce + kNonceLen;
  const size_t ctLen = rest - kNonceLen - kTagLen;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aesKey->data(), nonce) != 1) {
    return base::Errorf("create cipher: %w", base::Error("cannot set the key"));
  }
  base::SecretBytes payload(ctLen);
  int len = 0;
  // Plaintext is written before the tag is checked, so payload must not be used until the final
  // step succeeds.
  bool opened = EVP_DecryptUpdate(ctx.get(), payload.data(), &len, ct, static_cast<int>(ctLen)) == 1;
  std::vector<uint8_t> tag(ct + ctLen, ct + ctLen + kTagLen);
  opened = opened && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
  int fin = 0;
  opened = opened && EVP_DecryptFinal_ex(ctx.get(), payload.data() + len, &fin) == 1;
  // A wrong password gives another AES key and fails the tag just as altered bytes do, so the two
  // cannot be told apart.
  if (!opened) return base::Error("wrong password or corrupted recovery code");
  // Encode also accepts shorter keys, so a genuine code can stop here: a 16-byte key opens to 20
  // bytes, below the 36 required.
  if (payload.size() < kCheckLen + 32) return base::Error("invalid payload length");

  base::ByteView key(payload.data() + kCheckLen, payload.size() - kCheckLen);
  uint8_t want[kCheckLen];
  checkBytes(key, want);
  if (!base::ConstantTimeEqual(base::ByteView(payload.data(), kCheckLen), base::ByteView(want, kCheckLen))) {
    return base::Error("recovery code integrity check failed");
  }
  return base::SecretBytes(key);
}

}  // namespace tarnel::recoverycode
