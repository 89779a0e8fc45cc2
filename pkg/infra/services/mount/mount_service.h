// The snapshot mount service: shows one snapshot of a source (or one folder
// of it) read-only, through a FUSE mount in a slot folder when the FUSE host
// is available and the mount succeeds, else through a loopback WebDAV server
// that requires a per-mount credential. It keeps the table of current mounts,
// removes mounts whose time-out passed, and writes every step to the mount
// debug log.
//
// Slots: "Z" down to "D", each the folder <data>/mounts/<slot> (0700). A slot
// is free when no mount holds it and the mount table of the system shows no
// mount on its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/domain/mount/mount.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/platform/snapshot_fs.h"

namespace tarnel::services {

// The slot names, tried in this order.
inline constexpr std::string_view mountSlotNames = "ZYXWVUTSRQPONMLKJIHGFED";

// One line of /proc/self/mountinfo: where something is mounted and its type.
struct systemMount {
  std::string MountPoint;  // octal escapes decoded
  std::string FSType;      // e.g. "fuse.tarnel"
};
// The mounts of a mountinfo text; malformed lines are skipped.
std::vector<systemMount> parseMountInfo(std::string_view text);

// The mount debug log: one line "[YYYY-MM-DD HH:MM:SS] message" per call,
// written whole under a lock. The file (0600) and its folders (0700) are
// made on first use; when the file cannot be opened, "cannot open log file"
// is logged and the line dropped, and the next call tries again.
class mountDebugLog {
 public:
  explicit mountDebugLog(std::string path, std::shared_ptr<base::Clock> clock = base::SystemClock());
  ~mountDebugLog();
  void write(const std::string& message);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  int fd_ = -1;
};

// The default place of the mount debug log:
// ~/.tarnel-backup/logs/mount_debug.log (empty when HOME is not set).
std::string defaultMountDebugLogPath();

// A FUSE mount of one snapshot, as the FUSE host keeps it.
class fuseMountFS {
 public:
  virtual ~fuseMountFS() = default;
  // Ends the mount and waits for its request loop.
  virtual void unmount() = 0;
};

// The FUSE host of pkg/platform as the service calls it: mounts, the
// availability check (FuseStatus), the detaching of stale slot mounts, and
// the file manager opened on a slot folder (xdg-open, only with a display).
// `log` receives the host's debug lines.
void useFUSEHost(struct mountServiceDeps& deps, std::function<void(const std::string&)> log);

// Mounts read the snapshot through the lazy snapshot file system and its
// loaders: listings from the snapshot's manifest or the snapshot service,
// pieces fetched through `blobs` with the mount key as their user (so
// closeResources releases the backends a mount held) and decoded with the
// repository's key. The manifest of a cloud repository is the first object
// in name order under the loader's key prefix, listed and read through the
// same backend table. The loaders get the source's cloud id (from `sources`)
// only when it passes ombrel::simple::validateSourceCloudID, since it names
// a folder of the local manifest path; any other id, or no source
// repository, gives them the empty id (logged), so they look in the
// source-id folder and else list through the snapshot service.
// `on_fetch`, when set, is told the hash of every blob a mount fetches,
// before it is fetched.
void useSnapshotFS(struct mountServiceDeps& deps, std::shared_ptr<snapshot::Service> snap_svc,
                   std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor, std::shared_ptr<vault::KeyStore> key_store,
                   std::shared_ptr<restoreHelper> blobs, std::shared_ptr<source::SourceRepo> sources,
                   std::function<void(const std::string& hash)> on_fetch = nullptr);

// The cloud id the loaders of a mount get: the source's resolved id when it
// is "<device>/<source>" by validateSourceCloudID, else "" (logged).
std::string mountCloudID(source::SourceRepo* sources, const base::Context& ctx, int64_t source_id);

// The stored bytes of the first object, in name order, whose key begins
// with key_prefix in the remote repository, read through `blobs` for `user`.
base::Result<base::Bytes> firstObjectUnder(restoreHelper& blobs, const base::Context& ctx, const std::string& user,
                                           const std::string& repo_path, const std::string& key_prefix);

struct mountServiceDeps {
  std::string dataDir;
  // Builds the file system of one mount (key "%d:%d:%s" of source id,
  // snapshot time and scope path); `log` writes to the mount debug log.
  std::function<base::Result<std::shared_ptr<platform::SnapshotFS>>(
      const base::Context&, int64_t source_id, int64_t snapshot_time, const std::string& scope_path,
      const std::string& key, std::function<void(const std::string&)> log)>
      openFS;
  // Mounts a file system on a folder; the mount is up when it returns.
  // `ended` is called from the request loop when the mount went away by
  // itself (not through unmount). Absent: no FUSE host.
  std::function<base::Result<std::unique_ptr<fuseMountFS>>(std::shared_ptr<platform::SnapshotFS> fs,
                                                           const std::string& mount_point, std::function<void()> ended)>
      fuseMount;
  // Whether the FUSE host can mount here; asked once when the service is
  // built and afresh by FuseStatus. Absent: not available.
  std::function<mount::FuseStatus()> checkFUSE;
  // The loopback WebDAV fallback. Absent: the fallback fails.
  std::shared_ptr<mount::LoopbackServerFactory> loopback;
  // Opens a file manager on a folder. Absent: nothing is opened.
  std::function<void(const std::string& path)> openExplorer;
  // Detaches a mount left on a slot folder by a process that died.
  std::function<void(const std::string& mount_point)> detachStale;
  // Releases what the mount's reads held (backends), once it is gone.
  std::function<void(const std::string& key)> closeResources;
  std::string mountInfoPath = "/proc/self/mountinfo";
  // The slot table shared with the other kinds of mount. Absent: one of
  // its own over dataDir and mountInfoPath.
  std::shared_ptr<mount::SlotTable> slots;
  // Empty: defaultMountDebugLogPath().
  std::string debugLogPath;
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

class mountService : public mount::Service {
 public:
  // Detaches stale slot mounts, then starts the clean-up loop (every 30 s).
  explicit mountService(mountServiceDeps deps);
  ~mountService() override;

  base::Status CleanupStale(const base::Context& ctx) override;
  mount::FuseStatus FuseStatus(const base::Context& ctx) override;
  std::vector<mount::MountInfo> ListMounts(const base::Context& ctx) override;
  base::Result<mount::MountResult> Mount(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                         const std::string& scope_path, bool open_explorer) override;
  void SetAPIToken(const std::string& token) override;
  base::Status Unmount(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                       const std::string& scope_path) override;
  base::Status UnmountAll(const base::Context& ctx) override;

  // Sets the time-out (microseconds since the Unix epoch, 0 never) of a
  // listed mount; false when it is not listed.
  bool setTimeoutAt(int64_t source_id, int64_t snapshot_time, const std::string& scope_path, int64_t timeout_at);

  // Appends one line to the mount debug log.
  void writeMountLog(const std::string& message);
  const std::string& debugLogPath() const { return debugLog_.path(); }

  static std::string mountKey(int64_t source_id, int64_t snapshot_time, const std::string& scope_path);

 private:
  struct fuseEntry {
    std::unique_ptr<fuseMountFS> fs;
    uint64_t serial = 0;
  };
  void removeStaleSlots();
  std::string slotFolder(char slot) const;
  base::Result<mount::MountResult> tryFUSELocked(const base::Context& ctx, std::shared_ptr<platform::SnapshotFS> fs,
                                                 const std::string& key, int64_t source_id, int64_t snapshot_time,
                                                 const std::string& scope_path, bool open_explorer);
  base::Result<mount::MountResult> mountWebDAVLocked(std::shared_ptr<platform::SnapshotFS> fs, const std::string& key,
                                                     int64_t source_id, int64_t snapshot_time,
                                                     const std::string& scope_path);
  // Removes what one entry holds (FUSE mount, server); mu_ held.
  void releaseLocked(const mount::MountInfo& m, const std::string& key, bool bounded);
  void fuseEnded(const std::string& key, uint64_t serial);
  void stopCleanupLoop();

  mountServiceDeps deps_;
  mountDebugLog debugLog_;
  bool fuseAvailable_ = false;

  std::mutex mu_;
  std::vector<mount::MountInfo> mounts_;
  std::map<std::string, std::unique_ptr<mount::LoopbackServer>> servers_;
  std::map<std::string, fuseEntry> fuseFSs_;
  uint64_t nextSerial_ = 0;

  std::once_flag stopOnce_;
  base::CancelFunc stopLoop_;
  base::WaitGroup wg_;
  // Tasks that drop FUSE mounts which ended by themselves.
  base::WaitGroup endedWG_;
};

}  // namespace tarnel::services
