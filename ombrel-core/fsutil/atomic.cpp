/*
 * Puts whole files under a name by staging: the bytes go to a temporary file beside the target,
 * which is flushed and closed before a rename or a no-replace move gives it the final name. The
 * parent directory is flushed last, except by the Move functions, which leave that to their
 * caller. The order matters, because a name that became durable before its data could point at
 * incomplete content after a crash. Errors carry the step that failed, and errno is saved before a
 * cleanup call can change it.
 */
#include "ombrel-core/fsutil/atomic.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/base/format.h"

namespace ombrel::fsutil {

namespace {

// Lexical cleaning enough for system calls: a path holding a zero byte can
// never name a file.
bool HasNul(const std::string& p) { return p.find('\0') != std::string::npos; }

// c_str() would end at the zero byte and name a different, shorter path, so such paths are refused
// with EINVAL before a system call sees them.
base::Error NulError(const std::string& p) { return PathError("open", p, EINVAL); }

base::Status SyncParentDir(const std::string& dir) {
  if (HasNul(dir)) return base::Errorf("syncParentDir: %w", NulError(dir));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A directory that is gone, or whose path runs through a plain file, has no entry left to
    // flush, so this counts as success.
    if (e == ENOENT || e == ENOTDIR) return base::OkStatus();
    return base::Errorf("syncParentDir CreateFile: %w", PathError("open", dir, e));
  }
  base::Status st;
  if (::fsync(fd) != 0) {
    int e = errno;
    // Some file systems cannot flush a directory; the rename is then as
    // durable as that file system makes it.
    if (e != EINVAL) st = base::Errorf("syncParentDir FlushFileBuffers: %w", PathError("fsync", dir, e));
  }
  ::close(fd);
  return st;
}

}  // namespace

base::Status WriteStagingFile(const std::string& path, base::ByteView data, unsigned perm) {
  if (HasNul(path)) return base::Errorf("create tmp file: %w", NulError(path));
  // The umask narrows perm, and perm applies only when the file is created: an existing file is
  // emptied but keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return base::Errorf("create tmp file: %w", PathError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    // write() may take fewer bytes than offered. With 10 bytes and a first result of 4, the next
    // call starts at offset 4 and offers 6.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Errorf("write tmp file: %w", PathError("write", path, e));
    }
    // Without this exit a write that makes no progress would repeat forever, since done would not
    // grow.
    if (n == 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return base::Errorf("write tmp file: %w", base::Error("short write"));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the caller renames the file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Errorf("sync tmp file: %w", PathError("sync", path, e));
  }
  // Some file systems report a failed write only at close. The descriptor is not closed a second
  // time, as Linux releases it even on error.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Errorf("close tmp file: %w", PathError("close", path, e));
  }
  return base::OkStatus();
}

namespace detail {

base::Status WriteFileAtomicCommon(const std::string& path, base::ByteView data, unsigned perm) {
  std::string dir = Dir(path);
  base::Status mk = MkdirAll(dir, 0755);
  if (!mk.ok()) return base::Errorf("mkdir: %w", mk.error());
  // Staying in the target's directory keeps the rename within one file system, and the fresh UUID
  // keeps concurrent writers of the same path out of each other's staged files.
  std::string tmp = path + "." + base::NewUUID() + ".tmp";
  BASE_RETURN_IF_ERROR(WriteStagingFile(tmp, data, perm));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename tmp file: %w", PathError("rename", tmp, e));
  }
  // The rename has already happened here, so an error from this flush means that the new content
  // is visible but may not survive a crash.
  return SyncParentDir(dir);
}

base::Status MoveFileNoReplaceImpl(const std::string& src, const std::string& dst, bool tryRenameat2) {
  return MoveFileNoReplaceAtImpl(AT_FDCWD, src, AT_FDCWD, dst, tryRenameat2);
}

base::Status MoveFileNoReplaceAtImpl(int srcDir, const std::string& src, int dstDir, const std::string& dst,
                                     bool tryRenameat2) {
  if (HasNul(src) || HasNul(dst)) return base::Errorf("commit %s: %w", dst, NulError(HasNul(src) ? src : dst));
  bool done = false;
  if (tryRenameat2) {
    long rc = ::syscall(SYS_renameat2, srcDir, src.c_str(), dstDir, dst.c_str(), RENAME_NOREPLACE);
    if (rc == 0) {
      done = true;
    } else {
      int e = errno;
      // EINVAL / ENOSYS / EOPNOTSUPP: the file system or kernel refuses the
      // flag; fall back to link+unlink. Every other failure is final.
      if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
        return base::Errorf("commit %s: %w", dst, PathError("rename", src, e));
      }
    }
  }
  if (!done) {
    // link() never replaces an existing name and fails with EXDEV across
    // file systems, like the rename it stands in for.
    if (::linkat(srcDir, src.c_str(), dstDir, dst.c_str(), 0) != 0) {
      return base::Errorf("commit %s: %w", dst, PathError("link", src, errno));
    }
    // The fallback takes two steps, so for a moment the content is reachable under both names.
    if (::unlinkat(srcDir, src.c_str(), 0) != 0) {
      int e = errno;
      // Both names now point at the content; take the final one back so
      // the staged file stays the caller's.
      ::unlinkat(dstDir, dst.c_str(), 0);
      return base::Errorf("commit %s: %w", dst, PathError("unlink", src, e));
    }
  }
  return base::OkStatus();
}

base::Status CommitFileNoReplaceImpl(const std::string& src, const std::string& dst, bool tryRenameat2) {
  BASE_RETURN_IF_ERROR(MoveFileNoReplaceImpl(src, dst, tryRenameat2));
  return SyncParentDir(Dir(dst));
}

}  // namespace detail

base::Status WriteFileAtomic(const std::string& path, base::ByteView data) {
  return detail::WriteFileAtomicCommon(path, data, 0600);
}

base::Status CommitFileNoReplace(const std::string& src, const std::string& dst) {
  return detail::CommitFileNoReplaceImpl(src, dst, true);
}

base::Status MoveFileNoReplace(const std::string& src, const std::string& dst) {
  return detail::MoveFileNoReplaceImpl(src, dst, true);
}

base::Status MoveFileNoReplaceAt(int srcDir, const std::string& src, int dstDir, const std::string& dst) {
  return detail::MoveFileNoReplaceAtImpl(srcDir, src, dstDir, dst, true);
}

base::Status WriteFileNoReplace(const std::string& path, base::ByteView data) {
  // Unlike WriteFileAtomic, this makes no missing directories; staging then fails with "create tmp
  // file".
  const std::string tmp = path + "." + base::NewUUID() + ".tmp";
  BASE_RETURN_IF_ERROR(WriteStagingFile(tmp, data, 0600));
  base::Status st = CommitFileNoReplace(tmp, path);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

base::Status SyncParent(const std::string& dir) { return SyncParentDir(dir); }

}  // namespace ombrel::fsutil
