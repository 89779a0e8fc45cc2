#include "ombrel-core/fsutil/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/base/errno.h"

namespace ombrel::fsutil {

std::string ErrnoText(int code) { return base::ErrnoText(code); }

base::Error PathError(std::string_view op, std::string_view path, int code) {
  std::string text = ErrnoText(code);
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(text);
  std::vector<base::Error> causes;
  causes.push_back(base::Error::WithPayload(text, Errno{code}));
  const base::ErrorKind* kind = nullptr;
  switch (code) {
    case ENOENT: kind = &ErrNotExist; break;
    case EEXIST:
    case ENOTEMPTY: kind = &ErrExist; break;
    case EACCES:
    case EPERM: kind = &ErrPermission; break;
    default: break;
  }
  if (kind != nullptr) causes.push_back(base::Error::OfKind(*kind, text));
  return base::Error::WithCauses(std::move(msg), std::move(causes));
}

int ErrnoOf(const base::Error& err) {
  const Errno* e = base::As<Errno>(err);
  return e == nullptr ? 0 : e->code;
}

bool IsNotExist(const base::Error& err) { return ErrnoOf(err) == ENOENT; }

base::Result<StoredFile> OpenStoredFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return PathError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return PathError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::WithCauses("open " + path + ": not a regular file", {base::Error(ErrNotRegularFile)});
  }
  // Regular files ignore O_NONBLOCK; clear it all the same so the
  // descriptor behaves as an ordinary one wherever it is handed.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return StoredFile{fd, static_cast<int64_t>(st.st_size)};
}

base::Result<base::Bytes> ReadFile(const std::string& path, int64_t maxBytes) {
  base::Bytes out;
  BASE_RETURN_IF_ERROR(ReadFileInto(path, maxBytes, out));
  return out;
}

base::Status ReadFileInto(const std::string& path, int64_t maxBytes, base::Bytes& out) {
  auto f = OpenStoredFile(path);
  if (!f.ok()) return f.error();
  base::Status st = ReadStoredFileInto(*f, path, maxBytes, out);
  ::close(f->fd);
  return st;
}

base::Status ReadStoredFileInto(const StoredFile& f, const std::string& path, int64_t maxBytes, base::Bytes& out) {
  const int fd = f.fd;
  auto tooLarge = [&](int64_t n) {
    return base::Error::WithCauses("read " + path + ": " + std::to_string(n) + " bytes exceeds the limit of " +
                                       std::to_string(maxBytes) + " bytes",
                                   {base::Error(ErrFileTooLarge)});
  };
  if (maxBytes >= 0 && f.size > maxBytes) return tooLarge(f.size);
  // Read straight into out, sized to the file; a file that grew meanwhile
  // is read on until its end.
  base::ResizeForOverwrite(out, static_cast<size_t>(f.size));
  auto readSome = [fd](uint8_t* p, size_t n) {
    for (;;) {
      ssize_t r = ::read(fd, p, n);
      if (r >= 0 || errno != EINTR) return r;
    }
  };
  size_t len = 0;
  for (;;) {
    ssize_t n;
    if (len == out.size()) {
      // Full: a probe read tells the end from growth without filling room
      // that may never be used.
      uint8_t probe[4096];
      n = readSome(probe, sizeof probe);
      if (n > 0) out.insert(out.end(), probe, probe + n);
    } else {
      n = readSome(out.data() + len, out.size() - len);  // 0: it shrank meanwhile
    }
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (maxBytes >= 0 && static_cast<int64_t>(len) > maxBytes) return tooLarge(static_cast<int64_t>(len));
  }
  out.resize(len);
  return base::OkStatus();
}

namespace {

// PathError's kinds and errno payload under the text that start-up has
// always printed: strerror's own wording ("mkdir /x: Permission denied").
base::Error mkdirError(const std::string& dir, int code, std::string text) {
  return base::Error::WithCauses("mkdir " + dir + ": " + text, {PathError("mkdir", dir, code)});
}

}  // namespace

base::Status MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::OkStatus();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::OkStatus();
  // From the top down, so that an error names the first folder that could
  // not be made.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string cur = dir.substr(0, pos);
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      const int e = errno;
      char buf[256];
      return mkdirError(cur, e, strerror_r(e, buf, sizeof buf));  // GNU form: returns the text
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return mkdirError(dir, ENOTDIR, "not a directory");
  return base::OkStatus();
}

std::string Dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return std::string(d);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace ombrel::fsutil
