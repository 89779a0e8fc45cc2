// Fuzz target: the maintenance lock's record, which the holder on another
// computer or in another process writes into the repository. A record that
// reads writes a form that reads to the same holder and instant.
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/maintenance/maintenance_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::maintenance;
  auto pair = base::fuzz::TextRoundTrip(
      base::fuzz::Text(data, size), LockInfoFromJson, [](const LockInfo& i) { return base::JsonEncode(ToJson(i)); },
      "a lock record keeps its value through writing");
  if (!pair) return 0;
  const auto& [first, back] = *pair;
  base::fuzz::Check(back.DeviceID == first.DeviceID && back.Operation == first.Operation &&
                        back.AcquiredAt.Sub(first.AcquiredAt) == base::Duration(0),
                    "a lock record keeps its holder and time");
  return 0;
}
