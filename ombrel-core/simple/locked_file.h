// Opening source files while another process may hold them.
//
// On Windows a file held open exclusively fails with a sharing or lock
// violation. Linux has no such share modes; what comes closest are
// "text file is busy" (ETXTBSY) and errors a platform layer reports with one
// of the two Windows numbers. isFileLockedError classifies a failure;
// openFileWithRetry retries such failures with waits of 200 ms, 500 ms and
// 1 s. The opener and the wait are seams, so tests can inject a locked file
// and a fast clock.
#pragma once

#include <functional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace ombrel::simple {

// Windows error numbers that mean "another process holds the file".
inline constexpr int kWinErrorSharingViolation = 32;
inline constexpr int kWinErrorLockViolation = 33;

// The payload of a path error's cause that carries a Windows error number.
struct WinErrno {
  int code = 0;
};

// A path error ("op path: reason") whose cause carries a Windows error number;
// what a platform layer, or a test, reports for a sharing violation.
base::Error WinPathError(std::string_view op, std::string_view path, int winCode, std::string_view reason);

// True when the failure means that another process holds the file.
bool isFileLockedError(const base::Status& err);
bool isFileLockedError(const base::Error& err);

// Opens a path for reading and returns its descriptor, or a path error.
using FileOpener = std::function<base::Result<int>(const std::string& path)>;
// Waits d; false when the context ended first.
using RetryWaiter = std::function<bool(const base::Context& ctx, base::Duration d)>;

struct FileOpenSeams {
  FileOpener open;   // empty: open(2) with O_RDONLY | O_CLOEXEC
  RetryWaiter wait;  // empty: the context's own wait
};

// The platform opener: open(2), failures as fsutil path errors.
base::Result<int> openSourceFile(const std::string& path);

// At most 4 attempts; waits only after a lock failure.
base::Result<int> openFileWithRetry(const base::Context& ctx, const std::string& path, const FileOpenSeams& seams = {});

}  // namespace ombrel::simple
