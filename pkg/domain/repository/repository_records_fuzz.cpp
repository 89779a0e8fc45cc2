// Fuzz target: the stored settings of a cloud backend and the repository
// records the API takes in its bodies. Each that reads writes a form that
// reads to the same record.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/domain/repository/repository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::repository;
  (void)base::fuzz::TextRoundTrip(
      base::fuzz::Text(data, size), ParseCloudBackendConfig,
      [](const CloudBackendConfig& c) { return base::JsonEncode(ToJson(c)); }, "backend settings keep their value");
  base::fuzz::RoundTripJson<CloudConfig, Repository, CloudBackend>(
      data, size, "a repository record keeps its value through writing");
  return 0;
}
