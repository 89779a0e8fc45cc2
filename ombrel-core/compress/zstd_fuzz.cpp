// libFuzzer target for the pooled zstd decoder and its size cap.
//   cmake --preset fuzz && cmake --build build/fuzz --target zstd_fuzz
//   build/fuzz/ombrel-core/zstd_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ombrel-core/compress/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A 1 MiB cap keeps each run small; the cap itself is under test.
  static auto z = ombrel::compress::NewZstdCompressorWithLimit(1, 1 << 20, nullptr);
  auto r = z->Decompress(base::ByteView(data, size));
  if (r.ok() && r->size() > (1u << 20)) std::abort();
  auto d = ombrel::compress::DeflateCompressor(6).Decompress(base::ByteView(data, size));
  (void)d;
  return 0;
}
