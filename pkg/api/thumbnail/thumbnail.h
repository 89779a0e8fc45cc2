// Thumbnails of snapshot images: decoding by content (JPEG, PNG, GIF, TIFF
// and WebP through libvips with every other loader blocked; BMP by a small
// reader of our own), EXIF orientation applied, a fit into a square box with
// a Lanczos-3 filter (never enlarged), and JPEG of quality 85. Also the
// process-wide cache of recent thumbnails.
//
// Thread safety: MakeThumbnail may run from many tasks at once; the cache
// holds its mutex for each whole operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::api::thumbnail {

// The image could not be decoded (unknown or blocked format, corrupt data).
inline const base::ErrorKind ErrDecodeFailed{"image decode failed"};
// The thumbnail could not be encoded.
inline const base::ErrorKind ErrEncodeFailed{"image encode failed"};

// The size of a thumbnail of a w x h image in an s x s box: the side longer
// relative to the box becomes s, the other is scaled in proportion and
// rounded down (at least 1); an image within the box keeps its size.
std::pair<int, int> FitWithin(int w, int h, int s);

// A decoded BMP: 8-bit RGB or RGBA pixels, top row first.
struct BMPImage {
  int width = 0;
  int height = 0;
  int bands = 3;
  std::vector<uint8_t> pixels;
};
// The largest image of any format decoded, in pixels (a 16,384 x 16,384
// image), checked against the size its header declares before decoding.
inline constexpr int64_t kMaxPixels = int64_t{16384} * 16384;
// Uncompressed BMPs of 24 or 32 bits per pixel, and 1, 4 and 8 bits with a
// palette (BITMAPINFOHEADER and later headers, bottom-up or top-down).
// Anything else, truncated data or an image above kMaxPixels fails.
base::Result<BMPImage> DecodeBMP(std::string_view data);

// A JPEG of at most s x s pixels made from the image bytes. The work stops
// with the context's error once ctx ends. An image whose header declares
// more than kMaxPixels (per page) fails before it is decoded. Errors:
// ErrDecodeFailed,
// ErrEncodeFailed (with the cause), or the context's.
base::Result<std::string> MakeThumbnail(const base::Context& ctx, std::string_view data, int s);

// The pixel size of a JPEG (for tests and logs); nullopt when it is none.
std::optional<std::pair<int, int>> JPEGSize(std::string_view jpeg);

// Recent thumbnails by key, 30 minutes each, at most kCapacity entries.
class Cache {
 public:
  static constexpr size_t kCapacity = 256;
  static constexpr base::Duration kLifetime = std::chrono::minutes(30);

  explicit Cache(std::shared_ptr<base::Clock> clock);
  // The stored bytes while they are live; an expired entry is dropped.
  std::shared_ptr<const std::string> get(const std::string& key);
  // Stores a copy. A full cache first drops expired entries, then, if still
  // full, 128 entries in map order.
  void set(const std::string& key, std::string_view data);
  size_t size() const;

 private:
  struct entry {
    std::shared_ptr<const std::string> data;
    base::Time expiresAt;
  };
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, entry> entries_;
};

}  // namespace tarnel::api::thumbnail
