// Disk, drive, volume and memory queries of the server host, a robust
// recursive delete, and the reader of a repository's description file
// REPO.json.
//
// On Linux a "drive" is the mount that holds a path: its kind comes from the
// file-system type and the block device (network file systems and FUSE
// mounts are network, tmpfs a RAM disk, iso9660/udf optical, removable block
// devices and mounts under /media, /run/media and /mnt removable). A
// Volume's RootPath is its mount point.
//
// The queries never fail towards the caller: they answer 0, false, empty or
// not ok. Only the robust delete and the description readers return errors.
// Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/platform/volume.h"

namespace tarnel::cloud {
class Backend;
}

namespace tarnel::fsutil {

enum class DriveType : int {
  Unknown = 0,
  Invalid = 1,
  Local = 2,
  Removable = 3,
  Network = 4,
  CDROM = 5,
  RAMDisk = 6,
  Cloud = 7,
};
// "unknown", "invalid", "local", "removable", "network", "cdrom", "ramdisk",
// "cloud"; any other value prints as "unknown".
std::string_view DriveTypeString(DriveType t);
// True for removable, network and cloud: a copy there survives the loss of
// the computer's own disks.
bool IsDisasterProof(DriveType t);

struct Volume {
  std::string RootPath;  // the mount point
  DriveType Type = DriveType::Unknown;
  uint32_t Serial = 0;            // 0 when it cannot be read
  std::string Label;              // trailing blanks removed
  std::string SerialHex() const;  // "%04X-%04X"
};

// The operating-system queries behind the volume functions, replaceable in
// tests (removable media cannot be plugged in by a test).
class VolumeSystem {
 public:
  virtual ~VolumeSystem() = default;
  virtual base::Result<std::vector<platform::MountEntry>> Mounts() const = 0;
  virtual bool IsRemovableDevice(const platform::MountEntry& m) const = 0;
  virtual platform::VolumeIdentity Identify(const platform::MountEntry& m) const = 0;
};
// The real one: /proc/self/mountinfo, /sys/dev/block and libblkid.
const VolumeSystem& LinuxVolumes();

struct DiskSpaceInfo {
  uint64_t freeBytes = 0;  // available to the caller
  uint64_t totalBytes = 0;
  bool ok = false;
};
DiskSpaceInfo GetDiskSpaceInfo(const std::string& path);

DriveType ClassifyPath(const std::string& path);
DriveType ClassifyPath(const std::string& path, const VolumeSystem& vs);
// Whether the path lies in a folder that a cloud client keeps synchronised
// (OneDrive, Dropbox, My Drive, iCloudDrive under the home folder).
bool IsCloudSyncDir(const std::string& path);

std::vector<Volume> ListRemovableVolumes();
std::vector<Volume> ListRemovableVolumes(const VolumeSystem& vs);
// The volume that holds an absolute path; ok false otherwise.
std::pair<Volume, bool> VolumeForPath(const std::string& path);
std::pair<Volume, bool> VolumeForPath(const std::string& path, const VolumeSystem& vs);

int64_t GetAvailableSystemMemoryMB();
int64_t GetTotalSystemMemoryMB();
// Returns freed heap memory to the system.
void TrimWorkingSet();
// The larger of the resident and the private memory of this process, in MiB;
// when /proc cannot be read, the heap obtained from the system.
int64_t GetProcessMemoryMB();

// Removes a file or folder tree, with up to 5 attempts 100 ms apart; between
// attempts the path and its direct entries get owner read and write
// permission (folders also search permission). Never falls back to a shell.
base::Status RemoveAllWithRetry(const std::string& path);
// The same with the wait between attempts supplied by the caller.
base::Status RemoveAllWithRetry(const std::string& path, const std::function<void(base::Duration)>& sleep);

struct RepoSoftware {
  std::string Name;
  std::string Version;
};
struct RepoStats {
  int64_t SnapshotCount = 0;
  int64_t TotalSizeBytes = 0;
  std::string LastBackupAt;
};
struct RepoSourceDesc {
  int64_t SourceID = 0;
  std::string Path;
  std::string Name;
  std::string Group;
  std::string Schedule;
  std::string Retention;
  std::vector<std::string> ExcludePatterns;
  bool EnableAI = false;
  std::string WatchMode;
  std::string LastBackupAt;
};
struct RepoDescription {
  int64_t Version = 0;
  std::string Format;
  std::string RepoID;
  std::string CreatedAt;
  std::string DisplayName;
  bool Encrypted = false;
  std::string RepoType;
  RepoSoftware Software;
  std::vector<RepoSourceDesc> Sources;
  RepoStats Stats;
};
base::Result<RepoDescription> RepoDescriptionFromJson(const base::Json& j);

base::Result<RepoDescription> ReadRepoDescription(const std::string& repoPath);
base::Result<RepoDescription> ReadRepoDescriptionCloud(const base::Context& ctx, cloud::Backend& backend);

}  // namespace tarnel::fsutil
