// Mounted snapshots.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/json_fwd.h"

namespace tarnel::mount {

// One mounted snapshot. On Linux DriveLetter carries the mount slot's name.
struct MountInfo {
  std::string DriveLetter;
  std::string MountPoint;
  std::string MountType;  // "fuse" or "webdav"
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  std::string ScopePath;
  int64_t MountedAt = 0;
  int64_t TimeoutAt = 0;

  // The drive letter and ":" when one is set, else the mount point.
  std::string Path() const { return DriveLetter.empty() ? MountPoint : DriveLetter + ":"; }
};

base::Json ToJson(const MountInfo& m);

}  // namespace tarnel::mount
