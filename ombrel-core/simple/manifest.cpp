// Manifest records: building the directory tree and looking files up.
#include "ombrel-core/simple/manifest.h"

#include <charconv>
#include <limits>

#include "ombrel-core/simple/exclude.h"
#include "pkg/base/format.h"
#include "pkg/base/saturate.h"

namespace ombrel::simple {

namespace {

// One leading "/" is removed. A backslash is an ordinary character of a
// name on this system, never a separator: "back\slash.txt" stays one name.
std::string NormalizeManifestPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  return std::string(p);
}

// The root directory has the empty key, so its files keep their bare name and get no leading
// slash.
std::string JoinKey(std::string_view key, std::string_view name) {
  if (key.empty()) return std::string(name);
  std::string s;
  s.reserve(key.size() + 1 + name.size());
  s.append(key);
  s.push_back('/');
  s.append(name);
  return s;
}

// The number of entries, counted from the records: FileCount of a decoded
// document is outside input and must not size an allocation.
size_t CountEntries(const std::map<std::string, std::optional<Dir>>& dirs) {
  size_t n = 0;
  for (const auto& [key, dir] : dirs) {
    if (dir) n += dir->Files.size();
  }
  return n;
}

}  // namespace

FlexTime FlexTimeFromNumberText(std::string_view number) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // The whole text must be one integer that fits 64 bits. For "1.5" parsing stops at the dot, and
  // the text is passed on as it came.
  if (ec != std::errc() || ptr != number.data() + number.size() || number.empty()) {
    return FlexTime(number);
  }
  base::Time t;
  // The size of the number picks its unit: 1700000000 is read as seconds, 1700000000000 as
  // milliseconds, 1700000000000000 as microseconds and 1700000000000000000 as nanoseconds, all
  // giving 2023-11-14T22:13:20Z. Negative numbers fall through to seconds.
  if (n > 1000000000000000000LL) {
    t = base::Time::FromUnixNano(n);
  } else if (n > 100000000000000LL) {
    t = base::Time::FromUnixMicro(n);
  } else if (n > 100000000000LL) {
    t = base::Time::FromUnixMilli(n);
  } else {
    t = base::Time::FromUnix(n);
  }
  return t.UTC().FormatRFC3339Nano();
}

base::Time FileEntry::MtimeTime() const {
  if (Mtime.empty()) return base::Time();
  auto t = base::ParseRFC3339(Mtime);
  if (!t.ok()) return base::Time();
  return *t;
}

// An empty or unreadable time gives 0, which a caller cannot tell from the epoch itself.
int64_t FileEntry::MtimeMicro() const {
  if (Mtime.empty()) return 0;
  auto t = base::ParseRFC3339(Mtime);
  if (!t.ok()) return 0;
  return t->UnixMicro();
}

bool FileEntry::IsRestorable() const { return Status != "locked" && Status != "error" && !ContentHash.empty(); }

Manifest::Manifest() : fileMap_(std::make_unique<FileMapCache>()), index_(std::make_unique<BuildIndex>()) {}
Manifest::~Manifest() = default;

// The copy gets its own empty caches. The file map is built again on first use, and ListSubDir
// refills the index from the copied SubDirs.
Manifest::Manifest(const Manifest& o)
    : Version(o.Version),
      SourceID(o.SourceID),
      CloudID(o.CloudID),
      SourceName(o.SourceName),
      SourcePath(o.SourcePath),
      Timestamp(o.Timestamp),
      DeviceID(o.DeviceID),
      Dirs(o.Dirs),
      Stats(o.Stats),
      Completeness(o.Completeness),
      FilePath(o.FilePath),
      fileMap_(std::make_unique<FileMapCache>()),
      index_(std::make_unique<BuildIndex>()) {}

Manifest& Manifest::operator=(const Manifest& o) {
  if (this == &o) return *this;
  // Copying into a local first means that a copy that throws leaves this manifest unchanged.
  Manifest copy(o);
  *this = std::move(copy);
  return *this;
}

Manifest::Manifest(Manifest&& o) noexcept
    : Version(o.Version),
      SourceID(o.SourceID),
      CloudID(std::move(o.CloudID)),
      SourceName(std::move(o.SourceName)),
      SourcePath(std::move(o.SourcePath)),
      Timestamp(std::move(o.Timestamp)),
      DeviceID(std::move(o.DeviceID)),
      Dirs(std::move(o.Dirs)),
      Stats(o.Stats),
      Completeness(std::move(o.Completeness)),
      FilePath(std::move(o.FilePath)),
      fileMap_(std::make_unique<FileMapCache>()),
      index_(std::make_unique<BuildIndex>()) {}

Manifest& Manifest::operator=(Manifest&& o) noexcept {
  if (this == &o) return *this;
  Version = o.Version;
  SourceID = o.SourceID;
  CloudID = std::move(o.CloudID);
  SourceName = std::move(o.SourceName);
  SourcePath = std::move(o.SourcePath);
  Timestamp = std::move(o.Timestamp);
  DeviceID = std::move(o.DeviceID);
  Dirs = std::move(o.Dirs);
  Stats = o.Stats;
  Completeness = std::move(o.Completeness);
  FilePath = std::move(o.FilePath);
  // The old caches describe the replaced Dirs. Without a new once flag, BuildFileMap would go on
  // returning the old map.
  fileMap_ = std::make_unique<FileMapCache>();
  index_ = std::make_unique<BuildIndex>();
  return *this;
}

std::shared_ptr<Manifest> NewManifest(int64_t sourceID, std::string cloudID, std::string sourceName,
                                      std::string sourcePath, std::string deviceID, const base::Clock& clock) {
  auto m = std::make_shared<Manifest>();
  m->Version = 2;
  m->SourceID = sourceID;
  m->CloudID = std::move(cloudID);
  m->SourceName = std::move(sourceName);
  m->SourcePath = std::move(sourcePath);
  m->DeviceID = std::move(deviceID);
  // Going through whole Unix seconds drops the fraction of the clock's time.
  m->Timestamp = base::Time::FromUnix(clock.Now().Unix()).UTC().FormatRFC3339();
  return m;
}

Dir& Manifest::DirFor(const std::string& key) {
  auto it = Dirs.find(key);
  if (it == Dirs.end()) {
    it = Dirs.emplace(key, Dir{}).first;
  } else if (!it->second.has_value()) {
    // A null record (from a decoded document) is replaced by an empty one
    // before anything is added to it.
    it->second.emplace();
  }
  return *it->second;
}

// Adds name to the parent's SubDirs unless it is already there, using a set instead of a scan of
// the list. The set key is parent, a NUL byte and name, so "a" with "bc" stays apart from "ab"
// with "c".
void Manifest::ListSubDir(const std::string& parent, std::string_view name) {
  Dir& pd = DirFor(parent);
  size_t& done = index_->indexed[parent];
  std::string probe;
  // Catches up with names the index has not seen, such as those of a decoded or copied manifest.
  // With SubDirs {"a", "b"} and done 0, both enter the set; adding "b" then changes nothing, while
  // "c" is appended and done becomes 3.
  for (; done < pd.SubDirs.size(); ++done) {
    probe.assign(parent);
    probe.push_back('\0');
    probe.append(pd.SubDirs[done]);
    index_->listed.insert(probe);
  }
  probe.assign(parent);
  probe.push_back('\0');
  probe.append(name);
  if (index_->listed.insert(probe).second) {
    pd.SubDirs.emplace_back(name);
    done = pd.SubDirs.size();
  }
}

// For "a/b/c" this lists "a" under the root, "b" under "a" and "c" under "a/b". ListSubDir creates
// missing parent records on the way, but the record for the full key is left to the caller.
void Manifest::RegisterAncestors(std::string_view key) {
  // For each segment i the parent is the join of the segments before it.
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    // The end at start - 1 leaves out the slash before the current segment.
    std::string parent(start == 0 ? std::string_view() : key.substr(0, start - 1));
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ListSubDir(parent, seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

// Splits the entry's path, so "/docs/a.txt" gives the key "docs" and leaves "a.txt" as the entry's
// name. It updates the totals and the tree but does not store the entry; AddFile does that with
// the returned key.
std::string Manifest::RegisterFile(FileEntry& entry) {
  std::string path = NormalizeManifestPath(entry.Name);
  size_t slash = path.rfind('/');
  std::string key = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  Stats.FileCount += 1;
  // Sizes of decoded (version 1) entries are outside input: a sum beyond
  // the range stays at its end, and the structure check then refuses it.
  Stats.TotalSize = base::SaturatingAdd(Stats.TotalSize, entry.Size);
  entry.Name = std::move(name);
  DirFor(key);
  if (!key.empty()) RegisterAncestors(key);
  return key;
}

// Paths are not checked for duplicates: adding one twice stores two entries and counts both.
// Registration must come before the move, since it reads and rewrites the entry.
void Manifest::AddFile(FileEntry entry) {
  const std::string key = RegisterFile(entry);
  DirFor(key).Files.push_back(std::move(entry));
}

void Manifest::AddEmptyDir(std::string_view rawPath) {
  std::string path = NormalizeManifestPath(rawPath);
  // The root needs no record of its own here, and a path that still ends in a slash has no last
  // name, so both are ignored.
  if (path.empty() || path.back() == '/') return;
  DirFor(path);
  if (path.find('/') != std::string::npos) {
    RegisterAncestors(path);
  } else {
    ListSubDir(std::string(), path);
  }
}

const FileMap& Manifest::BuildFileMap() const {
  // The map is a snapshot taken at the first call, and files added afterwards do not appear in it,
  // so finish adding files before any lookup that uses it. Concurrent first calls wait for a
  // single build.
  std::call_once(fileMap_->once, [this] {
    FileMap& fm = fileMap_->map;
    fm.reserve(CountEntries(Dirs));
    for (const auto& [key, dir] : Dirs) {
      if (!dir) continue;
      for (const auto& f : dir->Files) {
        FileEntry copy = f;
        copy.Name = JoinKey(key, f.Name);
        std::string k = copy.Name;
        fm.emplace(std::move(k), std::move(copy));
      }
    }
  });
  return fileMap_->map;
}

// An exact lookup that reads Dirs directly, so it also sees files added after the map was built.
// The path is not normalized: "/docs/a.txt" looks for the key "/docs", not "docs". Among
// duplicates the first stored entry wins.
std::pair<FileEntry, bool> Manifest::FindFile(std::string_view rawPath) const {
  const std::string path(rawPath);
  size_t slash = path.rfind('/');
  std::string key = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  auto it = Dirs.find(key);
  if (it == Dirs.end() || !it->second) return {FileEntry{}, false};
  for (const auto& f : it->second->Files) {
    if (f.Name == name) {
      FileEntry copy = f;
      copy.Name = JoinKey(key, name);
      return {std::move(copy), true};
    }
  }
  return {FileEntry{}, false};
}

// Looks for the path with the leading dot of its first segment added or removed: "config/x" also
// finds ".config/x", and the reverse. This toggled form is tried before the path as given, so use
// FindFile when an exact match should win.
std::pair<FileEntry, bool> Manifest::FindFileTolerant(std::string_view path) const {
  std::string toggled;
  if (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view first = slash == std::string_view::npos ? path : path.substr(0, slash);
    if (!first.empty() && first[0] == '.') {
      toggled = std::string(path.substr(1));
    } else {
      toggled = "." + std::string(path);
    }
  }
  const FileMap& fm = BuildFileMap();
  if (toggled != path) {
    auto it = fm.find(toggled);
    if (it != fm.end()) return {it->second, true};
  }
  std::string lowerPath = LowerText(path);
  std::string lowerToggled = LowerText(toggled);
  // The fallback walks the whole map and compares lowered names. If several keys match, the map's
  // order decides which one is returned.
  for (const auto& [k, v] : fm) {
    std::string lk = LowerText(k);
    if (lk == lowerPath || lk == lowerToggled) return {v, true};
  }
  return {FileEntry{}, false};
}

// Returns copies with full paths, ordered by directory key and then by the order in which files
// were stored. Unlike the map, it is read afresh on each call.
std::vector<FileEntry> Manifest::AllFiles() const {
  std::vector<FileEntry> out;
  out.reserve(CountEntries(Dirs));
  for (const auto& [key, dir] : Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      FileEntry copy = f;
      copy.Name = JoinKey(key, f.Name);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace ombrel::simple
