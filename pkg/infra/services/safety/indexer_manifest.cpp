// Hand-off files of engine runs: format, writing, listing, reading, moving,
// conversions and the clean-ups of the data directory.
#include "pkg/infra/services/safety/indexer_manifest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/fsutil/fsutil.h"

namespace tarnel::safety {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;
namespace ofs = ombrel::fsutil;

namespace {

// A list as the writer puts it: null when it holds nothing.
template <class T, class F>
Json listOrNull(const std::vector<T>& items, F each) {
  // No deleted paths gives "deleted_paths": null, neither [] nor a missing key. getList reads null
  // back as an empty list, so the round trip holds.
  if (items.empty()) return Json();
  Json a = Json::array();
  for (const auto& i : items) a.push_back(each(i));
  return a;
}
Json textsOrNull(const std::vector<std::string>& items) {
  return listOrNull(items, [](const std::string& s) { return Json(s); });
}

Json toJson(const manifestFileSummary& f) {
  Json j = Json::object();
  Put(j, "rel_path", f.RelPath);
  Put(j, "hash", f.Hash);
  Put(j, "size", f.Size);
  Put(j, "mtime", f.Mtime);
  Put(j, "mode", f.Mode);
  return j;
}
Json toJson(const backup::ManifestEmptyDir& d) {
  Json j = Json::object();
  Put(j, "rel_path", d.RelPath);
  Put(j, "name", d.Name);
  return j;
}
Json toJson(const manifestTargetRepoResult& t) {
  Json j = Json::object();
  Put(j, "path", t.Path);
  Put(j, "status", t.Status);
  Put(j, "file_count", t.FileCount);
  Put(j, "total_size", t.TotalSize);
  Put(j, "duration_ms", t.DurationMs);
  Put(j, "deleted_count", t.DeletedCount);
  Put(j, "new_files", t.NewFiles);
  Put(j, "changed_files", t.ChangedFiles);
  Put(j, "new_bytes", t.NewBytes);
  PutOmit(j, "manifest_file_name", t.ManifestFileName);
  return j;
}
Json toJson(const manifestSnapshotMeta& m) {
  Json j = Json::object();
  Put(j, "file_count", m.FileCount);
  Put(j, "dir_count", m.DirCount);
  Put(j, "deleted_count", m.DeletedCount);
  Put(j, "total_size", m.TotalSize);
  Put(j, "new_files", m.NewFiles);
  Put(j, "changed_files", m.ChangedFiles);
  Put(j, "new_bytes", m.NewBytes);
  j["target_repos"] = listOrNull(m.TargetRepos, [](const auto& t) { return toJson(t); });
  return j;
}

// Reads a list key: absent or null leaves the list empty.
template <class T, class F>
base::Status getList(const Json& j, std::string_view key, std::vector<T>* out, F each) {
  // Cleared first, so that an absent or null key leaves nothing from an earlier use of the list.
  // When an element fails, the ones before it stay in the list, and the caller has to drop the
  // whole object.
  out->clear();
  const Json* v = base::JsonFind(j, key);
  if (!v || v->is_null()) return base::OkStatus();
  // Any other kind of value is an error rather than an empty list: a plain text under "repo_paths"
  // stops the reading.
  if (!v->is_array()) {
    return base::Errorf("json: cannot unmarshal %s into Go struct field .%s", std::string(base::JsonKindName(*v)),
                        std::string(key));
  }
  for (const auto& e : *v) {
    // A fresh item each round, so a key missing from one element gets the type's default and not
    // the previous element's value.
    T item;
    if (auto st = each(e, &item); !st.ok()) return st;
    out->push_back(std::move(item));
  }
  return base::OkStatus();
}
base::Status getTexts(const Json& j, std::string_view key, std::vector<std::string>* out) {
  return getList(j, key, out, [key](const Json& e, std::string* s) {
    // A null inside the list is refused too; only the list itself may be null.
    if (!e.is_string())
      return base::Status(base::Errorf("json: cannot unmarshal %s into Go struct field .%s",
                                       std::string(base::JsonKindName(e)), std::string(key)));
    *s = e.get<std::string>();
    return base::OkStatus();
  });
}

base::Status fromJson(const Json& j, manifestFileSummary* f) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "app.manifestFileSummary");
  jsonrec::Reader r(j);
  r.Get("rel_path", &f->RelPath)
      .Get("hash", &f->Hash)
      .Get("size", &f->Size)
      .Get("mtime", &f->Mtime)
      .Get("mode", &f->Mode);
  return r.status();
}
base::Status fromJson(const Json& j, backup::ManifestEmptyDir* d) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "backup.ManifestEmptyDir");
  jsonrec::Reader r(j);
  r.Get("rel_path", &d->RelPath).Get("name", &d->Name);
  return r.status();
}
base::Status fromJson(const Json& j, manifestTargetRepoResult* t) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "app.manifestTargetRepoResult");
  jsonrec::Reader r(j);
  r.Get("path", &t->Path)
      .Get("status", &t->Status)
      .Get("file_count", &t->FileCount)
      .Get("total_size", &t->TotalSize)
      .Get("duration_ms", &t->DurationMs)
      .Get("deleted_count", &t->DeletedCount)
      .Get("new_files", &t->NewFiles)
      .Get("changed_files", &t->ChangedFiles)
      .Get("new_bytes", &t->NewBytes)
      .Get("manifest_file_name", &t->ManifestFileName);
  return r.status();
}
base::Status fromJson(const Json& j, manifestSnapshotMeta* m) {
  // Null is accepted here, unlike in the other overloads, and leaves the counts as they were.
  if (j.is_null()) return base::OkStatus();
  if (!j.is_object()) return jsonrec::NotAnObject(j, "app.manifestSnapshotMeta");
  jsonrec::Reader r(j);
  r.Get("file_count", &m->FileCount)
      .Get("dir_count", &m->DirCount)
      .Get("deleted_count", &m->DeletedCount)
      .Get("total_size", &m->TotalSize)
      .Get("new_files", &m->NewFiles)
      .Get("changed_files", &m->ChangedFiles)
      .Get("new_bytes", &m->NewBytes);
  // The plain fields are settled before the list is read, so the first problem is the one
  // reported.
  if (!r.ok()) return r.status();
  return getList(j, "target_repos", &m->TargetRepos,
                 [](const Json& e, manifestTargetRepoResult* t) { return fromJson(e, t); });
}

std::string join(const std::string& dir, const std::string& name) { return ofs::Join(dir, name); }

// The entry's own information, links not followed.
bool lstatOf(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

base::Time mtimeOf(const struct stat& st) { return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The names of a folder's entries (without "." and ".."), sorted; the
// errno of a failed read.
base::Result<std::vector<std::string>> readNames(const std::string& dir, const char* op) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return ofs::PathError("open", dir, errno);
  std::vector<std::string> names;
  // readdir answers null both at the end and on an error, and only errno tells them apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Saved at once because closedir may change errno.
  int err = errno;
  ::closedir(d);
  // op only names the failed call in the message; a folder that cannot be opened is reported as
  // "open" whatever op is.
  if (err != 0) return ofs::PathError(op, dir, err);
  // The system gives entries in no fixed order; sorting makes each caller's pass repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// A folder that cannot be read counts as not empty, so the callers leave it in place.
bool listsEmpty(const std::string& dir) {
  auto names = readNames(dir, "readdirent");
  return names.ok() && names->empty();
}

bool isDecimalID(const std::string& name) {
  // Digits only: "-5", "+5" and "12a" are turned down. "007" passes.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // Twenty nines are digits but do not fit an int64_t, and from_chars reports that.
  // CleanupOrphanCloudManifests relies on this, since it hands accepted names to std::stoll, which
  // throws on overflow.
  return ec == std::errc() && p == name.data() + name.size();
}

// Removes the old files below dir (links are entries too) and the folders
// that list empty afterwards; folders that cannot be read are passed over.
void walkCache(const std::string& dir, base::Duration max_age, base::Time now, int64_t* removed) {
  auto names = readNames(dir, "readdirent");
  if (!names.ok()) return;
  for (const auto& n : *names) {
    std::string p = join(dir, n);
    struct stat st;
    // An entry that is gone by now, or cannot be looked at, is skipped and the walk goes on.
    if (!lstatOf(p, &st)) continue;
    // A link to a folder is not a folder to lstat. It falls through to the age check, where the
    // link itself may be removed, and its target is not entered.
    if (S_ISDIR(st.st_mode)) {
      walkCache(p, max_age, now, removed);
      // Children come first, so a folder emptied by this very pass goes too, and so does one that
      // was empty before, whatever its age. If a file appears after the look, rmdir refuses and
      // the folder stays.
      if (listsEmpty(p)) ::rmdir(p.c_str());
      continue;
    }
    // Strictly older: with a limit of 24 hours a file of exactly 24 hours stays, as does one dated
    // in the future, whose age is negative. Only files really unlinked are counted; folders are
    // not.
    if (now.Sub(mtimeOf(st)) > max_age && ::unlink(p.c_str()) == 0) ++*removed;
  }
}

}  // namespace

// The keys are the file format and are spelled out again in FromJson and the fromJson helpers, so
// a change to one side needs the same change to the other. The list keys are written even when
// empty, as null.
Json ToJson(const IndexerManifest& m) {
  Json j = Json::object();
  Put(j, "version", m.Version);
  Put(j, "source_id", m.SourceID);
  Put(j, "source_name", m.SourceName);
  PutOmit(j, "cloud_id", m.CloudID);
  PutOmit(j, "device_id", m.DeviceID);
  Put(j, "snapshot_time", m.SnapshotTime);
  Put(j, "duration_ms", m.DurationMs);
  PutOmit(j, "trigger", m.Trigger);
  j["repo_paths"] = textsOrNull(m.RepoPaths);
  Put(j, "is_pure_lightweight", m.IsPureLightweight);
  j["changed_summaries"] = listOrNull(m.ChangedSummaries, [](const auto& f) { return toJson(f); });
  j["deleted_paths"] = textsOrNull(m.DeletedPaths);
  j["empty_dirs"] = listOrNull(m.EmptyDirs, [](const auto& d) { return toJson(d); });
  j["all_current_paths"] = textsOrNull(m.AllCurrentPaths);
  j["scanned_paths"] = textsOrNull(m.ScannedPaths);
  j["new_repo_paths"] = textsOrNull(m.NewRepoPaths);
  j["exclude_patterns"] = textsOrNull(m.ExcludePatterns);
  j["snapshot_meta"] = toJson(m.SnapshotMeta);
  return j;
}

base::Status FromJson(const Json& j, IndexerManifest* out) {
  // Reads the plain fields, then the lists, then the snapshot's counts, and stops at the first
  // error. By then *out may be half filled, so it is usable only when the status is ok.
  if (!j.is_object()) return jsonrec::NotAnObject(j, "app.IndexerManifest");
  jsonrec::Reader r(j);
  r.Get("version", &out->Version)
      .Get("source_id", &out->SourceID)
      .Get("source_name", &out->SourceName)
      .Get("cloud_id", &out->CloudID)
      .Get("device_id", &out->DeviceID)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("duration_ms", &out->DurationMs)
      .Get("trigger", &out->Trigger)
      .Get("is_pure_lightweight", &out->IsPureLightweight);
  if (!r.ok()) return r.status();
  // The first entry spells out std::pair because the list's element type is deduced; the others
  // only need braces to match it. A new list of texts needs just one more line here.
  for (auto [key, list] : {std::pair{"repo_paths", &out->RepoPaths},
                           {"deleted_paths", &out->DeletedPaths},
                           {"all_current_paths", &out->AllCurrentPaths},
                           {"scanned_paths", &out->ScannedPaths},
                           {"new_repo_paths", &out->NewRepoPaths},
                           {"exclude_patterns", &out->ExcludePatterns}}) {
    if (auto st = getTexts(j, key, list); !st.ok()) return st;
  }
  if (auto st = getList(j, "changed_summaries", &out->ChangedSummaries,
                        [](const Json& e, manifestFileSummary* f) { return fromJson(e, f); });
      !st.ok()) {
    return st;
  }
  if (auto st = getList(j, "empty_dirs", &out->EmptyDirs,
                        [](const Json& e, backup::ManifestEmptyDir* d) { return fromJson(e, d); });
      !st.ok()) {
    return st;
  }
  // Without this key the counts keep the values *out came with.
  if (const Json* meta = base::JsonFind(j, "snapshot_meta")) return fromJson(*meta, &out->SnapshotMeta);
  return base::OkStatus();
}

snapshot::Snapshot IndexerManifest::ToSnapshotRecord(base::Time now) const {
  snapshot::Snapshot s;
  s.SourceID = SourceID;
  s.Timestamp = SnapshotTime;
  s.FileCount = SnapshotMeta.FileCount;
  s.DirCount = SnapshotMeta.DirCount;
  s.DeletedCount = SnapshotMeta.DeletedCount;
  s.TotalSize = SnapshotMeta.TotalSize;
  s.NewFiles = SnapshotMeta.NewFiles;
  s.ChangedFiles = SnapshotMeta.ChangedFiles;
  s.NewBytes = SnapshotMeta.NewBytes;
  s.DurationMs = DurationMs;
  // Fixed, since the hand-off has no status for the run as a whole; each repository's own status
  // goes into its target.
  s.Status = "complete";
  s.Trigger = Trigger;
  // The moment of conversion, passed in by the caller; the time of the snapshot itself is
  // Timestamp.
  s.CreatedAt = now.UnixMicro();
  return s;
}

std::vector<snapshot::SnapshotTarget> IndexerManifest::ToSnapshotTargets(base::Time now) const {
  const std::string id = std::to_string(SourceID);
  // An empty id falls back to the decimal source id: for source 12 with neither id set, both are
  // "12". They only shape the manifest path below, which has to name the manifest the run wrote.
  const std::string cloud = CloudID.empty() ? id : CloudID;
  const std::string device = DeviceID.empty() ? id : DeviceID;
  std::vector<snapshot::SnapshotTarget> out;
  out.reserve(SnapshotMeta.TargetRepos.size());
  // One target for each repository of the run, in the order of the file, whatever its status.
  for (const auto& r : SnapshotMeta.TargetRepos) {
    snapshot::SnapshotTarget t;
    t.SourceID = SourceID;
    t.RepoPath = r.Path;
    t.SnapshotTime = SnapshotTime;
    t.Status = r.Status;
    t.FileCount = r.FileCount;
    t.TotalSize = r.TotalSize;
    t.DurationMs = r.DurationMs;
    t.DeletedCount = r.DeletedCount;
    t.NewFiles = r.NewFiles;
    t.ChangedFiles = r.ChangedFiles;
    t.NewBytes = r.NewBytes;
    t.ManifestPath = backup::TargetManifestPath(cloud, SnapshotTime, device, r.ManifestFileName);
    t.CreatedAt = now.UnixMicro();
    out.push_back(std::move(t));
  }
  return out;
}

std::set<std::string> IndexerManifest::ToCurrentPathsMap() const {
  // A set for quick lookups; a path listed twice appears once.
  return {AllCurrentPaths.begin(), AllCurrentPaths.end()};
}
std::set<std::string> IndexerManifest::ToScannedPathsMap() const { return {ScannedPaths.begin(), ScannedPaths.end()}; }

std::string ManifestFileName(int64_t source_id, int64_t snapshot_time) {
  // The layout is written as Go's reference time, with hyphens for the colons of the clock. In
  // UTC, source 12 at 1700000000000000 gives "2023-11-14T22-13-20_12_1700000000000000.json". The
  // source id and the full microseconds keep names apart when two runs share a second. The same
  // source and time give the same name again, provided the local zone is unchanged.
  std::string when = base::Time::FromUnixMicro(snapshot_time).Local().Format("2006-01-02T15-04-05");
  return base::Format("%s_%d_%d.json", when, source_id, snapshot_time);
}

base::Status WriteManifest(const std::string& data_dir, IndexerManifest m) {
  // Takes the manifest by value, so the version can be set without touching the caller's copy.
  const std::string dir = join(data_dir, kPendingDirName);
  // The chmod that follows gives a folder that already existed the same owner-only mode.
  if (auto st = ofs::MkdirAll(dir, 0700); !st.ok()) return base::Error::Wrap("create manifest dir", st.error());
  ::chmod(dir.c_str(), 0700);
  // Whatever version the caller's manifest carries, the file says 1.
  m.Version = 1;
  std::string text = base::JsonEncode(ToJson(m));
  const std::string path = join(dir, ManifestFileName(m.SourceID, m.SnapshotTime));
  // Other code may list the pending folder at any moment, so the file has to appear there whole
  // and not grow in place.
  if (auto st = ofs::WriteFileAtomic(path, base::AsBytes(text)); !st.ok()) {
    return base::Error::Wrap("write manifest tmp", st.error());
  }
  return base::OkStatus();
}

IndexerManifest FromOMBRELManifestData(const backup::OMBRELManifestData& d) {
  // Not everything has a source in the engine's data. SourceName, Trigger, IsPureLightweight,
  // DeletedPaths, ScannedPaths, NewRepoPaths, DirCount and DeletedCount of the snapshot keep their
  // defaults, and WriteManifest sets the version.
  IndexerManifest m;
  m.SourceID = d.SourceID;
  m.CloudID = d.CloudID;
  m.DeviceID = d.DeviceID;
  m.SnapshotTime = d.SnapshotTime;
  m.DurationMs = d.DurationMs;
  m.RepoPaths = d.RepoPaths;
  m.ChangedSummaries.reserve(d.Files.size());
  // Filled by position: the order must follow the fields of manifestFileSummary, and two swapped
  // numbers would still compile.
  for (const auto& f : d.Files) m.ChangedSummaries.push_back({f.RelPath, f.Hash, f.Size, f.Mtime, f.Mode});
  m.AllCurrentPaths = d.AllCurrentPaths;
  m.ExcludePatterns = d.ExcludePatterns;
  m.EmptyDirs = d.EmptyDirs;
  m.SnapshotMeta.FileCount = d.FileCount;
  m.SnapshotMeta.TotalSize = d.TotalSize;
  m.SnapshotMeta.NewFiles = d.NewFiles;
  m.SnapshotMeta.ChangedFiles = d.ChangedFiles;
  m.SnapshotMeta.NewBytes = d.NewBytes;
  for (const auto& t : d.TargetRepos) {
    // By position again, ten values in the field order of manifestTargetRepoResult.
    m.SnapshotMeta.TargetRepos.push_back({t.Path, t.Status, t.FileCount, t.TotalSize, t.DurationMs, t.DeletedCount,
                                          t.NewFiles, t.ChangedFiles, t.NewBytes, t.ManifestFileName});
  }
  return m;
}

base::Status WriteOMBRELManifest(const std::string& data_dir, const backup::OMBRELManifestData& data) {
  return WriteManifest(data_dir, FromOMBRELManifestData(data));
}

base::Result<std::vector<std::string>> ListPendingManifests(const std::string& data_dir) {
  const std::string dir = join(data_dir, kPendingDirName);
  auto names = readNames(dir, "readdirent");
  if (!names.ok()) {
    // The folder is only made by the first write, so its absence means nothing is pending. Any
    // other failure is passed on and not taken for an empty list.
    if (ofs::IsNotExist(names.error())) return std::vector<std::string>{};
    return base::Error::Wrap("read manifest dir", names.error());
  }
  std::vector<std::string> out;
  for (const auto& n : *names) {
    // The length test comes first because n.size() - 5 would wrap around for a shorter name.
    if (n.size() < 5 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
    std::string p = join(dir, n);
    struct stat st;
    // Only regular files count: a link or folder ending in ".json" is passed over. Names start
    // with the local time, so the sorted result runs from older to newer while the local clock
    // does not jump back.
    if (!lstatOf(p, &st) || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<IndexerManifest> ReadManifest(const std::string& path) {
  auto data = ofs::ReadFile(path);
  if (!data.ok()) return base::Error::Wrap("read manifest", data.error());
  auto j = base::JsonParse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!j.ok()) return base::Error::Wrap("unmarshal manifest", j.error());
  IndexerManifest m;
  // The half-read manifest is dropped here, so a caller sees a complete one or an error.
  if (auto st = FromJson(*j, &m); !st.ok()) return base::Error::Wrap("unmarshal manifest", st.error());
  return m;
}

base::Status MoveManifestToDone(const std::string& data_dir, const std::string& path) {
  const std::string dir = join(data_dir, kIndexedDirName);
  if (auto st = ofs::MkdirAll(dir, 0700); !st.ok()) return base::Error::Wrap("create indexed dir", st.error());
  ::chmod(dir.c_str(), 0700);
  // For a path without a slash find_last_of gives npos, and npos + 1 is 0, so the whole text is
  // the name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  // A rename replaces a file of the same name and keeps the modification time. The age that
  // CleanupIndexedDir measures therefore runs from the writing of the file, not from this move.
  if (::rename(path.c_str(), join(dir, base).c_str()) != 0) return ofs::PathError("rename", path, errno);
  return base::OkStatus();
}

base::Result<int64_t> CleanupIndexedDir(const std::string& data_dir, base::Duration max_age, base::Time now) {
  const std::string dir = join(data_dir, kIndexedDirName);
  auto names = readNames(dir, "readdirent");
  if (!names.ok()) {
    // Nothing has been moved yet, so there is nothing to clean.
    if (ofs::IsNotExist(names.error())) return int64_t{0};
    return base::Error::Wrap("read indexed dir", names.error());
  }
  int64_t removed = 0;
  for (const auto& n : *names) {
    std::string p = join(dir, n);
    struct stat st;
    // Subfolders are left alone, unlike in the cache clean-up; a link is treated as an entry of
    // its own.
    if (!lstatOf(p, &st) || S_ISDIR(st.st_mode)) continue;
    if (now.Sub(mtimeOf(st)) > max_age && ::unlink(p.c_str()) == 0) ++removed;
  }
  // Looked at only when this pass removed something, so a folder that was already empty stays.
  if (removed > 0 && listsEmpty(dir)) ::rmdir(dir.c_str());
  return removed;
}

base::Result<int64_t> CleanupCacheDir(const std::string& data_dir, base::Duration max_age, base::Time now) {
  const std::string dir = join(data_dir, kCacheDirName);
  struct stat top;
  if (!lstatOf(dir, &top)) {
    // errno still belongs to lstat, because lstatOf makes no other call after it; keep this test
    // right behind.
    if (errno == ENOENT) return int64_t{0};
    return base::Error::Wrap("read cache dir", ofs::PathError("lstat", dir, errno));
  }
  // A link in the place of the folder would lead the walk elsewhere.
  if (!S_ISDIR(top.st_mode)) return int64_t{0};
  // The names themselves are not used. walkCache passes silently over a folder it cannot read, so
  // this read is what turns an unreadable top folder into an error.
  auto names = readNames(dir, "readdirent");
  if (!names.ok()) return base::Error::Wrap("read cache dir", names.error());
  int64_t removed = 0;
  walkCache(dir, max_age, now, &removed);
  // walkCache removes empty folders below the top but not the top itself, which is done here.
  if (removed > 0 && listsEmpty(dir)) ::rmdir(dir.c_str());
  return removed;
}

base::Result<int64_t> CleanupOrphanCloudManifests(const std::string& data_dir, const std::set<int64_t>& source_ids,
                                                  const std::set<std::string>& cloud_ids) {
  const std::string dir = repository::CloudManifestsDir(data_dir);
  auto names = readNames(dir, "readdirent");
  if (!names.ok()) {
    if (ofs::IsNotExist(names.error())) return int64_t{0};
    return base::Error::Wrap("read cloud-manifests dir", names.error());
  }
  int64_t removed = 0;
  for (const auto& n : *names) {
    std::string p = join(dir, n);
    struct stat st;
    // Only real folders with a plain decimal name are candidates, so one named "dev1" stays
    // whatever the two sets hold.
    if (!lstatOf(p, &st) || !S_ISDIR(st.st_mode) || !isDecimalID(n)) continue;
    // The folder is named by a cloud id: a source's own id, or the stored
    // cloud id of an imported source that happens to be a bare number.
    if (source_ids.count(std::stoll(n)) > 0 || cloud_ids.count(n) > 0) continue;
    // A folder that cannot be removed is not counted and does not stop the rest.
    if (fsutil::RemoveAllWithRetry(p).ok()) ++removed;
  }
  if (removed > 0 && listsEmpty(dir)) ::rmdir(dir.c_str());
  return removed;
}

}  // namespace tarnel::safety
