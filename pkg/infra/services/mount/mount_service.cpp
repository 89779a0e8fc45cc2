// The snapshot mount service (see mount_service.h).
#include "pkg/infra/services/mount/mount_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ombrel-core/simple/cloud_id.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/mount/mount_slots.h"
#include "pkg/infra/services/mount/snapshot_fs.h"
#include "pkg/platform/desktop_open.h"
#include "pkg/platform/fuse_host.h"

namespace tarnel::services {

namespace {

// Go's octal escapes of mountinfo ("\040" for a space).
std::string unescapeMountField(std::string_view s) {
  // A backslash counts as an escape only with three octal digits after it. In "\040" the digits
  // give 0<<6 | 4<<3 | 0 = 32, a space. Any other backslash is copied as it stands, so malformed
  // input passes through unchanged.
  std::string out;
  out.reserve(s.size());
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Runs of spaces count as one separator, so no field is ever empty. The fields are views into
// `line`, and the text behind it must outlive them.
std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    // Trailing spaces leave j == i at the end of the line; without this test they would add an
    // empty last field.
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// Makes a folder 0700 when missing (its parent must exist).
bool ensurePrivateDir(const std::string& dir) {
  // Trying mkdir first leaves no gap between a check and the creation. A folder that already
  // exists is accepted with whatever mode it has; its permissions are not tightened.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  struct stat st {};
  // errno is tested before stat runs, because a failing stat would overwrite it. EEXIST alone is
  // not enough, since a plain file of that name gives it too.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The address of a WebDAV mount without its credential, for log lines.
std::string loopbackAddr(int port) { return base::Format("127.0.0.1:%d", port); }

// A mount's point as log lines may show it: a WebDAV address loses its
// "user:password@" part.
std::string loggablePoint(const mount::MountInfo& m) {
  if (m.MountType != mount::MountTypeWebDAV) return m.MountPoint;
  const size_t scheme = m.MountPoint.find("://");
  const size_t at = m.MountPoint.find('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme) return "";
  return m.MountPoint.substr(0, scheme + 3) + m.MountPoint.substr(at + 1);
}

base::Logger mountLogger() { return base::Log().With({{"component", "mount"}}); }

}  // namespace

// Returns the mount point and file system type of each well-formed line, in the order of the text.
// Lines that do not parse are skipped, so one odd entry does not hide the others.
std::vector<systemMount> parseMountInfo(std::string_view text) {
  std::vector<systemMount> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its newline; it then runs to the end of the text.
    if (nl == std::string_view::npos) nl = text.size();
    auto f = splitSpaces(text.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super
    size_t sep = 0;
    // The search starts at index 6 because the fields before it are fixed, and a "-" among them is
    // no separator. The number of optional fields varies, so the type can only be found relative
    // to the separator.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        sep = i;
        break;
      }
    }
    // In "36 35 0:9 / /mnt rw shared:1 - ext4 dev rw" the separator is field 7, the mount point
    // field 4 and the type field 8. A sep of 0 means that no separator was found.
    if (f.size() < 5 || sep == 0 || sep + 1 >= f.size()) continue;
    out.push_back({unescapeMountField(f[4]), std::string(f[sep + 1])});
  }
  return out;
}

namespace {

// Adapts a platform FUSE host to the interface the service keeps in its map, and owns the host for
// as long as the entry lives.
class fuseHostMount : public fuseMountFS {
 public:
  explicit fuseHostMount(std::unique_ptr<platform::FuseHost> h) : h_(std::move(h)) {}
  void unmount() override { h_->Unmount(); }

 private:
  std::unique_ptr<platform::FuseHost> h_;
};

}  // namespace

// Fills in the FUSE and desktop hooks of `deps` with the real platform. It must run before the
// service is constructed, because the constructor moves the dependencies in and tests for FUSE at
// once.
void useFUSEHost(mountServiceDeps& deps, std::function<void(const std::string&)> log) {
  deps.fuseMount = [log](std::shared_ptr<platform::SnapshotFS> fs, const std::string& mount_point,
                         std::function<void()> ended) -> base::Result<std::unique_ptr<fuseMountFS>> {
    auto h = platform::FuseHost::Mount(std::move(fs), mount_point, std::move(ended), log);
    if (!h.ok()) return h.error();
    return std::unique_ptr<fuseMountFS>(std::make_unique<fuseHostMount>(std::move(*h)));
  };
  // InstallGuide stays unset here; mountService::FuseStatus supplies a text when FUSE is not
  // available. WinFSPPath carries the device path on this platform.
  deps.checkFUSE = [] {
    auto a = platform::CheckFUSEAvailable();
    mount::FuseStatus s;
    s.Available = a.Available;
    s.WinFSPPath = a.Available ? a.Device : "";
    return s;
  };
  // Slot folders only: a WebDAV mount's address carries its credential and a
  // child's command line is readable by every local user.
  deps.openExplorer = [](const std::string& path) {
    if (path.empty()) return;
    mountLogger().Info("openInExplorer: opening", {{"path", path}});
    // A failure is only logged: the mount itself stands, and the caller still gets its mount
    // point.
    if (auto st = platform::OpenOnDesktop(path, "a file manager"); !st.ok()) {
      mountLogger().Warn("openInExplorer: xdg-open failed", {{"error", st.error().message()}});
    }
  };
  deps.detachStale = [](const std::string& mount_point) {
    if (auto st = platform::DetachFUSEMount(mount_point); !st.ok()) {
      mountLogger().Warn("stale mount not removed", {{"mount_point", mount_point}, {"error", st.error().message()}});
    }
  };
}

// An empty result is a valid answer and means that no cloud id can be used. The id is validated
// here, before the directory loader receives it for its manifest lookup.
std::string mountCloudID(source::SourceRepo* sources, const base::Context& ctx, int64_t source_id) {
  if (sources == nullptr) return "";
  std::string id = source::ResolveCloudID(*sources, ctx, source_id);
  if (auto st = ombrel::simple::validateSourceCloudID(id); !st.ok()) {
    mountLogger().Warn("cloud id refused, mount looks up manifests by source id",
                       {{"source_id", source_id}, {"error", st.error().message()}});
    return "";
  }
  return id;
}

// Fetches the object with the smallest key under the prefix, so the choice does not depend on the
// order of the listing. With "p/2_b" and "p/2_a" it reads "p/2_a". `user` names the holder under
// which the backend is opened.
base::Result<base::Bytes> firstObjectUnder(restoreHelper& blobs, const base::Context& ctx, const std::string& user,
                                           const std::string& repo_path, const std::string& key_prefix) {
  auto backend = blobs.getOrCreateCloudBackend(ctx, user, repo_path);
  if (!backend.ok()) return backend.error();
  auto objects = (*backend)->List(ctx, key_prefix);
  if (!objects.ok()) return base::Errorf("list %s: %w", key_prefix, objects.error());
  // Points into `objects`, which must stay alive and unchanged until the Get below.
  const std::string* first = nullptr;
  for (const auto& o : *objects) {
    // Folder entries of one-level listings end with "/".
    if (!o.Key.starts_with(key_prefix) || o.Key.ends_with('/')) continue;
    if (first == nullptr || o.Key < *first) first = &o.Key;
  }
  if (first == nullptr) return base::Errorf("no manifest under %s", key_prefix);
  return (*backend)->Get(ctx, *first);
}

// Wires the snapshot file system to its loaders. The mount key serves as the user of every cloud
// access made here, so closeResources with that key releases what this one mount opened and leaves
// other mounts alone. The hooks hold shared pointers by value, because they are called long after
// this function returns.
void useSnapshotFS(mountServiceDeps& deps, std::shared_ptr<snapshot::Service> snap_svc,
                   std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor, std::shared_ptr<vault::KeyStore> key_store,
                   std::shared_ptr<restoreHelper> blobs, std::shared_ptr<source::SourceRepo> sources,
                   std::function<void(const std::string& hash)> on_fetch) {
  deps.closeResources = [blobs](const std::string& key) { blobs->closeCloudResources(key); };
  deps.openFS =
      [snap_svc, encryptor, key_store, blobs, sources, on_fetch](
          const base::Context& ctx, int64_t source_id, int64_t snapshot_time, const std::string& scope_path,
          const std::string& key,
          std::function<void(const std::string&)> log) -> base::Result<std::shared_ptr<platform::SnapshotFS>> {
    MountBlobReader reader = [blobs, key, on_fetch](const base::Context& c, const std::string& repo,
                                                    const std::string& hash) {
      // The hook runs before the fetch, so it also sees hashes whose fetch then fails.
      if (on_fetch) on_fetch(hash);
      return blobs->fetchRawBlob(c, key, repo, hash);
    };
    MountManifestReader manifests = [blobs, key](const base::Context& c, const std::string& repo,
                                                 const std::string& prefix) {
      return firstObjectUnder(*blobs, c, key, repo, prefix);
    };
    auto files =
        std::make_shared<webdavFileLoader>(reader, encryptor, key_store, snap_svc, source_id, snapshot_time, log);
    // The cloud id is resolved once, when the file system is opened; later directory reads reuse
    // it without asking the source repository again.
    auto dirs = std::make_shared<webdavDirLoader>(snap_svc, source_id, snapshot_time,
                                                  mountCloudID(sources.get(), ctx, source_id), manifests, log);
    return std::shared_ptr<platform::SnapshotFS>(NewLazySnapshotFS(files, dirs, scope_path, log));
  };
}

// Without a home folder the path is empty, which mountDebugLog::write reports instead of opening a
// file.
std::string defaultMountDebugLogPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return repository::DefaultDataDir(home) + "/logs/mount_debug.log";
}

// Opens nothing yet: the file and its folders are made at the first write. A null clock falls back
// to the system clock.
mountDebugLog::mountDebugLog(std::string path, std::shared_ptr<base::Clock> clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : base::SystemClock()) {}

mountDebugLog::~mountDebugLog() {
  if (fd_ >= 0) ::close(fd_);
}

// The log has its own mutex and never calls back into the service, so it can be written with or
// without the service's lock held. A failed open is tried again at the next message, and the
// message at hand is dropped.
void mountDebugLog::write(const std::string& message) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    std::string err;
    if (path_.empty()) {
      err = "home folder unknown";
    } else {
      // The folders above the file, each made private when missing.
      for (size_t i = path_.find('/', 1); i != std::string::npos; i = path_.find('/', i + 1)) {
        std::string dir = path_.substr(0, i);
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) continue;
        ensurePrivateDir(dir);
      }
      // O_APPEND keeps earlier runs' lines, O_CLOEXEC keeps the descriptor out of started
      // programs, and 0600 applies only when the file is created.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) err = base::Format("open %s: %s", path_, std::strerror(errno));
    }
    if (fd_ < 0) {
      mountLogger().Info("cannot open log file", {{"file", err}});
      return;
    }
  }
  std::string line = "[" + clock_->Now().Local().Format("2006-01-02 15:04:05") + "] " + message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other error gives up the rest of the line, since logging
  // must not fail a mount.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The path comes last, so colons inside it cannot make two mounts share a key: source 7, time 1000
// and "a:b" give "7:1000:a:b". The same key indexes both maps and names the cloud resources.
std::string mountService::mountKey(int64_t source_id, int64_t snapshot_time, const std::string& scope_path) {
  return base::Format("%d:%d:%s", source_id, snapshot_time, scope_path);
}

// The initializer of debugLog_ reads deps_, so deps_ has to be declared before it in the class.
mountService::mountService(mountServiceDeps deps)
    : deps_(std::move(deps)),
      debugLog_(deps_.debugLogPath.empty() ? defaultMountDebugLogPath() : deps_.debugLogPath, deps_.clock) {
  if (!deps_.clock) deps_.clock = base::SystemClock();
  if (!deps_.slots) deps_.slots = NewMountSlotTable(deps_.dataDir, deps_.mountInfoPath);
  // Tested once; Mount goes by this value for the life of the service. The hook to mount and the
  // hook to check must both be set.
  fuseAvailable_ = deps_.fuseMount && deps_.checkFUSE && deps_.checkFUSE().Available;
  // Runs before any mount of this service exists, so whatever sits on its slot folders was left by
  // an earlier process. Later it would detach live mounts.
  removeStaleSlots();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopLoop_ = cancel;
  // Started last, because the loop's thread uses the members set up above.
  wg_.Go(ctx, [this](const base::Context& c) {
    base::RunLoop(c, *deps_.clock, std::chrono::seconds(30), std::chrono::seconds(30), [this](const base::Context&) {
      if (auto st = CleanupStale(base::Context::Background()); !st.ok()) {
        mountLogger().Error("CleanupStale error", {{"error", st.error().message()}});
      }
    });
  });
}

mountService::~mountService() {
  (void)UnmountAll(base::Context::Background());
  // UnmountAll comes first, then this wait: tasks begun by fuseEnded lock the mutex and touch the
  // maps, so they must finish before the members are destroyed. UnmountAll has given up the lock
  // by now, which lets them proceed.
  endedWG_.Wait();
}

void mountService::writeMountLog(const std::string& message) { debugLog_.write(message); }

// The result is compared as text with the unescaped mount points of mountinfo, so dataDir has to
// be spelled as the kernel reports it.
std::string mountService::slotFolder(char slot) const { return deps_.dataDir + "/mounts/" + std::string(1, slot); }

void mountService::removeStaleSlots() {
  std::ifstream in(deps_.mountInfoPath);
  // Without a readable mount table nothing can be recognized as stale, and the service starts
  // anyway.
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& m : parseMountInfo(ss.str())) {
    // Both the type and the exact slot folder must match, so foreign mounts and this program's
    // mounts under another data folder are left alone.
    if (m.FSType != "fuse.tarnel") continue;
    for (char slot : mountSlotNames) {
      if (m.MountPoint != slotFolder(slot)) continue;
      if (deps_.detachStale) deps_.detachStale(m.MountPoint);
      mountLogger().Info("stale mount removed", {{"mount_point", m.MountPoint}});
      writeMountLog("stale mount removed: " + m.MountPoint);
    }
  }
}

base::Result<mount::MountResult> mountService::Mount(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                                     const std::string& scope_path, bool open_explorer) {
  // Held through opening and mounting, so two calls for the same snapshot and scope cannot both
  // mount: the second waits and then finds the first one's entry. The price is that other calls
  // wait too.
  std::lock_guard lock(mu_);
  mountLogger().Info("Mount called", {{"sourceid", source_id},
                                      {"snapshottime", snapshot_time},
                                      {"scopepath", scope_path},
                                      {"snapsvc", static_cast<bool>(deps_.openFS)},
                                      {"fuse_available", fuseAvailable_}});
  writeMountLog(base::Format("Mount called: sourceID=%d snapshotTime=%d scopePath=%q snapSvc=%v fuse=%v", source_id,
                             snapshot_time, scope_path, static_cast<bool>(deps_.openFS), fuseAvailable_));
  // A repeated request returns the existing mount as it is, whatever its type, and does not open a
  // file manager again.
  for (const auto& m : mounts_) {
    if (m.SourceID == source_id && m.SnapshotTime == snapshot_time && m.ScopePath == scope_path) {
      mountLogger().Info("Already mounted", {{"path", loggablePoint(m)}});
      return mount::MountResult{m.MountPoint, m.MountType};
    }
  }
  const std::string key = mountKey(source_id, snapshot_time, scope_path);
  if (!deps_.openFS) return base::Error("mount snapshot: snapshot file system absent");
  auto fs = deps_.openFS(ctx, source_id, snapshot_time, scope_path, key,
                         [this](const std::string& line) { writeMountLog(line); });
  if (!fs.ok()) return base::Errorf("mount snapshot: %w", fs.error());

  if (fuseAvailable_) {
    // The file system is passed as a shared copy, so it is still at hand for WebDAV if FUSE fails.
    // For the same reason the cloud resources are not closed between the two attempts.
    auto r = tryFUSELocked(ctx, *fs, key, source_id, snapshot_time, scope_path, open_explorer);
    if (r.ok()) return r;
    mountLogger().Info("FUSE mount failed, falling back to WebDAV", {{"error", r.error().message()}});
    writeMountLog(base::Format("FUSE mount FAILED: %v, falling back to WebDAV", r.error().message()));
  }
  auto r = mountWebDAVLocked(*fs, key, source_id, snapshot_time, scope_path);
  // Both ways have failed and no entry was recorded, so no later unmount would release what the
  // file system opened under this key.
  if (!r.ok() && deps_.closeResources) deps_.closeResources(key);
  return r;
}

// Expects mu_ to be held. On failure it leaves no slot claimed and no entry behind, so the caller
// can go on to WebDAV.
base::Result<mount::MountResult> mountService::tryFUSELocked(const base::Context&,
                                                             std::shared_ptr<platform::SnapshotFS> fs,
                                                             const std::string& key, int64_t source_id,
                                                             int64_t snapshot_time, const std::string& scope_path,
                                                             bool open_explorer) {
  auto slot = deps_.slots->Claim();
  if (!slot.ok()) return base::Errorf("no available drive letter: %w", slot.error());
  const std::string folder = slot->Folder;
  // Tells this mount from a later one with the same key, which the key alone cannot do.
  const uint64_t serial = ++nextSerial_;
  // The file system may end before the entry is stored below. fuseEnded then still finds it,
  // because its task has to wait for mu_, which is held until Mount returns.
  auto mounted = deps_.fuseMount(std::move(fs), folder, [this, key, serial] { fuseEnded(key, serial); });
  if (!mounted.ok()) {
    deps_.slots->Release(slot->Name);
    return base::Errorf("mount FUSE: %w", mounted.error());
  }
  mountLogger().Info("FUSE mount initiated", {{"mount_point", folder}});
  fuseFSs_[key] = fuseEntry{std::move(*mounted), serial};
  mount::MountInfo info;
  info.DriveLetter = slot->Name;
  info.MountPoint = folder;
  info.MountType = mount::MountTypeFUSE;
  info.SourceID = source_id;
  info.SnapshotTime = snapshot_time;
  info.ScopePath = scope_path;
  info.MountedAt = deps_.clock->Now().UnixMicro();
  mounts_.push_back(info);
  writeMountLog("FUSE mount SUCCESS: mountPoint=" + folder);
  // Comes after the entry is recorded, so the folder being opened is already a listed mount.
  if (open_explorer && deps_.openExplorer) deps_.openExplorer(folder);
  return mount::MountResult{folder, mount::MountTypeFUSE};
}

// Expects mu_ to be held. DriveLetter stays empty, which tells releaseLocked that there is no slot
// to give back.
base::Result<mount::MountResult> mountService::mountWebDAVLocked(std::shared_ptr<platform::SnapshotFS> fs,
                                                                 const std::string& key, int64_t source_id,
                                                                 int64_t snapshot_time, const std::string& scope_path) {
  if (!deps_.loopback) return base::Error("mount snapshot: loopback WebDAV server absent");
  auto secret = base::RandomBytes(32);
  if (!secret.ok()) return base::Errorf("mount snapshot: credential: %w", secret.error());
  // 32 bytes become 43 characters without padding. The URL alphabet lets the password stand in the
  // address below without escaping.
  const std::string password = base::Base64Encode(*secret, base::Base64Kind::RawURL);
  auto server = deps_.loopback->Start(std::move(fs), password, [this](const std::string& l) { writeMountLog(l); });
  if (!server.ok()) return server.error();
  const int port = (*server)->Port();
  servers_[key] = std::move(*server);
  // The address with its credential goes to the caller only; logs name the
  // bare address.
  const std::string point = base::Format("http://tarnel:%s@127.0.0.1:%d/", password, port);
  writeMountLog(base::Format("WebDAV mount SUCCESS: mountPoint=%s port=%d", loopbackAddr(port), port));
  mount::MountInfo info;
  // The stored point includes the credential, so ListMounts and a repeated Mount return a usable
  // address. Anything that logs it has to go through loggablePoint.
  info.MountPoint = point;
  info.MountType = mount::MountTypeWebDAV;
  info.SourceID = source_id;
  info.SnapshotTime = snapshot_time;
  info.ScopePath = scope_path;
  info.MountedAt = deps_.clock->Now().UnixMicro();
  mounts_.push_back(info);
  return mount::MountResult{point, mount::MountTypeWebDAV};
}

// Expects mu_ to be held and leaves mounts_ alone, so callers may be iterating over it. The order
// matters: serving stops first, then the slot is freed, and the cloud resources close last, when
// no read can need them.
void mountService::releaseLocked(const mount::MountInfo& m, const std::string& key, bool bounded) {
  if (auto it = fuseFSs_.find(key); it != fuseFSs_.end()) {
    // This joins the FUSE thread while mu_ is held. It does not deadlock because fuseEnded takes
    // the lock in a separate task, not on that thread.
    if (it->second.fs) it->second.fs->unmount();
    fuseFSs_.erase(it);
  }
  if (auto it = servers_.find(key); it != servers_.end()) {
    // Unmount asks for the bounded stop; UnmountAll and CleanupStale use the other one.
    if (bounded) {
      it->second->Stop();
    } else {
      it->second->StopUnbounded();
    }
    servers_.erase(it);
  }
  if (!m.DriveLetter.empty()) deps_.slots->Release(m.DriveLetter);
  if (deps_.closeResources) deps_.closeResources(key);
}

// Unmounting something that is not mounted is no error: the loops find nothing and the result is
// still OK.
base::Status mountService::Unmount(const base::Context&, int64_t source_id, int64_t snapshot_time,
                                   const std::string& scope_path) {
  const std::string key = mountKey(source_id, snapshot_time, scope_path);
  std::unique_ptr<mount::LoopbackServer> server;
  {
    std::lock_guard lock(mu_);
    if (auto it = servers_.find(key); it != servers_.end()) {
      // Once the server is taken out of the map, releaseLocked below finds none and only does the
      // remaining work. For a FUSE mount `server` stays null.
      server = std::move(it->second);
      servers_.erase(it);
    }
  }
  // The server stops without the lock, so other calls go on meanwhile.
  if (server) server->Stop();
  std::lock_guard lock(mu_);
  for (auto it = mounts_.begin(); it != mounts_.end(); ++it) {
    if (it->SourceID == source_id && it->SnapshotTime == snapshot_time && it->ScopePath == scope_path) {
      // Copied first, since erase invalidates the iterator and releaseLocked still needs the slot
      // name.
      mount::MountInfo m = *it;
      mounts_.erase(it);
      releaseLocked(m, key, true);
      writeMountLog("Unmount: " + key);
      break;
    }
  }
  return base::OkStatus();
}

std::vector<mount::MountInfo> mountService::ListMounts(const base::Context&) {
  std::lock_guard lock(mu_);
  return mounts_;
}

// Must be called without mu_: the loop may be waiting for that lock in CleanupStale, and the wait
// here would never end. call_once lets UnmountAll run again from the destructor.
void mountService::stopCleanupLoop() {
  std::call_once(stopOnce_, [this] {
    stopLoop_();
    wg_.Wait();
  });
}

base::Status mountService::UnmountAll(const base::Context&) {
  stopCleanupLoop();
  std::lock_guard lock(mu_);
  for (const auto& m : mounts_) releaseLocked(m, mountKey(m.SourceID, m.SnapshotTime, m.ScopePath), false);
  // Catches servers and FUSE mounts that have no entry in mounts_, for example a server whose
  // mount was never listed. For the others the maps are already empty.
  for (auto& [key, s] : servers_) s->StopUnbounded();
  servers_.clear();
  for (auto& [key, f] : fuseFSs_) {
    if (f.fs) f.fs->unmount();
  }
  fuseFSs_.clear();
  mounts_.clear();
  return base::OkStatus();
}

base::Status mountService::CleanupStale(const base::Context&) {
  std::lock_guard lock(mu_);
  const int64_t now = deps_.clock->Now().UnixMicro();
  std::vector<mount::MountInfo> keep;
  for (const auto& m : mounts_) {
    // A TimeoutAt of zero or less means no timeout. The comparison is strict: with a timeout of
    // 5000000 microseconds the mount stays at 5000000 and goes at 5000001.
    if (m.TimeoutAt > 0 && m.TimeoutAt < now) {
      releaseLocked(m, mountKey(m.SourceID, m.SnapshotTime, m.ScopePath), false);
      writeMountLog("CleanupStale: removed " + mountKey(m.SourceID, m.SnapshotTime, m.ScopePath));
    } else {
      // Survivors go into a new list in their old order, so nothing is erased from mounts_ during
      // the loop.
      keep.push_back(m);
    }
  }
  mounts_ = std::move(keep);
  return base::OkStatus();
}

// timeout_at is an absolute time in Unix microseconds, not a duration, and zero switches the
// timeout off. Returns false when no such mount is listed. The mount goes at the next CleanupStale
// after that time.
bool mountService::setTimeoutAt(int64_t source_id, int64_t snapshot_time, const std::string& scope_path,
                                int64_t timeout_at) {
  std::lock_guard lock(mu_);
  for (auto& m : mounts_) {
    if (m.SourceID == source_id && m.SnapshotTime == snapshot_time && m.ScopePath == scope_path) {
      m.TimeoutAt = timeout_at;
      return true;
    }
  }
  return false;
}

// Checks afresh on each call and takes no lock, so it answers even while a long Mount is running.
// A guide text given by the check itself is kept.
mount::FuseStatus mountService::FuseStatus(const base::Context&) {
  mount::FuseStatus s;
  if (deps_.checkFUSE) s = deps_.checkFUSE();
  if (!s.Available && s.InstallGuide.empty()) s.InstallGuide = "install the fuse3 package";
  return s;
}

// The token is ignored; each WebDAV mount has its own random password.
void mountService::SetAPIToken(const std::string&) {}

void mountService::fuseEnded(const std::string& key, uint64_t serial) {
  // Called on the FUSE loop's own thread, which unmount joins: the entry is
  // dropped from another task.
  endedWG_.Go(base::Context::Background(), [this, key, serial](const base::Context&) {
    // Declared outside the locked block so that the mount outlives it and is unmounted after the
    // lock is released.
    std::unique_ptr<fuseMountFS> gone;
    {
      std::lock_guard lock(mu_);
      auto it = fuseFSs_.find(key);
      // No entry means that an ordinary unmount was faster and has released everything. A
      // different serial means that the key was mounted again: a late notice from mount 3 must not
      // remove mount 4.
      if (it == fuseFSs_.end() || it->second.serial != serial) return;
      gone = std::move(it->second.fs);
      fuseFSs_.erase(it);
      for (auto m = mounts_.begin(); m != mounts_.end(); ++m) {
        if (mountKey(m->SourceID, m->SnapshotTime, m->ScopePath) == key) {
          if (!m->DriveLetter.empty()) deps_.slots->Release(m->DriveLetter);
          mounts_.erase(m);
          break;
        }
      }
      if (deps_.closeResources) deps_.closeResources(key);
    }
    mountLogger().Info("FUSE mount ended outside the service", {{"key", key}});
    writeMountLog("FUSE mount ended: " + key);
    // Runs without mu_, so other calls need not wait while the ended FUSE thread is joined.
    if (gone) gone->unmount();
  });
}

}  // namespace tarnel::services
