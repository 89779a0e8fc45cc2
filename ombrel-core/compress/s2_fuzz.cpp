// libFuzzer target for the S2 / Snappy stream and block decoders.
//   cmake --preset fuzz && cmake --build build/fuzz --target s2_fuzz
//   build/fuzz/ombrel-core/s2_fuzz -max_total_time=60
// Decoded data must round-trip through our encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ombrel-core/compress/s2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  auto block = ombrel::compress::S2DecodeBlock(in, 1 << 20);
  if (block.ok()) {
    auto again = ombrel::compress::S2DecodeBlock(ombrel::compress::S2EncodeBlock(*block, size % 2 == 0), 1 << 20);
    if (!again.ok() || *again != *block) std::abort();
  }
  auto stream = ombrel::compress::S2DecodeStream(in, 1 << 24);
  if (stream.ok()) {
    auto again = ombrel::compress::S2DecodeStream(ombrel::compress::S2EncodeStream(*stream, false), 1 << 24);
    if (!again.ok() || *again != *stream) std::abort();
  }
  return 0;
}
