// Fuzz target: the body of the cloud storage routes (create, update) through
// its decoder. A request that reads writes a form that reads to the same
// request.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/cloud/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::fuzz::RoundTripJson<tarnel::cloud::CloudBackendCreateRequest>(
      data, size, "a cloud storage request keeps its value through writing");
  return 0;
}
