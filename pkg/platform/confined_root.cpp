// Confined directory roots on Linux: openat2 with RESOLVE_BENEATH, or a
// link-refusing openat walk where the kernel lacks it.
#include "pkg/platform/confined_root.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"

namespace platform {

namespace {

// Takes the code as an argument, because building the message strings may change errno.
base::Error errnoError(std::string_view op, std::string_view path, int code) {
  return base::Error(std::string(op) + " " + std::string(path) + ": " + base::ErrnoText(code));
}

// Carries the kind ErrPathEscapesRoot, so that a caller can tell a refused path from a failed
// system call with base::Is.
base::Error escapes(std::string_view path) {
  return base::Error::OfKind(ErrPathEscapesRoot,
                             base::Format("%s: %s", ErrPathEscapesRoot.message(), base::Quote(path)));
}

// The elements of a relative path, or nothing when it is not a clean
// relative path ("" gives no elements and is accepted by callers that mean
// the root).
bool splitRel(std::string_view rel, std::vector<std::string_view>* parts) {
  parts->clear();
  if (rel.empty()) return true;
  // The system calls get C strings, which end at the first zero byte, so the kernel would see a
  // shorter name than the one checked here.
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is seen: for "a/" start becomes 2, equal to the size,
  // and the empty last element is refused. A leading slash fails the same way on the first pass.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    // The views point into rel, so they are valid only as long as its text; MkdirAll also relies
    // on this to compute offsets.
    parts->push_back(seg);
    start = end + 1;
  }
  return true;
}

int rawOpenat2(int dirfd, const char* path, int flags) {
  struct open_how how {};
  // how.mode stays zero, which openat2 demands when the flags do not create a file, so this helper
  // serves only opens of existing names.
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

bool openat2Available(int rootfd) {
  int fd = rawOpenat2(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Any other error, such as too many open files, still counts as available: the call exists, and
  // later opens report their own trouble.
  return !(errno == ENOSYS || errno == EPERM);
}

// Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, just as a plain file does;
// this tells the two apart. A failed query counts as no link.
bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// A close error is lost here, so code that must know whether its writes succeeded calls Close
// first.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status UniqueFd::Close() {
  if (fd_ < 0) return base::OkStatus();
  // Ownership is given up before closing, so the destructor cannot close the number again. Linux
  // frees the descriptor even when close reports EINTR, hence no retry: the number may already
  // belong to another file.
  int fd = release();
  if (::close(fd) != 0 && errno != EINTR) return base::Error("close: " + base::ErrnoText(errno));
  return base::OkStatus();
}

base::Result<std::unique_ptr<ConfinedRoot>> ConfinedRoot::Open(const std::string& dir, ConfineMode mode) {
  // O_NOFOLLOW covers only the last element of dir; links in the folders above it are followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError("open", dir, errno);
  // The probe runs once, and its answer holds for the life of the root. kWalkOnly skips it.
  bool use2 = mode == ConfineMode::kAuto && openat2Available(fd);
  return std::unique_ptr<ConfinedRoot>(new ConfinedRoot(fd, use2));
}

ConfinedRoot::~ConfinedRoot() { ::close(fd_); }

base::Result<UniqueFd> ConfinedRoot::openDirFd(std::string_view rel) const {
  std::vector<std::string_view> parts;
  if (!splitRel(rel, &parts)) return escapes(rel);
  if (parts.empty()) {
    // A duplicate lets the caller close its result without closing the root. Both share one open
    // file description, and so one directory read position.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errnoError("open", ".", errno);
    return UniqueFd(fd);
  }
  const std::string path(rel);
  if (openat2_) {
    int fd = rawOpenat2(fd_, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // EXDEV is the answer to a path or link that leaves the root. ELOOP covers magic links and
    // also link chains that are too long, which are therefore reported as escapes too.
    if (errno == EXDEV || errno == ELOOP) return escapes(rel);
    return errnoError("open", rel, errno);
  }
  // The walk: one element at a time, never through a link.
  UniqueFd cur(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return errnoError("open", ".", errno);
  // Each element is opened from the descriptor of the folder before it: for "a/b", a from the root
  // and then b from a. Swapping an already passed name for a link cannot redirect the rest of the
  // walk.
  for (auto seg : parts) {
    const std::string name(seg);
    int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Saved because isLinkAt makes a system call that may overwrite errno.
      int e = errno;
      if (e == ELOOP || (e == ENOTDIR && isLinkAt(cur.get(), name))) return escapes(rel);
      return errnoError("open", rel, e);
    }
    // The move closes the previous folder, so a walk of any depth holds at most two descriptors
    // beside the root's.
    cur = UniqueFd(fd);
  }
  return cur;
}

base::Result<UniqueFd> ConfinedRoot::openParent(std::string_view rel, std::string* leaf) const {
  std::vector<std::string_view> parts;
  // The empty path is refused here, unlike in openDirFd: the root has no parent inside the tree.
  if (!splitRel(rel, &parts) || parts.empty()) return escapes(rel);
  *leaf = std::string(parts.back());
  // For "a/b/c" the size is 5 and the leaf 1, so cut is 4 and the parent is the first 3
  // characters, "a/b". For "c" cut is 0 and the parent is the root.
  size_t cut = rel.size() - parts.back().size();
  std::string_view parent = cut == 0 ? std::string_view() : rel.substr(0, cut - 1);
  return openDirFd(parent);
}

// Works outward in: "a/b" handles "a", then "a/b", resolving each prefix afresh from the root. The
// empty path creates nothing and succeeds. The process umask still applies to mode.
base::Status ConfinedRoot::MkdirAll(std::string_view rel, mode_t mode, std::vector<std::string>* created) const {
  std::vector<std::string_view> parts;
  if (!splitRel(rel, &parts)) return escapes(rel);
  size_t end = 0;
  for (auto seg : parts) {
    // seg is a view into rel, so the pointer difference is its offset: in "a/b/c" the element "b"
    // gives 2 + 1 = 3, and the prefix is "a/b".
    end = static_cast<size_t>(seg.data() - rel.data()) + seg.size();
    std::string_view prefix = rel.substr(0, end);
    std::string leaf;
    auto parent = openParent(prefix, &leaf);
    if (!parent.ok()) return parent.error();
    if (::mkdirat(parent->get(), leaf.c_str(), mode) == 0) {
      // Recorded at once, so after a later failure the list still names the folders already made.
      if (created) created->emplace_back(prefix);
      continue;
    }
    int e = errno;
    // Creating first and looking afterwards leaves no gap: a folder made meanwhile by another task
    // arrives here as EEXIST and is accepted below.
    if (e != EEXIST) return errnoError("mkdir", prefix, e);
    struct stat st {};
    if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errnoError("mkdir", prefix, errno);
    if (S_ISLNK(st.st_mode)) {
      // openat2 follows a link that stays inside; the walk refuses it.
      if (!openat2_) return escapes(prefix);
      // Opening the link as a folder proves that it leads to one and stays inside the root.
      auto probe = openDirFd(prefix);
      if (!probe.ok()) return probe.error();
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return errnoError("mkdir", prefix, ENOTDIR);
  }
  return base::OkStatus();
}

base::Result<UniqueFd> ConfinedRoot::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  std::string leaf;
  auto parent = BASE_TRY(openParent(rel, &leaf));
  // The leaf is a single name without a slash, so plain openat from the checked folder cannot
  // leave it once O_NOFOLLOW refuses a link.
  int fd = ::openat(parent.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return escapes(rel);
    return errnoError("open", rel, e);
  }
  return UniqueFd(fd);
}

base::Result<UniqueFd> ConfinedRoot::OpenDir(std::string_view rel) const { return openDirFd(rel); }

base::Status ConfinedRoot::Rename(std::string_view from, std::string_view to) const {
  std::string fromLeaf, toLeaf;
  auto fromDir = openParent(from, &fromLeaf);
  if (!fromDir.ok()) return fromDir.error();
  // A rename within one folder (a temporary over its final name) opens
  // that folder once.
  std::vector<std::string_view> toParts;
  // Checked here because the same-folder case never passes the target to openParent.
  if (!splitRel(to, &toParts) || toParts.empty()) return escapes(to);
  // Compares the text before each leaf: "a/x.tmp" and "a/x" both leave "a/". Two spellings of one
  // folder through a link compare unequal, which only costs a second open.
  const bool sameDir = from.substr(0, from.size() - fromLeaf.size()) == to.substr(0, to.size() - toParts.back().size());
  // A placeholder that is never returned: toDir is read only when the folders differ, after it has
  // been assigned.
  base::Result<UniqueFd> toDir = base::Error("");
  if (sameDir) {
    toLeaf = std::string(toParts.back());
  } else {
    toDir = openParent(to, &toLeaf);
    if (!toDir.ok()) return toDir.error();
  }
  const int toFd = sameDir ? fromDir->get() : toDir->get();
  if (::renameat(fromDir->get(), fromLeaf.c_str(), toFd, toLeaf.c_str()) != 0) {
    return base::Error("rename " + std::string(from) + " " + std::string(to) + ": " + base::ErrnoText(errno));
  }
  return base::OkStatus();
}

base::Status ConfinedRoot::Unlink(std::string_view rel) const {
  std::string leaf;
  auto parent = openParent(rel, &leaf);
  if (!parent.ok()) return parent.error();
  // The zero flag makes unlinkat refuse folders.
  if (::unlinkat(parent->get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return errnoError("remove", rel, errno);
  return base::OkStatus();
}

base::Result<EntryKind> ConfinedRoot::Stat(std::string_view rel) const {
  std::string leaf;
  auto parent = openParent(rel, &leaf);
  if (!parent.ok()) {
    // An escape stays an error, since kNone would suggest that the name is merely free.
    if (base::Is(parent.error(), ErrPathEscapesRoot)) return parent.error();
    return EntryKind::kNone;
  }
  struct stat st {};
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::kNone;
    return errnoError("stat", rel, errno);
  }
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

base::Status ConfinedRoot::SyncDir(std::string_view rel) const {
  auto dir = openDirFd(rel);
  if (!dir.ok()) return dir.error();
  return SyncFd(dir->get());
}

base::Status ConfinedRoot::SyncFilesystem() const {
  if (::syncfs(fd_) != 0) return base::Error("sync file system: " + base::ErrnoText(errno));
  return base::OkStatus();
}

bool ConfinedRoot::FilesystemSyncCoversFiles() const {
  struct statfs st {};
  // Failure answers false, which sends the caller to the slower sync of each file.
  if (::fstatfs(fd_, &st) != 0) return false;
  // f_type may be a signed type, so the cast makes values with the top bit set, such as
  // 0x9123683E, compare equal whatever its width.
  switch (static_cast<uint32_t>(st.f_type)) {
    case 0xEF53u:      // ext2, ext3, ext4
    case 0x58465342u:  // XFS
    case 0x9123683Eu:  // Btrfs
    case 0xF2F52010u:  // F2FS
    case 0x01021994u:  // tmpfs (nothing to make durable)
      return true;
    default: return false;
  }
}

base::Status SetFileMode(int fd, mode_t mode) {
  // The mask drops the set-id and sticky bits: 04755 becomes 0755. Unlike the mode given at
  // creation, this one is not reduced by the umask.
  if (::fchmod(fd, mode & 0777) != 0) return base::Error("chmod: " + base::ErrnoText(errno));
  return base::OkStatus();
}

// Call it after the last write, since a later write sets the modification time again.
base::Status SetFileTimes(int fd, base::Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(t.Unix());
  ts[0].tv_nsec = t.nanosecond();
  ts[1] = ts[0];
  if (::futimens(fd, ts) != 0) return base::Error("chtimes: " + base::ErrnoText(errno));
  return base::OkStatus();
}

base::Status SyncFd(int fd) {
  if (::fsync(fd) != 0) return base::Error("sync: " + base::ErrnoText(errno));
  return base::OkStatus();
}

// A length of 0 means up to the end of the file.
void StartWriteback(int fd, int64_t offset, int64_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

base::Status WaitWriteback(int fd) {
  const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (;;) {
    // Offset 0 with length 0 covers the whole file. The flags wait for pages already being
    // written, start the dirty ones and wait for those.
    if (::sync_file_range(fd, 0, 0, flags) == 0) return base::OkStatus();
    if (errno != EINTR) return base::Error("write back: " + base::ErrnoText(errno));
  }
}

base::Status WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Writes at the descriptor's current position. If 3 of 5 bytes are taken, p moves by 3 and the
    // next call offers the last 2. After an error, part of the data may already be in the file.
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error("write: " + base::ErrnoText(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return base::OkStatus();
}

}  // namespace platform
