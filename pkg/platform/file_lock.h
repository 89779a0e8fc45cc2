// Whole-file locks, taken at once or waiting for the holder.
//
// The lock belongs to the open file description (flock), so a second open of
// the same file is refused even inside one process, and the lock ends when
// the file is closed or the process ends. POSIX record locks (fcntl) would
// not refuse a second open in the same process, which is why they are not
// used here.
#pragma once

#include "pkg/base/error.h"

namespace platform {

enum class FileLockMode { Shared, Exclusive };

// Takes the lock on the whole open file without waiting. Refusal (another
// holder) and every other failure return "lock file: <reason>".
base::Status LockFileNoWait(int fd, FileLockMode mode);
// Takes the lock on the whole open file, waiting as long as another holder
// keeps a lock that excludes it; failures return "lock file: <reason>".
base::Status LockFileWait(int fd, FileLockMode mode);
// Drops the lock; errors are returned as "unlock file: <reason>".
base::Status UnlockFile(int fd);

}  // namespace platform
