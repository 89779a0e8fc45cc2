// Disk space: see disk.h.
#include "pkg/platform/disk.h"

#include <sys/statvfs.h>

namespace platform {

DiskSpace QueryDiskSpace(const std::string& path) {
  struct statvfs st {};
  // On failure ok stays false, which tells these zeros from a full disk.
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return {};
  // The block counts are in units of f_frsize; f_bsize stands in when that is zero.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * unit, static_cast<uint64_t>(st.f_blocks) * unit, true,
                   static_cast<uint64_t>(st.f_bfree) * unit};
}

}  // namespace platform
