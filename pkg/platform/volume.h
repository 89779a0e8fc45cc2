// Mounted volumes: the mount table, removable block devices and file-system
// identities (UUID, label, type).
//
// The mount table comes from /proc/self/mountinfo; whether a block device is
// removable from /sys/dev/block/<major>:<minor> (a partition asks its disk);
// identities from libblkid, loaded by name on first use, with the
// /dev/disk/by-uuid and /dev/disk/by-label links as the fallback for devices
// that this user may not read. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace platform {

struct MountEntry {
  std::string mountPoint;  // octal escapes (\040) undone
  std::string fsType;      // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;      // "/dev/sdb1", "server:/export", ...
  unsigned major = 0;
  unsigned minor = 0;
};

std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The mount table of this process, in mount order.
base::Result<std::vector<MountEntry>> ReadMountTable();
// The entry whose mount point holds the absolute path (the deepest, and of
// equal ones the last mounted), or none.
std::optional<MountEntry> FindMountFor(const std::vector<MountEntry>& mounts, std::string_view absPath);

// Whether the kernel marks the block device major:minor (or the disk it is a
// partition of) as removable. False when it cannot tell.
bool BlockDeviceRemovable(unsigned major, unsigned minor);

struct VolumeIdentity {
  std::string uuid;
  std::string label;
  std::string type;
};
// The identity of the file system on a block device or image file; empty
// fields when it cannot be read.
VolumeIdentity ProbeVolumeIdentity(const std::string& devicePath);

// The 32-bit volume serial: the FAT/exFAT serial ("ABCD-1234"), the low 32
// bits of an NTFS serial (16 hex digits), otherwise the first 8 hex digits of
// the file-system UUID; 0 when the UUID does not give one.
uint32_t VolumeSerialFromUUID(std::string_view fsType, std::string_view uuid);

}  // namespace platform
