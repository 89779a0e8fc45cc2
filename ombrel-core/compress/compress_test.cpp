#include "ombrel-core/compress/compress.h"

#include <gtest/gtest.h>
#include <snappy-c.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to read a frame's window
#include <zstd.h>

#include <random>
#include <thread>

#include "ombrel-core/compress/s2.h"

namespace ombrel::compress {
namespace {

base::Bytes Sample(size_t n, uint32_t seed = 1) {
  // Compressible but not trivial: words from a small vocabulary plus noise.
  std::mt19937 rng(seed);
  static const char* words[] = {"backup ", "tarnel ", "chunk ", "blob ", "manifest ", "repository ", "\x01\x02"};
  base::Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    if (rng() % 5 == 0) {
      out.push_back(static_cast<uint8_t>(rng()));
      continue;
    }
    const char* w = words[rng() % 7];
    for (const char* p = w; *p && out.size() < n; ++p) out.push_back(static_cast<uint8_t>(*p));
  }
  return out;
}

// The frames of in read through a frame reader, piece bytes at a time.
base::Result<base::Bytes> readAll(ZstdCompressor& codec, const base::Bytes& in, size_t piece) {
  auto r = codec.NewFrameReader(in);
  if (!r.ok()) return r.error();
  base::Bytes out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto n = (*r)->Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(NewCompressor, NamesAndLevels) {
  struct Case {
    const char* name;
    int level;
    std::string type;
    int want;
  };
  const Case cases[] = {{"ZSTD", 5, "zstd", 5},        {"", 5, "zstd", 5},           {"zstd", 0, "zstd", 1},
                        {"zstd", 23, "zstd", 1},       {"deflate", 0, "deflate", 9}, {"deflate", 4, "deflate", 4},
                        {"deflate", 10, "deflate", 9}, {"s2", 7, "s2", 1},           {"s2", 0, "s2", 0},
                        {"s2", -1, "s2", 1},           {"none", 3, "none", 0}};
  for (const Case& c : cases) {
    auto comp = NewCompressor(c.name, c.level);
    EXPECT_EQ(comp->Type(), c.type) << c.name;
    if (auto z = std::dynamic_pointer_cast<ZstdCompressor>(comp)) {
      EXPECT_EQ(z->level(), c.want) << c.name;
    }
    if (auto d = std::dynamic_pointer_cast<DeflateCompressor>(comp)) {
      EXPECT_EQ(d->level(), c.want) << c.name;
    }
    if (auto s = std::dynamic_pointer_cast<S2Compressor>(comp)) {
      EXPECT_EQ(s->level(), c.want) << c.name;
    }
  }
  EXPECT_EQ(NewCompressor("none", 0), NewCompressor("none", 9));  // one shared value
}

TEST(Codecs, RoundTripsAndMagic) {
  const std::vector<base::Bytes> inputs = {{}, {0x42}, Sample(70000), Sample(300000, 2)};
  for (const char* name : {"zstd", "s2", "deflate", "none"}) {
    for (int level : {0, 1}) {
      auto c = NewCompressor(name, level);
      for (const auto& in : inputs) {
        auto z = c->Compress(in);
        ASSERT_TRUE(z.ok()) << name;
        auto back = c->Decompress(*z);
        ASSERT_TRUE(back.ok()) << name << " " << in.size() << ": " << back.error().message();
        EXPECT_EQ(*back, in) << name << " " << in.size();
        if (std::string(name) == "none") {
          EXPECT_FALSE(c->IsCompressed(*z));
        } else if (!in.empty()) {
          EXPECT_TRUE(c->IsCompressed(*z)) << name;
          if (in.size() > 1000) {
            EXPECT_LT(z->size(), in.size()) << name;
          }
        }
      }
    }
  }
  auto z = NewCompressor("zstd", 1);
  EXPECT_TRUE(z->Compress({})->empty());
  EXPECT_FALSE(z->IsCompressed(base::Bytes{0x28, 0xB5, 0x2F}));
  auto s2 = NewCompressor("s2", 0);
  EXPECT_TRUE(s2->IsCompressed(base::ToBytes(std::string("\xff\x06\x00\x00sNaPpY", 10))));
  EXPECT_TRUE(s2->IsCompressed(base::ToBytes(std::string("\xff\x06\x00\x00S2sTwO", 10))));
  EXPECT_FALSE(s2->IsCompressed(base::ToBytes(std::string("\xff\x06\x00\x00S2sTw", 9))));
  auto d = NewCompressor("deflate", 1);
  EXPECT_TRUE(d->IsCompressed(base::Bytes{0x78, 0x00}));
  EXPECT_FALSE(d->IsCompressed(base::Bytes{0x78}));
}

TEST(Zstd, SizeCapsAndErrors) {
  // The rule at a small cap; the default cap is checked end to end in the
  // integration run (compress_cap_test.cpp).
  const size_t limit = size_t{1} << 20;
  base::Bytes big(limit + 1, 0);
  auto enc = NewZstdCompressorWithLimit(1, 0, nullptr);
  base::Bytes frame = *enc->Compress(big);
  auto small = NewZstdCompressorWithLimit(1, static_cast<int64_t>(limit), nullptr);
  auto r = small->Decompress(frame);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrDecompressedTooLarge));
  // Exactly at the cap decodes.
  big.pop_back();
  EXPECT_EQ(small->Decompress(*enc->Compress(big))->size(), limit);
  // Without a declared content size (streamed frame) the cap still holds.
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    base::Bytes out(ZSTD_compressBound(limit + 1));
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    base::Bytes zeros(1 << 16, 0);
    for (size_t done = 0; done <= limit; done += zeros.size()) {
      ZSTD_inBuffer in{zeros.data(), std::min(zeros.size(), limit + 1 - done), 0};
      ZSTD_compressStream2(c, &ob, &in, ZSTD_e_continue);
    }
    ZSTD_inBuffer empty{nullptr, 0, 0};
    while (ZSTD_compressStream2(c, &ob, &empty, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    ASSERT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_TRUE(base::Is(small->Decompress(out), ErrDecompressedTooLarge));
  }
  // Truncated, altered and trailing input fail with the codec's error.
  base::Bytes good = *enc->Compress(Sample(5000));
  for (auto mutate : std::vector<std::function<void(base::Bytes&)>>{
           [](base::Bytes& b) { b.erase(b.end() - 3, b.end()); }, [](base::Bytes& b) { b[b.size() - 1] ^= 0xff; },
           [](base::Bytes& b) { b.push_back(7); }, [](base::Bytes& b) { b.erase(b.begin() + 5, b.end()); }}) {
    base::Bytes bad = good;
    mutate(bad);
    auto rb = enc->Decompress(bad);
    EXPECT_FALSE(rb.ok());
    if (!rb.ok()) {
      EXPECT_FALSE(base::Is(rb.error(), ErrDecompressedTooLarge));
    }
  }
  // Two frames back to back decode to both contents.
  base::Bytes two = *enc->Compress(base::AsBytes("ab"));
  base::Bytes second = *enc->Compress(base::AsBytes("cd"));
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(base::AsString(*enc->Decompress(two)), "abcd");
}

// Frames read a piece at a time give what Decompress gives: the same bytes
// for good input (two frames back to back, nothing), a failure for cut,
// altered or trailing input, and the cap's error past the cap.
TEST(Zstd, FrameReaderInPieces) {
  auto z = NewZstdCompressorWithLimit(1, 0, nullptr);
  base::Bytes two = *z->Compress(Sample(300000));
  base::Bytes second = *z->Compress(base::AsBytes("cd"));
  two.insert(two.end(), second.begin(), second.end());
  for (const base::Bytes& good : {*z->Compress(Sample(5000)), two, base::Bytes()}) {
    for (size_t piece : {size_t{1}, size_t{777}, size_t{1} << 20}) {
      auto got = readAll(*z, good, piece);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *z->Decompress(good)) << piece;
    }
  }
  base::Bytes good = *z->Compress(Sample(5000));
  for (auto mutate : std::vector<std::function<void(base::Bytes&)>>{
           [](base::Bytes& b) { b.erase(b.end() - 3, b.end()); }, [](base::Bytes& b) { b[b.size() - 1] ^= 0xff; },
           [](base::Bytes& b) { b.push_back(7); }, [](base::Bytes& b) { b.erase(b.begin() + 5, b.end()); }}) {
    base::Bytes bad = good;
    mutate(bad);
    EXPECT_FALSE(z->Decompress(bad).ok());
    EXPECT_FALSE(readAll(*z, bad, 4096).ok());
  }
  const size_t limit = size_t{1} << 20;
  auto small = NewZstdCompressorWithLimit(1, static_cast<int64_t>(limit), nullptr);
  auto over = readAll(*small, *z->Compress(base::Bytes(limit + 1, 0)), 65536);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.error(), ErrDecompressedTooLarge));
  EXPECT_EQ(readAll(*small, *z->Compress(base::Bytes(limit, 0)), 65536)->size(), limit);
  ASSERT_TRUE(z->Close().ok());
  EXPECT_EQ(z->NewFrameReader(good).error().message(), "zstd compressor is closed");
}

// A frame fed in pieces decodes to the whole input, after what the output
// held already, declares its size, and returns its encoder to the pool
// however it ends; input of another size than declared fails.
TEST(Zstd, FrameWriterInPieces) {
  auto z = NewZstdCompressorWithLimit(1, 0, nullptr);
  const base::Bytes in = Sample(700000, 3);
  for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{7}}) {
    SCOPED_TRACE(piece);
    base::Bytes out = {'h', 'e', 'a', 'd'};
    auto w = z->NewFrameWriter(in.size(), &out);
    ASSERT_TRUE(w.ok()) << w.error().message();
    for (size_t at = 0; at < in.size(); at += piece) {
      ASSERT_TRUE((*w)->Write(base::ByteView(in).subspan(at, std::min(piece, in.size() - at))).ok());
    }
    ASSERT_TRUE((*w)->Finish().ok());
    EXPECT_FALSE((*w)->Write(base::AsBytes("x")).ok());
    ASSERT_EQ(base::AsString(base::ByteView(out).first(4)), "head");
    const base::ByteView frame = base::ByteView(out).subspan(4);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), in.size());
    EXPECT_EQ(*z->Decompress(frame), in);
  }
  for (size_t declared : {in.size() - 1, in.size() + 1}) {
    SCOPED_TRACE(declared);
    base::Bytes out;
    auto w = z->NewFrameWriter(declared, &out);
    ASSERT_TRUE(w.ok());
    base::Status st = (*w)->Write(in);
    if (st.ok()) st = (*w)->Finish();
    EXPECT_FALSE(st.ok());
  }
  // Abandoned writers gave their encoders back: every one can be lent again.
  std::vector<std::unique_ptr<ZstdFrameWriter>> all;
  std::vector<base::Bytes> outs(z->poolSize());
  for (size_t i = 0; i < z->poolSize(); ++i) {
    auto w = z->NewFrameWriter(2, &outs[i]);
    ASSERT_TRUE(w.ok());
    all.push_back(std::move(*w));
  }
  all.clear();
  EXPECT_EQ(base::AsString(*z->Decompress(*z->Compress(base::AsBytes("ok")))), "ok");
  EXPECT_TRUE(z->Close().ok());
  base::Bytes after;
  EXPECT_EQ(z->NewFrameWriter(1, &after).error().message(), "zstd compressor is closed");
}

// A frame whose size is declared when it ends names the bytes written,
// whatever width its size field needs and however the text was cut, after
// what the output held already; it decodes to the input, whole and in
// pieces, and a decoder refuses it once the declared size is wrong.
TEST(Zstd, FrameWriterDeclaresTheSizeAtTheEnd) {
  auto z = NewZstdCompressorWithLimit(1, 0, nullptr);
  struct Case {
    size_t size;
    size_t piece;
  };
  // 0 and 255 below the two-byte field, 256 and 65791 its ends, 65792 the
  // first of four bytes.
  for (const Case c : std::vector<Case>{
           {0, 1}, {1, 1}, {255, 7}, {256, 256}, {65791, 4096}, {65792, 65792}, {700000, 65536}, {700000, 7}}) {
    SCOPED_TRACE(testing::Message() << c.size << " in pieces of " << c.piece);
    const base::Bytes in = Sample(c.size, 5);
    base::Bytes out = {'h', 'e', 'a', 'd'};
    auto w = z->NewFrameWriter(&out);
    ASSERT_TRUE(w.ok()) << w.error().message();
    for (size_t at = 0; at < in.size(); at += c.piece) {
      ASSERT_TRUE((*w)->Write(base::ByteView(in).subspan(at, std::min(c.piece, in.size() - at))).ok());
    }
    ASSERT_TRUE((*w)->Finish().ok());
    w->reset();
    ASSERT_EQ(base::AsString(base::ByteView(out).first(4)), "head");
    base::Bytes frame(out.begin() + 4, out.end());
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), c.size);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(*z->Decompress(frame), in);
    auto back = readAll(*z, frame, 1000);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, in);
    if (c.size >= 256) {
      // One more than written in the size field (its lowest byte, just
      // after the window descriptor): the decoded length no longer fits.
      base::Bytes wrong = frame;
      ASSERT_EQ(wrong[4] & 0x20, 0);
      wrong[6] = static_cast<uint8_t>(wrong[6] + 1);
      EXPECT_FALSE(z->Decompress(wrong).ok());
    }
  }
}

// A frame compressed by the encoder's threads declares its size and
// decodes to the text, whole and in pieces; the codec's frames after it are
// one thread's again, byte for byte those of a codec that never had threads.
TEST(Zstd, ThreadedFrameDecodesToTheTextAndLeavesLaterFramesOneThreads) {
  const auto z = NewZstdCompressorWithLimit(1, 0, nullptr, kManifestWindowLog);
  const base::Bytes in = Sample(5 << 20, 9);
  auto write = [&in](ZstdCompressor& codec, int workers) {
    base::Bytes out;
    auto w = workers > 0 ? codec.NewFrameWriter(&out, workers) : codec.NewFrameWriter(&out);
    EXPECT_TRUE(w.ok());
    for (size_t at = 0; at < in.size(); at += 65536) {
      EXPECT_TRUE((*w)->Write(base::ByteView(in).subspan(at, std::min<size_t>(65536, in.size() - at))).ok());
    }
    EXPECT_TRUE((*w)->Finish().ok());
    return out;
  };
  const base::Bytes threaded = write(*z, 3);
  EXPECT_EQ(ZSTD_getFrameContentSize(threaded.data(), threaded.size()), in.size());
  EXPECT_EQ(ZSTD_findFrameCompressedSize(threaded.data(), threaded.size()), threaded.size());
  EXPECT_EQ(*z->Decompress(threaded), in);
  auto back = readAll(*z, threaded, 4096);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, in);
  const auto fresh = NewZstdCompressorWithLimit(1, 0, nullptr, kManifestWindowLog);
  const base::Bytes single = write(*fresh, 0);
  for (size_t k = 0; k < z->poolSize() + 1; ++k) EXPECT_EQ(write(*z, 0), single) << k;
  if (ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound > 0) {
    EXPECT_NE(threaded, single) << "a library with threads wrote the frame on one";
  }
}

// Frames of a large window, written and read in pieces, free their
// contexts once done rather than keep them idle; the pool makes new ones
// in their place, so more such frames than the pool holds run one after
// another, and afterwards every one of its contexts can still be lent at
// once.
TEST(Zstd, LargeStreamingFramesFreeTheirContextsAndThePoolMakesNewOnes) {
  auto z = NewZstdCompressorWithLimit(1, 0, nullptr);
  const base::Bytes in = Sample(3 << 20, 7);
  for (size_t k = 0; k < z->poolSize() + 2; ++k) {
    SCOPED_TRACE(k);
    base::Bytes frame;
    {
      auto w = z->NewFrameWriter(in.size(), &frame);
      ASSERT_TRUE(w.ok()) << w.error().message();
      for (size_t at = 0; at < in.size(); at += 65536) {
        ASSERT_TRUE((*w)->Write(base::ByteView(in).subspan(at, std::min<size_t>(65536, in.size() - at))).ok());
      }
      ASSERT_TRUE((*w)->Finish().ok());
    }
    auto out = readAll(*z, frame, 4096);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, in);
    // Both contexts grew to the frame's window and were freed, not kept.
    EXPECT_LT(z->idleContextBytes(), size_t{512} * 1024);
  }
  std::vector<std::unique_ptr<ZstdFrameWriter>> writers;
  std::vector<std::unique_ptr<ZstdFrameReader>> readers;
  std::vector<base::Bytes> outs(z->poolSize());
  const base::Bytes small = *z->Compress(base::AsBytes("ok"));
  for (size_t i = 0; i < z->poolSize(); ++i) {
    auto w = z->NewFrameWriter(2, &outs[i]);
    ASSERT_TRUE(w.ok());
    writers.push_back(std::move(*w));
    auto r = z->NewFrameReader(small);
    ASSERT_TRUE(r.ok());
    readers.push_back(std::move(*r));
  }
  writers.clear();
  readers.clear();
  // The contexts of small frames are kept.
  EXPECT_GT(z->idleContextBytes(), 0u);
  EXPECT_EQ(base::AsString(*z->Decompress(*z->Compress(in))), base::AsString(in));
  EXPECT_TRUE(z->Close().ok());
}

// Manifest frames, whole or written in pieces, carry the manifest window;
// the blob codec keeps its level's own.
TEST(Zstd, ManifestFramesCarryTheManifestWindow) {
  const base::Bytes in = Sample(2 << 20, 3);
  auto windowOf = [](const base::Bytes& frame) {
    ZSTD_frameHeader h{};
    EXPECT_EQ(ZSTD_getFrameHeader(&h, frame.data(), frame.size()), 0u);
    return h.windowSize;
  };
  const auto manifests = SharedManifestZstd();
  EXPECT_EQ(windowOf(*manifests->Compress(in)), uint64_t{1} << kManifestWindowLog);
  base::Bytes pieces;
  {
    auto w = manifests->NewFrameWriter(in.size(), &pieces);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write(in).ok());
    ASSERT_TRUE((*w)->Finish().ok());
  }
  EXPECT_EQ(windowOf(pieces), uint64_t{1} << kManifestWindowLog);
  EXPECT_EQ(*manifests->Decompress(pieces), in);
  EXPECT_GT(windowOf(*SharedBlobZstd()->Compress(in)), uint64_t{1} << kManifestWindowLog);
}

TEST(Zstd, PoolServesConcurrentCallersAndCloseIsOnce) {
  auto z = NewZstdCompressorWithLimit(3, 0, nullptr);
  EXPECT_GE(z->poolSize(), 2u);
  EXPECT_LE(z->poolSize(), 8u);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&, i] {
      base::Bytes in = Sample(20000, i);
      for (int k = 0; k < 5; ++k) {
        if (*z->Decompress(*z->Compress(in)) == in) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_TRUE(z->Close().ok());
  EXPECT_TRUE(z->Close().ok());
  EXPECT_EQ(z->Compress(base::AsBytes("x")).error().message(), "zstd compressor is closed");
}

TEST(S2, Crc32cKnownValue) {
  EXPECT_EQ(Crc32c(base::AsBytes("123456789")), 0xE3069283u);
  EXPECT_EQ(Crc32c(base::ByteView()), 0u);
  base::Bytes long_(1000, 'a');
  // Incremental equals one-shot.
  EXPECT_EQ(Crc32c(base::ByteView(long_).subspan(500), Crc32c(base::ByteView(long_).first(500))), Crc32c(long_));
}

TEST(S2, BlocksInteroperateWithLibsnappy) {
  for (size_t n : {size_t{0}, size_t{5}, size_t{17}, size_t{4096}, size_t{65536}}) {
    base::Bytes in = Sample(n, static_cast<uint32_t>(n));
    for (bool better : {false, true}) {
      base::Bytes ours = S2EncodeBlock(in, better);
      size_t len = 0;
      ASSERT_EQ(snappy_uncompressed_length(reinterpret_cast<const char*>(ours.data()), ours.size(), &len), SNAPPY_OK);
      base::Bytes plain(len);
      ASSERT_EQ(snappy_uncompress(reinterpret_cast<const char*>(ours.data()), ours.size(),
                                  reinterpret_cast<char*>(plain.data()), &len),
                SNAPPY_OK)
          << n;
      EXPECT_EQ(plain, in);
    }
    size_t clen = snappy_max_compressed_length(in.size());
    base::Bytes theirs(clen);
    ASSERT_EQ(snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                              reinterpret_cast<char*>(theirs.data()), &clen),
              SNAPPY_OK);
    theirs.resize(clen);
    auto back = S2DecodeBlock(theirs, 65536);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, in);
  }
}

base::Bytes Frame(std::string_view id, const std::vector<std::pair<uint8_t, base::Bytes>>& chunks) {
  base::Bytes out = {0xff, 6, 0, 0};
  out.insert(out.end(), id.begin(), id.end());
  for (const auto& [type, body] : chunks) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.push_back(static_cast<uint8_t>(body.size() >> 16));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

base::Bytes WithCrc(const base::Bytes& plain, const base::Bytes& payload) {
  uint32_t c = MaskedCrc32c(plain);
  base::Bytes out = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(S2, SnappyFramesFromLibsnappyBlocksDecode) {
  base::Bytes in = Sample(150000, 9);
  std::vector<std::pair<uint8_t, base::Bytes>> chunks;
  for (size_t pos = 0; pos < in.size(); pos += 65536) {
    base::Bytes part(in.begin() + pos, in.begin() + std::min(in.size(), pos + 65536));
    size_t clen = snappy_max_compressed_length(part.size());
    base::Bytes block(clen);
    snappy_compress(reinterpret_cast<const char*>(part.data()), part.size(), reinterpret_cast<char*>(block.data()),
                    &clen);
    block.resize(clen);
    chunks.push_back({0x00, WithCrc(part, block)});
  }
  chunks.push_back({0xfe, base::Bytes(3, 0)});  // padding is skipped
  base::Bytes frame = Frame("sNaPpY", chunks);
  auto r = S2Compressor(0).Decompress(frame);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, in);
}

TEST(S2, HandMadeS2VectorsWithRepeatCopies) {
  // Block: literal "abcd", copy offset 4 length 4, repeat length 4 (code 0),
  // repeat with one length byte (code 5, 2 + 8 = 10 bytes).
  const base::Bytes block = {22, 0x0c, 'a', 'b', 'c', 'd', 0x0e, 0x04, 0x00, 0x01, 0x00, 0x15, 0x00, 0x02};
  const std::string want = "abcdabcdabcdabcdabcdab";
  auto plain = S2DecodeBlock(block, 1 << 22);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(base::AsString(*plain), want);
  // Repeat with a 16-bit length (code 6): 0 + 256 + 4 = 260 bytes.
  const base::Bytes longRepeat = {0x8c, 0x02, 0x0c, 'w', 'x', 'y', 'z', 0x0e, 0x04, 0x00, 0x19, 0x00, 0x00, 0x00};
  auto lr = S2DecodeBlock(longRepeat, 1 << 22);
  ASSERT_TRUE(lr.ok()) << lr.error().message();
  EXPECT_EQ(lr->size(), 8u + 260u);
  for (size_t i = 0; i < lr->size(); ++i) ASSERT_EQ((*lr)[i], "wxyz"[i % 4]) << i;

  base::Bytes frame =
      Frame("S2sTwO", {{0x00, WithCrc(*plain, block)}, {0x01, WithCrc(base::ToBytes("!"), base::ToBytes("!"))}});
  EXPECT_EQ(base::AsString(*S2Compressor(0).Decompress(frame)), want + "!");

  struct Case {
    const char* name;
    base::Bytes data;
    const base::ErrorKind* kind;
  };
  base::Bytes badCrc = frame;
  badCrc[14] ^= 1;
  const Case cases[] = {
      {"repeat before any offset", {4, 0x01, 0x00}, &ErrS2Corrupt},
      {"copy beyond start", {8, 0x0c, 'a', 'b', 'c', 'd', 0x0e, 0x05, 0x00}, &ErrS2Corrupt},
      {"declared length not reached", {9, 0x0c, 'a', 'b', 'c', 'd'}, &ErrS2Corrupt},
      {"literal past the end", {4, 0x0c, 'a'}, &ErrS2Corrupt},
      {"copy past declared length", {5, 0x0c, 'a', 'b', 'c', 'd', 0x0e, 0x04, 0x00}, &ErrS2Corrupt},
      {"overlong varint", {0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, &ErrS2Corrupt},
      {"declared beyond max", {0x80, 0x80, 0x80, 0x04}, &ErrS2TooLarge},
  };
  for (const Case& c : cases) {
    auto r = S2DecodeBlock(c.data, 1 << 22);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.name << ": " << r.error().message();
  }
  const Case frames[] = {
      {"crc mismatch", badCrc, &ErrS2CRC},
      {"no identifier", base::Bytes{0x01, 5, 0, 0, 0, 0, 0, 0, 'x'}, &ErrS2Corrupt},
      {"reserved unskippable chunk", Frame("S2sTwO", {{0x05, {}}}), &ErrS2Unsupported},
      {"chunk longer than input", base::Bytes(frame.begin(), frame.end() - 1), &ErrS2Corrupt},
      {"bad identifier", Frame("S2sTwX", {}), &ErrS2Corrupt},
      {"snappy block over 64 KiB", Frame("sNaPpY", {{0x01, WithCrc(base::Bytes(65537), base::Bytes(65537))}}),
       &ErrS2Corrupt},
  };
  for (const Case& c : frames) {
    auto r = S2DecodeStream(c.data, 1 << 30);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.name << ": " << r.error().message();
  }
  // An S2 stream may carry stored blocks up to 4 MiB.
  base::Bytes big(1 << 20, 'q');
  EXPECT_EQ(S2DecodeStream(Frame("S2sTwO", {{0x01, WithCrc(big, big)}}), 1 << 30)->size(), big.size());
}

// The cap rule at small caps (the full 128 MiB case runs as an integration
// test): exactly the cap decodes, one byte more fails, for output that grows
// the decoder's buffer several times and for a cap below its first buffer.
TEST(S2AndDeflate, OutputCapRule) {
  const size_t caps[] = {1, 4096, 4097, 100000, (1 << 20) + 3};
  for (size_t cap : caps) {
    for (bool text : {false, true}) {
      base::Bytes data = text ? Sample(cap + 1, static_cast<uint32_t>(cap)) : base::Bytes(cap + 1, 0);
      base::ByteView exact(data.data(), cap);
      std::shared_ptr<Compressor> codecs[] = {std::make_shared<S2Compressor>(1, static_cast<int64_t>(cap)),
                                              std::make_shared<DeflateCompressor>(1, static_cast<int64_t>(cap))};
      for (const auto& c : codecs) {
        auto ok = c->Decompress(*c->Compress(exact));
        ASSERT_TRUE(ok.ok()) << c->Type() << " cap " << cap << ": " << ok.error().message();
        EXPECT_TRUE(std::equal(ok->begin(), ok->end(), exact.begin(), exact.end())) << c->Type() << " cap " << cap;
        auto over = c->Decompress(*c->Compress(data));
        ASSERT_FALSE(over.ok()) << c->Type() << " cap " << cap;
        EXPECT_TRUE(base::Is(over.error(), ErrDecompressedTooLarge)) << c->Type() << ": " << over.error().message();
      }
    }
  }
  // Built by name, and with no cap given, both carry the 128 MiB cap.
  EXPECT_EQ(std::dynamic_pointer_cast<S2Compressor>(NewCompressor("s2", 1))->maxOutput(), kDefaultMaxOutput);
  EXPECT_EQ(std::dynamic_pointer_cast<DeflateCompressor>(NewCompressor("deflate", 1))->maxOutput(), kDefaultMaxOutput);
  EXPECT_EQ(S2Compressor(1, 0).maxOutput(), kDefaultMaxOutput);
  EXPECT_EQ(DeflateCompressor(1, -1).maxOutput(), kDefaultMaxOutput);
}

TEST(Deflate, CorruptInputFails) {
  DeflateCompressor d(6);
  base::Bytes z = *d.Compress(Sample(10000));
  EXPECT_EQ(d.Decompress(base::Bytes{0x00, 0x01, 0x02}).error().message(), "zlib: invalid header");
  base::Bytes cut(z.begin(), z.begin() + z.size() / 2);
  EXPECT_EQ(d.Decompress(cut).error().message(), "unexpected EOF");
  base::Bytes bad = z;
  bad[bad.size() - 1] ^= 1;
  EXPECT_EQ(d.Decompress(bad).error().message(), "zlib: invalid checksum");
}

}  // namespace
}  // namespace ombrel::compress
