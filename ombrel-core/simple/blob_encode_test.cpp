/*
 * Checks the encoder end to end on real files in a temporary directory, with a local store behind
 * it. The fixture writes a file, runs one encoder method and, for encrypted cases, opens the
 * record again with the same key to look at the payload. Inputs are generated from fixed seeds or
 * a repeating text, so whether they compress is known beforehand. The remaining tests cover the
 * extension table, existence lookups against a failing store, and the buffer pools.
 */
#include "ombrel-core/simple/blob_encode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/records.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/testing/testing.h"

namespace ombrel::simple {
namespace {

namespace fs = std::filesystem;

// The zstd frame magic in file order, that is 0xFD2FB528 in little-endian.
constexpr uint8_t kZstd[4] = {0x28, 0xB5, 0x2F, 0xFD};

bool isFrame(base::ByteView b) { return b.size() >= 4 && std::memcmp(b.data(), kZstd, 4) == 0; }

// Random bytes do not compress, so their frame is never smaller; the fixed seed gives the same
// data on each run.
base::Bytes encodeRandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  base::Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Repeats nine characters, so any long enough result shrinks strongly under zstd.
base::Bytes encodeTextBytes(size_t n) {
  base::Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>("abcdefgh "[i % 9]);
  return out;
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { key = encodeRandomBytes(32, 7); }

  // Truncates an existing file, so a test can restore the original content by writing the same
  // name again.
  std::string write(const std::string& name, base::ByteView data) {
    fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p.string();
  }

  std::unique_ptr<BlobEncoder> encoder(bool encrypted, bool cdc = false) {
    BlobEncoderOptions o;
    if (encrypted) o.key = key;
    o.cdc = cdc;
    // Each call opens the same "repo" directory, so blobs stored through one encoder are visible
    // to the next within a test.
    store = NewLocalBlobStore((dir / "repo").string());
    return std::make_unique<BlobEncoder>(store, o);
  }

  // Opens a sealed record with the fixture's key. On failure it records a test error and returns
  // empty bytes, so the caller's comparison can still run.
  base::Bytes unseal(base::ByteView rec) {
    auto d = crypto::NewDecryptor(key, crypto::kDefaultRecordChunkSize);
    auto p = d->Decrypt(rec);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : base::Bytes{};
  }

  // Declared before dir, which is initialised from its path; members are built in declaration
  // order.
  base::testing::TempDir tmp_{"blob_encode_test"};
  fs::path dir = tmp_.path();
  base::Bytes key;
  std::shared_ptr<LocalBlobStore> store;
  base::Context ctx = base::Context::Background();
};

TEST(IncompressibleTest, ExtensionsIgnoreCaseAndPagingFilesMatchByName) {
  struct Case {
    const char* path;
    bool want;
  };
  // The less obvious cases are a suffix on a directory, which must not count, a file that is
  // nothing but a suffix, and "other.sys", which shows that paging files match by full name and
  // not by ".sys".
  for (const Case& c : {Case{"photos/IMG_1.JPG", true}, Case{"a.tar.gz", true}, Case{"C:\\x\\movie.MKV", true},
                        Case{"notes.txt", false}, Case{"dir.jpg/readme", false}, Case{"sys/PageFile.SYS", true},
                        Case{"hiberfil.sys", true}, Case{"other.sys", false}, Case{"Makefile", false},
                        Case{"archive.nupkg", true}, Case{".jpg", true}}) {
    EXPECT_EQ(isLikelyIncompressible(c.path), c.want) << c.path;
  }
}

TEST_F(EncoderTest, CompressionRule) {
  struct Case {
    const char* name;
    bool encrypted;
    size_t size;
    bool text;
    bool wantFrame;
  };
  // The pair 65535 and 65536 pins both sides of the minimum payload. Elsewhere one condition at a
  // time prevents the frame: a listed name, random data, or a single blob without encryption.
  for (const Case& c : {
           Case{"doc.txt", true, 102400, true, true},       // compressible, sealed frame
           Case{"PHOTO.JPG", true, 102400, true, false},    // listed kind: plaintext
           Case{"edge.txt", true, 65535, true, false},      // too short to compress
           Case{"edge2.txt", true, 65536, true, true},      // long enough
           Case{"noise.txt", true, 102400, false, false},   // frame not smaller
           Case{"plain.txt", false, 1048576, true, false},  // plain single blob: raw
           Case{"dir/pagefile.sys", true, 102400, true, false},
       }) {
    SCOPED_TRACE(c.name);
    auto enc = encoder(c.encrypted);
    base::Bytes data = c.text ? encodeTextBytes(c.size) : encodeRandomBytes(c.size, 3);
    std::string p = write(c.name, data);
    auto blob = enc->hashAndEncryptFile(ctx, p, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(blob.ok()) << blob.error().message();
    EXPECT_EQ(blob->size, static_cast<int64_t>(c.size));
    // The plain case also enters through hashAndEncryptFile, which hands it on to hashOnlyFile, so
    // its stored bytes are the payload itself.
    base::Bytes payload = c.encrypted ? unseal(blob->stored) : blob->stored;
    if (c.encrypted) {
      EXPECT_EQ(std::memcmp(blob->stored.data(), "QZ1\0", 4), 0);
    }
    EXPECT_EQ(isFrame(payload), c.wantFrame);
    if (!c.wantFrame) {
      EXPECT_EQ(payload, data);
    }
  }
}

TEST_F(EncoderTest, PayloadsThatLookLikeRecordsOrFramesAreAlwaysFramed) {
  const uint8_t zstd[] = {0x28, 0xB5, 0x2F, 0xFD, 9};
  for (bool encrypted : {false, true}) {
    // The zstd prefix is built with an explicit length, because the array has no terminating zero.
    for (std::string prefix : {std::string("QZ1"), std::string("QZ2"), std::string("QZ3"), std::string("QZR1"),
                               std::string("QVM1"), std::string(reinterpret_cast<const char*>(zstd), 5)}) {
      SCOPED_TRACE(prefix + (encrypted ? " encrypted" : " plain"));
      base::Bytes data(prefix.begin(), prefix.end());
      data.push_back(0);
      // The data stays under 30 bytes, far below the compression minimum, so a frame here can come
      // only from the forced rule.
      data.insert(data.end(), 20, 'x');
      auto enc = encoder(encrypted);
      std::string p = write("f", data);
      auto blob = enc->hashAndEncryptFile(ctx, p, static_cast<int64_t>(data.size()));
      ASSERT_TRUE(blob.ok());
      base::Bytes payload = encrypted ? unseal(blob->stored) : blob->stored;
      ASSERT_TRUE(isFrame(payload));
      // Being framed is not enough; the original bytes, including the misleading prefix, must come
      // back.
      auto back = compress::SharedBlobZstd()->Decompress(payload);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, data);
      // A small chunk of a plain repository (no record around it) as well.
      auto chunk = enc->encode(data, true, false);
      ASSERT_TRUE(chunk.ok());
      EXPECT_TRUE(isFrame(encrypted ? unseal(*chunk) : *chunk));
    }
  }
}

// The chunk encoder builds its record in one large buffer: the stored form
// is the one of encode, byte for byte in a plain repository and the same
// payload under the seal in an encrypted one.
TEST_F(EncoderTest, ChunkRecordsMatchTheGeneralEncoding) {
  const uint8_t zstd[] = {0x28, 0xB5, 0x2F, 0xFD, 9};
  base::Bytes framedLook(zstd, zstd + sizeof zstd);
  framedLook.insert(framedLook.end(), 100000, 'y');
  struct Case {
    const char* name;
    base::Bytes data;
    bool compressible;
  };
  // Each case steers both encoders down one branch: a frame that pays, one that is thrown away,
  // compression switched off, input too short, and a forced frame despite compressible being
  // false.
  const Case cases[] = {
      {"text", encodeTextBytes(3 << 20), true},
      {"noise", encodeRandomBytes(2 << 20, 8), true},
      {"listed kind", encodeTextBytes(1 << 20), false},
      {"short text", encodeTextBytes(65535), true},
      {"looks framed", framedLook, false},
  };
  for (bool encrypted : {false, true}) {
    auto enc = encoder(encrypted);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? " encrypted" : " plain"));
      auto general = enc->encode(c.data, c.compressible, false);
      auto chunk = enc->encodeChunk(c.data, c.compressible);
      ASSERT_TRUE(general.ok() && chunk.ok());
      base::Bytes got(chunk->view().begin(), chunk->view().end());
      if (!encrypted) {
        EXPECT_EQ(got, *general);
        // Without a seal the output is deterministic, so the byte comparison settles it.
        continue;
      }
      ASSERT_EQ(got.size(), general->size());
      EXPECT_EQ(std::memcmp(got.data(), "QZ1\0", 4), 0);
      // Each record has its own IV, so the sealed bytes differ; only length, magic and opened
      // payload can be compared.
      EXPECT_EQ(unseal(got), unseal(*general));
    }
  }
}

TEST_F(EncoderTest, FixedChunksKeepOrRereadAndDetectChangesBetweenPasses) {
  // 41943045 bytes: ten chunks of 4194304 and a last one of 5, hence the 11 expected below.
  const size_t size = 40 * 1048576 + 5;
  base::Bytes data = encodeRandomBytes(size, 11);
  std::string p = write("big.bin", data);
  auto enc = encoder(true);
  // Without kept bytes the upload has to read the file again, which is the pass the cases below
  // disturb.
  auto hashed = enc->hashFileWithChunks(ctx, p, static_cast<int64_t>(size), false);
  ASSERT_TRUE(hashed.ok());
  ASSERT_EQ(hashed->chunks.size(), 11u);
  EXPECT_TRUE(hashed->chunkBytes.empty());
  EXPECT_EQ(hashed->size, static_cast<int64_t>(size));

  struct Case {
    const char* name;
    std::function<void()> mutate;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"rewritten",
       [&] {
         base::Bytes d = data;
         // Offset 12582922 is the eleventh byte of chunk 3, so chunks 0 to 2 still match their
         // hashes.
         d[3 * 4194304 + 10] ^= 0xFF;
         write("big.bin", d);
       },
       "chunk 3 content changed since hash"},
      {"cut at a chunk boundary", [&] { fs::resize_file(p, 5 * 4194304); },
       "read chunk 5: file truncated (expected 4194304 bytes, got 0)"},
      {"cut inside a chunk", [&] { fs::resize_file(p, 5 * 4194304 + 100); },
       "read chunk 5: file truncated (expected 4194304 bytes, got 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's damage, so that each mutation starts from the content that was
    // hashed.
    write("big.bin", data);
    c.mutate();
    auto [bytes, st] = enc->uploadChangedChunks(ctx, p, hashed->chunks, {}, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_GT(bytes, 0);  // chunks before the fault stay stored
  }

  // Unchanged: every chunk is stored; with a present baseline only new ones.
  write("big.bin", data);
  auto [all, st] = enc->uploadChangedChunks(ctx, p, hashed->chunks, {}, nullptr);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(all, static_cast<int64_t>(size));
  // The first three chunks are in the store from the upload just above. The baseline check
  // therefore finds them, and 41943045 - 12582912 = 29360133 bytes remain to be sent.
  std::vector<ChunkRef> base(hashed->chunks.begin(), hashed->chunks.begin() + 3);
  auto [some, st2] = enc->uploadChangedChunks(ctx, p, hashed->chunks, {}, &base);
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(some, static_cast<int64_t>(size) - 3 * 4194304);
}

TEST_F(EncoderTest, FixedChunksReadOnlyTheScannedSize) {
  base::Bytes data = encodeTextBytes(9 * 1048576);
  std::string p = write("grown.txt", data);
  auto enc = encoder(false);
  // The file has 9 MiB but is passed as 5 MiB, as if it had grown after the scan: one chunk of 4
  // MiB and one of 1 MiB must result, and the rest stays unread.
  auto hashed = enc->hashFileWithChunks(ctx, p, 5 * 1048576, true);
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed->size, 5 * 1048576);
  ASSERT_EQ(hashed->chunks.size(), 2u);
  EXPECT_EQ(hashed->chunks[1].Size, 1048576);
  ASSERT_EQ(hashed->chunkBytes.size(), 2u);
}

// A store whose existence tests can be refused or broken.
class RefusingStore : public LocalBlobStore {
 public:
  using LocalBlobStore::LocalBlobStore;
  // While this is OK, lookups go to the real store; once set, both the single and the batch lookup
  // return it.
  base::Status failure;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override {
    if (!failure.ok()) return failure.error();
    return LocalBlobStore::Exists(ctx, key);
  }
  base::Result<std::unordered_map<std::string, bool>> ExistsBatch(const base::Context& ctx,
                                                                  const std::vector<std::string>& keys) override {
    if (!failure.ok()) return failure.error();
    return LocalBlobStore::ExistsBatch(ctx, keys);
  }
};

TEST_F(EncoderTest, BlobsExistTellsPermissionFailuresFromOthers) {
  auto s = std::make_shared<RefusingStore>((dir / "r").string());
  BlobEncoder enc(s, {});
  const std::string a(64, 'a'), b(64, 'b');
  ASSERT_TRUE(s->Put(ctx, a, base::AsBytes("x")).ok());
  // The repeated hash must collapse into one entry, which is why two results are expected for
  // three inputs.
  auto ok = enc.blobsExist(ctx, {a, b, a});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_TRUE(ok->at(a));
  EXPECT_FALSE(ok->at(b));

  s->failure = base::Error::OfKind(ErrBlobStorePermissionDenied, "denied");
  auto denied = enc.blobsExist(ctx, {a});
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(base::Is(denied.error(), ErrBlobStorePermissionDenied));
  // The prefix shows that the batch lookup itself ended the check, without going on to single
  // ones.
  EXPECT_EQ(denied.error().message().rfind("batch blob exists check: ", 0), 0u);

  s->failure = base::Error("disk hiccup");
  auto other = enc.blobsExist(ctx, {a});
  ASSERT_TRUE(other.ok());
  // Here the batch fails, then the single lookup fails too, so a blob that is really stored is
  // reported as absent instead of raising an error.
  EXPECT_FALSE(other->at(a));
}

TEST(ChunkBufTest, PoolsRecycleOnlyExactSizes) {
  base::Bytes small = getChunkBuf(100);
  EXPECT_EQ(small.size(), kPoolBuf4M);
  const uint8_t* p = small.data();
  putChunkBuf(std::move(small));
  base::Bytes again = getChunkBuf(4194304);
  // The same address proves reuse: the pool hands out the buffer returned last, and asking for 100
  // bytes or for the full 4 MiB leads to the same class.
  EXPECT_EQ(again.data(), p);
  putChunkBuf(std::move(again));
  // One byte over the first class moves to the second; beyond 16 MiB the buffer has exactly the
  // requested size.
  EXPECT_EQ(getChunkBuf(4194305).size(), kPoolBuf16M);
  EXPECT_EQ(getChunkBuf(20000000).size(), 20000000u);
}

}  // namespace
}  // namespace ombrel::simple
