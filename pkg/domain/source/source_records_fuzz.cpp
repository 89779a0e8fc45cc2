// Fuzz target: the bodies of the data API's source routes (create,
// update) and the stored source record, through their decoders. Each that
// reads writes a form that reads to the same record.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/source/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::source;
  base::fuzz::RoundTripJson<CreateSourceRequest, UpdateSourceRequest, Source, ResourceLimits>(
      data, size, "a source record keeps its value through writing");
  return 0;
}
