// Whole-file locks: see file_lock.h.
#include "pkg/platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"

namespace platform {

namespace {

base::Status Lock(int fd, int op) {
  int rc;
  // A signal can interrupt a waiting flock; the call is then repeated, so callers do not see
  // EINTR.
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errorf("lock file: %w", base::Error(base::ErrnoText(errno)));
  return base::OkStatus();
}

int ModeOp(FileLockMode mode) { return mode == FileLockMode::Exclusive ? LOCK_EX : LOCK_SH; }

}  // namespace

// With LOCK_NB a lock held elsewhere makes flock fail at once with EWOULDBLOCK, which Lock reports
// like other errors; without it, as in LockFileWait, the same call sleeps.
base::Status LockFileNoWait(int fd, FileLockMode mode) { return Lock(fd, ModeOp(mode) | LOCK_NB); }

base::Status LockFileWait(int fd, FileLockMode mode) { return Lock(fd, ModeOp(mode)); }

base::Status UnlockFile(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errorf("unlock file: %w", base::Error(base::ErrnoText(errno)));
  return base::OkStatus();
}

}  // namespace platform
