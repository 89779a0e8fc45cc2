/*
 * Serves the folder browser: it lists one folder, or the drives and the home folder when no path
 * is given, and it creates folders. Both handlers pass a client path through allowedFsPath, which
 * either returns the cleaned path or has already written the refusal. The drive list is built by
 * listDrives from the mount table, joining the mount points storageRoots selects with those
 * mountPointsOf finds for the local repositories. These two work on a table passed in and touch no
 * file system themselves, so they can be run on made-up mounts.
 */
#include "pkg/api/system/fs_endpoints.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ombrel-core/fsutil/os_error.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/platform/disk.h"
#include "pkg/platform/volume.h"

namespace tarnel::api {

namespace {

// One row of a listing before it becomes JSON. The defaults of size, mod_time and hidden are the
// values EntryJson leaves out.
struct fsEntry {
  std::string name;
  bool is_dir = false;
  int64_t size = 0;
  std::string mod_time;
  bool hidden = false;
};

// An empty file has no size key, just like a folder, so a client must go by is_dir to tell them
// apart.
base::Json EntryJson(const fsEntry& e) {
  base::Json j = base::Json::object();
  j["name"] = e.name;
  j["is_dir"] = e.is_dir;
  if (e.size != 0) j["size"] = e.size;
  if (!e.mod_time.empty()) j["mod_time"] = e.mod_time;
  if (e.hidden) j["hidden"] = true;
  return j;
}

base::Json DrivesJson(const std::vector<driveInfo>& drives) {
  base::Json a = base::Json::array();
  for (const auto& d : drives) {
    a.push_back({{"path", d.path}, {"name", d.name}, {"total_bytes", d.total_bytes}, {"free_bytes", d.free_bytes}});
  }
  return a;
}

// Follows links, so a link to a folder counts as a folder here, unlike in the listing, which uses
// lstat.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The home folder of the user the server runs as; "" when unknown.
std::string HomeDir() {
  const char* h = getenv("HOME");
  return h != nullptr ? std::string(h) : std::string();
}

// The entries of a folder, without "." and "..".
base::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Errorf("open %s: %s", dir, std::strerror(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved at once because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Errorf("readdir %s: %s", dir, std::strerror(err));
  return names;
}

// The cleaned form of a path the client asked for, or nothing after the
// answer: 400 for a relative path, 403 with `blocked` for a system folder.
std::optional<std::string> allowedFsPath(http::ResponseWriter& w, std::string_view raw, std::string_view blocked) {
  // The cleaned text is both what the two checks see and what the caller gets back, so callers
  // must open the returned path and not the raw one.
  std::string path = normalizePathForBlocklist(raw);
  if (!isAbsoluteFsPath(path)) {
    writeError(w, 400, "invalid_path", "path must be absolute");
    return std::nullopt;
  }
  if (isBlockedFsPath(path)) {
    writeError(w, 403, "forbidden", blocked);
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::vector<std::string> storageRoots(const std::vector<platform::MountEntry>& mounts,
                                      const std::function<bool(const std::string&)>& isFolder) {
  // Compares whole path components: "/run/media" is below "/run", but "/running" is not, since the
  // character after the prefix must be a slash.
  auto below = [](const std::string& p, std::string_view top) {
    return p == top || (p.size() > top.size() && p.compare(0, top.size(), top) == 0 && p[top.size()] == '/');
  };
  std::vector<std::string> out{"/"};
  std::set<std::pair<unsigned, unsigned>> devices;
  // The root device is collected in a pass of its own, so another mount of that device is dropped
  // even when the table lists it before "/".
  for (const auto& m : mounts) {
    if (m.mountPoint == "/") devices.insert({m.major, m.minor});
  }
  for (const auto& m : mounts) {
    // A block device has a non-zero major number; virtual file systems
    // (proc, sysfs, tmpfs, overlay ...) have none.
    if (m.major == 0 || m.mountPoint.empty() || m.mountPoint.front() != '/' || m.mountPoint == "/") continue;
    if (m.fsType == "nsfs" || m.fsType == "squashfs") continue;
    bool pseudo = false;
    for (std::string_view top : {"/proc", "/sys", "/dev", "/run"}) pseudo = pseudo || below(m.mountPoint, top);
    if (pseudo && !below(m.mountPoint, "/run/media")) continue;
    // File bind mounts such as /etc/hosts are not folders.
    if (!isFolder(m.mountPoint)) continue;
    // Must stay the last test, because it claims the device. If a file mount of device 8:2 claimed
    // it before the folder test, a later "/home" on 8:2 would be lost.
    if (!devices.insert({m.major, m.minor}).second) continue;
    out.push_back(m.mountPoint);
  }
  return out;
}

std::vector<std::string> mountPointsOf(const std::vector<platform::MountEntry>& mounts,
                                       const std::vector<std::string>& paths) {
  auto holds = [](const std::string& mount, const std::string& p) {
    // The general test cannot match the root: for "/mnt" it would look for a slash at index 1 and
    // find 'm'.
    if (mount == "/") return true;
    return p == mount || (p.size() > mount.size() && p.compare(0, mount.size(), mount) == 0 && p[mount.size()] == '/');
  };
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/') continue;
    const std::string* best = nullptr;
    for (const auto& m : mounts) {
      if (m.mountPoint.empty() || m.mountPoint.front() != '/' || !holds(m.mountPoint, p)) continue;
      // The longest holder is the deepest. Two holders of equal length are the same text, both
      // being prefixes of one path, so a tie does not change the result.
      if (!best || m.mountPoint.size() >= best->size()) best = &m.mountPoint;
    }
    if (best && seen.insert(*best).second) out.push_back(*best);
  }
  return out;
}

// The set merges the sources of roots and sorts them in byte order, with "/" first as the
// shortest. If the mount table cannot be read, "/" alone is listed.
std::vector<driveInfo> listDrives(const std::vector<std::string>& repoPaths) {
  std::set<std::string> roots{"/"};
  if (auto mounts = platform::ReadMountTable(); mounts.ok()) {
    for (auto& p : storageRoots(*mounts, [](const std::string& path) { return IsFolder(path); })) roots.insert(p);
    for (auto& p : mountPointsOf(*mounts, repoPaths)) roots.insert(p);
  }
  std::vector<driveInfo> out;
  for (const auto& root : roots) {
    driveInfo d{root, root};
    // What this server can write, not the blocks kept for root.
    if (auto space = platform::QueryDiskSpace(root); space.ok) {
      d.total_bytes = space.totalBytes;
      d.free_bytes = space.freeBytes;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Without a path the answer has drives, home and null entries; with one it has the folder's
// entries and the drives. The repositories are asked for only in the first case, and a failure to
// list them just leaves their mounts out.
void FsEndpoints::handleFsBrowse(http::ResponseWriter& w, http::Request& r) {
  const std::string raw = r.Query("path");
  const bool showFiles = flagFromQuery(r, "show_files");
  if (raw.empty()) {
    base::Json j = base::Json::object();
    j["path"] = "";
    j["entries"] = nullptr;
    std::vector<std::string> repoPaths;
    if (d_.repos) {
      if (auto list = d_.repos->List(r.ctx); list.ok()) {
        for (const auto& repo : *list) {
          if (!repository::IsRemotePath(repo.Path)) repoPaths.push_back(repo.Path);
        }
      }
    }
    if (auto drives = listDrives(repoPaths); !drives.empty()) j["drives"] = DrivesJson(drives);
    if (std::string home = HomeDir(); !home.empty()) j["home_dir"] = home;
    writeJSON(w, 200, j);
    return;
  }
  const auto allowed = allowedFsPath(w, raw, "access to system directories is not allowed");
  if (!allowed) return;
  const std::string& path = *allowed;
  auto names = ReadNames(path);
  if (!names.ok()) {
    base::Log().Warn("fs browse failed", {{"component", "api"}, {"error", names.error().message()}});
    writeError(w, 400, "browse_error", "Failed to read directory. Check the path and permissions.");
    return;
  }
  std::vector<fsEntry> dirs, files;
  for (const auto& name : *names) {
    // The root already ends in a slash, so joining it like the others would give "//name".
    const std::string full = path == "/" ? "/" + name : path + "/" + name;
    // Details as the listing reports them: a link is shown as the link.
    struct stat st {};
    // An entry that vanished since the names were read, or cannot be queried, is skipped and does
    // not fail the listing. As lstat does not follow links, a link to a folder is no folder here
    // and appears only with show_files.
    if (::lstat(full.c_str(), &st) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !showFiles) continue;
    fsEntry e;
    e.name = name;
    e.is_dir = isDir;
    e.size = isDir ? 0 : static_cast<int64_t>(st.st_size);
    e.mod_time = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local().FormatRFC3339();
    e.hidden = name.front() == '.';
    (isDir ? dirs : files).push_back(std::move(e));
  }
  auto byName = [](const fsEntry& a, const fsEntry& b) { return a.name < b.name; };
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  // Starts as null and becomes an array at the first push_back, so a listing with no rows is sent
  // as null and not as [].
  base::Json entries = nullptr;
  for (auto* list : {&dirs, &files}) {
    for (const auto& e : *list) entries.push_back(EntryJson(e));
  }
  base::Json j = base::Json::object();
  j["path"] = path;
  j["entries"] = entries;
  if (auto drives = listDrives(); !drives.empty()) j["drives"] = DrivesJson(drives);
  writeJSON(w, 200, j);
}

void FsEndpoints::handleFsMkdir(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "method not allowed");
    return;
  }
  auto body = parseJSONBody(r);
  std::string raw;
  if (!body.ok() || !base::JsonGet(*body, "path", &raw).ok() || raw.empty()) {
    writeError(w, 400, "invalid_request", "path is required");
    return;
  }
  const auto allowed = allowedFsPath(w, raw, "creating directories in system paths is not allowed");
  if (!allowed) return;
  const std::string& path = *allowed;
  // An existing folder counts as success, so a repeated request gets the same answer. The process
  // umask can take bits away from 0755.
  if (auto st = ombrel::fsutil::MkdirAll(path, 0755); !st.ok()) {
    writeError(w, 500, "mkdir_failed", st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "ok"}});
}

}  // namespace tarnel::api
