/*
 * Identifies the computer and its current boot from system calls and /proc, answering an empty
 * string when a source cannot be read.
 */
#include "pkg/platform/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace platform {

std::string Hostname() {
  // gethostname need not terminate a name that fills the buffer.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace platform

namespace platform {

std::string BootIdentity() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string boot;
  if (!in || !std::getline(in, boot)) return "";
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  // stat follows the link, so st_ino belongs to the PID namespace itself and not to its /proc
  // entry.
  struct stat ns;
  if (boot.empty() || ::stat("/proc/self/ns/pid", &ns) != 0) return "";
  return boot + "/" + std::to_string(static_cast<unsigned long long>(ns.st_ino));
}

}  // namespace platform
