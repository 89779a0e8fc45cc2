// Fuzz target of the BMP reader and the whole thumbnail pipeline (fuzz
// preset only; see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/api/thumbnail/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tarnel::api::thumbnail::DecodeBMP(in);
  (void)tarnel::api::thumbnail::MakeThumbnail(base::Context::Background(), in, 64);
  return 0;
}
