/*
 * Tests the fitted size arithmetic, the BMP reader, the whole thumbnail pipeline and the cache.
 * Except for the fuzz seeds, which are read from a directory, the input is built in memory:
 * picture saves a gradient through libvips, bmp and gifDeclaring write their formats byte by byte,
 * and declaring patches the size in a saved file's header. picture first calls MakeThumbnail,
 * because libvips must be started, with its loaders restricted, before the direct vips calls. The
 * cache tests move a fake clock by hand.
 */
#include "pkg/api/thumbnail/thumbnail.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/clock.h"

namespace tarnel::api::thumbnail {
namespace {

// A w x h test picture (a horizontal gradient, so scaling has work to do)
// saved by libvips in the given format ("png", "jpg", "gif", "tif", "webp").
std::string picture(int w, int h, const std::string& format, int orientation = 0) {
  // MakeThumbnail starts the library; a 1x1 call makes sure of it here.
  (void)MakeThumbnail(base::Context::Background(), "", 1);
  VipsImage* grey = nullptr;
  EXPECT_EQ(vips_xyz(&grey, w, h, nullptr), 0);
  VipsImage* band = nullptr;
  // vips_xyz stores each pixel's x in band 0 and y in band 1; taking x gives the horizontal
  // gradient.
  EXPECT_EQ(vips_extract_band(grey, &band, 0, nullptr), 0);
  VipsImage* u8 = nullptr;
  EXPECT_EQ(vips_cast_uchar(band, &u8, nullptr), 0);
  VipsImage* rgb = nullptr;
  VipsImage* bands[3] = {u8, u8, u8};
  EXPECT_EQ(vips_bandjoin(bands, &rgb, 3, nullptr), 0);
  VipsImage* tagged = nullptr;
  // A copy of its own, since metadata may only be set on an image nobody else shares; the tag
  // makes the savers treat the bands as RGB.
  EXPECT_EQ(vips_copy(rgb, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  if (orientation) vips_image_set_int(tagged, VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(tagged, ("." + format).c_str(), &buf, &len, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* im : {grey, band, u8, rgb, tagged}) g_object_unref(im);
  return out;
}

uint32_t leU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(s[at + k]);
  return v;
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xFFFF));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// Big-endian and little-endian patches of a header field.
void setBE16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
void setBE32(std::string& s, size_t at, uint32_t v) {
  setBE16(s, at, static_cast<uint16_t>(v >> 16));
  setBE16(s, at + 2, static_cast<uint16_t>(v & 0xFFFF));
}
void setLE16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

// CRC-32 bit by bit, as PNG chunks carry it: start at all ones, low bit first, inverted at the
// end.
uint32_t crc32(std::string_view d) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : d) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A GIF whose screen and only frame declare w x h over a one-pixel body.
std::string gifDeclaring(uint16_t w, uint16_t h) {
  std::string s = "GIF89a";
  put16(s, w);
  put16(s, h);
  s += std::string("\x80\x00\x00", 3);              // two-colour global table
  s += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
  s += ",";                                         // image descriptor
  put16(s, 0);
  put16(s, 0);
  put16(s, w);
  put16(s, h);
  s += std::string("\x00\x02\x02\x44\x01\x00;", 7);  // LZW data of one pixel, trailer
  return s;
}

// A real picture of the format with the size in its header replaced.
std::string declaring(const std::string& format, uint32_t w, uint32_t h) {
  std::string s = picture(8, 6, format);
  if (format == "png") {
    // IHDR is the first chunk: its data at 16, its CRC after 13 bytes.
    setBE32(s, 16, w);
    setBE32(s, 20, h);
    // The checksum covers the 4-byte chunk type at 12 and the 13 data bytes, 17 in all, and is
    // stored at 29. Left stale, it could make the reader refuse the file before the size check is
    // reached.
    setBE32(s, 29, crc32(std::string_view(s).substr(12, 17)));
  } else if (format == "jpg") {
    // Looks for the start-of-frame marker, 0xC0 to 0xCF without 0xC4, 0xC8 and 0xCC, which have
    // other uses. After the two marker bytes come a 2-byte length and a 1-byte precision, so the
    // height is at 5 and the width at 7.
    for (size_t i = 2; i + 9 < s.size(); ++i) {
      if (static_cast<uint8_t>(s[i]) == 0xFF && (static_cast<uint8_t>(s[i + 1]) & 0xF0) == 0xC0 &&
          static_cast<uint8_t>(s[i + 1]) != 0xC4 && static_cast<uint8_t>(s[i + 1]) != 0xC8 &&
          static_cast<uint8_t>(s[i + 1]) != 0xCC) {
        setBE16(s, i + 5, static_cast<uint16_t>(h));
        setBE16(s, i + 7, static_cast<uint16_t>(w));
        break;
      }
    }
  } else if (format == "tif") {
    EXPECT_EQ(s.substr(0, 2), "II");
    // Bytes 4 to 7 give the offset of the first directory: a 2-byte entry count, then entries of
    // 12 bytes with the tag at 0, the type at 2 and the value at 8.
    const uint32_t ifd = leU32(s, 4);
    const uint16_t n = static_cast<uint16_t>(static_cast<uint8_t>(s[ifd]) | (static_cast<uint8_t>(s[ifd + 1]) << 8));
    for (uint16_t k = 0; k < n; ++k) {
      const size_t e = ifd + 2 + 12u * k;
      const uint16_t tag = static_cast<uint16_t>(static_cast<uint8_t>(s[e]) | (static_cast<uint8_t>(s[e + 1]) << 8));
      const uint16_t type =
          static_cast<uint16_t>(static_cast<uint8_t>(s[e + 2]) | (static_cast<uint8_t>(s[e + 3]) << 8));
      if (tag != 256 && tag != 257) continue;
      const uint32_t v = tag == 256 ? w : h;
      // A size field may be saved as a 16-bit SHORT, which cannot hold 70000, so the type is
      // changed along with the value.
      setLE16(s, e + 2, 4);  // LONG
      setLE16(s, e + 8, static_cast<uint16_t>(v & 0xFFFF));
      setLE16(s, e + 10, static_cast<uint16_t>(v >> 16));
      (void)type;
    }
  }
  return s;
}

// A BMP of w x h with the given depth; height negative for top-down. The
// pixel at (x, y) of a depth <= 8 image has index (x + y) % colours with a
// palette of grey levels; 24/32-bit pixels are (x, y, 7) as RGB.
std::string bmp(int w, int h, int bpp, uint32_t compression = 0) {
  const int rows = h < 0 ? -h : h;
  const uint32_t colours = bpp <= 8 ? (1u << bpp) : 0;
  const uint32_t stride = ((bpp * w + 31) / 32) * 4;
  const uint32_t offset = 14 + 40 + 4 * colours;
  std::string s = "BM";
  put32(s, offset + stride * rows);
  put32(s, 0);
  put32(s, offset);
  put32(s, 40);
  put32(s, static_cast<uint32_t>(w));
  put32(s, static_cast<uint32_t>(h));
  put16(s, 1);
  put16(s, static_cast<uint16_t>(bpp));
  put32(s, compression);
  put32(s, stride * rows);
  put32(s, 2835);
  put32(s, 2835);
  put32(s, colours);
  put32(s, 0);
  for (uint32_t i = 0; i < colours; ++i) {
    // Spreads the levels over 0 to 255: 0 and 255 at 1 bit, steps of 17 at 4 bits, i itself at 8.
    auto g = static_cast<char>(i * 255 / (colours - 1));
    s += std::string{g, g, g, 0};
  }
  for (int r = 0; r < rows; ++r) {
    const int y = h < 0 ? r : rows - 1 - r;  // file row r holds image row y
    std::string row(stride, '\0');
    for (int x = 0; x < w; ++x) {
      if (bpp >= 24) {
        char* p = row.data() + x * (bpp / 8);
        p[0] = 7;
        p[1] = static_cast<char>(y);
        p[2] = static_cast<char>(x);
      } else if (colours > 0) {
        const unsigned idx = static_cast<unsigned>(x + y) % colours;
        const size_t bit = static_cast<size_t>(x) * bpp;
        row[bit / 8] = static_cast<char>(row[bit / 8] | (idx << (8 - bpp - bit % 8)));
      }
    }
    s += row;
  }
  return s;
}

TEST(ThumbnailFit, SizeTable) {
  struct Case {
    int w, h, s, ww, wh;
  };
  // Covers both long sides, the rounding down (333 * 256 / 1000 = 85.2), an image kept as it is,
  // one exactly the box's size, and a side that would round to 0.
  const std::vector<Case> cases = {
      {1000, 333, 256, 256, 85},     {333, 1000, 256, 85, 256}, {100, 50, 256, 100, 50},   {256, 256, 256, 256, 256},
      {4000, 3000, 1024, 1024, 768}, {3000, 1, 256, 256, 1},    {300, 300, 256, 256, 256},
  };
  for (const auto& c : cases) {
    auto [w, h] = FitWithin(c.w, c.h, c.s);
    EXPECT_EQ(w, c.ww) << c.w << "x" << c.h << " in " << c.s;
    EXPECT_EQ(h, c.wh) << c.w << "x" << c.h << " in " << c.s;
  }
}

// Every unblocked format is recognised by its content and comes back as a
// JPEG of exactly the fitted size (JPEG through shrink-on-load as well).
TEST(ThumbnailMake, EveryFormatFitsTheBox) {
  struct Case {
    std::string name;
    std::string data;
    int s, ww, wh;
  };
  // In the first JPEG case half the size, 500 x 166, still covers 256 x 85, so the file is loaded
  // at 1/2; in the second, 1000 is below 1024 and it is loaded whole. The TIFF height is 333 * 128
  // / 1000 = 42.6, cut to 42.
  const std::vector<Case> cases = {
      {"png", picture(1000, 333, "png"), 256, 256, 85},
      {"jpeg shrunk on load", picture(1000, 333, "jpg"), 256, 256, 85},
      {"jpeg at 1024", picture(2000, 1500, "jpg"), 1024, 1024, 768},
      {"gif", picture(333, 1000, "gif"), 256, 85, 256},
      {"tiff", picture(1000, 333, "tif"), 128, 128, 42},
      {"webp", picture(1000, 333, "webp"), 256, 256, 85},
      {"small png kept", picture(100, 50, "png"), 256, 100, 50},
      {"bmp 24-bit", bmp(1000, 333, 24), 256, 256, 85},
      {"bmp 8-bit top-down", bmp(40, -20, 8), 256, 40, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpg = MakeThumbnail(base::Context::Background(), c.data, c.s);
    ASSERT_TRUE(jpg.ok()) << jpg.error().message();
    auto size = JPEGSize(*jpg);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->first, c.ww);
    EXPECT_EQ(size->second, c.wh);
  }
}

TEST(ThumbnailMake, ExifOrientationIsApplied) {
  // Orientation 6: stored 200 x 100, shown rotated 90 degrees.
  auto jpg = MakeThumbnail(base::Context::Background(), picture(200, 100, "jpg", 6), 256);
  ASSERT_TRUE(jpg.ok()) << jpg.error().message();
  // Upright it is 100 x 200, inside the box, so only the turn changes it.
  EXPECT_EQ(JPEGSize(*jpg), (std::pair{100, 200}));
  auto fitted = MakeThumbnail(base::Context::Background(), picture(1000, 500, "jpg", 8), 256);
  ASSERT_TRUE(fitted.ok()) << fitted.error().message();
  // Orientation 8 is a quarter turn too: 1000 x 500 stands as 500 x 1000, and 500 * 256 / 1000 =
  // 128. Fitting the stored size would give 256 x 128.
  EXPECT_EQ(JPEGSize(*fitted), (std::pair{128, 256}));
}

// Content that only the blocked loaders (SVG, PDF, ...) would read, or no
// image at all, fails with ErrDecodeFailed.
TEST(ThumbnailMake, BlockedAndBrokenContentFailsToDecode) {
  const std::string png = picture(64, 64, "png");
  // The inputs fail at different points: SVG and PDF at the loader check, the cut PNG in its
  // header, and the 54-byte BMP after its header passes, for want of pixel rows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"svg", R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)"
              R"(<rect width="10" height="10" fill="red"/></svg>)"},
      {"pdf",
       "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
       "trailer<</Root 1 0 R>>\n%%EOF\n"},
      {"heic-like", std::string("\0\0\0\x18"
                                "ftypheic\0\0\0\0mif1heic",
                                24)},
      {"empty", ""},
      {"png cut inside its header", png.substr(0, 30)},
      {"bmp header only", bmp(10, 10, 24).substr(0, 54)},
  };
  for (const auto& [name, data] : cases) {
    auto r = MakeThumbnail(base::Context::Background(), data, 256);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrDecodeFailed)) << name << ": " << r.error().message();
  }
}

TEST(ThumbnailMake, EndedContextStopsTheWork) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = MakeThumbnail(ctx, picture(64, 64, "png"), 32);
  ASSERT_FALSE(r.ok());
  // A stopped call must be told apart from a bad image: the entry check returns the context's own
  // error before any decoding.
  EXPECT_FALSE(base::Is(r.error(), ErrDecodeFailed));
}

TEST(ThumbnailBMP, DepthsDecodeToTheirPixels) {
  // 13 pixels leave a partly used byte at 1 and 4 bits, and padding at all three depths: rows of
  // 2, 7 and 13 bytes are stored in 4, 8 and 16.
  for (int bpp : {1, 4, 8}) {
    SCOPED_TRACE(bpp);
    auto img = DecodeBMP(bmp(13, 5, bpp));
    ASSERT_TRUE(img.ok()) << img.error().message();
    ASSERT_EQ(img->width, 13);
    ASSERT_EQ(img->height, 5);
    const unsigned colours = 1u << bpp;
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 13; ++x) {
        const unsigned want = (static_cast<unsigned>(x + y) % colours) * 255 / (colours - 1);
        EXPECT_EQ(img->pixels[(static_cast<size_t>(y) * 13 + x) * 3], want) << x << "," << y;
      }
    }
  }
  for (int bpp : {24, 32}) {
    for (int h : {6, -6}) {
      SCOPED_TRACE(std::to_string(bpp) + " bits, height " + std::to_string(h));
      auto img = DecodeBMP(bmp(5, h, bpp));
      ASSERT_TRUE(img.ok()) << img.error().message();
      for (int y = 0; y < 6; ++y) {
        // Pixel x = 3 of each row, expected as (3, y, 7): the fixed 3 and 7 show red and blue
        // swapped, and y shows a wrong row order.
        const uint8_t* px = img->pixels.data() + (static_cast<size_t>(y) * 5 + 3) * 3;
        EXPECT_EQ(px[0], 3);
        EXPECT_EQ(px[1], y);
        EXPECT_EQ(px[2], 7);
      }
    }
  }
}

TEST(ThumbnailBMP, RefusesWhatItCannotReadSafely) {
  // Bytes 18 and 22 start the width and height fields; only their low halves are set below, as the
  // rest is already 0 in a 1 x 1 file. The 400,000,000 declared pixels exceed the cap of
  // 268,435,456.
  std::string huge = bmp(1, 1, 24);
  // 20,000 x 20,000 declared over a one-pixel body.
  huge[18] = static_cast<char>(20000 & 0xFF);
  huge[19] = static_cast<char>(20000 >> 8);
  huge[22] = static_cast<char>(20000 & 0xFF);
  huge[23] = static_cast<char>(20000 >> 8);
  // An 8-pixel row is 24 bytes, with no padding, so cutting one byte takes away a real pixel byte.
  const std::string full = bmp(8, 8, 24);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"too large", huge},           {"rle compression", bmp(8, 8, 8, 1)},
      {"16 bits", bmp(8, 8, 16)},    {"pixels truncated", full.substr(0, full.size() - 1)},
      {"zero width", bmp(0, 8, 24)}, {"not bmp", "PK\3\4"},
  };
  for (const auto& [name, data] : cases) {
    auto r = DecodeBMP(data);
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), ErrDecodeFailed)) << name;
    }
  }
}

TEST(ThumbnailPixelCap, EveryFormatIsRefusedFromItsHeader) {
  // WebP cannot declare more than 16383 x 16383, which is within the cap.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gif 65535 x 65535", gifDeclaring(65535, 65535)},      {"gif 16385 x 16384", gifDeclaring(16385, 16384)},
      {"png 65535 x 65535", declaring("png", 65535, 65535)},  {"png 1000000 x 1000", declaring("png", 1000000, 1000)},
      {"jpeg 60000 x 60000", declaring("jpg", 60000, 60000)}, {"tiff 70000 x 70000", declaring("tif", 70000, 70000)},
  };
  for (const auto& [name, data] : cases) {
    auto r = MakeThumbnail(base::Context::Background(), data, 64);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(base::Is(r.error(), ErrDecodeFailed)) << name << ": " << r.error().message();
    // The message shows that the cap refused the file, not the mismatched data behind the header.
    // 16385 x 16384 is just one column past the cap.
    EXPECT_NE(r.error().message().find("image too large"), std::string::npos) << name << ": " << r.error().message();
  }
  // The cap is on the pixel count, not on a side.
  auto wide = MakeThumbnail(base::Context::Background(), gifDeclaring(20000, 10), 64);
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  // 200,000 pixels are within the cap although one side is above 16384; the height, 10 * 64 /
  // 20000, comes to 0 and is raised to 1.
  EXPECT_EQ(JPEGSize(*wide), (std::pair<int, int>{64, 1}));
}

// The fuzz target's seeds: one valid file of every format the pipeline
// takes, so that a run starts inside each decoder.
TEST(ThumbnailFuzzSeeds, OneThumbnailOfEveryFormat) {
  const std::filesystem::path dir = TARNEL_THUMBNAIL_SEEDS;
  std::set<std::string> formats;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    auto r = MakeThumbnail(base::Context::Background(), data.str(), 4);
    ASSERT_TRUE(r.ok()) << e.path() << ": " << r.error().message();
    EXPECT_TRUE(JPEGSize(*r).has_value()) << e.path();
    formats.insert(e.path().extension().string());
  }
  // Comparing the whole set catches a missing format as well as a seed of an unexpected one.
  EXPECT_EQ(formats, (std::set<std::string>{".bmp", ".gif", ".jpg", ".png", ".tif", ".webp"}));
}

TEST(ThumbnailCache, EntriesLiveThirtyMinutes) {
  auto clock = std::make_shared<base::FakeClock>();
  Cache c(clock);
  c.set("k", "jpeg");
  auto hit = c.get("k");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, "jpeg");
  clock->Advance(std::chrono::minutes(30));
  EXPECT_NE(c.get("k"), nullptr) << "not after the expiry instant yet";
  clock->Advance(std::chrono::microseconds(1));
  EXPECT_EQ(c.get("k"), nullptr);
  EXPECT_EQ(c.size(), 0u) << "an expired entry met by get is dropped";
  EXPECT_EQ(hit.use_count(), 1) << "bytes handed out stay valid after the entry is gone";
}

TEST(ThumbnailCache, FullCacheDropsExpiredFirstThenHalf) {
  auto clock = std::make_shared<base::FakeClock>();
  {
    Cache c(clock);
    for (int i = 0; i < 256; ++i) c.set("live" + std::to_string(i), "x");
    c.set("one-more", "y");
    EXPECT_EQ(c.size(), 129u);
    EXPECT_NE(c.get("one-more"), nullptr);
  }
  {
    Cache c(clock);
    for (int i = 0; i < 200; ++i) c.set("old" + std::to_string(i), "x");
    clock->Advance(std::chrono::minutes(20));
    for (int i = 0; i < 56; ++i) c.set("new" + std::to_string(i), "x");
    // The first 200 are now 31 minutes old and past their 30, the 56 only 11.
    clock->Advance(std::chrono::minutes(11));
    c.set("one-more", "y");
    // The 200 expired entries went; the 56 live ones stayed.
    EXPECT_EQ(c.size(), 57u);
    // new0 comes first in map order, so it would have gone first had the eviction by count run
    // too.
    EXPECT_NE(c.get("new0"), nullptr);
  }
}

}  // namespace
}  // namespace tarnel::api::thumbnail
