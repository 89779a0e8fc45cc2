// Fuzz target: the bodies of the diagnosis and repair routes through their
// decoders. A request that reads writes a form that reads to the same
// request.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/ai/ai.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::ai;
  base::fuzz::RoundTripJson<DiagnoseRequest, RepairRequest>(
      data, size, "a diagnosis or repair request keeps its value through writing");
  return 0;
}
