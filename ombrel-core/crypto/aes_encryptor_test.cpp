/*
 * Checks the encryptor through its public methods: the sealed size and error texts, the bound on
 * the key cache, concurrent first use of a key, and key derivation against a published vector.
 * Each test makes its own encryptor, so cache counts start from zero.
 */
#include "ombrel-core/crypto/aes_encryptor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ombrel::crypto {
namespace {

// Puts the low 16 bits of n in the first two bytes, so 0 to 65535 give distinct keys; 999 gives
// 0xE7, 0x03.
base::Bytes KeyN(int n) {
  base::Bytes k(32, 0);
  k[0] = static_cast<uint8_t>(n);
  k[1] = static_cast<uint8_t>(n >> 8);
  return k;
}

TEST(AESEncryptor, SealsOpensAndRefuses) {
  auto e = NewAESEncryptor();
  base::Bytes a = *e->Encrypt({}, KeyN(1));
  // An empty plaintext still costs 12 bytes of nonce and 16 of tag.
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(e->Decrypt(a, KeyN(1))->empty());
  // The random nonce makes two seals of the same text differ.
  EXPECT_NE(*e->Encrypt(base::AsBytes("p"), KeyN(1)), *e->Encrypt(base::AsBytes("p"), KeyN(1)));

  EXPECT_EQ(e->Decrypt(base::Bytes(11), KeyN(1)).error().message(), "ciphertext too short");
  // These lengths pass the nonce check but leave bodies of 0 and 15 bytes, too short for a tag, so
  // the refusal comes from Open.
  for (size_t n : {size_t{12}, size_t{27}}) {
    auto r = e->Decrypt(base::Bytes(n), KeyN(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("gcm open: ", 0), 0u) << n;
  }
  base::Bytes s = *e->Encrypt(base::AsBytes("secret"), KeyN(1));
  EXPECT_EQ(e->Decrypt(s, KeyN(2)).error().message(), "gcm open: cipher: message authentication failed");

  const std::string keyMsg = "aes init: invalid AES key length 16: expected 32 bytes (AES-256)";
  EXPECT_EQ(e->Encrypt(base::AsBytes("x"), base::Bytes(16)).error().message(), keyMsg);
  EXPECT_EQ(e->Decrypt(s, base::Bytes(16)).error().message(), keyMsg);
}

TEST(AESEncryptor, CacheBoundedAt256Keys) {
  auto e = NewAESEncryptor();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(e->Encrypt(base::AsBytes("x"), KeyN(i)).ok());
  EXPECT_EQ(e->cacheSize(), 256u);
  // The 257th key must work without entering the cache.
  base::Bytes s = *e->Encrypt(base::AsBytes("late"), KeyN(999));
  base::Bytes back = *e->Decrypt(s, KeyN(999));
  EXPECT_EQ(std::string(back.begin(), back.end()), "late");
  EXPECT_EQ(e->cacheSize(), 256u);
}

TEST(AESEncryptor, ConcurrentFirstUseOfOneKey) {
  auto e = NewAESEncryptor();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto s = e->Encrypt(base::AsBytes("abc"), KeyN(7));
        if (s.ok() && e->Decrypt(*s, KeyN(7)).ok()) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 50 rounds, with no round lost.
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(e->cacheSize(), 1u);
}

TEST(AESEncryptor, DeriveKeyIsHkdf) {
  auto e = NewAESEncryptor();
  // RFC 5869 test case 3 (empty salt and info) gives the first 32 bytes.
  base::Bytes ikm(22, 0x0b);
  auto k = e->DeriveKey(ikm, "");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(base::HexEncode(k->view()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  EXPECT_EQ(*e->DeriveKey(ikm, "a"), *e->DeriveKey(ikm, "a"));
  EXPECT_FALSE(*e->DeriveKey(ikm, "a") == *e->DeriveKey(ikm, "b"));
}

}  // namespace
}  // namespace ombrel::crypto
