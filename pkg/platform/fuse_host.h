// A FUSE host over a read-only snapshot file system (snapshot_fs.h), on the
// libfuse3 low-level API.
//
// fuseOps is the operation table, kept free of the kernel so that it can be
// driven directly: an inode table by path (root inode 1, inodes kept for the
// life of the mount), lookups, attributes, listings with attributes, open,
// read, release and statfs. FuseHost mounts it on a folder and runs the
// request loop.
//
// Reads go to the open handle's ReadAt for exactly the request's range, so no
// file is ever assembled in memory. An entry whose size is known is cached by
// the kernel (timeouts of 60 s, keep_cache; a snapshot never changes); one
// whose size is not known is opened with direct_io and timeouts 0, so the
// kernel neither caches it nor cuts reads at the listed size.
//
// A mount made with FuseMountOptions::Uncached (content that can change
// between two reads: rendered on demand, sizes learnt late) opens every file
// with direct_io and gives every entry timeouts 0.
//
// Thread safety: the request loop calls fuseOps from several threads.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/task.h"
#include "pkg/platform/snapshot_fs.h"

struct fuse_session;

namespace platform {

// The attributes of one entry as the host answers them, with the time the
// kernel may keep them.
struct fuseEntryOut {
  uint64_t ino = 0;
  struct stat attr {};
  double timeout = 0;
};

struct fuseOpenOut {
  uint64_t fh = 0;
  bool directIO = false;
  bool keepCache = false;
};

// How a mount lets the kernel cache.
struct FuseMountOptions {
  // Every file opened with direct_io and every entry with timeouts 0, so
  // that reads end where the content ends and a size learnt after a
  // listing is seen at the next call.
  bool Uncached = false;
};

class fuseOps {
 public:
  using logFn = std::function<void(const std::string& line)>;
  explicit fuseOps(std::shared_ptr<SnapshotFS> fs, logFn log = nullptr, FuseMountOptions opts = {});

  static constexpr uint64_t rootIno = 1;
  // The answers are 0 or a negated error number.
  int lookup(uint64_t parent, const std::string& name, fuseEntryOut* out);
  int getattr(uint64_t ino, fuseEntryOut* out);
  // The entries of a folder in listing order, each with its attributes.
  int readdir(uint64_t ino, std::vector<std::pair<std::string, fuseEntryOut>>* out);
  // An open folder: its listing, taken once at opening, kept under a handle
  // until releaseDir. Listings still open when the object goes (a session
  // that ended before the kernel released them) go with it.
  using dirList = std::vector<std::pair<std::string, fuseEntryOut>>;
  int openDir(uint64_t ino, uint64_t* fh);
  std::shared_ptr<const dirList> dirOf(uint64_t fh) const;
  void releaseDir(uint64_t fh);
  int open(uint64_t ino, fuseOpenOut* out);
  // Up to size bytes at off into out; an empty out at or past the end.
  int read(uint64_t fh, int64_t off, size_t size, std::vector<uint8_t>* out);
  void release(uint64_t fh);
  static void statfs(struct statvfs* out);
  // The path of an inode ("" for the root); false when unknown.
  bool pathOf(uint64_t ino, std::string* path) const;

 private:
  uint64_t inodeFor(const std::string& path);
  fuseEntryOut entryFor(const std::string& path, const SnapshotFileInfo& info);

  std::shared_ptr<SnapshotFS> fs_;
  logFn log_;
  FuseMountOptions opts_;
  base::Context ctx_ = base::Context::Background();
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint64_t> inodes_;
  std::unordered_map<uint64_t, std::string> paths_;
  uint64_t nextIno_ = rootIno + 1;
  std::map<uint64_t, std::pair<std::string, std::shared_ptr<SnapshotFile>>> handles_;
  std::map<uint64_t, std::shared_ptr<const dirList>> dirs_;
  uint64_t nextFh_ = 1;
};

// Whether FUSE mounts can be made here: /dev/fuse opens read-write and, when
// not root, fusermount3 is on the PATH. `reason` tells why not.
struct FuseAvailability {
  bool Available = false;
  std::string Device = "/dev/fuse";
  std::string Reason;
};
FuseAvailability CheckFUSEAvailable();

// Detaches a FUSE mount left on a folder (umount2 with MNT_DETACH as root,
// fusermount3 -u -z otherwise).
base::Status DetachFUSEMount(const std::string& mount_point);

class FuseHost {
 public:
  // Mounts fs read-only on mount_point (options ro, fsname=tarnel-snapshot,
  // subtype=tarnel) and starts the request loop; the mount is up or has
  // failed when this returns. `ended` runs on the loop's task when the mount
  // went away without Unmount (an outside fusermount3 -u).
  static base::Result<std::unique_ptr<FuseHost>> Mount(std::shared_ptr<SnapshotFS> fs, const std::string& mount_point,
                                                       std::function<void()> ended, fuseOps::logFn log = nullptr,
                                                       FuseMountOptions opts = {});
  ~FuseHost();
  // Ends the mount and waits for the loop. Safe to call more than once.
  void Unmount();
  fuseOps& ops() { return ops_; }

 private:
  FuseHost(std::shared_ptr<SnapshotFS> fs, fuseOps::logFn log, FuseMountOptions opts)
      : ops_(std::move(fs), std::move(log), opts) {}
  fuseOps ops_;
  ::fuse_session* se_ = nullptr;
  std::string mountPoint_;
  std::function<void()> ended_;
  std::atomic<bool> unmounting_{false};
  std::mutex unmountMu_;
  bool unmounted_ = false;
  base::WaitGroup loop_;
};

}  // namespace platform
