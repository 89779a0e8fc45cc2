/*
 * Turns image bytes into a JPEG that fits a square box, and keeps recent results in a bounded map.
 * MakeThumbnail starts libvips once per process, sends the data to DecodeBMP or to an allowed
 * libvips loader, and takes the target size from the upright dimensions. It then chains resize,
 * colour conversion, flattening and cast through one image holder. libvips evaluates such a chain
 * lazily, so the pixels are worked out in the copy to memory near the end, where the context can
 * stop the work. Cache stands apart: MakeThumbnail neither reads nor fills it.
 */
#include "pkg/api/thumbnail/thumbnail.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <tuple>

#include "pkg/base/format.h"

namespace tarnel::api::thumbnail {

namespace {

constexpr int kQuality = 85;

// The only loaders left unblocked; every other loader of the library
// (SVG, PDF, ImageMagick, ...) stays blocked whatever a file's content says.
// The content sniffing still names blocked loaders, so its answer is
// checked against this list too.
constexpr std::array<const char*, 5> kAllowedLoaders = {
    "VipsForeignLoadJpegBuffer", "VipsForeignLoadPngBuffer",  "VipsForeignLoadNsgifBuffer",
    "VipsForeignLoadTiffBuffer", "VipsForeignLoadWebpBuffer",
};

base::Status initVips() {
  static std::once_flag once;
  static bool ok = false;
  // Concurrent first calls wait here for the one that runs the setup, so the plain bool is read
  // only after it was written. A failed start returns normally from the lambda and is therefore
  // final: later calls get the error without a second try.
  std::call_once(once, [] {
    if (vips_init("tarnel") != 0) return;
    // Each thumbnail is made once: the operation cache would only hold
    // decoded images in memory.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_block_untrusted_set(TRUE);
    // Blocking a class covers the classes derived from it, so the allowed loaders must be
    // unblocked after this line. In the other order nothing could be loaded.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : kAllowedLoaders) vips_operation_block_set(name, FALSE);
    ok = true;
  });
  if (!ok) return base::Error("image library failed to start");
  return base::OkStatus();
}

// Owns one reference to a vips image.
struct imageRef {
  VipsImage* im = nullptr;
  imageRef() = default;
  explicit imageRef(VipsImage* i) : im(i) {}
  imageRef(const imageRef&) = delete;
  imageRef& operator=(const imageRef&) = delete;
  ~imageRef() {
    if (im) g_object_unref(im);
  }
  // Gives up the held reference and takes over the new one. A pipeline step can pass its output
  // here at once, because a libvips output holds its own reference to its input.
  void reset(VipsImage* i) {
    if (im) g_object_unref(im);
    im = i;
  }
};

// The library's error text, then cleared (it is kept per thread).
std::string vipsError() {
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

base::Error decodeError(std::string_view why) { return base::Error::OfKind(ErrDecodeFailed, std::string(why)); }

// Each byte goes through uint8_t first, or one of 0x80 and above would sign-extend over the higher
// bytes. The caller must have checked that at + 3 lies inside d.
uint32_t le32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24);
}
uint16_t le16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | (static_cast<uint8_t>(d[at + 1]) << 8));
}

// The pixel cap, on the size a header declares.
base::Status checkPixels(int64_t width, int64_t height) {
  if (width * height > kMaxPixels) {
    return decodeError(base::Format("image too large: %dx%d pixels (at most %d)", width, height, kMaxPixels));
  }
  return base::OkStatus();
}

bool isBMP(std::string_view d) { return d.size() >= 2 && d[0] == 'B' && d[1] == 'M'; }

// Stops the evaluation of an image once the work context ends.
void onEval(VipsImage* image, VipsProgress*, void* data) {
  const auto* ctx = static_cast<const base::Context*>(data);
  // The kill flag makes the running evaluation fail; vips_image_copy_memory then returns null and
  // MakeThumbnail reports the context's error.
  if (ctx->Done()) vips_image_set_kill(image, TRUE);
}

}  // namespace

std::pair<int, int> FitWithin(int w, int h, int s) {
  if (w <= s && h <= s) return {w, h};
  if (w >= h) {
    // The product is taken in 64 bits, since a long side times s can exceed an int. For 1000 x 333
    // in 256, 333 * 256 / 1000 gives 85; for 3000 x 1 the division gives 0, which is raised to 1.
    int nh = static_cast<int>(static_cast<int64_t>(h) * s / w);
    return {s, std::max(nh, 1)};
  }
  int nw = static_cast<int>(static_cast<int64_t>(w) * s / h);
  return {std::max(nw, 1), s};
}

base::Result<BMPImage> DecodeBMP(std::string_view d) {
  // 14 bytes of file header and 40 of info header: the fixed fields read below end at byte 49, so
  // this check covers them.
  if (d.size() < 14 + 40 || !isBMP(d)) return decodeError("bmp: header truncated");
  const uint32_t dataOffset = le32(d, 10);
  const uint32_t headerSize = le32(d, 14);
  if (headerSize < 40 || 14 + static_cast<uint64_t>(headerSize) > d.size()) return decodeError("bmp: bad info header");
  const auto width = static_cast<int32_t>(le32(d, 18));
  const auto rawHeight = static_cast<int32_t>(le32(d, 22));
  const uint16_t planes = le16(d, 26);
  const uint16_t bpp = le16(d, 28);
  const uint32_t compression = le32(d, 30);
  uint32_t colorsUsed = le32(d, 46);
  if (planes != 1 || compression != 0) return decodeError("bmp: unsupported compression");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return decodeError("bmp: unsupported bit depth");
  if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) return decodeError("bmp: bad dimensions");
  const bool topDown = rawHeight < 0;
  const int64_t height = topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;
  // Must come before the pixel buffer is sized: the cap keeps that buffer to 268,435,456 * 3 bytes
  // at most.
  if (auto st = checkPixels(width, height); !st.ok()) return st.error();

  std::vector<std::array<uint8_t, 3>> palette;
  if (bpp <= 8) {
    const uint32_t maxColors = 1u << bpp;
    // A count of 0 means a full palette, and a count above what the depth can index is cut to it:
    // 256 for 8 bits, 16 for 4.
    if (colorsUsed == 0 || colorsUsed > maxColors) colorsUsed = maxColors;
    const uint64_t palAt = 14 + static_cast<uint64_t>(headerSize);
    if (palAt + uint64_t{4} * colorsUsed > d.size()) return decodeError("bmp: palette truncated");
    for (uint32_t i = 0; i < colorsUsed; ++i) {
      size_t at = static_cast<size_t>(palAt + 4 * i);
      palette.push_back(
          {static_cast<uint8_t>(d[at + 2]), static_cast<uint8_t>(d[at + 1]), static_cast<uint8_t>(d[at])});
    }
  }
  // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
  // units, so 16 bytes.
  const uint64_t stride = ((static_cast<uint64_t>(bpp) * width + 31) / 32) * 4;
  if (dataOffset > d.size() || stride * height > d.size() - dataOffset) return decodeError("bmp: pixel data truncated");

  BMPImage img;
  img.width = width;
  img.height = static_cast<int>(height);
  img.bands = 3;
  img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (int64_t y = 0; y < height; ++y) {
    const int64_t srcRow = topDown ? y : height - 1 - y;
    const auto* row = reinterpret_cast<const uint8_t*>(d.data() + dataOffset + srcRow * stride);
    uint8_t* out = img.pixels.data() + static_cast<size_t>(y) * width * 3;
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* px = out + static_cast<size_t>(x) * 3;
      if (bpp == 24 || bpp == 32) {
        const uint8_t* p = row + static_cast<size_t>(x) * (bpp / 8);
        px[0] = p[2];
        px[1] = p[1];
        px[2] = p[0];
        continue;
      }
      const size_t bit = static_cast<size_t>(x) * bpp;
      const uint8_t byte = row[bit / 8];
      // The leftmost pixel sits in the high bits. At 4 bits, x = 0 shifts the byte by 4 and x = 1
      // by 0; at 1 bit, x = 9 takes byte 1 shifted by 6.
      const unsigned idx = (byte >> (8 - bpp - (bit % 8))) & ((1u << bpp) - 1);
      if (idx >= palette.size()) return decodeError("bmp: colour index outside the palette");
      std::memcpy(px, palette[idx].data(), 3);
    }
  }
  return img;
}

base::Result<std::string> MakeThumbnail(const base::Context& ctx, std::string_view data, int s) {
  if (auto st = initVips(); !st.ok()) return base::Error::OfKind(ErrDecodeFailed, st.message());
  if (auto st = ctx.Err(); !st.ok()) return st.error();
  if (s < 1) s = 1;

  imageRef img;
  // The fitted size, from the upright size of the full image.
  int tw = 0;
  int th = 0;
  if (isBMP(data)) {
    auto bmp = DecodeBMP(data);
    if (!bmp.ok()) return bmp.error();
    // The pixels are copied because bmp is gone at the end of this branch, while the chain is
    // evaluated later.
    VipsImage* raw = vips_image_new_from_memory_copy(bmp->pixels.data(), bmp->pixels.size(), bmp->width, bmp->height,
                                                     bmp->bands, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) return decodeError(vipsError());
    img.reset(raw);
    std::tie(tw, th) = FitWithin(bmp->width, bmp->height, s);
  } else {
    const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
    if (loader == nullptr || std::find_if(kAllowedLoaders.begin(), kAllowedLoaders.end(), [&](const char* n) {
                               return std::strcmp(n, loader) == 0;
                             }) == kAllowedLoaders.end()) {
      vips_error_clear();
      return decodeError("unsupported image format");
    }
    // libvips does not copy the buffer, so data must stay valid until the copy to memory below.
    VipsImage* head =
        vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (head == nullptr) return decodeError(vipsError());
    img.reset(head);
    // The loaders read only the header so far: a declared size past the
    // cap is refused before any pixel is decoded.
    if (auto st = checkPixels(vips_image_get_width(img.im), vips_image_get_height(img.im)); !st.ok()) {
      return st.error();
    }
    // True for the EXIF orientations that turn the picture by a quarter: a stored 200 x 100 is
    // then fitted as 100 x 200.
    const bool swap = vips_image_get_orientation_swap(img.im);
    const int ow = swap ? vips_image_get_height(img.im) : vips_image_get_width(img.im);
    const int oh = swap ? vips_image_get_width(img.im) : vips_image_get_height(img.im);
    std::tie(tw, th) = FitWithin(ow, oh, s);
    // Shrink-on-load: a JPEG decodes at 1/2, 1/4 or 1/8 of its size when
    // the thumbnail still fits in what remains.
    if (std::strcmp(loader, "VipsForeignLoadJpegBuffer") == 0) {
      int shrink = 1;
      for (int k : {8, 4, 2}) {
        // Tried from the largest down, so the first match saves the most decoding. 1000 x 333 for
        // 256 x 85 fails at 8 (125) and 4 (250) and passes at 2 (500 x 166). 2000 x 1500 for 1024
        // x 768 stays whole, as half is 1000.
        if (ow / k >= tw && oh / k >= th) {
          shrink = k;
          break;
        }
      }
      if (shrink > 1) {
        VipsImage* small = vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                      "shrink", shrink, nullptr);
        if (small == nullptr) return decodeError(vipsError());
        img.reset(small);
      }
    }
    VipsImage* rotated = nullptr;
    // Must come before the resize, because tw and th describe the upright picture.
    if (vips_autorot(img.im, &rotated, nullptr) != 0) return decodeError(vipsError());
    img.reset(rotated);
  }

  const int w = vips_image_get_width(img.im);
  const int h = vips_image_get_height(img.im);
  if (tw != w || th != h) {
    VipsImage* resized = nullptr;
    if (vips_resize(img.im, &resized, static_cast<double>(tw) / w, "vscale", static_cast<double>(th) / h, "kernel",
                    VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      return decodeError(vipsError());
    }
    img.reset(resized);
    // The library's integer pre-shrink may round a side one pixel off the
    // box: cut the extra row or repeat the edge row, so that the size is
    // exactly the fitted one.
    const int rw = vips_image_get_width(img.im);
    const int rh = vips_image_get_height(img.im);
    if (rw != tw || rh != th) {
      VipsImage* cut = nullptr;
      // The smaller size of each side keeps the crop inside the image. With 255 x 86 against 256 x
      // 85 it leaves 255 x 85, and the embed below repeats the last column.
      if (vips_crop(img.im, &cut, 0, 0, std::min(rw, tw), std::min(rh, th), nullptr) != 0) {
        return decodeError(vipsError());
      }
      img.reset(cut);
      if (rw < tw || rh < th) {
        VipsImage* grown = nullptr;
        if (vips_embed(img.im, &grown, 0, 0, tw, th, "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
          return decodeError(vipsError());
        }
        img.reset(grown);
      }
    }
  }
  const VipsInterpretation interp = vips_image_guess_interpretation(img.im);
  if (interp != VIPS_INTERPRETATION_sRGB && interp != VIPS_INTERPRETATION_B_W) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(img.im, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return decodeError(vipsError());
    img.reset(srgb);
  }
  if (vips_image_hasalpha(img.im)) {
    // JPEG has no alpha, so transparent parts are laid over white. This follows the colour
    // conversion, which makes 255 the white level; the one value serves all bands.
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    VipsImage* flat = nullptr;
    const int rc = vips_flatten(img.im, &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return decodeError(vipsError());
    img.reset(flat);
  }
  if (vips_image_get_format(img.im) != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(img.im, &cast, nullptr) != 0) return decodeError(vipsError());
    img.reset(cast);
  }

  // Decoding and scaling run here, watched by the work context; the
  // encoding below only reads the small result.
  vips_image_set_progress(img.im, TRUE);
  g_signal_connect(img.im, "eval", G_CALLBACK(onEval), const_cast<base::Context*>(&ctx));
  // Runs the whole chain. Damage in the pixel data, which opening the header does not notice,
  // surfaces here.
  VipsImage* mem = vips_image_copy_memory(img.im);
  if (mem == nullptr) {
    std::string why = vipsError();
    if (auto st = ctx.Err(); !st.ok()) return st.error();
    return decodeError(why);
  }
  img.reset(mem);

  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(img.im, &buf, &len, "Q", kQuality, "strip", TRUE, nullptr) != 0) {
    return base::Error::OfKind(ErrEncodeFailed, vipsError());
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

std::optional<std::pair<int, int>> JPEGSize(std::string_view jpeg) {
  if (!initVips().ok()) return std::nullopt;
  const char* loader = vips_foreign_find_load_buffer(jpeg.data(), jpeg.size());
  if (loader == nullptr || std::strcmp(loader, "VipsForeignLoadJpegBuffer") != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  imageRef img(vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr));
  if (img.im == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  return std::pair{vips_image_get_width(img.im), vips_image_get_height(img.im)};
}

Cache::Cache(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<const std::string> Cache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // The test is strict, so an entry is still served at the expiry instant itself.
  if (clock_->Now().After(it->second.expiresAt)) {
    entries_.erase(it);
    return nullptr;
  }
  // The caller shares ownership, so the bytes outlive an eviction or replacement.
  return it->second.data;
}

void Cache::set(const std::string& key, std::string_view data) {
  std::lock_guard lk(mu_);
  const base::Time now = clock_->Now();
  if (entries_.size() >= kCapacity) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiresAt.Before(now); });
    if (entries_.size() >= kCapacity) {
      // Map order is key order, not age. A full cache of 256 live entries falls to 128, and to 129
      // with the new one, which is added afterwards and so cannot be evicted here.
      auto it = entries_.begin();
      for (int i = 0; i < 128 && it != entries_.end(); ++i) it = entries_.erase(it);
    }
  }
  entries_[key] = entry{std::make_shared<const std::string>(data), now.Add(kLifetime)};
}

size_t Cache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace tarnel::api::thumbnail
