/*
 * Checks codes, time window, replay memory, secret generation and link layout against published
 * RFC values and against a second HOTP implementation kept here. Time comes from a fake clock, so
 * an expected step is plain arithmetic on fixed Unix seconds, and a guard built on that clock
 * follows when a test moves it. For keys outside the RFC table, decodeSecret turns a generated
 * secret back into key bytes and referenceHOTP computes the code from them. Replay tests depend on
 * the order of their calls, because an accepted code changes what the same guard accepts next.
 */
#include "pkg/api/totp/totp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "pkg/base/format.h"

namespace tarnel::api {
namespace {

// The RFC 4226 / RFC 6238 test key "12345678901234567890" and its base32 form.
const std::string kRfcKey = "12345678901234567890";
// Twenty bytes are 160 bits, exactly 32 groups of five, so this form needs no padding.
const std::string kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// RFC 4226 Appendix D: HOTP values for counters 0..9 of the test key.
const char* const kRfcHOTP[] = {"755224", "287082", "359152", "969429", "338314",
                                "254676", "287922", "162583", "399871", "520489"};

// The clock is returned shared so that a test can hand it to a guard and still move it afterwards.
// 165 s, used in many tests, is 15 seconds into step 5 (165 / 30).
std::shared_ptr<base::FakeClock> clockAt(int64_t unixSeconds) {
  return std::make_shared<base::FakeClock>(base::Time::FromUnix(unixSeconds));
}

// An independent HOTP for secrets other than the RFC key; it is itself
// checked against the RFC values below before any test relies on it.
std::string referenceHOTP(base::ByteView key, uint64_t counter) {
  uint8_t msg[8];
  // The counter is hashed as eight big-endian bytes: i = 0 takes the top byte (shift 56), i = 7
  // the lowest (shift 0). Counter 1 becomes seven zero bytes and then 1.
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last MAC byte choose where the four-byte number starts. The offset is
  // at most 15, so off + 3 is at most 18 and stays inside the 20 bytes of a SHA-1 MAC.
  int off = mac[len - 1] & 0xf;
  // Masking with 0x7f drops the top bit, which leaves a 31-bit number that reads the same signed
  // or unsigned.
  uint32_t bin = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  // The zero padding matters: a truncated number ending in 7081804 leaves 81804 after the modulo
  // and must be written "081804".
  return base::Format("%06d", bin % 1000000);
}

// Test-side base32 decoding of a 32-character secret (20 bytes).
base::Bytes decodeSecret(const std::string& s) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  base::Bytes out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : s) {
    auto pos = alphabet.find(c);
    // A non-fatal check is used because the fatal ASSERT macros only work in functions returning
    // void; after a bad character decoding goes on, but the test is already marked as failed.
    EXPECT_NE(pos, std::string::npos) << s;
    buf = (buf << 5) | static_cast<uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // Bits already written stay in buf, and the cast cuts them off. "GE" is 00110 00100: after
      // ten bits the upper eight, 00110001, come out as '1' and two bits wait for the next
      // character.
      out.push_back(static_cast<uint8_t>(buf >> bits));
    }
  }
  // For 32 characters no bits are left over; for other lengths an incomplete last byte is dropped.
  return out;
}

TEST(HOTPTest, RFC4226AppendixDVectors) {
  auto key = base::AsBytes(kRfcKey);
  // The last pass also tries counter 10, yet the table is never read past entry 9, since only the
  // counter moves on and not the expected value.
  for (uint64_t counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_TRUE(validateHOTP(key, counter, kRfcHOTP[counter]));
    EXPECT_EQ(referenceHOTP(key, counter), kRfcHOTP[counter]);
    // The value of one counter is not accepted for the next.
    EXPECT_FALSE(validateHOTP(key, counter + 1, kRfcHOTP[counter]));
  }
}

// Besides wrong lengths, spaces and a letter, the list has two well-formed codes that differ from
// 287082 only in the last or only in the first digit, so a comparison that skips either end is
// noticed.
TEST(HOTPTest, RejectsCodesOfOtherShapes) {
  auto key = base::AsBytes(kRfcKey);
  // Counter 1 has the value 287082.
  for (const char* code : {"", "28708", "2870820", "287082 ", " 28708", "28708a", "287083", "087082"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(validateHOTP(key, 1, code));
  }
  // Shows that the refusals above come from the codes and not from a wrong key or counter.
  EXPECT_TRUE(validateHOTP(key, 1, "287082"));
}

// RFC 6238 Appendix B, SHA-1 rows. The published values have eight digits;
// with six digits the same truncated number is taken modulo 10^6, i.e. the
// last six digits. Two of them begin with zero.
TEST(TOTPTest, RFC6238AppendixBVectorsWithSixDigits) {
  struct Case {
    // 64 bits are needed: the last row, 20000000000, does not fit in 32.
    int64_t unix;
    const char* eightDigits;
  };
  const Case cases[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    // Dropping the first two of eight digits equals the modulo: "07081804" becomes "081804".
    std::string code = std::string(c.eightDigits).substr(2);
    auto clock = clockAt(c.unix);
    auto step = matchTOTPStep(*clock, kRfcSecret, code);
    ASSERT_TRUE(step.has_value());
    // The rows 1111111109 and 1111111111 lie on either side of a step boundary (1111111110 =
    // 37037037 * 30), so they must give steps 37037036 and 37037037.
    EXPECT_EQ(*step, c.unix / 30);
    EXPECT_TRUE(validateHOTP(base::AsBytes(kRfcKey), static_cast<uint64_t>(c.unix / 30), code));
  }
}

TEST(TOTPTest, AcceptsOnlyTheCurrentStepAndItsNeighbours) {
  // 165 s is in step 5; the RFC 4226 values are the codes of steps 0..9.
  auto clock = clockAt(165);
  struct Case {
    int step;
    std::optional<int64_t> want;
  };
  // Steps 3 and 7 are the first ones outside the window on each side. For the others the returned
  // number must be the step that matched, not the current one, because the replay guard compares
  // that number.
  const Case cases[] = {{3, std::nullopt}, {4, 4}, {5, 5}, {6, 6}, {7, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(matchTOTPStep(*clock, kRfcSecret, kRfcHOTP[c.step]), c.want);
  }
  // The window follows the clock: at the first second of step 6, step 7 is
  // a neighbour and step 4 no longer is.
  clock->Set(base::Time::FromUnix(180));
  EXPECT_EQ(matchTOTPStep(*clock, kRfcSecret, kRfcHOTP[7]), 7);
  EXPECT_EQ(matchTOTPStep(*clock, kRfcSecret, kRfcHOTP[4]), std::nullopt);
  // The last second of step 5 still belongs to step 5.
  clock->Set(base::Time::FromUnix(179));
  // If 179 s were rounded up to step 6, the window would be 5 to 7 and this code would be refused.
  EXPECT_EQ(matchTOTPStep(*clock, kRfcSecret, kRfcHOTP[4]), 4);
}

TEST(TOTPTest, MalformedInputNeverMatches) {
  auto clock = clockAt(165);
  const std::string good = kRfcHOTP[5];
  ASSERT_EQ(matchTOTPStep(*clock, kRfcSecret, good), 5);

  std::string lower = kRfcSecret;
  // The cast to unsigned char is required, since std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Each malformed secret is offered with the code of the key that a lenient
  // reading of it would give, so only strict decoding refuses it.
  struct Case {
    const char* name;
    std::string secret;
    std::string lenientKey;
  };
  // The lenient keys follow from the bits: 31 characters hold 155 bits, or 19 whole bytes;
  // "GEZDGNB" holds 35 bits, or the four bytes "1234"; the 14 characters before "==" hold 70 bits,
  // or eight bytes, and a group of six characters is no valid base32 ending.
  const Case secrets[] = {
      {"empty secret", "", ""},
      {"lower-case secret", lower, kRfcKey},
      {"space in secret", "GEZDGNBV GY3TQOJQGEZDGNBVGY3TQOJQ", kRfcKey},
      {"digit outside alphabet", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", kRfcKey},
      {"missing padding", kRfcSecret.substr(0, 31), kRfcKey.substr(0, 19)},
      {"padding in the middle", "GEZDGNB=GY3TQOJQ", "1234"},
      {"invalid padding amount", "GEZDGNBVGY3TQO==", "12345678"},
  };
  for (const auto& c : secrets) {
    SCOPED_TRACE(c.name);
    // Codes of all three steps in the window are offered, so a refusal cannot be due to the time.
    for (int64_t step : {4, 5, 6}) {
      std::string code = referenceHOTP(base::AsBytes(c.lenientKey), static_cast<uint64_t>(step));
      EXPECT_EQ(matchTOTPStep(*clock, c.secret, code), std::nullopt);
      // A new guard for each attempt rules out replay memory as the reason for the refusal.
      TOTPReplayGuard guard(clock);
      EXPECT_FALSE(guard.validateTOTP(c.secret, code));
    }
  }

  const std::pair<const char*, std::string> codes[] = {
      {"five digits", good.substr(0, 5)},
      {"seven digits", good + "0"},
      {"seven digits with the code as prefix", good + good.substr(0, 1)},
      {"letter among six", good.substr(0, 5) + "x"},
      {"empty code", ""},
  };
  for (const auto& [name, code] : codes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(matchTOTPStep(*clock, kRfcSecret, code), std::nullopt);
    TOTPReplayGuard guard(clock);
    EXPECT_FALSE(guard.validateTOTP(kRfcSecret, code));
  }
}

TEST(TOTPTest, PaddedSecretsOfOtherLengthsDecode) {
  // "1234567890" is 10 bytes: 16 characters without padding. "12345" + "6"
  // needs padding: "GEZDGNBVGY======" is the 6-byte key "123456".
  auto clock = clockAt(165);
  struct Case {
    std::string secret;
    std::string key;
  };
  // The rows cover endings with no, six and one padding characters: 10 bytes fill 16 characters, 6
  // bytes need 10 plus six, 9 bytes need 15 plus one, and a single byte needs 2 plus six.
  const Case cases[] = {{"GEZDGNBVGY3TQOJQ", "1234567890"},
                        {"GEZDGNBVGY======", "123456"},
                        {"GEZDGNBVGY3TQOI=", "123456789"},
                        {"GE======", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    std::string code = referenceHOTP(base::AsBytes(c.key), 5);
    EXPECT_EQ(matchTOTPStep(*clock, c.secret, code), 5);
  }
}

TEST(TOTPReplayGuardTest, RefusesReplayAndEarlierSteps) {
  auto clock = clockAt(165);  // step 5
  TOTPReplayGuard guard(clock);

  EXPECT_TRUE(guard.validateTOTP(kRfcSecret, kRfcHOTP[5]));
  EXPECT_FALSE(guard.validateTOTP(kRfcSecret, kRfcHOTP[5])) << "same code twice in its step";
  // Step 4 is still inside the window at 165 s, so only the recorded step 5 can refuse it.
  EXPECT_FALSE(guard.validateTOTP(kRfcSecret, kRfcHOTP[4])) << "earlier step after a later one";
  EXPECT_TRUE(guard.validateTOTP(kRfcSecret, kRfcHOTP[6])) << "the next step is still new";

  // Thirty seconds on, step 6 is current but was already used; step 7 is new.
  clock->Advance(std::chrono::seconds(30));
  EXPECT_FALSE(guard.validateTOTP(kRfcSecret, kRfcHOTP[6]));
  EXPECT_TRUE(guard.validateTOTP(kRfcSecret, kRfcHOTP[7]));
}

// A device running one step fast uses up step 6 while the server is in step 5. The right code for
// step 5 is then refused, and the next acceptable one is that of step 7, which enters the window
// at 180 s.
TEST(TOTPReplayGuardTest, ClockAheadBlocksTheCurrentStep) {
  auto clock = clockAt(165);  // step 5
  TOTPReplayGuard guard(clock);
  EXPECT_TRUE(guard.validateTOTP(kRfcSecret, kRfcHOTP[6]));
  EXPECT_FALSE(guard.validateTOTP(kRfcSecret, kRfcHOTP[5]));
}

TEST(TOTPReplayGuardTest, WrongCodeRecordsNothing) {
  auto clock = clockAt(165);
  TOTPReplayGuard guard(clock);
  EXPECT_FALSE(guard.validateTOTP(kRfcSecret, kRfcHOTP[7]));  // step t+2
  EXPECT_FALSE(guard.validateTOTP(kRfcSecret, "000000"));
  // Step 4 is the lowest in the window, so it passes only if neither failed attempt recorded a
  // step.
  EXPECT_TRUE(guard.validateTOTP(kRfcSecret, kRfcHOTP[4]));  // t-1 still accepted
}

TEST(TOTPReplayGuardTest, SecretsHaveSeparateEntries) {
  auto clock = clockAt(1700000000);
  TOTPReplayGuard guard(clock);
  // Both secrets are used in this one step, 56666666, so a memory shared between secrets would
  // refuse the second.
  int64_t step = 1700000000 / 30;

  auto other = generateTOTPSecret();
  ASSERT_TRUE(other.ok()) << other.error().message();
  std::string otherCode = referenceHOTP(decodeSecret(*other), static_cast<uint64_t>(step));
  std::string rfcCode = referenceHOTP(base::AsBytes(kRfcKey), static_cast<uint64_t>(step));

  EXPECT_TRUE(guard.validateTOTP(kRfcSecret, rfcCode));
  EXPECT_TRUE(guard.validateTOTP(*other, otherCode)) << "another secret's accepted step must not block this one";
  EXPECT_FALSE(guard.validateTOTP(*other, otherCode));
  EXPECT_FALSE(guard.validateTOTP(kRfcSecret, rfcCode));

  // A separate guard is a separate memory (as after a restart).
  TOTPReplayGuard fresh(clock);
  EXPECT_TRUE(fresh.validateTOTP(kRfcSecret, rfcCode));
}

TEST(TOTPReplayGuardTest, ConcurrentSameCodeAcceptedExactlyOnce) {
  auto clock = clockAt(165);
  for (int round = 0; round < 20; ++round) {
    // Each round needs its own guard; with step 5 already recorded, later rounds would accept
    // nothing.
    TOTPReplayGuard guard(clock);
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The threads spin until go is set, so that their calls overlap as much as possible. If
      // looking up the last step and recording the new one were not done under one lock, two
      // threads could both pass.
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (guard.validateTOTP(kRfcSecret, kRfcHOTP[5])) accepted.fetch_add(1);
      });
    }
    go.store(true);
    // Joining comes before the assertion because a failing ASSERT returns at once, and destroying
    // a thread that is still joinable ends the process.
    for (auto& t : threads) t.join();
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
  }
}

TEST(TOTPSecretTest, ShapeAndRoundTrip) {
  auto clock = clockAt(1700000000);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto secret = generateTOTPSecret();
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    ASSERT_EQ(secret->size(), 32u) << *secret;
    EXPECT_THAT(*secret, ::testing::MatchesRegex("[A-Z2-7]{32}"));
    seen.insert(*secret);

    base::Bytes key = decodeSecret(*secret);
    ASSERT_EQ(key.size(), 20u);
    std::string code = referenceHOTP(key, 1700000000 / 30);
    EXPECT_EQ(matchTOTPStep(*clock, *secret, code), 1700000000 / 30);
  }
  // The set merges duplicates, so one repeated secret among the 50 lowers its size.
  EXPECT_EQ(seen.size(), 50u) << "secrets repeat";
}

TEST(TOTPSecretTest, EncodesTheRandomBytes) {
  // The source hands out as many key bytes as it is asked for, so a request for fewer than 20
  // would give a shorter secret and fail the comparison.
  auto secret = generateTOTPSecretFrom([](size_t n) { return base::ToBytes(kRfcKey.substr(0, n)); });
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, kRfcSecret);
}

inline const base::ErrorKind ErrNoEntropy{"no entropy"};

TEST(TOTPSecretTest, RandomFailureIsPassedOn) {
  auto secret = generateTOTPSecretFrom([](size_t) -> base::Result<base::Bytes> { return ErrNoEntropy; });
  ASSERT_FALSE(secret.ok());
  // Both the error kind and the bare text are compared, so wrapping the error with a prefix would
  // fail here.
  EXPECT_TRUE(base::Is(secret.error(), ErrNoEntropy));
  EXPECT_EQ(secret.error().message(), "no entropy");

  // This source reports success but delivers 10 bytes instead of 20; that must become an error and
  // not a shorter secret.
  auto shortRead = generateTOTPSecretFrom([](size_t) { return base::Bytes(10, 1); });
  EXPECT_FALSE(shortRead.ok());
}

TEST(TOTPAuthURLTest, Layout) {
  EXPECT_EQ(totpAuthURL(kRfcSecret, "tarnel-backup", "TarnelBackup"),
            "otpauth://totp/TarnelBackup:tarnel-backup?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=TarnelBackup&algorithm=SHA1&digits=6&period=30");
}

TEST(TOTPAuthURLTest, EscapesIssuerAndAccountAsPathSegment) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Escaping works on bytes: the two UTF-8 bytes C3 A9 become two escapes, and a space becomes
  // %20, not a plus sign.
  const Case cases[] = {
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"}, {"a b", "a%20b"},
      {"x/y;z,w?v", "x%2Fy%3Bz%2Cw%3Fv"},       {"100%#!'()*", "100%25%23%21%27%28%29%2A"},
      {"\xc3\xa9\x7f\x01", "%C3%A9%7F%01"},     {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(totpAuthURL("S", c.in, "I"),
              "otpauth://totp/I:" + c.want + "?secret=S&issuer=I&algorithm=SHA1&digits=6&period=30");
    // The issuer appears twice in the link, before the colon and as a parameter, and both places
    // must carry the same escaped form.
    EXPECT_EQ(totpAuthURL("S", "a", c.in),
              "otpauth://totp/" + c.want + ":a?secret=S&issuer=" + c.want + "&algorithm=SHA1&digits=6&period=30");
  }
}

}  // namespace
}  // namespace tarnel::api
