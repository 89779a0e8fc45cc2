// Opening files beneath a folder with openat2, or element by element.
#include "pkg/platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "pkg/base/format.h"

namespace platform {

namespace {

// Relaxed access is enough: the flag stands alone and no other data is published through it.
std::atomic<bool> forceWalk{false};

// EXDEV is how openat2 reports a path that leaves the folder, ELOOP how O_NOFOLLOW reports a link.
// The number is passed in because errno may have changed by now.
base::Error beneathError(const std::string& what, int e) {
  if (e == EXDEV || e == ELOOP) return base::Error::OfKind(ErrPathEscapes, "invalid path");
  return base::Error(base::Format("%s: %s", what, std::strerror(e)));
}

std::string joined(const std::vector<std::string>& elems) {
  std::string out;
  for (const auto& e : elems) {
    if (!out.empty()) out.push_back('/');
    out += e;
  }
  return out;
}

// An element-by-element walk: every folder on the way opened with
// O_NOFOLLOW, so no link is passed.
base::Result<int> walk(int dirfd, const std::vector<std::string>& elems, size_t upto, bool mkdirs, mode_t dirMode) {
  int fd = ::dup(dirfd);
  if (fd < 0) return beneathError("dup", errno);
  for (size_t i = 0; i < upto; ++i) {
    // EEXIST is accepted for whatever has the name; the open below decides whether it is a real
    // folder.
    if (mkdirs && ::mkdirat(fd, elems[i].c_str(), dirMode) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(fd);
      return beneathError("mkdir " + elems[i], e);
    }
    int next = ::openat(fd, elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    // With O_DIRECTORY and O_NOFOLLOW together a link gives ENOTDIR, so that is turned into ELOOP
    // and becomes ErrPathEscapes. A regular file in a folder's place is reported the same way.
    if (next < 0) return beneathError("open " + elems[i], e == ENOTDIR ? ELOOP : e);
    fd = next;
  }
  return fd;
}

}  // namespace

base::Result<std::vector<std::string>> SplitRelativePath(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return base::Error(ErrPathEscapes);
  if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return base::Error(ErrPathEscapes);
  std::vector<std::string> out;
  std::string cur;
  // Ends one element. ".." is refused even where the path would stay inside, as in
  // "sub/../sub/a.txt".
  auto flush = [&]() -> bool {
    if (cur == "..") return false;
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
    return true;
  };
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!flush()) return base::Error(ErrPathEscapes);
    } else {
      cur.push_back(c);
    }
  }
  // The last element has no separator after it and is flushed here. "" and "./" leave nothing and
  // are refused.
  if (!flush() || out.empty()) return base::Error(ErrPathEscapes);
  return out;
}

base::Result<int> OpenBeneath(const std::string& root, const std::vector<std::string>& elems, int flags, mode_t mode) {
  if (elems.empty()) return base::Error(ErrPathEscapes);
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return beneathError("open " + root, errno);
  std::string rel = joined(elems);
  if (!forceWalk.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 answers EINVAL for a mode without a creating flag, so it is passed only with
    // O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Links that stay beneath root are still followed here, unlike in the walk.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof(how));
    // A kernel without openat2 answers ENOSYS; a system-call filter
    // (containers, sandboxes) that does not know it answers EPERM. Both
    // take the walk; a real EPERM of the file comes back from it too.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      int e = errno;
      ::close(rootfd);
      if (fd < 0) return beneathError("open " + rel, e);
      return static_cast<int>(fd);
    }
  }
  // Walks to the parent only; the last element is opened separately because it needs the caller's
  // flags and need not be a folder.
  auto dir = walk(rootfd, elems, elems.size() - 1, false, 0);
  ::close(rootfd);
  if (!dir.ok()) return dir.error();
  int f = ::openat(*dir, elems.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(*dir);
  if (f < 0) return beneathError("open " + rel, e);
  return f;
}

void ForceBeneathWalk(bool on) { forceWalk.store(on, std::memory_order_relaxed); }

// The walk takes names as they are, so elems should come from SplitRelativePath. Folders made
// before a failure remain.
base::Result<int> MkdirAllBeneath(const std::string& root, const std::vector<std::string>& elems, mode_t mode) {
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return beneathError("open " + root, errno);
  auto fd = walk(rootfd, elems, elems.size(), true, mode);
  ::close(rootfd);
  return fd;
}

}  // namespace platform
