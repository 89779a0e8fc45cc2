// Atomic file writes: a crash or power loss leaves either the old or the new
// content under the target name, and the new name is durable once a call has
// returned.
//
// Linux: fsync of the file and of its directory; the no-replace commit uses
// renameat2(RENAME_NOREPLACE) and falls back to link()+unlink() where the
// file system refuses that flag. Neither path copies across file systems.
#pragma once

#include <string>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::fsutil {

// Writes data to path with mode 0600: temporary "<path>.<uuid>.tmp" beside
// the target, flushed, renamed over the target, directory flushed. Missing
// directories are created with mode 0755.
base::Status WriteFileAtomic(const std::string& path, base::ByteView data);

// Creates or truncates path with perm, writes all data, flushes and closes
// it. On any failure after creation the file is removed.
base::Status WriteStagingFile(const std::string& path, base::ByteView data, unsigned perm);

// Moves a staged file to dst only when dst is free, then flushes dst's
// directory. A taken name gives "commit <dst>: ..." whose chain is ErrExist;
// the staged file is left in place on every failure.
base::Status CommitFileNoReplace(const std::string& src, const std::string& dst);

// CommitFileNoReplace without the flush of dst's directory: the new name is
// durable only once the caller has flushed that directory (SyncParent). Same
// errors, and the staged file is left in place on every failure.
base::Status MoveFileNoReplace(const std::string& src, const std::string& dst);
// MoveFileNoReplace with src and dst relative to open folders (as with
// renameat; AT_FDCWD names the working folder). Same errors.
base::Status MoveFileNoReplaceAt(int srcDir, const std::string& src, int dstDir, const std::string& dst);

// Creates path with data (mode 0600) only when the name is free: staged as
// "<path>.<uuid>.tmp", flushed, committed with CommitFileNoReplace. A taken
// name fails with the commit's ErrExist error and leaves the existing file
// as it was; no staged file is left behind on any failure.
base::Status WriteFileNoReplace(const std::string& path, base::ByteView data);

// Flushes a directory's metadata so a rename inside it is durable. A
// directory that does not exist is success.
base::Status SyncParent(const std::string& dir);

namespace detail {
base::Status WriteFileAtomicCommon(const std::string& path, base::ByteView data, unsigned perm);
// The commit with the renameat2 attempt switched off, to exercise the
// link()+unlink() fallback.
base::Status CommitFileNoReplaceImpl(const std::string& src, const std::string& dst, bool tryRenameat2);
base::Status MoveFileNoReplaceImpl(const std::string& src, const std::string& dst, bool tryRenameat2);
base::Status MoveFileNoReplaceAtImpl(int srcDir, const std::string& src, int dstDir, const std::string& dst,
                                     bool tryRenameat2);
}  // namespace detail

}  // namespace ombrel::fsutil
