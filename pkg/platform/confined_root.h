// A directory opened as the root of a confined tree: every later open,
// folder creation, rename, removal and status query names a path relative to
// it and cannot reach outside it, whatever links the tree holds.
//
// Linux: paths are resolved with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS) from the root's descriptor. Where openat2 is
// missing (ENOSYS, or EPERM under a system-call filter) each folder is
// walked with openat(O_NOFOLLOW | O_DIRECTORY), and every link met on the
// way is refused. The last element of a path is always opened relative to
// its folder's descriptor with O_NOFOLLOW, so a link there is never
// followed either.
//
// Relative paths are "/"-separated, not empty, and hold no empty, "." or
// ".." element and no zero byte; anything else is refused before any system
// call with ErrPathEscapesRoot.
//
// A root may be used from several tasks at once: it holds only its
// descriptor and the mode chosen at Open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace platform {

// A path that would leave its root: a "..", an absolute name, or a link.
inline const base::ErrorKind ErrPathEscapesRoot{"path escapes the confined root"};

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports close(2)'s error, if any.
  base::Status Close();

 private:
  int fd_ = -1;
};

enum class ConfineMode {
  kAuto,      // openat2 where the kernel has it, else the walk
  kWalkOnly,  // always the openat walk (tests of the fallback)
};

// What a status query found at a path (lstat semantics).
enum class EntryKind { kNone, kFile, kDir, kLink, kOther };

class ConfinedRoot {
 public:
  // Opens dir (an existing folder; a link as dir itself is refused) as a
  // root. Failure: "open <dir>: <errno text>".
  static base::Result<std::unique_ptr<ConfinedRoot>> Open(const std::string& dir,
                                                          ConfineMode mode = ConfineMode::kAuto);
  ~ConfinedRoot();
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;

  // True when paths resolve through openat2 (false: the walk).
  bool UsesOpenat2() const { return openat2_; }

  // Creates the folder rel and its missing parents with `mode`. An existing
  // folder is fine; an existing link or file in the way fails. When created
  // is given, the folders this call made are appended to it, outermost
  // first (their parents hold new names that a folder sync makes durable).
  base::Status MkdirAll(std::string_view rel, mode_t mode, std::vector<std::string>* created = nullptr) const;
  // Opens the file rel with open(2) flags (O_NOFOLLOW and O_CLOEXEC are
  // always added) and, when creating, `mode`.
  base::Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode) const;
  // Opens the folder rel ("" is the root itself) for reading and fsync.
  base::Result<UniqueFd> OpenDir(std::string_view rel) const;
  // rename(2) of from to to, both under the root; never follows a link at
  // either end (a link is renamed or replaced as itself).
  base::Status Rename(std::string_view from, std::string_view to) const;
  // Removes the file (not a folder) rel. A missing name is success.
  base::Status Unlink(std::string_view rel) const;
  // What is at rel, without following a link there. A missing name or a
  // missing folder on the way is kNone.
  base::Result<EntryKind> Stat(std::string_view rel) const;
  // fsync of the folder rel.
  base::Status SyncDir(std::string_view rel) const;
  // syncfs(2) of the file system holding the root: every file and folder
  // written there before the call, under the root or not, is on stable
  // storage once it returns. Failure: "sync file system: <errno text>",
  // also for a write error of any file of that file system (Linux 5.8 and
  // later); WaitWriteback tells a file's own errors.
  base::Status SyncFilesystem() const;
  // True when the root's file system is one whose syncfs writes and waits
  // for every file's data and metadata and flushes the device (ext2/3/4,
  // XFS, Btrfs, F2FS, tmpfs), so that SyncFilesystem can stand in for the
  // fsync of each file and folder. False elsewhere (FUSE, network file
  // systems, ...), where only each file's own fsync is trusted.
  bool FilesystemSyncCoversFiles() const;

 private:
  ConfinedRoot(int fd, bool openat2) : fd_(fd), openat2_(openat2) {}
  // The folder holding rel's last element, and that element.
  base::Result<UniqueFd> openParent(std::string_view rel, std::string* leaf) const;
  base::Result<UniqueFd> openDirFd(std::string_view rel) const;

  int fd_;
  bool openat2_;
};

// Sets the permission bits (mode & 0777) of an open file.
base::Status SetFileMode(int fd, mode_t mode);
// Sets the access and modification times of an open file to t.
base::Status SetFileTimes(int fd, base::Time t);
// fsync(2).
base::Status SyncFd(int fd);
// Starts writing the given byte range of an open file to its device without
// waiting (sync_file_range with SYNC_FILE_RANGE_WRITE), so that a later
// SyncFd of a large file has little left to write. Makes nothing durable
// and reports nothing: a write failure surfaces at the SyncFd.
void StartWriteback(int fd, int64_t offset, int64_t length);
// Writes the file's dirty pages and waits for them (sync_file_range with
// WAIT_BEFORE, WRITE and WAIT_AFTER), failing "write back: <errno text>"
// when a write of this file failed since the descriptor was opened. Makes
// neither its metadata nor the device's cache durable: after a successful
// SyncFilesystem it tells whether that sync covered this file cleanly.
base::Status WaitWriteback(int fd);
// Writes all of data; EINTR and short writes are retried.
base::Status WriteAll(int fd, const void* data, size_t size);

}  // namespace platform
