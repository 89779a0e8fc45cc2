/*
 * Checks the hex, Base64, SHA-256, secret and random helpers against fixed vectors, round trips
 * and exact error texts. The tests share no state and can run in any order. Streamed hashing is
 * compared with the one-shot digest of the same text, and random output is checked only for its
 * shape and for being distinct.
 */
#include "pkg/base/bytes.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "pkg/base/sha256.h"

namespace base {
namespace {

TEST(HexTest, RoundTripAndErrors) {
  Bytes b = {0x00, 0x7f, 0xff, 0x10};
  EXPECT_EQ(HexEncode(b), "007fff10");
  auto d = HexDecode("007FFF10");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, b);
  // 'c' is a valid digit, so the length error is the one reported.
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_TRUE(HexDecode("").ok());
}

TEST(Sha256Test, KnownVectors) {
  EXPECT_EQ(Sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto d = Sha256(AsBytes("abc"));
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);

  // In pieces (empty ones among them), the same digest as in one buffer.
  std::string text(100000, 'x');
  // 7 and 26 share no factor, so the text cycles through all 26 letters.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  Sha256Stream s;
  s.Update({});
  // Pieces grow as 1, 3, 9 up to 59049, then 46073 after the modulo. 65537 is prime, so step never
  // becomes 0 and the loop always advances; substr cuts the last piece to the 11427 bytes left.
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 65537) {
    s.Update(AsBytes(std::string_view(text).substr(at, step)));
  }
  EXPECT_EQ(s.HexFinal(), Sha256Hex(text));
  EXPECT_EQ(Sha256Stream().HexFinal(), Sha256Hex(std::string_view("")));
}

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string in, std_enc, raw;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.in)), c.std_enc);
    EXPECT_EQ(Base64Encode(AsBytes(c.in), Base64Kind::RawStd), c.raw);
    EXPECT_EQ(AsString(*Base64Decode(c.std_enc)), c.in);
    EXPECT_EQ(AsString(*Base64Decode(c.raw, Base64Kind::RawStd)), c.in);
  }
  // These bits split into 62, 63 and 60, which covers both characters where the alphabets differ.
  Bytes u = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(u), "+/8=");
  EXPECT_EQ(Base64Encode(u, Base64Kind::URL), "-_8=");
  EXPECT_EQ(*Base64Decode("-_8=", Base64Kind::URL), u);
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), ToBytes("foob"));
}

TEST(Base64Test, StrictDecoding) {
  // In order: short padding, no padding, a stray character, data after padding, a lone character,
  // a lone character with padding, and the URL alphabet given to the standard decoder.
  const char* bad[] = {"Zg=", "Zg", "Zm9v!", "Zg==Zg==", "Z", "Zm9vY===", "-_8="};
  for (const char* b : bad) EXPECT_FALSE(Base64Decode(b).ok()) << b;
  EXPECT_EQ(Base64Decode("Zm9v!").error().message(), "illegal base64 data at input byte 4");
  EXPECT_FALSE(Base64Decode("Zg==", Base64Kind::RawStd).ok());
}

TEST(SecretBytesTest, WipeCopyAndCompare) {
  Bytes raw = {1, 2, 3, 4};
  SecretBytes s = SecretBytes::Adopt(std::move(raw));
  EXPECT_EQ(s.size(), 4u);
  SecretBytes copy = s;
  EXPECT_TRUE(copy == s);
  // Writing to the copy must leave s alone, which shows that the buffers are separate.
  copy[0] = 9;
  EXPECT_FALSE(copy == s);
  s.Wipe();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(copy.size(), 4u);
  SecretBytes moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(moved.size(), 4u);
}

TEST(RandomTest, BytesAndUUIDs) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ConstantTimeEqual(*a, *a));
  EXPECT_FALSE(ConstantTimeEqual(*a, *b));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("ab"), std::string_view("abc")));
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // The set merges duplicates, so a size of 100 means no UUID repeated.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUID();
    EXPECT_TRUE(std::regex_match(u, re)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace base
