/*
 * Holds the chunker to a slow reference that recomputes window fingerprints from scratch, to
 * recorded cut lists, and to rules such as size limits and the locality of edits. In the boundary
 * tests Sizes feeds fixed-seed bytes through a FromBytes reader into a Chunker, drains it and
 * returns the chunk lengths to compare. Later tests write real files into a temporary directory
 * for hashFileWithCDC, and the last one sets the environment variable that cdcEnabled reads.
 */
#include "ombrel-core/simple/chunker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "ombrel-core/simple/cdc_polynomial.h"
#include "pkg/base/context.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

constexpr uint64_t kPolA = 0x27f31c4cbd87adULL;
constexpr uint64_t kPolB = 0x227bddab1031d1ULL;

// Deterministic pseudo-random bytes (xorshift64*).
base::Bytes Random(size_t n, uint64_t seed) {
  base::Bytes out(n);
  // The seed must not be zero: shifts and xors keep a zero state at zero, and every byte would
  // come out 0.
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    out[i] = static_cast<uint8_t>((x * 2685821657736338717ULL) >> 56);
  }
  return out;
}

// The reader keeps a reference to data, so the bytes must outlive it. Copies of the reader share
// one position. maxRead caps each read, so that Fill has to collect several short ones.
ChunkerReader FromBytes(const base::Bytes& data, size_t maxRead = SIZE_MAX) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, maxRead](uint8_t* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, data.size() - *pos, maxRead});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Drains a Chunker over data and returns the chunk lengths, checking that each offset is the sum
// of the lengths before it and that the total matches the input.
std::vector<size_t> Sizes(uint64_t pol, const base::Bytes& data, ChunkerParams params, size_t maxRead = SIZE_MAX) {
  Chunker c(pol, FromBytes(data, maxRead), params);
  std::vector<size_t> out;
  uint64_t off = 0;
  while (true) {
    auto n = c.Next();
    EXPECT_TRUE(n.ok());
    if (!n.ok() || !n->has_value()) break;
    EXPECT_EQ((**n).offset, off);
    off += (**n).data.size();
    out.push_back((**n).data.size());
  }
  EXPECT_EQ(off, data.size());
  return out;
}

// Reference: the fingerprint of a 64-byte window computed from scratch as a
// polynomial remainder, with the boundary rule applied directly.
uint64_t NaiveFingerprint(const uint8_t* w, uint64_t pol) {
  uint64_t d = 0;
  for (size_t i = 0; i < 64; ++i) {
    for (int b = 7; b >= 0; --b) {
      // Bits enter from the highest down. d is below 2^53 before the shift and so below 2^54 after
      // it, which is why one xor with pol, whose top bit is 53, is enough to reduce it.
      d = (d << 1) | ((w[i] >> b) & 1);
      if (d >> 53) d ^= pol;
    }
  }
  return d;
}

// Tests each candidate length with a fresh fingerprint. Unlike Chunker it does not raise a small
// minSize, so p.minSize must be at least 64.
std::vector<size_t> NaiveSizes(uint64_t pol, const base::Bytes& data, ChunkerParams p) {
  std::vector<size_t> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t len = std::min(p.maxSize, data.size() - start);
    // A rest of minSize bytes or fewer is one chunk, untested, as in Next. With minSize 256, a
    // rest of 256 is taken whole; a rest of 257 has candidates 256 and 257.
    if (len > p.minSize) {
      for (size_t end = p.minSize; end <= len; ++end) {
        if ((NaiveFingerprint(&data[start + end - 64], pol) & p.mask) == 0) {
          len = end;
          break;
        }
      }
    }
    out.push_back(len);
    start += len;
  }
  return out;
}

TEST(Chunker, TestPolynomialsAreIrreducibleOfDegree53) {
  for (uint64_t p : {kPolA, kPolB}) {
    EXPECT_EQ(PolDeg(p), 53);
    EXPECT_TRUE(PolIrreducible(p));
  }
}

TEST(Chunker, RollingFingerprintAgreesWithDirectComputation) {
  ChunkerParams p{256, 4096, 0xFF};
  auto data = Random(60000, 11);
  auto got = Sizes(kPolA, data, p);
  EXPECT_EQ(got, NaiveSizes(kPolA, data, p));
  // Maximum-size chunks alone would give 15 (60000 / 4096, rounded up), so more than 20 proves
  // that the fingerprint made cuts.
  EXPECT_GT(got.size(), 20u);
  // Reads in small pieces give the same boundaries.
  EXPECT_EQ(Sizes(kPolA, data, p, 777), got);
}

TEST(Chunker, GoldenVectors) {
  // Frozen boundaries: a change here changes every repository's chunks.
  ChunkerParams small{512, 8192, 0x3FF};
  auto data = Random(1 << 16, 42);
  std::vector<size_t> want = {1999, 1311, 2741, 1497, 1662, 1009, 1204, 919,  2345, 1166, 1153, 1381,
                              913,  781,  718,  1076, 1490, 1704, 1376, 1627, 617,  2705, 4804, 1239,
                              664,  1119, 530,  1672, 1197, 828,  877,  1099, 1295, 2728, 763,  801,
                              690,  1949, 1066, 952,  874,  2145, 2074, 1594, 2428, 754};
  EXPECT_EQ(Sizes(kPolA, data, small), want);

  // The default sizes leave room for Cut's four-lane rounds of 65536 lengths, which the 8192-byte
  // maximum above never reaches. The expected lengths add up to 41943040, the full 40 MiB.
  auto big = Random(40u << 20, 4242);
  std::vector<size_t> wantBig = {1399152, 1418576, 10068319, 3542354, 1360865, 7467063, 4630856, 12055855};
  EXPECT_EQ(Sizes(kPolA, big, ChunkerParams{}), wantBig);
}

// Cut points recorded from the byte-at-a-time chunker on 64 MiB of random
// data, for three polynomials: with the engine's sizes (every size listed),
// and with small sizes and mask (tens of thousands of cuts, recorded as the
// count and the SHA-256 of the comma-terminated size list).
TEST(Chunker, CutPointsOf64MiBMatchTheRecordedOnesForThreePolynomials) {
  base::Bytes data(64u << 20);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  // sizes is the expected list under the default parameters; smallCount and smallDigest stand for
  // the long list under the small ones. The 16777216 under kPolB equals kCDCMaxSize, so a chunk
  // that runs to the limit is covered.
  struct Case {
    uint64_t pol;
    std::vector<size_t> sizes;
    size_t smallCount;
    const char* smallDigest;
  };
  const Case cases[] = {
      {kPolA,
       {1996249, 3123086, 2877172, 3768130, 4479866, 1647585, 3983047, 3529172, 2996446, 2431050, 5501094, 11461582,
        2697078, 5040470, 11576837},
       82763,
       "6309434e590c361fdf68eeffdd0867a1fc2389051e8aae0f71948a86e1b1ad8f"},
      {kPolB,
       {1229119, 1589842, 4440844, 13818637, 3494980, 10796445, 1636685, 1233302, 2854452, 16777216, 7478509, 1758833},
       82853,
       "e5db10f8287aeef109f06cc8b3d4c1d5bbcae4da410f85c5006cc0a35a3c1b30"},
      {0x3a5b1f0c9d2e8bULL,
       {3379491, 10714518, 3416995, 6323437, 3597734, 2300002, 1864285, 7389307, 1534333, 1957406, 2647059, 8449340,
        2210522, 3678860, 7645575},
       82925,
       "87394b394a93b1ea0e4db68b77742ba192e704e12cdfc3ab3330c2c955922fbb"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << k.pol);
    ASSERT_TRUE(PolIrreducible(k.pol));
    EXPECT_EQ(Sizes(k.pol, data, ChunkerParams{}), k.sizes);
    // Reads of odd lengths give the same cuts.
    auto small = Sizes(k.pol, data, ChunkerParams{300, 9000, 0x1FF}, 100003);
    std::string list;
    for (size_t n : small) list += std::to_string(n) + ",";
    EXPECT_EQ(small.size(), k.smallCount);
    EXPECT_EQ(base::Sha256Hex(base::AsBytes(list)), k.smallDigest);
  }
}

TEST(Chunker, SizeLimitsHold) {
  auto data = Random(48u << 20, 99);
  auto sizes = Sizes(kPolB, data, ChunkerParams{});
  // 48 MiB in chunks of at most 16 MiB needs at least three, so a fourth means that some chunk
  // ended before the maximum.
  ASSERT_GT(sizes.size(), 3u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_GE(sizes[i], kCDCMinSize);
    EXPECT_LE(sizes[i], kCDCMaxSize);
  }
  // A zero window has fingerprint 0, so zeros cut at every minimum size; a
  // constant byte whose window fingerprint has non-zero low bits never cuts
  // and gives maximum-size chunks.
  base::Bytes zeros(5u << 20, 0);
  // The first four cuts come from the first length tested; the last 1 MiB is not longer than the
  // minimum and is returned as the rest without a test.
  EXPECT_EQ(Sizes(kPolA, zeros, ChunkerParams{}), std::vector<size_t>(5, kCDCMinSize));
  base::Bytes ones(40u << 20, 1);
  EXPECT_EQ(Sizes(kPolA, ones, ChunkerParams{}),
            (std::vector<size_t>{kCDCMaxSize, kCDCMaxSize, (40u << 20) - 2 * kCDCMaxSize}));
}

TEST(Chunker, DifferentPolynomialsCutDifferently) {
  auto data = Random(24u << 20, 5);
  EXPECT_NE(Sizes(kPolA, data, ChunkerParams{}), Sizes(kPolB, data, ChunkerParams{}));
}

TEST(Chunker, OneInsertedByteChangesOnlyNearbyChunks) {
  auto data = Random(64u << 20, 2026);
  auto a = Sizes(kPolA, data, ChunkerParams{});
  base::Bytes edited = data;
  // Position 1000 lies before every window tested in the first chunk, the earliest of which starts
  // at 1048576 - 64 = 1048512. The insertion only shifts that chunk's boundary by one, and from
  // there both runs see the same content.
  edited.insert(edited.begin() + 1000, 0x5A);
  auto b = Sizes(kPolA, edited, ChunkerParams{});
  ASSERT_GT(a.size(), 5u);
  ASSERT_EQ(a.size(), b.size());
  // The first chunk grows by the inserted byte; every later chunk is the same.
  EXPECT_EQ(b[0], a[0] + 1);
  for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "chunk " << i;
}

TEST(Chunker, RejectsPolynomialOfWrongDegree) {
  base::Bytes data(10, 1);
  // Degrees too low and too high: 0x1B has degree 4, kPolA shifted left has 54. The constructor
  // accepts them all; the error comes from Next, before anything is read.
  for (uint64_t p : {uint64_t{0}, uint64_t{0x1B}, kPolA << 1}) {
    Chunker c(p, FromBytes(data));
    EXPECT_FALSE(c.Next().ok()) << p;
  }
}

TEST(Chunker, ReadFailureIsReturned) {
  Chunker c(kPolA, [](uint8_t*, size_t) -> base::Result<size_t> { return base::Error("disk on fire"); });
  auto r = c.Next();
  ASSERT_FALSE(r.ok());
  // The message is compared whole: Next adds no prefix of its own, unlike hashFileWithCDC, which
  // puts "chunk: " in front.
  EXPECT_EQ(r.error().message(), "disk on fire");
}

class HashFileWithCDC : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const base::Bytes& data) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }
  static std::string Sha(base::ByteView b) {
    uint8_t md[32];
    unsigned n;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    return base::HexEncode(base::ByteView(md, n));
  }
  base::testing::TempDir tmp_{"cdc_test"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads the
  // directory's path.
  std::string dir_ = tmp_.path().string();
};

TEST_F(HashFileWithCDC, EmptyAndSmallFiles) {
  auto ctx = base::Context::Background();
  auto empty = hashFileWithCDC(ctx, Write("e", {}), 0, true, kPolA);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->fileHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(empty->chunks.empty());

  auto data = Random(700000, 3);
  auto small = hashFileWithCDC(ctx, Write("s", data), 0, true, kPolA);
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->chunks.size(), 1u);
  EXPECT_EQ(small->chunks[0].Hash, small->fileHash);
  EXPECT_EQ(small->fileHash, Sha(data));
  ASSERT_EQ(small->chunkBytes.size(), 1u);
  EXPECT_EQ(small->chunkBytes[0], data);
}

TEST_F(HashFileWithCDC, ChunksCoverTheFileAndKeepLimitIsExact) {
  auto ctx = base::Context::Background();
  auto data = Random(50000, 8);
  std::string path = Write("f", data);
  CDCFileOptions opt;
  opt.params = ChunkerParams{256, 4096, 0xFF};
  opt.keepBytesLimit = static_cast<int64_t>(data.size());
  auto r = hashFileWithCDC(ctx, path, 0, true, kPolA, opt);
  ASSERT_TRUE(r.ok());
  ASSERT_GT(r->chunks.size(), 3u);
  EXPECT_EQ(r->fileHash, Sha(data));
  base::Bytes joined;
  ASSERT_EQ(r->chunkBytes.size(), r->chunks.size());
  for (size_t i = 0; i < r->chunks.size(); ++i) {
    EXPECT_EQ(r->chunks[i].Hash, Sha(r->chunkBytes[i]));
    EXPECT_EQ(r->chunks[i].Size, static_cast<int64_t>(r->chunkBytes[i].size()));
    joined.insert(joined.end(), r->chunkBytes[i].begin(), r->chunkBytes[i].end());
  }
  EXPECT_EQ(joined, data);

  // One byte less makes the last chunk exceed the limit. The copies already made are then dropped
  // as well, while hashing and the chunk list go on unchanged.
  opt.keepBytesLimit -= 1;
  auto over = hashFileWithCDC(ctx, path, 0, true, kPolA, opt);
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over->chunkBytes.empty());
  EXPECT_EQ(over->chunks, r->chunks);
  auto notKept = hashFileWithCDC(ctx, path, 0, false, kPolA, opt);
  ASSERT_TRUE(notKept.ok());
  EXPECT_TRUE(notKept->chunkBytes.empty());
}

TEST_F(HashFileWithCDC, Failures) {
  auto missing = hashFileWithCDC(base::Context::Background(), dir_ + "/none", 0, false, kPolA);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open: ", 0), 0u) << missing.error().message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, the context stops the loop ahead of the first chunk, and its error
  // comes back without a prefix.
  cancel();
  auto r = hashFileWithCDC(ctx, Write("c", Random(1000, 1)), 0, false, kPolA);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();

  // 7 has degree 2. The file itself opens, so the failure comes from the first Next and carries
  // the chunk prefix.
  auto badPol = hashFileWithCDC(base::Context::Background(), Write("p", Random(10, 1)), 0, false, 7);
  ASSERT_FALSE(badPol.ok());
  EXPECT_EQ(badPol.error().message().rfind("chunk: ", 0), 0u);
}

TEST(CDCEnabled, EnvironmentOverridesRepositorySetting) {
  // The variable is compared as a whole string, so "", "yes" and "01" leave the choice to
  // !disable: "01" with disable true gives false.
  struct Case {
    const char* env;  // nullptr: unset
    bool disable;
    bool want;
  } cases[] = {{"0", false, false}, {"1", true, true},    {nullptr, false, true}, {nullptr, true, false},
               {"", true, false},   {"yes", false, true}, {"01", true, false}};
  for (const auto& c : cases) {
    if (c.env) {
      setenv("TARNEL_CDC", c.env, 1);
    } else {
      unsetenv("TARNEL_CDC");
    }
    EXPECT_EQ(cdcEnabled(c.disable), c.want) << (c.env ? c.env : "<unset>") << " " << c.disable;
  }
  unsetenv("TARNEL_CDC");
}

}  // namespace
}  // namespace ombrel::simple
