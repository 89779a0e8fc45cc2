// A read-only file system over one backed-up snapshot, as the mount hosts
// serve it: the loopback WebDAV module and the FUSE host both translate
// their requests into these calls, so neither knows where listings and
// contents come from.
//
// Paths are "/"-separated and relative to the root of the mount; the empty
// path, "/" and "\" all name the root, and a leading or trailing "/" or a
// "\" in place of "/" names the same entry as its plain form.
//
// Errors are the four sentinels below (found with base::Is anywhere in the
// chain), or the cause that made a listing or a read fail. Every change
// (write, create, remove, rename) answers ErrFSPermission and changes
// nothing.
//
// Thread safety: a SnapshotFS is called from many request tasks at once.
// A handle belongs to the request that opened it, except that ReadAt may be
// called from several tasks at once on one handle (FUSE reads in parallel);
// the cursor calls (Read, Seek, Readdir) are not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace platform {

inline const base::ErrorKind ErrFSPermission{"permission denied"};
inline const base::ErrorKind ErrFSNotExist{"file does not exist"};
inline const base::ErrorKind ErrFSInvalid{"invalid argument"};
inline const base::ErrorKind ErrFSEOF{"EOF"};

// What Stat, ReadDir and a handle's Stat tell about one entry.
struct SnapshotFileInfo {
  std::string Name;  // the last path element; "/" for the root
  int64_t Size = 0;  // bytes; 0 for a directory
  // When false, Size is only what the listing recorded: the content may be
  // shorter or longer, and a host must not cut reads at Size (FUSE serves
  // such a file with direct_io; reads end where ReadAt returns 0).
  bool SizeKnown = true;
  base::Time ModTime;  // the recorded time, or the time of the call when none was recorded
  bool IsDir = false;
  // The permission bits the backup recorded (0 when none were): what an
  // archive of the snapshot gives its entries. Mounts serve Perm().
  uint32_t Mode = 0;
  // Permission bits: 0555 for a directory, 0444 for a file.
  uint32_t Perm() const { return IsDir ? 0555 : 0444; }
};

// An open file or directory.
class SnapshotFile {
 public:
  virtual ~SnapshotFile() = default;

  // For a file: size as far as the handle knows it (after a read that
  // reached the end, the real length) and its time. For a directory: its
  // last path element ("/" for the root) and IsDir.
  virtual SnapshotFileInfo Stat() const = 0;

  // Up to buf.size() bytes of the content from offset into buf; fewer only
  // where the content ends; 0 at or past the end. Fetches only the stored
  // pieces that the range covers. A piece that cannot be fetched, opened
  // or checked fails the call and nothing of it is served. A negative
  // offset, and any directory, answer ErrFSInvalid.
  virtual base::Result<size_t> ReadAt(const base::Context& ctx, int64_t offset, std::span<uint8_t> buf) = 0;

  // Reads at the handle's cursor and advances it; at or past the end 0
  // bytes and ErrFSEOF. Directories: ErrFSInvalid.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Moves the cursor: whence 0 from the start, 1 from the cursor, 2 from
  // the end of the content (any other whence counts from 0 with offset 0).
  // A negative result answers ErrFSInvalid and leaves the cursor.
  // Directories: ErrFSInvalid.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // The next `count` entries of a directory (all remaining for count <= 0).
  // When none remain: an empty list, with ErrFSEOF for a positive count.
  // Files: ErrFSInvalid.
  virtual base::Result<std::vector<SnapshotFileInfo>> Readdir(int count) = 0;
  // Always ErrFSPermission.
  virtual base::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual base::Status Close() = 0;
};

// One entry met by SnapshotFS::Walk.
struct SnapshotWalkEntry {
  // The entry's path below the root of the file system, "/"-separated, its
  // names exactly as recorded.
  std::string Path;
  // As Stat tells it, but where the implementation knows that no time was
  // recorded (folders among them), ModTime is zero.
  SnapshotFileInfo Info;
  // Opens the file without looking its path up again (null for a folder);
  // it may be called more than once and after the walk has moved on, but
  // not after the file system is gone.
  std::function<base::Result<std::shared_ptr<SnapshotFile>>()> Open;
};

class SnapshotFS {
 public:
  virtual ~SnapshotFS() = default;

  // Visits every entry below the folder `path`: first every folder, then
  // every file, in an order that is the same on every walk of one snapshot
  // (the implementation's own: path order where it can), holding no more
  // of the tree than needed where the implementation can. A visitor's error
  // stops the walk and is answered; so is a listing that fails.
  // ErrFSNotExist when there is no such folder, ErrFSInvalid for a file.
  // This form lists the folders through ReadDir, keeps the files' entries
  // and opens them through Open.
  virtual base::Status Walk(const base::Context& ctx, std::string_view path,
                            const std::function<base::Status(const SnapshotWalkEntry&)>& visit) {
    std::string root(path);
    while (!root.empty() && (root.front() == '/')) root.erase(0, 1);
    while (!root.empty() && (root.back() == '/')) root.pop_back();
    std::vector<SnapshotWalkEntry> files;
    std::function<base::Status(const std::string&)> walk = [&](const std::string& dir) -> base::Status {
      auto entries = ReadDir(ctx, dir);
      if (!entries.ok()) return entries.error();
      for (const auto& e : *entries) {
        if (auto st = ctx.Err(); !st.ok()) return st;
        SnapshotWalkEntry w;
        w.Path = dir.empty() ? e.Name : dir + "/" + e.Name;
        w.Info = e;
        if (!e.IsDir) {
          w.Open = [this, ctx, p = w.Path] { return Open(ctx, p); };
          files.push_back(std::move(w));
          continue;
        }
        if (auto st = visit(w); !st.ok()) return st;
        if (auto st = walk(w.Path); !st.ok()) return st;
      }
      return base::OkStatus();
    };
    if (auto st = walk(root); !st.ok()) return st;
    for (const auto& f : files) {
      if (auto st = visit(f); !st.ok()) return st;
    }
    return base::OkStatus();
  }

  // ErrFSNotExist for a path that is no entry of its parent. Never fetches
  // file content; fetches only the listings above the path not yet known.
  virtual base::Result<SnapshotFileInfo> Stat(const base::Context& ctx, std::string_view path) = 0;
  // The entries of a directory in listing order; ErrFSNotExist when there
  // is no such directory, ErrFSInvalid for a file.
  virtual base::Result<std::vector<SnapshotFileInfo>> ReadDir(const base::Context& ctx, std::string_view path) = 0;
  // A handle on a file or directory. Opening fetches no file content; the
  // open flags of a host are not looked at (writes fail on the handle).
  virtual base::Result<std::shared_ptr<SnapshotFile>> Open(const base::Context& ctx, std::string_view path) = 0;

  // Always ErrFSPermission, for any path.
  virtual base::Status Mkdir(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Status RemoveAll(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
};

}  // namespace platform
