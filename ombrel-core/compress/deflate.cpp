/*
 * Implements zlib compression and decompression on whole buffers held in memory. Compress makes
 * one call into a buffer of worst-case size, while Decompress inflates in a loop, growing its
 * buffer until the stream ends or the output passes maxOutput_. Failures inside zlib pass through
 * one helper that turns return codes into error text.
 */
#include <zlib.h>

#include "ombrel-core/compress/compress.h"
#include "pkg/base/format.h"

namespace ombrel::compress {

namespace {

// zlib's messages in the form Go's compress/zlib reports them.
base::Error ZlibError(int code, const char* msg) {
  if (code == Z_DATA_ERROR && msg != nullptr && std::string_view(msg) == "incorrect header check") {
    return base::Error("zlib: invalid header");
  }
  if (code == Z_DATA_ERROR && msg != nullptr && std::string_view(msg) == "incorrect data check") {
    return base::Error("zlib: invalid checksum");
  }
  if (code == Z_NEED_DICT) return base::Error("zlib: invalid dictionary");
  if (code == Z_BUF_ERROR) return base::Error("unexpected EOF");
  return base::Error(base::Format("zlib: %s", msg != nullptr ? msg : zError(code)));
}

}  // namespace

bool DeflateCompressor::IsCompressed(base::ByteView d) const { return d.size() >= 2 && d[0] == 0x78; }

base::Result<base::Bytes> DeflateCompressor::Compress(base::ByteView data) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  base::Bytes out(bound);
  // On entry bound is the buffer's capacity; on return it is the length written, which the resize
  // below relies on.
  int rc = compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), level_);
  if (rc != Z_OK) return ZlibError(rc, nullptr);
  out.resize(bound);
  return out;
}

base::Result<base::Bytes> DeflateCompressor::Decompress(base::ByteView data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Error("zlib: cannot initialise reader");
  // Declared after inflateInit has succeeded, so every later return frees the inflate state.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};
  const size_t limit = static_cast<size_t>(maxOutput_);
  // The cap is limit + 1, not limit: output of exactly limit bytes can still reach Z_STREAM_END,
  // and one byte more proves the excess.
  base::Bytes out(std::min<size_t>(std::max<size_t>(data.size() * 4, 4096), limit + 1));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (out.size() > limit) return base::Error(ErrDecompressedTooLarge);
      out.resize(std::min<size_t>(out.size() * 2, limit + 1));
    }
    zs.next_out = out.data() + len;
    size_t room = std::min<size_t>(out.size() - len, 1u << 30);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    len += room - zs.avail_out;
    if (len > limit) return base::Error(ErrDecompressedTooLarge);
    if (rc == Z_STREAM_END) break;
    // No progress with output room left and no input means a truncated stream.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zs.avail_out != 0) return base::Error("unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError(rc, zs.msg);
  }
  out.resize(len);
  return out;
}

}  // namespace ombrel::compress
