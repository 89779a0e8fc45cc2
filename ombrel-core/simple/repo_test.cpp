/*
 * Checks repository creation, recognition and config storage against real files, then the
 * polynomial code by itself. The fixture gives each test its own temporary root, and its helpers
 * read and write config.json as raw text, so that the exact bytes are tested as well as the parsed
 * values. The polynomial tests need no files: they compare PolIrreducible with known counts and
 * products, and feed RandomIrreduciblePolynomial fixed bytes to make its result predictable.
 */
#include "ombrel-core/simple/repo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/cdc_polynomial.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

class RepoTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"repo-test"};
  void SetUp() override { root_ = tmp_.path().string(); }
  // A failed ASSERT returns from this helper only; the calling test goes on, marked as failed.
  void WriteConfigText(const std::string& text) {
    ASSERT_TRUE(fsutil::WriteFileAtomic(ConfigPath(root_), base::AsBytes(text)).ok());
  }
  // The read result is dereferenced unchecked, so config.json must exist when this is called.
  std::string ConfigText() {
    auto b = *fsutil::ReadFile(ConfigPath(root_));
    return std::string(b.begin(), b.end());
  }
  std::string root_;
};

TEST_F(RepoTest, InitLeavesExactTreeAndConfig) {
  ASSERT_TRUE(InitRepo(root_, "default").ok());
  std::vector<std::string> entries;
  for (auto& e : fs::recursive_directory_iterator(root_)) entries.push_back(fs::relative(e.path(), root_).string());
  // Directory iteration has no set order, so the paths are sorted before the comparison. The list
  // is exact: a leftover temporary file would fail it.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".tarnel-backup", ".tarnel-backup/config.json",
                                               ".tarnel-backup/manifests", "qz"}));
  const std::string text = ConfigText();
  EXPECT_NE(text.back(), '\n');
  // The literal 4 and the [89ab] are the version and variant digits of a random UUID. No
  // disable_cdc key appears, since it is false by default.
  std::regex shape(
      "\\{\n  \"version\": 1,\n  \"format\": \"ombrel\",\n  \"repositoryId\": "
      "\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\",\n  \"encrypted\": false,\n  "
      "\"hashAlgorithm\": \"sha256\",\n  \"cipherAlgorithm\": \"aes-256-gcm\",\n  \"chunkSize\": 4194304,\n  "
      "\"cdcPolynomial\": [0-9]+,\n  \"created\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})\",\n "
      " "
      "\"deviceId\": \"default\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  RepoConfig cfg = *LoadConfig(root_);
  EXPECT_TRUE(PolIrreducible(cfg.CDCPolynomial));
  EXPECT_EQ(PolDeg(cfg.CDCPolynomial), 53);
  EXPECT_EQ(DetectRepoFormat(root_), 1);

  // The second call must fail and leave the file byte for byte as it was.
  EXPECT_EQ(InitRepo(root_, "default").message(), "repository already initialized at " + root_);
  EXPECT_EQ(ConfigText(), text);
}

TEST_F(RepoTest, RecognitionTable) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    bool manifestEntry;
    bool isRepo;
    int format;
  };
  // The manifest rows show where the two functions differ: with a foreign config a manifest gives
  // true and 1, but with no config it gives true and 0.
  const Case cases[] = {
      {"format qz", "{\"format\":\"qz\"}", false, true, 1},
      {"format ombrel", "{\"format\":\"ombrel\"}", false, true, 1},
      {"other format, empty manifests", "{\"format\":\"other\"}", false, false, 0},
      {"other format, a manifest", "{\"format\":\"other\"}", true, true, 1},
      {"no config, a manifest", nullptr, true, true, 0},
      {"no config, empty manifests", nullptr, false, false, 0},
      {"unparsable config", "{", false, false, 0},
  };
  for (const Case& c : cases) {
    // Removes the previous case's config and manifest, which would otherwise decide the next one.
    fs::remove_all(root_);
    fs::create_directories(ManifestsDir(root_));
    if (c.config) WriteConfigText(c.config);
    if (c.manifestEntry) std::ofstream(ManifestsDir(root_) + "/m1") << "x";
    EXPECT_EQ(IsQZRepo(root_), c.isRepo) << c.name;
    EXPECT_EQ(DetectRepoFormat(root_), c.format) << c.name;
  }
  // Empty manifests and no config: InitRepo proceeds and keeps the folders.
  fs::remove_all(root_);
  fs::create_directories(ManifestsDir(root_));
  ASSERT_TRUE(InitRepo(root_, "d").ok());
  EXPECT_TRUE(fs::exists(ConfigPath(root_)));
}

TEST_F(RepoTest, ConfigRoundTripAndOmittedKeys) {
  fs::create_directories(MetaDir(root_));
  RepoConfig c = DefaultConfig("dev");
  ASSERT_TRUE(SaveConfig(root_, c).ok());
  EXPECT_EQ(ConfigText().find("disable_cdc"), std::string::npos);
  EXPECT_EQ(ConfigText().find("cdcPolynomial"), std::string::npos);
  // A double near 2^60 can only step by 256, so a detour through floating point would turn the
  // ending 859321 into 859264.
  c.CDCPolynomial = (uint64_t{1} << 60) + 12345;  // above 2^53: must stay exact
  c.DisableCDC = true;
  ASSERT_TRUE(SaveConfig(root_, c).ok());
  EXPECT_NE(ConfigText().find("\"disable_cdc\": true"), std::string::npos);
  EXPECT_NE(ConfigText().find("\"cdcPolynomial\": 1152921504606859321"), std::string::npos);
  RepoConfig back = *LoadConfig(root_);
  EXPECT_EQ(back.CDCPolynomial, c.CDCPolynomial);
  EXPECT_TRUE(back.DisableCDC);
  EXPECT_EQ(back.RepositoryID, c.RepositoryID);
  EXPECT_EQ(back.Created, c.Created);
}

TEST_F(RepoTest, LoadErrors) {
  auto missing = LoadConfig(root_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("read: open ", 0), 0u);
  // The not-found cause must stay recognisable beneath the "read: " prefix.
  EXPECT_TRUE(fsutil::IsNotExist(missing.error()));
  // These fail at different stages: the truncated object in the parser, the array at the object
  // check, and the word and the negative number when their keys are read into integer fields.
  for (const char* text : {"", "{\"version\":", "[1,2]", "{\"version\":\"one\"}", "{\"cdcPolynomial\":-1}"}) {
    WriteConfigText(text);
    auto r = LoadConfig(root_);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message().rfind("unmarshal: ", 0), 0u) << r.error().message();
  }
  // Unknown keys are ignored, missing ones are zero.
  WriteConfigText("{\"format\":\"qz\",\"extra\":[1]}");
  RepoConfig c = *LoadConfig(root_);
  EXPECT_EQ(c.Format, "qz");
  EXPECT_EQ(c.Version, 0);
}

TEST_F(RepoTest, LoadCDCPolynomialFillsOnceAndKeepsValues) {
  // There is no cdcPolynomial key here, so the first lookup has to generate one and store it; the
  // id and device must survive that rewrite.
  WriteConfigText("{\"version\":1,\"format\":\"ombrel\",\"repositoryId\":\"id\",\"deviceId\":\"dev\"}");
  uint64_t p = *LoadCDCPolynomial(root_);
  EXPECT_TRUE(PolIrreducible(p));
  RepoConfig c = *LoadConfig(root_);
  EXPECT_EQ(c.CDCPolynomial, p);
  EXPECT_EQ(c.RepositoryID, "id");
  EXPECT_EQ(c.DeviceID, "dev");
  const std::string text = ConfigText();
  // The second lookup finds the stored value, so both the result and the file text stay the same.
  EXPECT_EQ(*LoadCDCPolynomial(root_), p);
  EXPECT_EQ(ConfigText(), text);
  // A missing config is an error; no polynomial is generated without a config to store it in.
  fs::remove(ConfigPath(root_));
  EXPECT_EQ(LoadCDCPolynomial(root_).error().message().rfind("load config for cdc polynomial: read: ", 0), 0u);
}

TEST(Polynomial, IrreducibilityAgainstKnownCounts) {
  // The number of irreducible polynomials over GF(2) of degree n (OEIS A001037).
  const int counts[] = {0, 2, 1, 2, 3, 6, 9, 18, 30, 56, 99, 186, 335};
  // Bit i stands for x^i, so the numbers from 2^n to 2^(n+1)-1 are exactly the polynomials of
  // degree n. For n = 2 these are 4 to 7, and only 7 (x^2+x+1) is irreducible. counts[0] just
  // keeps the index equal to the degree.
  for (int n = 1; n <= 12; ++n) {
    int found = 0;
    for (uint64_t p = uint64_t{1} << n; p < (uint64_t{1} << (n + 1)); ++p) found += PolIrreducible(p) ? 1 : 0;
    EXPECT_EQ(found, counts[n]) << "degree " << n;
  }
}

TEST(Polynomial, KnownDegree53AndProducts) {
  // x^53 + x^6 + x^2 + x + 1, a primitive polynomial from published tables.
  const uint64_t known = (uint64_t{1} << 53) | (1u << 6) | (1u << 2) | 2 | 1;
  EXPECT_TRUE(PolIrreducible(known));
  // Multiplies without carries, since adding over GF(2) is XOR. 0xB times 0xB is 0xB ^ 0x16 ^ 0x58
  // = 0x45, or x^6+x^2+1. The product must stay below degree 64 to fit.
  auto clmul = [](uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (int i = 0; i < 64; ++i) {
      if (b >> i & 1) r ^= a << i;
    }
    return r;
  };
  // Products of irreducible factors, degree 53, constant term 1: reducible.
  EXPECT_FALSE(PolIrreducible(clmul(0x7, (uint64_t{1} << 51) | 0x3)));  // (x^2+x+1)(x^51+x+1)
  EXPECT_FALSE(PolIrreducible(clmul(0xB, 0xB)));                        // (x^3+x+1)^2
  // An even number of terms makes 1 a root, hence the factor x+1.
  EXPECT_FALSE(PolIrreducible((uint64_t{1} << 53) | 1));                // x^53+1 = (x+1)(...)
  EXPECT_FALSE(PolIrreducible(known << 1));                             // divisible by x
}

TEST(Polynomial, RandomDrawsAndExhaustion) {
  // The draws are random, so only properties that hold for every result are checked.
  for (int i = 0; i < 5; ++i) {
    uint64_t p = *RandomIrreduciblePolynomial();
    EXPECT_EQ(PolDeg(p), 53);
    EXPECT_EQ(p & 1, 1u);
    EXPECT_TRUE(PolIrreducible(p));
  }
  // A source that always yields x^53 + 1 never succeeds.
  int draws = 0;
  // Zero bytes become x^53 + 1 because the top and constant bits are set after the draw. Each
  // attempt calls the source once, so draws equals the limit on attempts.
  auto r = RandomIrreduciblePolynomial([&](std::span<uint8_t> out) {
    ++draws;
    std::fill(out.begin(), out.end(), 0);
    return base::OkStatus();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unable to find new random irreducible polynomial");
  EXPECT_EQ(draws, 1000000);
  // Bytes are read little-endian and masked to bits 0..53.
  auto fixed = RandomIrreduciblePolynomial([&](std::span<uint8_t> out) {
    // The 0xff fills bits 56 to 63, all above the mask. Setting bit 0 turns 0x46 into 0x47, and
    // with bit 53 this is the known irreducible polynomial of the test above, so the draw
    // succeeds.
    const uint8_t le[8] = {0x46, 0, 0, 0, 0, 0, 0, 0xff};  // x^6 + x^2 + x, upper bits dropped
    std::copy(le, le + 8, out.begin());
    return base::OkStatus();
  });
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(*fixed, (uint64_t{1} << 53) | 0x47);
}

}  // namespace
}  // namespace ombrel::simple
