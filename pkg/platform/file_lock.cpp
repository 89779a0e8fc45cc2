// Whole-file locks: see file_lock.h.
#include "pkg/platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/format.h"

namespace platform {
namespace {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

base::Status LockFileNoWait(int fd, FileLockMode mode) {
  const int op = (mode == FileLockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errorf("lock file: %w", base::Error(errnoText(errno)));
  return base::OkStatus();
}

base::Status UnlockFile(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errorf("unlock file: %w", base::Error(errnoText(errno)));
  return base::OkStatus();
}

}  // namespace platform
