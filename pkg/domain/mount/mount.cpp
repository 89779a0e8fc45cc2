// JSON forms of the mount records.
#include "pkg/domain/mount/mount.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::mount {

base::Json ToJson(const MountInfo& m) {
  base::Json j = base::Json::object();
  j["drive_letter"] = m.DriveLetter;
  j["mount_point"] = m.MountPoint;
  j["mount_type"] = m.MountType;
  j["source_id"] = m.SourceID;
  j["snapshot_time"] = m.SnapshotTime;
  j["scope_path"] = m.ScopePath;
  j["mounted_at"] = m.MountedAt;
  // Written even when 0, so that a client sees a mount that never times out as "timeout_at":0.
  j["timeout_at"] = m.TimeoutAt;
  return j;
}

base::Json ToJson(const FuseStatus& s) {
  base::Json j = base::Json::object();
  j["available"] = s.Available;
  // Empty texts leave their key out: a default record gives just {"available":false}.
  if (!s.WinFSPPath.empty()) j["winfsp_path"] = s.WinFSPPath;
  if (!s.InstallGuide.empty()) j["install_guide"] = s.InstallGuide;
  return j;
}

}  // namespace tarnel::mount
