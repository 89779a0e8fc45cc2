#include "pkg/infra/bcrypt/bcrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::bcrypt {
namespace {

// The lowest cost keeps the tests fast; the cost does not change the rules.
constexpr int kTestCost = 4;

TEST(BcryptTest, HashesVerifyAndEachHasItsOwnSalt) {
  auto a = Hash("pa55", kTestCost);
  auto b = Hash("pa55", kTestCost);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->substr(0, 7), "$2b$04$");
  EXPECT_NE(*a, *b) << "each hash has its own salt";
  EXPECT_TRUE(IsHash(*a));
  EXPECT_TRUE(Matches("pa55", *a));
  EXPECT_TRUE(Matches("pa55", *b));
  EXPECT_FALSE(Matches("pa56", *a));
  EXPECT_FALSE(Matches("", *a));
  EXPECT_FALSE(Matches("pa55", "plain-text"));
}

TEST(BcryptTest, HashRefusesPasswordsItWouldCutShort) {
  auto tooLong = Hash(std::string(73, 'x'), kTestCost);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");
  auto withNul = Hash(std::string("ab\0cd", 5), kTestCost);
  ASSERT_FALSE(withNul.ok());
  EXPECT_EQ(withNul.error().message(), "bcrypt: password contains a NUL byte");
  EXPECT_TRUE(Hash(std::string(72, 'x'), kTestCost).ok()) << "72 bytes is the longest accepted";
}

TEST(BcryptTest, AcceptsTheThreePrefixesAndRejectsEverythingElse) {
  auto h = Hash("pass-word-42", kTestCost);
  ASSERT_TRUE(h.ok());
  for (std::string prefix : {"$2a$", "$2b$", "$2y$"}) {
    std::string variant = prefix + h->substr(4);
    EXPECT_TRUE(IsHash(variant)) << prefix;
    EXPECT_TRUE(Matches("pass-word-42", variant)) << prefix;
    EXPECT_FALSE(Matches("pass-word-43", variant)) << prefix;
  }
  EXPECT_FALSE(Matches("pass-word-42", "$2x$" + h->substr(4)));
  EXPECT_FALSE(Matches("pass-word-42", h->substr(0, 59)));
  EXPECT_FALSE(Matches("pass-word-42", *h + "x"));
  // A NUL byte would end the C string that crypt sees: never a match.
  EXPECT_FALSE(Matches(std::string("pass-word-42\0tail", 17), *h));
}

TEST(BcryptTest, ShortValuesWithAHashPrefixAreNotHashes) {
  // An older version stored the password as typed; one that happens to start
  // like a hash is still a typed password.
  for (const std::string& text :
       std::vector<std::string>{"", "$2b$", "$2b$04$short", "$2a$12$" + std::string(52, 'a')}) {
    EXPECT_FALSE(IsHash(text)) << text;
  }
  EXPECT_TRUE(IsHash("$2a$12$" + std::string(53, 'a')));
}

TEST(BcryptTest, OnlyTheFirst72BytesOfALongerPasswordCount) {
  // A hash an older version made of a long password: bcrypt itself reads 72
  // bytes, so the same long password keeps matching.
  std::string head(72, 'k');
  auto h = Hash(head, kTestCost);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(Matches(head + "tail", *h));
  EXPECT_FALSE(Matches(head.substr(0, 71), *h));
}

}  // namespace
}  // namespace tarnel::bcrypt
