// Reading secrets from files, standard input and the terminal.
#include "pkg/cli/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/errno.h"

namespace tarnel::cli {
namespace {

std::string firstLineOf(std::string text) {
  if (const size_t eol = text.find('\n'); eol != std::string::npos) text.resize(eol);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

base::Result<std::string> SecretSource::FirstLine(const std::string& flag, const std::string& path) {
  if (path == "-") {
    if (!stdinFlag_.empty()) {
      return base::Error(base::Format("only one of %s and %s can read standard input", stdinFlag_, flag));
    }
    stdinFlag_ = flag;
    std::string line;
    std::getline(*env_->in, line);
    if (env_->in->bad()) return base::Error("read standard input: input/output error");
    return firstLineOf(line);
  }
  // Opened without waiting (a FIFO with no writer would hold the client
  // forever), and read only when it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error(base::Format("open %s: %s", path, base::ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error(base::Format("%s %s: not a regular file", flag, path));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // The first line is all that is wanted; a secret longer than this is no
  // line of a key or password file.
  while (text.find('\n') == std::string::npos && text.size() < (1 << 20) && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Error(base::Format("read %s: %s", path, base::ErrnoText(e)));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return firstLineOf(std::move(text));
}

base::Error secretOnCommandLine(const std::string& flag) {
  return base::Error(base::Format(
      "%s on the command line is visible to other users: use %s-file, standard input or the prompt", flag, flag));
}

}  // namespace tarnel::cli
