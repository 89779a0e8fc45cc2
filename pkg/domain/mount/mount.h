// Mounted snapshots: the record of one mount, the availability of the FUSE
// host, the mount service's interface and the loopback WebDAV server factory
// the service falls back to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace platform {
class SnapshotFS;
}

namespace tarnel::mount {

// How a snapshot is shown: "fuse" (a FUSE mount in a slot folder) or
// "webdav" (a loopback WebDAV server).
using MountType = std::string;
inline const MountType MountTypeFUSE = "fuse";
inline const MountType MountTypeWebDAV = "webdav";

// One mounted snapshot. On Linux DriveLetter carries the mount slot's name
// for a FUSE mount (empty for a WebDAV one) and MountPoint the slot folder or
// the server's address.
struct MountInfo {
  std::string DriveLetter;
  std::string MountPoint;
  mount::MountType MountType;  // "fuse" or "webdav"
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  std::string ScopePath;
  int64_t MountedAt = 0;
  // Microseconds since the Unix epoch after which the clean-up removes the
  // mount; 0 means never.
  int64_t TimeoutAt = 0;

  // The mount point (nothing calls it yet).
  std::string Path() const { return MountPoint; }
};

base::Json ToJson(const MountInfo& m);

// Whether snapshots can be mounted through FUSE here. WinFSPPath keeps its
// JSON key for clients and carries the FUSE device's path.
struct FuseStatus {
  bool Available = false;
  std::string WinFSPPath;    // "winfsp_path", left out when empty
  std::string InstallGuide;  // "install_guide", left out when empty
};

base::Json ToJson(const FuseStatus& s);

// What Mount answers.
struct MountResult {
  std::string MountPoint;
  mount::MountType Type;
};

// The snapshot mount service. Every operation is safe to call from many
// threads; mounts are made one at a time.
class Service {
 public:
  virtual ~Service() = default;

  // Removes every mount whose TimeoutAt is positive and past. Always
  // succeeds.
  virtual base::Status CleanupStale(const base::Context& ctx) = 0;
  // Looks for the FUSE host afresh.
  virtual mount::FuseStatus FuseStatus(const base::Context& ctx) = 0;
  // A copy of the current mounts in the order they were made.
  virtual std::vector<MountInfo> ListMounts(const base::Context& ctx) = 0;
  // Shows one snapshot of a source, or one folder of it (scope_path, "/"
  // separators, empty for the whole snapshot), read-only: through FUSE when
  // it is available and the FUSE mount succeeds, else through a loopback
  // WebDAV server. A snapshot already mounted with the same scope answers its
  // mount point and type again and nothing else happens. A failed mount
  // leaves nothing behind.
  virtual base::Result<MountResult> Mount(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                          const std::string& scope_path, bool open_explorer) = 0;
  // Keeps no token; no effect.
  virtual void SetAPIToken(const std::string& token) = 0;
  // Removes one mount; succeeds also when nothing was mounted under it.
  virtual base::Status Unmount(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                               const std::string& scope_path) = 0;
  // Ends the clean-up for good and removes every mount. Always succeeds;
  // Mount still works afterwards.
  virtual base::Status UnmountAll(const base::Context& ctx) = 0;
};

// One mount slot: its name ("Z" down to "D") and its folder
// <data>/mounts/<name>.
struct Slot {
  std::string Name;
  std::string Folder;
};

// The slot folders of FUSE mounts, one table for every kind of mount (the
// snapshot mounts and the Notion mounts), so that two mounts never take one
// slot. A slot is free when no mount holds it and the system's mount table
// shows no mount on its folder. Safe to call from many threads.
class SlotTable {
 public:
  virtual ~SlotTable() = default;
  // Claims the first free slot under one lock and makes its folder (0700)
  // when missing; "no available drive letters" when none is free.
  virtual base::Result<Slot> Claim() = 0;
  // Frees a claimed slot; a name not claimed does nothing.
  virtual void Release(const std::string& name) = 0;
};

// A running loopback WebDAV server of one mount.
class LoopbackServer {
 public:
  virtual ~LoopbackServer() = default;
  // The TCP port it listens on at 127.0.0.1.
  virtual int Port() const = 0;
  // Stops it, waiting for running requests at most 3 s.
  virtual void Stop() = 0;
  // Stops it, waiting for running requests however long they take.
  virtual void StopUnbounded() = 0;
};

// Starts read-only WebDAV servers on 127.0.0.1 port 0 over a snapshot file
// system. Every request must carry HTTP Basic with user "tarnel" and the
// given password; others are answered 401.
class LoopbackServerFactory {
 public:
  virtual ~LoopbackServerFactory() = default;
  // `log` receives the server's debug lines (may be empty).
  virtual base::Result<std::unique_ptr<LoopbackServer>> Start(std::shared_ptr<platform::SnapshotFS> fs,
                                                              const std::string& password,
                                                              std::function<void(const std::string&)> log) = 0;
};

}  // namespace tarnel::mount
