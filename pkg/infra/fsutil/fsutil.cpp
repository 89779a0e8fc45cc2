// Host queries: see fsutil.h.
#include "pkg/infra/fsutil/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/platform/disk.h"
#include "pkg/platform/memory.h"

namespace tarnel::fsutil {
namespace {

namespace fs = std::filesystem;

// Changes ASCII letters only and leaves other bytes as they are, so the length and all offsets
// stay the same.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr cuts the count down to what is there, so an s shorter than p simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Matches strictly below a root: for "/mnt", "/mnt/usb" matches but "/mnt" and "/mntx" do not. The
// size test comes first because it makes the index r.size() valid.
bool underAny(std::string_view mountPoint, std::initializer_list<std::string_view> roots) {
  for (auto r : roots) {
    if (mountPoint.size() > r.size() && startsWith(mountPoint, r) && mountPoint[r.size()] == '/') return true;
  }
  return false;
}

bool isNetworkFs(std::string_view t) {
  return t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "smbfs" || t == "sshfs" || t == "fuse.sshfs";
}

// The kind of the drive that a mount is. FUSE mounts other than sshfs count
// as network only when userSpaceIsNetwork is set (ClassifyPath); the volume
// query takes them for local drives.
DriveType mountKind(const platform::MountEntry& m, const VolumeSystem& vs, bool userSpaceIsNetwork) {
  // The order of the tests decides. Network types come first, so fuse.sshfs is a network drive
  // whatever the flag says, and an optical disc is CDROM even when it is mounted under /media. The
  // removable test is last and applies only to mounts with a device under /dev.
  const std::string& t = m.fsType;
  if (isNetworkFs(t)) return DriveType::Network;
  if (userSpaceIsNetwork && (t == "fuse" || startsWith(t, "fuse."))) return DriveType::Network;
  if (t == "tmpfs" || t == "ramfs") return DriveType::RAMDisk;
  if (t == "iso9660" || t == "udf") return DriveType::CDROM;
  if (startsWith(m.source, "/dev/") && vs.IsRemovableDevice(m)) return DriveType::Removable;
  return DriveType::Local;
}

class linuxVolumes : public VolumeSystem {
 public:
  base::Result<std::vector<platform::MountEntry>> Mounts() const override { return platform::ReadMountTable(); }
  bool IsRemovableDevice(const platform::MountEntry& m) const override {
    // Either sign is enough: a drive whose device is not reported as removable still counts when
    // it is mounted below one of these folders.
    return platform::BlockDeviceRemovable(m.major, m.minor) || underAny(m.mountPoint, {"/media", "/run/media", "/mnt"});
  }
  platform::VolumeIdentity Identify(const platform::MountEntry& m) const override {
    // Without a device node there is nothing to probe, so such mounts get an empty identity.
    if (!startsWith(m.source, "/dev/")) return {};
    return platform::ProbeVolumeIdentity(m.source);
  }
};

Volume queryVolume(const platform::MountEntry& m, const VolumeSystem& vs, DriveType kind) {
  Volume v;
  v.RootPath = m.mountPoint;
  v.Type = kind;
  platform::VolumeIdentity id = vs.Identify(m);
  // The serial is worked out from the UUID together with the file system type; when the probe
  // found no type, the one in the mount table stands in.
  v.Serial = platform::VolumeSerialFromUUID(id.type.empty() ? m.fsType : id.type, id.uuid);
  v.Label = id.label;
  while (!v.Label.empty() && (v.Label.back() == ' ' || v.Label.back() == '\t')) v.Label.pop_back();
  return v;
}

}  // namespace

std::string_view DriveTypeString(DriveType t) {
  switch (t) {
    case DriveType::Invalid: return "invalid";
    case DriveType::Local: return "local";
    case DriveType::Removable: return "removable";
    case DriveType::Network: return "network";
    case DriveType::CDROM: return "cdrom";
    case DriveType::RAMDisk: return "ramdisk";
    case DriveType::Cloud: return "cloud";
    // Unknown shares the final return with values outside the enum. Leaving out a default label
    // lets the compiler warn when a new enumerator is not handled.
    case DriveType::Unknown: break;
  }
  return "unknown";
}

// Invalid and Unknown give false, so a drive that could not be classified is not reported as
// disaster-proof.
bool IsDisasterProof(DriveType t) {
  return t == DriveType::Removable || t == DriveType::Network || t == DriveType::Cloud;
}

// Upper and lower 16 bits, padded with zeros: 0x001A2B3C gives "001A-2B3C".
std::string Volume::SerialHex() const { return base::Format("%04X-%04X", Serial >> 16, Serial & 0xFFFF); }

const VolumeSystem& LinuxVolumes() {
  // Built on first use, which the language makes thread-safe, and shared by the overloads that
  // take no VolumeSystem.
  static const linuxVolumes v;
  return v;
}

DiskSpaceInfo GetDiskSpaceInfo(const std::string& path) {
  platform::DiskSpace d = platform::QueryDiskSpace(path);
  // A failed query returns a default-constructed result; the true below marks figures that were
  // really read.
  if (!d.ok) return {};
  return DiskSpaceInfo{d.freeBytes, d.totalBytes, true};
}

bool IsCloudSyncDir(const std::string& path) {
  // The path and the home folder are both lowered, so the comparisons below ignore ASCII case.
  const std::string p = lower(path);
  if (p.size() <= 1 || p[0] != '/') return false;
  const char* homeEnv = std::getenv("HOME");
  std::string home = lower(homeEnv ? homeEnv : "");
  while (!home.empty() && home.back() == '/') home.pop_back();
  // Reached when HOME is unset, empty or only slashes. Going on would make "/dropbox" at the root
  // look like a sync folder.
  if (home.empty()) return false;

  // The folder itself, or anything below it.
  auto folderOrBelow = [&](const std::string& dir, bool* matched) {
    *matched = startsWith(p, dir);
    if (!*matched) return false;
    // The prefix must end at a path boundary, so "dropbox-old" is not taken for "dropbox".
    return p.size() == dir.size() || p[dir.size()] == '/';
  };
  bool matched = false;
  const std::string onedrive = home + "/onedrive";
  // OneDrive is tested apart from the others because its folder name may carry a suffix: "OneDrive
  // - Work/x" matches, "OneDriveOld" does not.
  if (startsWith(p, onedrive)) {
    std::string_view rest = std::string_view(p).substr(onedrive.size());
    return rest.empty() || rest[0] == '/' || startsWith(rest, " - ");  // "OneDrive - <organisation>"
  }
  // matched reports the bare prefix and r the full answer. Once the prefix fits, r is final, even
  // when it is false, and the later folders are not tried.
  if (bool r = folderOrBelow(home + "/dropbox", &matched); matched) return r;
  if (startsWith(p, home + "/my drive")) return true;
  if (bool r = folderOrBelow(home + "/iclouddrive", &matched); matched) return r;
  return false;
}

DriveType ClassifyPath(const std::string& path) { return ClassifyPath(path, LinuxVolumes()); }

DriveType ClassifyPath(const std::string& path, const VolumeSystem& vs) {
  const std::string l = lower(path);
  // Schemes are tested before anything else, because a URL has no leading slash and would
  // otherwise be returned as Local further down.
  for (std::string_view scheme : {"cloud://", "s3://", "webdav://", "webdavs://"}) {
    if (startsWith(l, scheme)) return DriveType::Cloud;
  }
  if (IsCloudSyncDir(path)) return DriveType::Cloud;
  // An empty or relative path counts as local without a look at the mount table.
  if (path.empty() || path[0] != '/') return DriveType::Local;
  auto mounts = vs.Mounts();
  // An unreadable table, like a path with no mount found, gives Unknown instead of a guess.
  if (!mounts.ok()) return DriveType::Unknown;
  auto m = platform::FindMountFor(*mounts, path);
  if (!m) return DriveType::Unknown;
  return mountKind(*m, vs, /*userSpaceIsNetwork=*/true);
}

std::vector<Volume> ListRemovableVolumes() { return ListRemovableVolumes(LinuxVolumes()); }

std::vector<Volume> ListRemovableVolumes(const VolumeSystem& vs) {
  std::vector<Volume> out;
  auto mounts = vs.Mounts();
  // A failed read of the mount table looks the same to the caller as having no removable volumes.
  if (!mounts.ok()) return out;
  // One volume per mount point (a later mount hides an earlier one there),
  // in mount-point order.
  std::map<std::string, platform::MountEntry> byPoint;
  for (const auto& m : *mounts) byPoint[m.mountPoint] = m;
  for (const auto& [point, m] : byPoint) {
    // The kind is settled before queryVolume, so drives of other kinds are not probed for a label
    // and serial.
    if (mountKind(m, vs, false) != DriveType::Removable) continue;
    out.push_back(queryVolume(m, vs, DriveType::Removable));
  }
  return out;
}

std::pair<Volume, bool> VolumeForPath(const std::string& path) { return VolumeForPath(path, LinuxVolumes()); }

std::pair<Volume, bool> VolumeForPath(const std::string& path, const VolumeSystem& vs) {
  // The bool tells whether the Volume means anything. Unlike ClassifyPath, a relative path is
  // refused here, since no mount can be looked up for it.
  if (path.empty() || path[0] != '/') return {Volume{}, false};
  auto mounts = vs.Mounts();
  if (!mounts.ok()) return {Volume{}, false};
  auto m = platform::FindMountFor(*mounts, path);
  if (!m) return {Volume{}, false};
  return {queryVolume(*m, vs, mountKind(*m, vs, /*userSpaceIsNetwork=*/false)), true};
}

int64_t GetAvailableSystemMemoryMB() {
  auto m = platform::QuerySystemMemory();
  // Whole MiB, rounded down: 1,572,864 bytes gives 1. Zero also stands for a failed query.
  return m ? static_cast<int64_t>(m->availableBytes >> 20) : 0;
}

int64_t GetTotalSystemMemoryMB() {
  auto m = platform::QuerySystemMemory();
  return m ? static_cast<int64_t>(m->totalBytes >> 20) : 0;
}

void TrimWorkingSet() {
  // malloc_trim reports only whether it released something; nothing here
  // can fail in the sense of an error worth a log record.
  platform::TrimHeap();
}

int64_t GetProcessMemoryMB() {
  if (auto m = platform::QueryProcessMemory()) {
    // Takes the larger figure: 90 MiB resident and 120 MiB private gives 120. If the process
    // cannot be queried, the heap's own count is used below.
    return static_cast<int64_t>(std::max(m->residentBytes, m->privateBytes) >> 20);
  }
  return static_cast<int64_t>(platform::HeapObtainedBytes() >> 20);
}

base::Status RemoveAllWithRetry(const std::string& path) {
  return RemoveAllWithRetry(path, [](base::Duration d) { std::this_thread::sleep_for(d); });
}

// The wait is passed in, so a caller can replace the real sleep. Up to five attempts are made with
// four waits of 100 ms between them, 400 ms in all. A path that does not exist counts as success
// on the first attempt.
base::Status RemoveAllWithRetry(const std::string& path, const std::function<void(base::Duration)>& sleep) {
  constexpr int kAttempts = 5;
  // lstat looks at the entry itself, so a dangling link still counts as present. Only ENOENT
  // proves absence; another error, such as a denied search, must not pass for a finished removal.
  auto gone = [&] {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  // Owner read and write (and search for folders) on one entry; links are
  // skipped, since changing them would change what they point at.
  auto makeWritable = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // Bits are only added: a file with 0444 becomes 0644 and a folder with 0555 becomes 0755.
    mode_t add = S_IRUSR | S_IWUSR | (S_ISDIR(st.st_mode) ? S_IXUSR : 0);
    ::chmod(p.c_str(), (st.st_mode & 07777) | add);
  };
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    // An attempt succeeds only if removal reported no error and the path is really gone, as
    // something may have created it anew in the meantime.
    if (!ec && gone()) return base::OkStatus();
    // The path itself comes first, because a folder must be readable and searchable before its
    // entries can be listed and changed.
    makeWritable(path);
    // Covers the direct entries. When the path is a plain file, opening the iterator sets ec and
    // the loop body does not run.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) makeWritable(it->path());
    // A single file or an empty folder can go right away, without waiting for the next round.
    fs::remove(path, ec);
    if (gone()) return base::OkStatus();
    if (attempt < kAttempts) sleep(std::chrono::milliseconds(100));
  }
  return base::Errorf("failed to remove path after %d retries: %s", kAttempts, path);
}

namespace {

template <class T>
base::Status getField(const base::Json& obj, std::string_view key, T* out) {
  return base::JsonGet(obj, key, out);
}

// Words the error as Go's encoding/json does, which is why the callers pass Go type names.
base::Status typeError(const base::Json& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", base::JsonKindName(v), field,
                      type);
}

}  // namespace

// Stops at the first value of the wrong type and returns that error, not a partly filled
// description. Keys that are not asked for here are ignored.
base::Result<RepoDescription> RepoDescriptionFromJson(const base::Json& j) {
  if (!j.is_object()) return typeError(j, "RepoDescription", "fsutil.RepoDescription").error();
  RepoDescription d;
  BASE_RETURN_IF_ERROR(getField(j, "version", &d.Version));
  BASE_RETURN_IF_ERROR(getField(j, "format", &d.Format));
  BASE_RETURN_IF_ERROR(getField(j, "repo_id", &d.RepoID));
  BASE_RETURN_IF_ERROR(getField(j, "created_at", &d.CreatedAt));
  BASE_RETURN_IF_ERROR(getField(j, "display_name", &d.DisplayName));
  BASE_RETURN_IF_ERROR(getField(j, "encrypted", &d.Encrypted));
  BASE_RETURN_IF_ERROR(getField(j, "repo_type", &d.RepoType));
  // A missing or null object leaves the software fields at their defaults; any other kind of value
  // is an error. The sources and stats below follow the same rule.
  if (const base::Json* sw = base::JsonFind(j, "software"); sw && !sw->is_null()) {
    if (!sw->is_object()) return typeError(*sw, "RepoDescription.software", "fsutil.RepoSoftware").error();
    BASE_RETURN_IF_ERROR(getField(*sw, "name", &d.Software.Name));
    BASE_RETURN_IF_ERROR(getField(*sw, "version", &d.Software.Version));
  }
  if (const base::Json* srcs = base::JsonFind(j, "sources"); srcs && !srcs->is_null()) {
    if (!srcs->is_array()) return typeError(*srcs, "RepoDescription.sources", "[]fsutil.RepoSourceDesc").error();
    for (const auto& s : *srcs) {
      RepoSourceDesc r;
      // A null element still adds a default entry, so the list keeps the length and positions of
      // the JSON array.
      if (s.is_null()) {
        d.Sources.push_back(r);
        continue;
      }
      if (!s.is_object()) return typeError(s, "RepoDescription.sources", "fsutil.RepoSourceDesc").error();
      BASE_RETURN_IF_ERROR(getField(s, "source_id", &r.SourceID));
      BASE_RETURN_IF_ERROR(getField(s, "path", &r.Path));
      BASE_RETURN_IF_ERROR(getField(s, "name", &r.Name));
      BASE_RETURN_IF_ERROR(getField(s, "group", &r.Group));
      BASE_RETURN_IF_ERROR(getField(s, "schedule", &r.Schedule));
      BASE_RETURN_IF_ERROR(getField(s, "retention", &r.Retention));
      BASE_RETURN_IF_ERROR(getField(s, "exclude_patterns", &r.ExcludePatterns));
      BASE_RETURN_IF_ERROR(getField(s, "enable_ai", &r.EnableAI));
      BASE_RETURN_IF_ERROR(getField(s, "watch_mode", &r.WatchMode));
      BASE_RETURN_IF_ERROR(getField(s, "last_backup_at", &r.LastBackupAt));
      d.Sources.push_back(std::move(r));
    }
  }
  if (const base::Json* st = base::JsonFind(j, "stats"); st && !st->is_null()) {
    if (!st->is_object()) return typeError(*st, "RepoDescription.stats", "fsutil.RepoStats").error();
    BASE_RETURN_IF_ERROR(getField(*st, "snapshot_count", &d.Stats.SnapshotCount));
    BASE_RETURN_IF_ERROR(getField(*st, "total_size_bytes", &d.Stats.TotalSizeBytes));
    BASE_RETURN_IF_ERROR(getField(*st, "last_backup_at", &d.Stats.LastBackupAt));
  }
  return d;
}

namespace {

// Shared by the local and the cloud reader, so bad JSON and fields of the wrong type are reported
// alike, with the cause wrapped inside.
base::Result<RepoDescription> parseDescription(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j.ok()) return base::Errorf("parse REPO.json: %w", j.error());
  auto d = RepoDescriptionFromJson(*j);
  if (!d.ok()) return base::Errorf("parse REPO.json: %w", d.error());
  return d;
}

}  // namespace

base::Result<RepoDescription> ReadRepoDescription(const std::string& repoPath) {
  const std::string path = ombrel::simple::RepoInfoPath(repoPath);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream gives no reason for a failed open, so the text comes from errno.
    return base::Errorf("read REPO.json: %w", base::Error(base::Format("open %s: %s", path, std::strerror(errno))));
  }
  std::stringstream ss;
  // An empty file copies nothing and sets the fail bit on ss, not on in, so it goes on to the
  // parser as empty text.
  ss << in.rdbuf();
  if (in.bad()) return base::Errorf("read REPO.json: %w", base::Error("read " + path + ": input/output error"));
  return parseDescription(ss.str());
}

// Differs from the local reader only in where the bytes come from. A failed fetch is reported as a
// download error, which keeps it apart from a file that arrived but could not be parsed.
base::Result<RepoDescription> ReadRepoDescriptionCloud(const base::Context& ctx, cloud::Backend& backend) {
  auto data = backend.Get(ctx, ombrel::simple::RepoInfoKey());
  if (!data.ok()) return base::Errorf("download REPO.json: %w", data.error());
  return parseDescription(base::AsString(*data));
}

}  // namespace tarnel::fsutil
