// Fuzz target: source registry decoding must fail cleanly on any input, and
// a decoded registry must survive encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>

#include "ombrel-core/simple/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::simple;
  auto reg = DecodeSourceRegistry(base::ByteView(data, size));
  if (reg.ok()) {
    auto bytes = EncodeSourceRegistry(*reg);
    if (!bytes.ok()) __builtin_trap();
    auto again = DecodeSourceRegistry(*bytes);
    if (!again.ok() || !(*again == *reg)) __builtin_trap();
  }
  return 0;
}
