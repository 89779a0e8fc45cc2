// The device name announced to peers.
#include <cstdlib>

#include "pkg/infra/peer/service.h"
#include "pkg/platform/host.h"

namespace tarnel::peerinfra {

std::string deviceName() {
  const char* v = std::getenv("TARNEL_DEVICE_NAME");
  if (v != nullptr && *v != '\0') return v;
  return platform::Hostname();
}

}  // namespace tarnel::peerinfra
