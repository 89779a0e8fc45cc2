// Fuzz target: the body of the data API's restore route through its
// decoder. A request that reads writes a form that reads to the same one.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/restore/restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::restore;
  base::fuzz::RoundTripJson<RestoreRequest>(data, size, "a restore request keeps its value through writing");
  return 0;
}
