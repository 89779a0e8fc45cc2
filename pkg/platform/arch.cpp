/*
 * Picks the name at compile time from the target's predefined macros and asks the kernel through
 * uname only when none matches.
 */
#include "pkg/platform/arch.h"

#include <sys/utsname.h>

namespace platform {

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u {};
  if (::uname(&u) != 0 || u.machine[0] == '\0') return "unknown";
  return u.machine;
#endif
}

}  // namespace platform
