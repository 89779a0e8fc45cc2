/*
 * Opens a file for reading and tries again while another process seems to hold it.
 * openFileWithRetry drives the loop: it calls the opener, lets isFileLockedError judge a failure
 * by its number or its text, then waits before the next attempt. An opened descriptor goes to the
 * caller, who must close it.
 */
#include "ombrel-core/simple/locked_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "ombrel-core/fsutil/os_error.h"

namespace ombrel::simple {

base::Error WinPathError(std::string_view op, std::string_view path, int winCode, std::string_view reason) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return base::Error::WithCause(msg, base::Error::WithPayload(std::string(reason), WinErrno{winCode}));
}

namespace {

bool textSaysLocked(const std::string& text) {
  std::string lower = text;
  // The needles are lower case, so the text is lowered first. The unsigned char parameter matters
  // because std::tolower is undefined for most negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* needle : {"being used by another process", "sharing violation", "text file is busy"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool isFileLockedError(const base::Error& err) {
  if (const WinErrno* w = base::As<WinErrno>(err)) {
    if (w->code == kWinErrorSharingViolation || w->code == kWinErrorLockViolation) return true;
  } else if (const fsutil::Errno* e = base::As<fsutil::Errno>(err)) {
    if (e->code == ETXTBSY) return true;
  }
  // Also reached with a number that is not a lock number, so code 5 with "being used by another
  // process" still counts as locked.
  return textSaysLocked(err.message());
}

bool isFileLockedError(const base::Status& err) { return !err.ok() && isFileLockedError(err.error()); }

base::Result<int> openSourceFile(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    return fsutil::PathError("open", path, errno);
  }
}

base::Result<int> openFileWithRetry(const base::Context& ctx, const std::string& path, const FileOpenSeams& seams) {
  using namespace std::chrono_literals;
  static constexpr std::array<base::Duration, 3> kWaits = {200ms, 500ms, 1000ms};
  for (int attempt = 0;; ++attempt) {
    base::Result<int> fd = seams.open ? seams.open(path) : openSourceFile(path);
    if (fd.ok()) return fd;
    // Attempt 3 is the fourth and last; stopping here also keeps the index into the three waits in
    // range.
    if (!isFileLockedError(fd.error()) || attempt == 3) return fd.error();
    bool waited = seams.wait ? seams.wait(ctx, kWaits[attempt]) : !ctx.WaitFor(kWaits[attempt]);
    // The context's error replaces the lock failure, so a caller can tell a cancel from a held
    // file.
    if (!waited) return ctx.Err().error();
  }
}

}  // namespace ombrel::simple
