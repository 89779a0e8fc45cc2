/*
 * Checks recovery codes from both ends: keys sealed by Encode must come back from Decode, and
 * damaged or badly built codes must fail with an exact message. The refusal cases reach successive
 * stages of decoding: prefix, base64, minimum size, authenticated decryption, payload length and
 * check bytes. Encode cannot produce a payload with wrong check bytes, so sealPayload repeats the
 * sealing by hand and has to stay in step with the real format.
 */
#include "pkg/infra/recoverycode/recoverycode.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace rc = tarnel::recoverycode;

namespace {

base::Bytes testKey(size_t n) {
  base::Bytes k(n);
  // Repeatable bytes that differ from one another for the sizes used here, so a shifted or
  // reordered key cannot compare equal.
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

bool sameKey(const base::SecretBytes& got, const base::Bytes& want) {
  return got.size() == want.size() && std::equal(want.begin(), want.end(), got.data());
}

// Seals an arbitrary payload the way codes are sealed, so that tests can make
// codes whose payload is wrong in ways Encode never produces.
std::string sealPayload(const base::Bytes& payload, const std::string& password) {
  base::Bytes salt(32, 0x11), nonce(12, 0x22), key(32);
  // These Argon2 costs must equal the ones Decode uses; otherwise decryption fails first and the
  // check bytes are never reached. EXPECT is used because ASSERT needs a function returning void.
  EXPECT_EQ(argon2id_hash_raw(3, 64 * 1024, 4, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                              key.size()),
            ARGON2_OK);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  base::Bytes ct(payload.size() + 16);
  int len = 0, fin = 0;
  EVP_EncryptUpdate(ctx, ct.data(), &len, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + len, &fin);
  // The tag exists only after the final call. GCM adds no padding, so the 16 bytes go directly
  // behind a ciphertext as long as the payload.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  EVP_CIPHER_CTX_free(ctx);
  // The order is salt (32 bytes), nonce (12), ciphertext, tag (16).
  base::Bytes blob = salt;
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), ct.begin(), ct.end());
  return "QVR-v1-" + base::Base64Encode(blob, base::Base64Kind::RawStd);
}

}  // namespace

TEST(RecoveryCode, RoundTripsAndHasTheDocumentedShape) {
  const base::Bytes key = testKey(32);
  auto a = rc::Encode(key, "correct horse");
  auto b = rc::Encode(key, "correct horse");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // fresh salt and nonce every time

  // A 32-byte key with 4 check bytes makes 36; salt, nonce and tag bring it to 96 bytes, or 128
  // base64 characters. Sixteen groups of 8 with 15 dashes, plus the 7-character prefix, give 150.
  ASSERT_EQ(a->size(), 150u);
  EXPECT_EQ(a->substr(0, 7), "QVR-v1-");
  const std::string body = a->substr(7);
  for (size_t g = 0; g < 16; ++g) {
    for (size_t i = 0; i < 8; ++i) {
      char c = body[g * 9 + i];
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << *a;
    }
    if (g < 15) {
      EXPECT_EQ(body[g * 9 + 8], '-');
    }
  }

  for (const std::string* code : {&*a, &*b}) {
    auto k = rc::Decode(*code, "correct horse");
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_TRUE(sameKey(*k, key));
  }
}

TEST(RecoveryCode, AcceptsSpacingAndRegroupedDashes) {
  const base::Bytes key = testKey(48);  // longer keys come back too
  auto code = rc::Encode(key, "pw");
  ASSERT_TRUE(code.ok());
  std::string noDashes = "QVR-v1-";
  // Starts after the prefix, whose own dashes must stay.
  for (char c : code->substr(7))
    if (c != '-') noDashes.push_back(c);
  std::string regrouped = "QVR-v1-";
  for (size_t i = 7; i < noDashes.size(); ++i) {
    regrouped.push_back(noDashes[i]);
    if (i % 5 == 0) regrouped += "--";
  }
  for (const std::string& variant : {"  \n" + *code + "\t\r\n", noDashes, regrouped}) {
    auto k = rc::Decode(variant, "pw");
    ASSERT_TRUE(k.ok()) << variant << ": " << k.error().message();
    EXPECT_TRUE(sameKey(*k, key));
  }
}

TEST(RecoveryCode, RefusesBadCodes) {
  const base::Bytes key = testKey(32);
  auto code = rc::Encode(key, "secret");
  ASSERT_TRUE(code.ok());

  std::string altered = *code;
  size_t pos = 7 + 9 * 10 + 3;  // inside the ciphertext, not a dash
  // The replacement is still a base64 character, so the failure comes from authentication and not
  // from decoding.
  altered[pos] = altered[pos] == 'A' ? 'B' : 'A';

  std::string lowerPrefix = "qvr-v1-" + code->substr(7);

  // 40 bytes cannot even hold the salt and nonce, which take 44.
  base::Bytes shortBlob(40, 0x5a);
  std::string tooShort = "QVR-v1-" + base::Base64Encode(shortBlob, base::Base64Kind::RawStd);

  auto shortKey = rc::Encode(testKey(16), "secret");
  ASSERT_TRUE(shortKey.ok());

  // Four check bytes plus a 32-byte key pass the length test, leaving only the check itself to
  // fail.
  base::Bytes badCheck = {0, 0, 0, 0};
  base::Bytes k = testKey(32);
  badCheck.insert(badCheck.end(), k.begin(), k.end());

  struct Case {
    const char* name;
    std::string code, password, message;
  } cases[] = {
      {"wrong password", *code, "Secret", "wrong password or corrupted recovery code"},
      {"one character altered", altered, "secret", "wrong password or corrupted recovery code"},
      {"prefix in lower case", lowerPrefix, "secret", "invalid recovery code format: missing prefix"},
      {"no prefix at all", code->substr(7), "secret", "invalid recovery code format: missing prefix"},
      {"too short", tooShort, "secret", "recovery code too short"},
      {"key shorter than 32 bytes", *shortKey, "secret", "invalid payload length"},
      {"check bytes wrong", sealPayload(badCheck, "secret"), "secret", "recovery code integrity check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rc::Decode(c.code, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }

  // '$' is outside the base64 alphabet. Only the start of the message is compared, as the rest is
  // the decoder's own text.
  auto notBase64 = rc::Decode("QVR-v1-abc$defg", "secret");
  ASSERT_FALSE(notBase64.ok());
  EXPECT_EQ(notBase64.error().message().rfind("decode recovery code: ", 0), 0u) << notBase64.error().message();
}
