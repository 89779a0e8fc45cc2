// Fuzz target: a lease file another installation wrote. Whatever decodes
// encodes to a lease that decodes to the same holder and the same instants
// (times are written in whole seconds, UTC) and encodes again to the same
// text; what does not decode is an error (the lease then counts as live).
#include <cstddef>
#include <cstdint>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/maintenance/leases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnel::maintenance;
  auto pair = base::fuzz::TextRoundTrip(base::fuzz::Text(data, size), DecodeLease, EncodeLease,
                                        "an encoded lease decodes and encodes the same again");
  if (!pair) return 0;
  const auto& [l, back] = *pair;
  base::fuzz::Check(back.DeviceID == l.DeviceID && back.Hostname == l.Hostname && back.Pid == l.Pid && back.Op == l.Op,
                    "a lease keeps its holder through encoding");
  base::fuzz::Check(back.StartedAt.Unix() == l.StartedAt.Unix() && back.ExpiresAt.Unix() == l.ExpiresAt.Unix(),
                    "a lease keeps its times through encoding");
  return 0;
}
