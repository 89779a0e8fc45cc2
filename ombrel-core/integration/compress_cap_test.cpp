// The decoded-size cap of the S2 and deflate codecs at its real size: 128 MiB
// decodes, one byte more fails. The rule itself is checked at small caps in
// compress_test.cpp; this run checks the default cap end to end and takes
// tens of seconds under the sanitizers.
#include <gtest/gtest.h>

#include "ombrel-core/compress/compress.h"

namespace ombrel::compress {
namespace {

TEST(S2AndDeflate, OutputCapAt128MiB) {
  const size_t limit = static_cast<size_t>(kDefaultMaxOutput);
  base::Bytes data(limit, 0);
  for (const char* name : {"s2", "deflate"}) {
    auto c = NewCompressor(name, 1);
    base::Bytes exact = *c->Compress(data);
    EXPECT_EQ(c->Decompress(exact)->size(), limit) << name;
    data.push_back(0);
    base::Bytes over = *c->Compress(data);
    data.pop_back();
    auto r = c->Decompress(over);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrDecompressedTooLarge)) << name;
  }
}

// Zstd at the default cap: one byte over fails with the default's message,
// while the manifest codec, whose cap is larger, decodes the same frame.
TEST(Zstd, OutputCapAt128MiB) {
  const size_t limit = static_cast<size_t>(kDefaultMaxOutput);
  base::Bytes big(limit + 1, 0);
  auto enc = NewZstdCompressorWithLimit(1, 0, nullptr);
  base::Bytes frame = *enc->Compress(big);
  auto capped = NewZstdCompressorWithLimit(1, kDefaultMaxOutput, nullptr);
  auto r = capped->Decompress(frame);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrDecompressedTooLarge));
  EXPECT_EQ(r.error().message(), "decompressed output exceeds 134217728 bytes");
  auto m = SharedManifestZstd()->Decompress(frame);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), limit + 1);
  big.pop_back();
  EXPECT_EQ(capped->Decompress(*enc->Compress(big))->size(), limit);
}

}  // namespace
}  // namespace ombrel::compress
