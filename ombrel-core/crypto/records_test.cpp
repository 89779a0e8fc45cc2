/*
 * Tests the record formats from both sides: fixed records must open to known payloads, and fresh
 * ones must have the expected bytes and sizes. Further tests cover the layout boundaries, the
 * redrawing of small IVs, damaged input with its messages, and the key and Close rules. The last
 * two do the same for the QVM1 manifest functions of metadata.h. Many tests patch or read records
 * at fixed offsets, so a change of layout means changing those numbers too.
 */
#include "ombrel-core/crypto/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/crypto/primitives.h"

namespace ombrel::crypto {
namespace {

// Golden records made with an independent AES-GCM/HKDF implementation from
// the record tables: key 00 01 .. 1f, fixed IVs (see each comment).
constexpr const char* kQz1Small =
    "515a3100a0a1a2a3a4a5a6a7a8a9aaab8e7d10412ae722cb0317e9b66bf1d553fa858709e1e99d6847b7c8d0bf";  // 45 bytes
// The record does not say that S is 8, so a test has to pass that to the Decryptor. The size is 8
// + 36 + 36 + 32 for a payload of 20 bytes.
constexpr const char* kQz1LargeS8 =
    "515a31000000000301010101010101010101010147f2d7065cb05e512bf545a04d173fda2bcd192732f11e460202020202020202020202"
    "02a31178d9dabd543d9c668247b855278874b629db98df9b1c030303030303030303030303892355bce1a0ade0d4493af6eead51ea5125"
    "353a";  // 112 bytes
constexpr const char* kQz2 =
    "515a3200000000020000001300101010101010101010101010f88f948dfd52e199fa6746238f11b60c3d50c800000015001111111111111111"
    "11111111e405f2d8d06c4b08f13e17660038825d134dfd869a";  // 82 bytes
// The size is 24 for the header, 20 for the payload and 3 x 33 for the length, flag, IV and tag of
// each chunk.
constexpr const char* kQz3S8 =
    "515a330001020100010100010000000800000000000000140000001800202020202020202020202020d3fa9af1e0df2e1875ec5b296e954aa8"
    "0317743f305b3ff3000000180021212121212121212121212185c3eef2676edf87dcf54419d4a6445e5885cf29289cccc50000001400222222"
    "2222222222222222221a7c57acd097498bdff6b4b04b7e5267d6dc08ac";                                         // 143 bytes
constexpr const char* kMetadataKey = "472bd3198dbabe1da3dc217950720e4dfcdfadef3aa0e86b67c5863f2eca6a08";  // 32 bytes
// 4 bytes of magic, 12 of IV, 17 of payload and 16 of tag. The payload is sealed under a key
// derived from the master key, the one in kMetadataKey.
constexpr const char* kQvm1 =
    "51564d313333333333333333333333337aaa7a6b3a3094cdd5e3bc142c628ede2ef89199ecbf0316d218d5e1cbf1639d4f";  // 49 bytes

// The result is dereferenced unchecked, so the argument has to be valid hex.
base::Bytes Hex(const char* h) { return *base::HexDecode(h); }
// Must stay 00 01 .. 1f, since the golden records above open under no other key.
base::Bytes Key() {
  base::Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}
std::string Str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }
// A separate decoder, because the one in records.cpp sits in an unnamed namespace and cannot be
// reached from here.
uint32_t BE32At(const base::Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(RecordsGolden, DecryptorOpensEveryLayout) {
  struct Case {
    const char* name;
    const char* hex;
    // 0 selects the 4 MiB default. Only the QZ1 large record needs its real value; the QZ3 one
    // opens with the default because its header supplies the 8.
    int64_t chunkSize;
    const char* payload;
  };
  const Case cases[] = {
      {"qz1 small", kQz1Small, 0, "hello, tarnel"},
      {"qz1 large S=8", kQz1LargeS8, 8, "0123456789abcdefghij"},
      {"qz2", kQz2, 0, "abcdefgh"},
      {"qz3 S=8 (header chunk size wins)", kQz3S8, 0, "0123456789abcdefghij"},
  };
  Decryptor d(Key(), 0);
  for (const Case& c : cases) {
    Decryptor dc(Key(), c.chunkSize);
    auto r = dc.Decrypt(Hex(c.hex));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(Str(*r), c.payload) << c.name;
    // The same through the by-magic entry point (chunk size 4 MiB), except
    // the QZ1 large record, whose chunk size is not recorded.
    if (c.chunkSize == 0) {
      auto r2 = DecryptIfEncrypted(Hex(c.hex), Key());
      ASSERT_TRUE(r2.ok()) << c.name << ": " << r2.error().message();
      EXPECT_EQ(Str(*r2), c.payload);
    }
  }
}

TEST(RecordsGolden, EncryptorWritesTheSameLayout) {
  // Small: magic, IV, then exactly what sealing the payload with that IV gives.
  Encryptor e(Key(), 0);
  const std::string payload = "hello, tarnel";
  base::Bytes rec = *e.Encrypt(base::AsBytes(payload));
  ASSERT_EQ(rec.size(), payload.size() + 32);
  EXPECT_EQ(std::memcmp(rec.data(), "QZ1\0", 4), 0);
  auto g = *Gcm::New(Key());
  base::Bytes sealed(payload.size() + 16);
  // The IV is random, so the record cannot be compared with a fixed one. Sealing again with the IV
  // taken from bytes 4..15 must give the same bytes, as GCM is deterministic for equal inputs.
  ASSERT_TRUE(g->Seal(base::ByteView(rec.data() + 4, 12), base::AsBytes(payload), {}, sealed.data()).ok());
  EXPECT_EQ(base::Bytes(rec.begin() + 16, rec.end()), sealed);

  // Large with S = 8: count 3, entries of 8+28, 8+28, 4+28 bytes.
  Encryptor e8(Key(), 8);
  base::Bytes large = *e8.Encrypt(base::AsBytes("0123456789abcdefghij"));
  ASSERT_EQ(large.size(), 8u + 36 + 36 + 32);
  EXPECT_EQ(BE32At(large, 4), 3u);
  // The third entry starts at 8 + 2 x 36 = 80, with its IV there and its 20 sealed bytes at 92. A
  // success shows that the last chunk is cut short and not padded.
  ASSERT_TRUE(g->Open(base::ByteView(large.data() + 8 + 72, 12), base::ByteView(large.data() + 8 + 72 + 12, 20), {},
                      sealed.data())
                  .ok());
  // Open wrote just 4 bytes into the reused buffer, so only those are compared.
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "ghij");
}

TEST(RecordsGolden, QZ3WrittenBeyondTheQZ1ChunkLimit) {
  // S = 1: 99999 bytes is the largest QZ1 large record, one more is QZ3.
  Encryptor e(Key(), 1);
  base::Bytes p(99999, 'x');
  base::Bytes large = *e.Encrypt(p);
  EXPECT_EQ(std::memcmp(large.data(), "QZ1\0", 4), 0);
  EXPECT_EQ(BE32At(large, 4), 99999u);
  p.push_back('y');
  base::Bytes v3 = *e.Encrypt(p);
  ASSERT_EQ(std::memcmp(v3.data(), "QZ3\0", 4), 0);
  // In order: version 1, flags 2, hash 1, compression 0, encryption 1, chunking 1 and the two-byte
  // key version 1.
  EXPECT_EQ(base::HexEncode(base::ByteView(v3.data() + 4, 8)), "0102010001010001");
  EXPECT_EQ(BE32At(v3, 12), 1u);
  // Offset 20 is the low half of the eight-byte plaintext size that starts at 16.
  EXPECT_EQ(BE32At(v3, 20), 100000u);
  EXPECT_EQ(v3.size(), 24u + 100000u * (17 + 1 + 16));
  // The default chunk size of 4 MiB differs from the writer's 1 on purpose: QZ3 must take it from
  // the header.
  Decryptor d(Key(), 0);
  auto r = d.Decrypt(v3);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, p);

  // Changing KeyVersion or Flags breaks the header binding of chunk 0.
  for (size_t at : {size_t{11}, size_t{5}}) {
    base::Bytes bad = v3;
    // Both changes pass ParseQZ3Header, so only the tag can catch them. KeyVersion 9 alters the
    // associated data, and Flags 0 makes the reader pass none at all.
    bad[at] = at == 5 ? 0 : 9;
    auto rb = d.Decrypt(bad);
    ASSERT_FALSE(rb.ok());
    // rfind with position 0 is a starts-with test, used because the text after the prefix comes
    // from the cipher.
    EXPECT_EQ(rb.error().message().rfind("qz3 decrypt chunk 0: ", 0), 0u) << rb.error().message();
  }
}

TEST(Records, SizesAndBoundaries) {
  const int64_t S = 64;
  Encryptor e(Key(), S);
  Decryptor d(Key(), S);
  struct Case {
    size_t n;
    size_t size;
    bool small;
  };
  // With S = 64, 63 bytes stay small at 63 + 32 = 95. 64 bytes already form one chunk of 12 + 64 +
  // 16 = 92 after the 8-byte head. 129 bytes make chunks of 64, 64 and 1, the last taking 29.
  for (Case c : {Case{0, 32, true}, Case{63, 95, true}, Case{64, 8 + 92, false}, Case{129, 8 + 92 * 2 + 29, false}}) {
    base::Bytes p(c.n);
    // The pattern differs from chunk to chunk, so chunks put back in the wrong order would show in
    // the comparison.
    for (size_t i = 0; i < c.n; ++i) p[i] = static_cast<uint8_t>(i * 7);
    base::Bytes rec = *e.Encrypt(p);
    EXPECT_EQ(rec.size(), c.size) << c.n;
    if (!c.small) {
      EXPECT_EQ(BE32At(rec, 4), (c.n + S - 1) / S);
    }
    auto r = d.Decrypt(rec);
    ASSERT_TRUE(r.ok()) << c.n << ": " << r.error().message();
    EXPECT_EQ(*r, p);
  }
}

TEST(Records, SmallIVIsDrawnAgainWhileItLooksLikeAChunkCount) {
  // Each draw hands out the next scripted first word (the rest of the IV is
  // its draw number); the IV kept is the first draw outside 1..99999.
  struct Case {
    std::vector<uint32_t> firstWords;
    size_t kept;  // index of the draw that is returned
  };
  // 0, 100000 and 0xffffffff lie outside the range and are kept at once. In the last row 99999, 42
  // and 1 are refused, and the fourth draw, index 3, is returned.
  const Case cases[] = {
      {{0}, 0}, {{100000}, 0}, {{0xffffffff}, 0}, {{1, 0}, 1}, {{99999, 42, 1, 100000}, 3},
  };
  for (const Case& c : cases) {
    size_t draws = 0;
    auto scripted = [&](std::span<uint8_t> out) -> base::Status {
      // A draw too many becomes an error that the test sees, not a read past the end of the
      // script.
      if (draws >= c.firstWords.size()) return base::Error("script exhausted");
      const uint32_t w = c.firstWords[draws];
      // Bytes 4..11 keep the draw number, so the check of byte 11 proves that the whole IV comes
      // from the accepted draw and not just its first word.
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(draws));
      out[0] = static_cast<uint8_t>(w >> 24);
      out[1] = static_cast<uint8_t>(w >> 16);
      out[2] = static_cast<uint8_t>(w >> 8);
      out[3] = static_cast<uint8_t>(w);
      ++draws;
      return base::OkStatus();
    };
    auto iv = newSmallBlobIV(scripted);
    ASSERT_TRUE(iv.ok()) << iv.error().message();
    // Exactly kept + 1 draws means that drawing stops at the first acceptable value.
    EXPECT_EQ(draws, c.kept + 1);
    EXPECT_EQ(BE32At(base::Bytes(iv->begin(), iv->end()), 0), c.firstWords[c.kept]);
    EXPECT_EQ(static_cast<size_t>((*iv)[11]), c.kept);
  }

  auto failing = [](std::span<uint8_t>) -> base::Status { return base::Error("entropy gone"); };
  auto bad = newSmallBlobIV(failing);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "iv: entropy gone");

  // The default source keeps the same rule.
  auto real = *newSmallBlobIV();
  uint32_t first = BE32At(base::Bytes(real.begin(), real.end()), 0);
  EXPECT_FALSE(first >= 1 && first <= 99999) << first;
}

TEST(Records, SmallRecordWithCountLikeIVStillOpens) {
  auto g = *Gcm::New(Key());
  // Bytes 4..7 read as a count of 5, so the chunked reading is tried first. It finds 15 sealed
  // bytes after its IV, fewer than a tag, and fails; then the small reading opens the record.
  // Encrypt never draws such an IV, so the record is built by hand.
  base::Bytes rec = {'Q', 'Z', '1', 0, 0, 0, 0, 5, 9, 9, 9, 9, 9, 9, 9, 9};
  rec.resize(16 + 3 + 16);
  ASSERT_TRUE(g->Seal(base::ByteView(rec.data() + 4, 12), base::AsBytes("abc"), {}, rec.data() + 16).ok());
  auto r = Decryptor(Key(), 0).Decrypt(rec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Str(*r), "abc");
}

TEST(Records, DamagedRecordsFailWithTheirMessages) {
  // The chunk size 8 matches both QZ1 records below, so each failure comes from the damage alone.
  Decryptor d(Key(), 8);
  base::Bytes whole = Hex(kQz1LargeS8);  // last chunk shorter than S
  Encryptor e8(Key(), 8);
  // Its last chunk is full, unlike that of whole. A byte appended here is left over after the
  // final chunk, while one appended to whole is read as part of the short chunk and fails its tag.
  base::Bytes exact = *e8.Encrypt(base::AsBytes("0123456789abcdef"));  // two full chunks
  // Bytes 4..7 are the count and 8..11 the first stored length. Writing 00 40 04 11 there gives
  // 4195345, one over the limit.
  base::Bytes qz2 = Hex(kQz2);
  // Bytes 12..15 are the chunk size, 16..23 the plaintext size and 24..27 the first stored length.
  // Setting byte 26 to 0x10 turns 24 into 4120, over 8 + 1040. Setting bytes 15 and 16 to 1 gives
  // chunk size 1 with a size above 2^56, too many chunks for a uint32.
  base::Bytes qz3 = Hex(kQz3S8);

  // Takes the record by value, so each row damages its own copy and the rows stay independent.
  auto with = [](base::Bytes b, auto fn) {
    fn(b);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes rec;
    // Only the start of the message is compared; where a tag fails, the cipher's own text follows.
    std::string prefix;
  };
  const Case cases[] = {
      {"3 bytes", {'Q', 'Z', '1'}, "data too short: 3 bytes"},
      {"bare QZ1 magic", {'Q', 'Z', '1', 0}, "small blob too short: 0 bytes"},
      {"unknown magic", base::ToBytes("ABCDxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), "invalid magic: \"ABCD\""},
      {"qz1 trailing byte after full chunks", with(exact, [](base::Bytes& b) { b.push_back(0); }),
       "qz1 trailing data after final chunk: 1 bytes"},
      {"qz1 byte appended to short last chunk", with(whole, [](base::Bytes& b) { b.push_back(0); }),
       "decrypt chunk 2: "},
      {"qz1 last byte removed", with(whole, [](base::Bytes& b) { b.pop_back(); }), "decrypt chunk 2: "},
      {"qz1 flipped byte", with(whole, [](base::Bytes& b) { b[30] ^= 1; }), "decrypt chunk 0: "},
      {"qz2 stored size one over max",
       with(qz2, [](base::Bytes& b) { b[8] = 0, b[9] = 0x40, b[10] = 0x04, b[11] = 0x11; }),
       "chunk 0: storedSize 4195345 exceeds max 4195344"},
      {"qz2 zero chunks", with(qz2, [](base::Bytes& b) { b[7] = 0; }), "qz2 invalid chunk count: 0"},
      {"qz2 truncated ciphertext", with(qz2, [](base::Bytes& b) { b.resize(b.size() - 1); }),
       "chunk 1: missing ciphertext"},
      {"qz2 trailing", with(qz2, [](base::Bytes& b) { b.push_back(1); }),
       "qz2 trailing data after final chunk: 1 bytes"},
      {"qz2 body too short", {'Q', 'Z', '2', 0, 0, 0}, "qz2 data too short: 2 bytes"},
      {"qz3 header short", {'Q', 'Z', '3', 0, 1}, "qz3 header too short: 5 bytes"},
      {"qz3 version 2", with(qz3, [](base::Bytes& b) { b[4] = 2; }), "unsupported qz3 version 2"},
      {"qz3 hash 0", with(qz3, [](base::Bytes& b) { b[6] = 0; }), "unsupported qz3 hash algorithm 0"},
      {"qz3 compression 2", with(qz3, [](base::Bytes& b) { b[7] = 2; }), "unsupported qz3 compression algorithm 2"},
      {"qz3 encryption 3", with(qz3, [](base::Bytes& b) { b[8] = 3; }), "unsupported qz3 encryption algorithm 3"},
      {"qz3 chunking 0", with(qz3, [](base::Bytes& b) { b[9] = 0; }), "unsupported qz3 chunking algorithm 0"},
      {"qz3 chunk size 0", with(qz3, [](base::Bytes& b) { b[15] = 0; }), "qz3 invalid chunk size 0"},
      {"qz3 chunk size over 64 MiB", with(qz3, [](base::Bytes& b) { b[12] = 0x04, b[15] = 1; }),
       "qz3 chunk size 67108865 exceeds max 67108864"},
      {"qz3 count overflow", with(qz3, [](base::Bytes& b) { b[15] = 1, b[16] = 1; }),
       "qz3 chunk count overflows uint32"},
      {"qz3 declared size altered", with(qz3, [](base::Bytes& b) { b[21] = 0xff; }), "qz3 decrypt chunk 0: "},
      {"qz3 stored size over S+1040", with(qz3, [](base::Bytes& b) { b[26] = 0x10; }),
       "qz3 chunk 0: storedSize 4120 exceeds max 1048"},
      {"qz3 trailing", with(qz3, [](base::Bytes& b) { b.push_back(0); }),
       "qz3 trailing data after final chunk: 1 bytes"},
  };
  for (const Case& c : cases) {
    auto r = d.Decrypt(c.rec);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message();
  }
  // CompressionAlg 1 in the header is accepted; each chunk's flag decides.
  EXPECT_TRUE(ParseQZ3Header(with(qz3, [](base::Bytes& b) { b[7] = 1; })).ok());
}

TEST(Records, QZ3WithoutHeaderBindingAndCompressedChunks) {
  // A QZ3 record sealed with Flags 0 (no associated data), one chunk a zstd
  // frame: it opens; a size mismatch is reported.
  auto g = *Gcm::New(Key());
  auto zstd = compress::NewZstdCompressorWithLimit(1, 0, nullptr);
  const std::string plain = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  base::Bytes frame = *zstd->Compress(base::AsBytes(plain));
  auto build = [&](uint64_t declared) {
    // The values follow the field order of QZ3Header: Flags is 0, CompressionAlg 1, KeyVersion 7
    // and ChunkSize 64. Reordering the struct would silently change this header.
    QZ3Header h{1, 0, 1, 1, 1, 1, 7, 64, declared};
    auto hb = h.Bytes();
    base::Bytes rec(hb.begin(), hb.end());
    // The length covers the compressed frame and its tag, not the size of the plaintext.
    uint32_t L = static_cast<uint32_t>(frame.size() + 16);
    for (int s = 24; s >= 0; s -= 8) rec.push_back(static_cast<uint8_t>(L >> s));
    // Bit 0 of the chunk flag marks the zstd frame; the reader goes by this and not by the
    // header's CompressionAlg.
    rec.push_back(1);
    size_t iv = rec.size();
    // The fill leaves twelve 0x42 bytes as the IV, and Seal overwrites everything after them.
    rec.resize(iv + 12 + L, 0x42);
    EXPECT_TRUE(g->Seal(base::ByteView(rec.data() + iv, 12), frame, {}, rec.data() + iv + 12).ok());
    return rec;
  };
  Decryptor d(Key(), 0);
  auto ok = d.Decrypt(build(plain.size()));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(Str(*ok), plain);
  // 40 is still below the chunk size of 64, so one chunk is expected and it opens. Only the final
  // comparison of sizes can notice the missing 8 bytes.
  auto bad = d.Decrypt(build(40));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "qz3 plaintext size mismatch: header 40, decrypted 32");
}

TEST(Records, ChunkSizeMismatchFails) {
  Encryptor e(Key(), 16);
  // 40 bytes with S = 16 give sealed parts of 32, 32 and 24 bytes. A reader set to 8 cuts the
  // first at 24 and one set to 32 takes 48, so the tag of chunk 0 fails either way.
  base::Bytes rec = *e.Encrypt(base::Bytes(40, 1));
  EXPECT_FALSE(Decryptor(Key(), 8).Decrypt(rec).ok());
  EXPECT_FALSE(Decryptor(Key(), 32).Decrypt(rec).ok());
  EXPECT_TRUE(Decryptor(Key(), 16).Decrypt(rec).ok());
}

TEST(Records, KeyRulesAndClose) {
  base::Bytes k16(16, 1);
  const std::string msg = "invalid encryption key length 16: expected 32 bytes (AES-256) or empty for no encryption";
  // The constructor accepts the 16-byte key, and the error appears only at this first call.
  auto r1 = Encryptor(k16, 0).Encrypt(base::AsBytes("x"));
  auto r2 = Decryptor(k16, 0).Decrypt(Hex(kQz1Small));
  ASSERT_FALSE(r1.ok());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r1.error().message(), msg);
  EXPECT_EQ(r2.error().message(), msg);
  // An empty key passes the length rule, so the failure comes from making the cipher and has a
  // different prefix.
  auto r3 = Encryptor(base::Bytes(), 0).Encrypt(base::AsBytes("x"));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().message().rfind("aes cipher: ", 0), 0u);

  Encryptor e(Key(), 0);
  ASSERT_TRUE(e.Close().ok());
  // Closing twice must succeed.
  ASSERT_TRUE(e.Close().ok());
  auto r4 = e.Encrypt(base::AsBytes("x"));
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().message(), "encryptor is closed");
  // The wiped copy keeps its length, so the loop below really looks at 32 zero bytes and not at an
  // empty view.
  EXPECT_EQ(e.key().view().size(), 32u);
  for (uint8_t b : e.key().view()) EXPECT_EQ(b, 0);
  Decryptor d(Key(), 0);
  (void)d.Close();
  EXPECT_EQ(d.Decrypt(Hex(kQz1Small)).error().message(), "decryptor is closed");
}

TEST(Metadata, GoldenKeyAndRecord) {
  base::SecretBytes mk = DeriveMetadataKey(Key());
  EXPECT_EQ(base::HexEncode(mk.view()), kMetadataKey);
  // Deriving again must give the same key, or manifests written earlier could not be opened.
  EXPECT_EQ(base::HexEncode(DeriveMetadataKey(Key()).view()), kMetadataKey);
  auto r = DecryptManifest(Hex(kQvm1), Key());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Str(*r), "{\"manifest\":true}");
  auto r2 = DecryptIfEncrypted(Hex(kQvm1), Key());
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, *r);
}

TEST(Metadata, RoundTripFallbackAndErrors) {
  base::Bytes rec = *EncryptManifest(base::ByteView(), Key());
  // An empty manifest still takes 4 + 12 + 16 = 32 bytes.
  EXPECT_EQ(rec.size(), 32u);
  EXPECT_EQ(std::memcmp(rec.data(), "QVM1", 4), 0);
  EXPECT_TRUE(DecryptManifest(rec, Key())->empty());
  // Equal payloads under one key must give different records, which rules out a fixed IV.
  EXPECT_NE(*EncryptManifest(base::AsBytes("x"), Key()), *EncryptManifest(base::AsBytes("x"), Key()));

  // Sealed directly under the master key: the second attempt opens it.
  auto g = *Gcm::New(Key());
  // The magic and a hand-picked IV of 1..12; the resize below adds room for the 2-byte payload and
  // its tag.
  base::Bytes direct = {'Q', 'V', 'M', '1', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  direct.resize(16 + 2 + 16);
  ASSERT_TRUE(g->Seal(base::ByteView(direct.data() + 4, 12), base::AsBytes("hi"), {}, direct.data() + 16).ok());
  EXPECT_EQ(Str(*DecryptManifest(direct, Key())), "hi");

  base::Bytes other(32, 0xee);
  auto wrong = DecryptManifest(rec, other);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "decrypt: cipher: message authentication failed");
  // The wrapped error must still be recognisable as ErrAuthFailed, so callers need not compare the
  // message text.
  EXPECT_TRUE(base::Is(wrong.error(), ErrAuthFailed));
  EXPECT_EQ(DecryptManifest(base::AsBytes("QVM1"), Key()).error().message(), "small blob too short: 0 bytes");
  EXPECT_EQ(DecryptManifest(base::AsBytes("QZ1"), Key()).error().message(), "not a QVM1 manifest");

  // Without a key, data that has no known magic comes back unchanged; a known magic without a key
  // is an error, as the next check shows.
  EXPECT_EQ(Str(*DecryptIfEncrypted(base::AsBytes("abc"), {})), "abc");
  EXPECT_EQ(DecryptIfEncrypted(Hex(kQz1Small), {}).error().message(),
            "encrypted blob requires key but none provided (magic \"QZ1\\x00\")");
  EXPECT_EQ(DecryptIfEncrypted(Hex(kQz1Small), base::Bytes(16, 1)).error().message(),
            "invalid encryption key length 16: expected 32 bytes (AES-256) or empty for no encryption");
  // Once a key is given, an unknown magic is refused and the data is not passed through as
  // plaintext.
  EXPECT_EQ(DecryptIfEncrypted(base::AsBytes("PK\x03\x04zzzz"), Key()).error().message(),
            "unknown magic \"PK\\x03\\x04\": expected QZ1, QZ2, QZ3, or QVM1");
}

}  // namespace
}  // namespace ombrel::crypto
