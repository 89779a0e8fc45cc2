// Fuzz target: config-snapshot.json, the plain configuration snapshot
// another installation leaves in a repository. A snapshot that reads writes
// a form that reads to the same snapshot.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/crossrepo/crossrepo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::crossrepo;
  base::fuzz::RoundTripJson<ConfigSnapshot, Alert>(data, size,
                                                   "a config snapshot or alert keeps its value through writing");
  return 0;
}
