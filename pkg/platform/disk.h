// Free and total space of the file system that holds a path (statvfs).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct DiskSpace {
  uint64_t freeBytes = 0;  // available to this (unprivileged) caller
  uint64_t totalBytes = 0;
  bool ok = false;
  uint64_t volumeFreeBytes = 0;  // free on the whole volume, blocks reserved for root included
};

DiskSpace QueryDiskSpace(const std::string& path);

}  // namespace platform
