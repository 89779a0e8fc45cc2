// The FUSE host over a snapshot file system (see fuse_host.h).
#define FUSE_USE_VERSION 34
#include "pkg/platform/fuse_host.h"

#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/log.h"
#include "pkg/platform/process.h"

namespace platform {

namespace {

// Seconds for which the kernel may reuse a name or its attributes without asking again.
constexpr double kKnownTimeout = 60.0;

// Results are negative, as in all of fuseOps; the ll handlers turn the sign round for
// fuse_reply_err.
int errnoOf(const base::Error& e) {
  if (base::Is(e, ErrFSNotExist)) return -ENOENT;
  if (base::Is(e, ErrFSInvalid)) return -EISDIR;
  if (base::Is(e, ErrFSPermission)) return -EACCES;
  return -EIO;
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

fuseOps::fuseOps(std::shared_ptr<SnapshotFS> fs, logFn log, FuseMountOptions opts)
    : fs_(std::move(fs)), log_(std::move(log)), opts_(opts) {
  // The root is the empty path and must be in both maps from the start, since each other path is
  // reached from its number.
  inodes_[""] = rootIno;
  paths_[rootIno] = "";
}

bool fuseOps::pathOf(uint64_t ino, std::string* path) const {
  std::lock_guard lock(mu_);
  auto it = paths_.find(ino);
  if (it == paths_.end()) return false;
  *path = it->second;
  return true;
}

// A path keeps the number it got first, whether a lookup or a listing asked; nextIno_ moves on
// only for a new path.
uint64_t fuseOps::inodeFor(const std::string& path) {
  std::lock_guard lock(mu_);
  auto [it, added] = inodes_.try_emplace(path, nextIno_);
  if (added) paths_[nextIno_++] = path;
  return it->second;
}

fuseEntryOut fuseOps::entryFor(const std::string& path, const SnapshotFileInfo& info) {
  fuseEntryOut e;
  e.ino = inodeFor(path);
  e.attr.st_ino = e.ino;
  if (info.IsDir) {
    e.attr.st_mode = S_IFDIR | 0555;
    e.attr.st_nlink = 2;
  } else {
    e.attr.st_mode = S_IFREG | 0444;
    e.attr.st_nlink = 1;
    e.attr.st_size = info.Size;
    // st_blocks counts 512-byte units, rounded up: 1000 bytes give 1511 / 512 = 2.
    e.attr.st_blocks = (info.Size + 511) / 512;
  }
  if (!info.ModTime.IsZero()) {
    const int64_t ns = info.ModTime.UnixNano();
    struct timespec ts {};
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    // Division rounds toward zero, so times before 1970 can leave negative nanoseconds, which
    // timespec does not allow. For -1.5 s the parts are -1 and -500000000, corrected to -2 and
    // 500000000.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000;
      --ts.tv_sec;
    }
    e.attr.st_atim = e.attr.st_mtim = e.attr.st_ctim = ts;
  }
  e.attr.st_uid = ::getuid();
  e.attr.st_gid = ::getgid();
  // A file whose size is not yet known gets 0, so the kernel asks again and can pick up the real
  // size later.
  e.timeout = !opts_.Uncached && (info.IsDir || info.SizeKnown) ? kKnownTimeout : 0;
  return e;
}

int fuseOps::lookup(uint64_t parent, const std::string& name, fuseEntryOut* out) {
  std::string dir;
  if (!pathOf(parent, &dir)) return -ENOENT;
  const std::string path = joinPath(dir, name);
  auto st = fs_->Stat(ctx_, path);
  // A listing that fails above the entry answers "no such entry".
  if (!st.ok()) return -ENOENT;
  *out = entryFor(path, *st);
  return 0;
}

int fuseOps::getattr(uint64_t ino, fuseEntryOut* out) {
  std::string path;
  if (!pathOf(ino, &path)) return -ENOENT;
  // The root is answered without asking fs_, as a folder with no details.
  if (path.empty()) {
    SnapshotFileInfo root;
    root.IsDir = true;
    *out = entryFor(path, root);
    return 0;
  }
  auto st = fs_->Stat(ctx_, path);
  if (!st.ok()) return -ENOENT;
  *out = entryFor(path, *st);
  return 0;
}

int fuseOps::readdir(uint64_t ino, std::vector<std::pair<std::string, fuseEntryOut>>* out) {
  std::string path;
  if (!pathOf(ino, &path)) return -ENOENT;
  auto list = fs_->ReadDir(ctx_, path);
  if (!list.ok()) {
    if (base::Is(list.error(), ErrFSNotExist)) return -ENOENT;
    // ErrFSInvalid means "not a folder" here but "is a folder" when opening a file, so errnoOf
    // cannot be used.
    if (base::Is(list.error(), ErrFSInvalid)) return -ENOTDIR;
    base::Log().Error("FUSE Readdir failed",
                      {{"component", "fuse-fs"}, {"name", path}, {"error", list.error().message()}});
    if (log_) log_("FUSE Readdir failed: " + path + ": " + list.error().message());
    return -EIO;
  }
  out->clear();
  out->reserve(list->size());
  // Each child gets its inode number here, the same one a later lookup of that path returns.
  for (const auto& e : *list) out->emplace_back(e.Name, entryFor(joinPath(path, e.Name), e));
  return 0;
}

// The listing is read once and kept under the handle, so the offsets llReaddirplus hands out stay
// valid across calls. readdir runs before the lock is taken, because pathOf and inodeFor lock mu_
// themselves.
int fuseOps::openDir(uint64_t ino, uint64_t* fh) {
  auto list = std::make_shared<dirList>();
  if (int rc = readdir(ino, list.get()); rc != 0) return rc;
  std::lock_guard lock(mu_);
  *fh = nextFh_++;
  dirs_[*fh] = std::move(list);
  return 0;
}

// Returns a shared reference, so a reply being built keeps its listing even if releaseDir drops
// the handle.
std::shared_ptr<const fuseOps::dirList> fuseOps::dirOf(uint64_t fh) const {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(fh);
  return it == dirs_.end() ? nullptr : it->second;
}

void fuseOps::releaseDir(uint64_t fh) {
  std::lock_guard lock(mu_);
  dirs_.erase(fh);
}

int fuseOps::open(uint64_t ino, fuseOpenOut* out) {
  std::string path;
  if (!pathOf(ino, &path)) return -ENOENT;
  auto st = fs_->Stat(ctx_, path);
  if (!st.ok()) return -ENOENT;
  if (st->IsDir) return -EISDIR;
  auto f = fs_->Open(ctx_, path);
  if (!f.ok()) return errnoOf(f.error());
  std::lock_guard lock(mu_);
  // Files and directories draw handles from the same counter, so a number is not used in both
  // tables.
  out->fh = nextFh_++;
  // With an ordinary open the kernel stops reading at st_size, which would cut off a file of
  // unknown size; direct I/O passes each read on to read().
  out->directIO = opts_.Uncached || !st->SizeKnown;
  out->keepCache = !out->directIO;
  handles_[out->fh] = {path, std::move(*f)};
  return 0;
}

int fuseOps::read(uint64_t fh, int64_t off, size_t size, std::vector<uint8_t>* out) {
  std::shared_ptr<SnapshotFile> f;
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return -EBADF;
    path = it->second.first;
    // The file is taken by reference under mu_ and read without it, so a slow ReadAt does not hold
    // up other requests.
    f = it->second.second;
  }
  out->resize(size);
  auto n = f->ReadAt(ctx_, off, std::span<uint8_t>(out->data(), out->size()));
  if (!n.ok()) {
    out->clear();
    base::Log().Error("FUSE Read: LoadFile failed",
                      {{"component", "fuse-fs"}, {"name", path}, {"error", n.error().message()}});
    if (log_) log_("FUSE Read: LoadFile failed: " + path + ": " + n.error().message());
    return -EIO;
  }
  // Cut to what was really read: if 4096 bytes are asked for and 100 are left, 100 go back, and an
  // empty answer means end of file.
  out->resize(*n);
  return 0;
}

void fuseOps::release(uint64_t fh) {
  std::shared_ptr<SnapshotFile> f;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return;
    // Moved out so that Close runs after mu_ is released.
    f = std::move(it->second.second);
    handles_.erase(it);
  }
  (void)f->Close();
}

// Fixed figures, not a measurement of the snapshot: 1048576 blocks of 4096 bytes show as 4 GiB,
// all free.
void fuseOps::statfs(struct statvfs* out) {
  std::memset(out, 0, sizeof(*out));
  out->f_bsize = 4096;
  out->f_blocks = out->f_bfree = out->f_bavail = 1048576;
  out->f_files = out->f_ffree = 1048576;
  out->f_namemax = 255;
}

// --- The kernel side -----------------------------------------------------

namespace {

// The user data is the FuseHost pointer that Mount gives to fuse_session_new.
fuseOps& opsOf(fuse_req_t req) { return static_cast<FuseHost*>(fuse_req_userdata(req))->ops(); }

fuse_entry_param toParam(const fuseEntryOut& e) {
  fuse_entry_param p{};
  p.ino = e.ino;
  p.attr = e.attr;
  p.attr_timeout = e.timeout;
  p.entry_timeout = e.timeout;
  return p;
}

void llLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuseEntryOut e;
  if (int rc = opsOf(req).lookup(parent, name, &e); rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  auto p = toParam(e);
  fuse_reply_entry(req, &p);
}

void llGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  fuseEntryOut e;
  if (int rc = opsOf(req).getattr(ino, &e); rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_attr(req, &e.attr, e.timeout);
}

void llOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t fh = 0;
  if (int rc = opsOf(req).openDir(ino, &fh); rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fi->fh = fh;
  fi->keep_cache = 1;
  // If the reply fails, for instance because the request was interrupted, the kernel sends no
  // release for this handle, so it is dropped here. llOpen does the same.
  if (fuse_reply_open(req, fi) != 0) opsOf(req).releaseDir(fh);
}

void llReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const auto held = opsOf(req).dirOf(fi->fh);
  if (!held) {
    fuse_reply_err(req, EBADF);
    return;
  }
  const auto& list = *held;
  std::vector<char> buf(size);
  size_t used = 0;
  // The offset is the index of the next entry, which is why each entry carries i + 1. If entries 0
  // to 2 fit, the last carries 3 and the next call starts at list[3]; past the end the reply is
  // empty, which ends the listing.
  for (size_t i = static_cast<size_t>(off); i < list.size(); ++i) {
    auto p = toParam(list[i].second);
    size_t n = fuse_add_direntry_plus(req, buf.data() + used, size - used, list[i].first.c_str(), &p,
                                      static_cast<off_t>(i + 1));
    // The function returns the size an entry needs even when it does not fit, and then writes
    // nothing; that entry comes first in the next call.
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void llReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  opsOf(req).releaseDir(fi->fh);
  fuse_reply_err(req, 0);
}

void llOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // Refused before any handle is made; only plain read access goes on to open().
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  fuseOpenOut o;
  if (int rc = opsOf(req).open(ino, &o); rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fi->fh = o.fh;
  fi->direct_io = o.directIO;
  fi->keep_cache = o.keepCache;
  if (fuse_reply_open(req, fi) != 0) opsOf(req).release(o.fh);
}

void llRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  std::vector<uint8_t> out;
  if (int rc = opsOf(req).read(fi->fh, off, size, &out); rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(out.data()), out.size());
}

void llRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  opsOf(req).release(fi->fh);
  fuse_reply_err(req, 0);
}

void llStatfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs s {};
  fuseOps::statfs(&s);
  fuse_reply_statfs(req, &s);
}

// Filled by member name, so the table does not depend on the order of fields in libfuse's struct.
const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops o{};
  o.lookup = llLookup;
  o.getattr = llGetattr;
  o.opendir = llOpendir;
  o.readdirplus = llReaddirplus;
  o.releasedir = llReleasedir;
  o.open = llOpen;
  o.read = llRead;
  o.release = llRelease;
  o.statfs = llStatfs;
  return o;
}();

}  // namespace

FuseAvailability CheckFUSEAvailable() {
  FuseAvailability a;
  int fd = ::open(a.Device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    a.Reason = a.Device + ": " + std::strerror(errno);
    base::Log().Info("FUSE not found, will use WebDAV mount", {{"component", "mount"}, {"reason", a.Reason}});
    return a;
  }
  ::close(fd);
  // Without root rights libfuse mounts through the fusermount3 helper, so the device alone is not
  // enough.
  if (::geteuid() != 0 && !LookPath("fusermount3").ok()) {
    a.Reason = "fusermount3 not found on the PATH";
    base::Log().Info("FUSE not found, will use WebDAV mount", {{"component", "mount"}, {"reason", a.Reason}});
    return a;
  }
  a.Available = true;
  base::Log().Info("FUSE detected, FUSE mount available", {{"component", "mount"}, {"path", a.Device}});
  return a;
}

base::Status DetachFUSEMount(const std::string& mount_point) {
  if (::geteuid() == 0) {
    // MNT_DETACH, like -z below, takes the mount out of the tree at once even if files on it are
    // still open.
    if (::umount2(mount_point.c_str(), MNT_DETACH) != 0) {
      return base::Error("umount " + mount_point + ": " + std::strerror(errno));
    }
    return base::OkStatus();
  }
  auto path = LookPath("fusermount3");
  if (!path.ok()) return path.error();
  auto r = RunCollect(*path, {"fusermount3", "-u", "-z", mount_point}, Environment(), std::chrono::seconds(10));
  if (!r.ok()) return r.error();
  // r.ok() covers running the helper; whether it did its work is in the exit status, and its
  // output gives the reason.
  if (!r->status.Success()) return base::Error("fusermount3 -u -z " + mount_point + ": " + r->output);
  return base::OkStatus();
}

base::Result<std::unique_ptr<FuseHost>> FuseHost::Mount(std::shared_ptr<SnapshotFS> fs, const std::string& mount_point,
                                                        std::function<void()> ended, fuseOps::logFn log,
                                                        FuseMountOptions opts) {
  std::unique_ptr<FuseHost> h(new FuseHost(std::move(fs), std::move(log), opts));
  h->mountPoint_ = mount_point;
  h->ended_ = std::move(ended);
  const char* argv[] = {"tarnel", "-o", "ro,fsname=tarnel-snapshot,subtype=tarnel"};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  // The session keeps the raw address of the host; it lives on the heap, so handing the unique_ptr
  // to the caller later does not move it.
  h->se_ = fuse_session_new(&args, &kOps, sizeof(kOps), h.get());
  fuse_opt_free_args(&args);
  if (h->se_ == nullptr) return base::Error("fuse_session_new failed");
  if (fuse_session_mount(h->se_, mount_point.c_str()) != 0) {
    fuse_session_destroy(h->se_);
    // Cleared so that the Unmount in the destructor of h returns early instead of destroying the
    // session twice.
    h->se_ = nullptr;
    return base::Error("fuse_session_mount " + mount_point + " failed");
  }
  FuseHost* self = h.get();
  // The raw pointer stays valid because the destructor calls Unmount, which waits for this task.
  self->loop_.Go(base::Context::Background(), [self](const base::Context&) {
    fuse_loop_config cfg{};
    cfg.clone_fd = 0;
    cfg.max_idle_threads = 10;
    fuse_session_loop_mt(self->se_, &cfg);
    // Called only when the loop ends without Unmount, for example after an unmount from outside.
    // It runs inside the task Unmount waits for, so the callback must not call Unmount or destroy
    // the host itself.
    if (!self->unmounting_.load() && self->ended_) self->ended_();
  });
  return h;
}

void FuseHost::Unmount() {
  // Held to the end, so a second caller returns only after the first has finished.
  std::lock_guard lock(unmountMu_);
  if (unmounted_ || se_ == nullptr) return;
  unmounted_ = true;
  // Set before the session is told to exit, so the loop's task sees it and does not call ended_.
  unmounting_ = true;
  fuse_session_exit(se_);
  fuse_session_unmount(se_);
  // Unmounting wakes loop threads that wait for requests; the session may be destroyed only once
  // they have all stopped using it.
  loop_.Wait();
  fuse_session_destroy(se_);
  se_ = nullptr;
}

FuseHost::~FuseHost() { Unmount(); }

}  // namespace platform
