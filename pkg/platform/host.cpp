#include "pkg/platform/host.h"

#include <unistd.h>

namespace platform {

std::string Hostname() {
  // gethostname need not terminate a name that fills the buffer.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace platform
