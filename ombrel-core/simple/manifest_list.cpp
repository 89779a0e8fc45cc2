// Manifest listing and selection.
#include "ombrel-core/simple/manifest_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/baseline_feed.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/base/strings.h"

namespace ombrel::simple {

namespace {

// Go's filepath.Ext removal, applied when the last "." is not the first
// character.
std::string_view StripExt(std::string_view s) {
  // Removes one extension per call, so ParseManifestFilenameTimestamp calls it twice to get from
  // "1700000000_dev.json.zst" through "1700000000_dev.json" to "1700000000_dev".
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return s;
  return s.substr(0, dot);
}

std::string SourceDir(const std::string& metaDir, const std::string& cloudID) {
  return ManifestDirIn(metaDir, cloudID);
}

// Modification time in nanoseconds, used by loadLatest to break ties. A file that cannot be read
// by stat counts as 0 and so sorts behind others of the same second instead of failing the load.
int64_t ModNano(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Saturates for times the nanosecond count cannot hold (after 2262).
  return base::SaturatingAdd(base::SaturatingMul(st.st_mtim.tv_sec, 1000000000LL), st.st_mtim.tv_nsec);
}

// Whether any folder below dir (at any depth) holds a manifest file; the
// relative folder is returned. Unreadable folders are errors.
base::Result<std::string> FindNestedManifests(const std::string& dir, const std::string& rel) {
  // Depth-first in name order, ending at the first hit. An empty string means nothing was found,
  // which cannot be confused with a hit because subRel contains a "/".
  auto entries = ReadDirSorted(dir);
  if (!entries.ok()) return base::Errorf("readdir: %w", entries.error());
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    std::string sub = dir + "/" + e.name;
    std::string subRel = rel + "/" + e.name;
    // Manifests directly in dir are not reported, since the caller passes an <a>/<b> folder, where
    // they belong. Only the folders below it are checked.
    auto files = readManifestFiles(sub);
    if (!files.ok()) return base::Errorf("readdir: %w", files.error());
    if (!files->empty()) return subRel;
    auto deeper = FindNestedManifests(sub, subRel);
    // An error or a hit goes straight up; an empty answer moves on to the next sibling.
    if (!deeper.ok() || !deeper->empty()) return deeper;
  }
  return std::string();
}

}  // namespace

base::Result<std::vector<DirEntry>> DirReader::ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fsutil::PathError("open", dir, errno);
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared on each round because the lstat below may have set it.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      // The entries read so far are dropped, so a caller gets a full listing or an error, not a
      // part of one.
      if (err != 0) return fsutil::PathError("readdirent", dir, err);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    // Some file systems leave d_type unset. lstat is used so that a link is reported as a link and
    // not as its target. If it fails, the entry is still listed, with both flags false.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      const bool known = ::lstat((dir + "/" + e.name).c_str(), &st) == 0;
      e.isDir = known && S_ISDIR(st.st_mode);
      e.isLink = known && S_ISLNK(st.st_mode);
    } else {
      e.isDir = de->d_type == DT_DIR;
      e.isLink = de->d_type == DT_LNK;
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The installed reader; `installed` spares the lock while none is.
std::atomic<bool> installedReader{false};
std::mutex readerMu;
// Built on first use. Both users hold readerMu while they touch the slot.
std::shared_ptr<DirReader>& readerSlot() {
  static std::shared_ptr<DirReader> slot;
  return slot;
}

}  // namespace

std::shared_ptr<DirReader> SetDirReaderForTest(std::shared_ptr<DirReader> reader) {
  // The flag and the slot change under one lock. After the swap the parameter holds the former
  // reader, which is handed back so the caller can restore it.
  std::lock_guard<std::mutex> l(readerMu);
  installedReader.store(reader != nullptr);
  std::swap(readerSlot(), reader);
  return reader;
}

base::Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  std::shared_ptr<DirReader> reader;
  // The copied pointer keeps the reader alive while it is in use, even if another thread replaces
  // it, and lets the folder read run outside the lock. If the slot was emptied after the flag was
  // seen, reader is null and the system's own is used.
  if (installedReader.load()) {
    std::lock_guard<std::mutex> l(readerMu);
    reader = readerSlot();
  }
  auto out = reader ? reader->ReadDir(dir) : DirReader().ReadDir(dir);
  if (!out.ok()) return out;
  // Byte order is not number order: "10_a.json" comes before "9_a.json". Callers that need time
  // order sort again.
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool isManifestFile(std::string_view name) {
  // Tested first because an alive index may carry a manifest's suffix: "x.alive.json" would pass
  // the next line.
  if (name.find(".alive.") != std::string_view::npos) return false;
  return name.ends_with(".json.zst") || name.ends_with(".json");
}

base::Result<std::vector<DirEntry>> readManifestDirEntries(const std::string& dir) {
  auto all = ReadDirSorted(dir);
  if (!all.ok()) return all.error();
  std::vector<DirEntry> out;
  for (auto& e : *all) {
    // Only folders are dropped here; a link or socket stays in the result, unlike in
    // readManifestFilesStrict.
    if (!e.isDir) out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<DirEntry>> readManifestFiles(const std::string& dir) {
  auto all = readManifestDirEntries(dir);
  if (!all.ok()) return all.error();
  std::vector<DirEntry> out;
  for (auto& e : *all) {
    if (isManifestFile(e.name)) out.push_back(std::move(e));
  }
  return out;
}

bool isSaveTemporaryName(std::string_view name) {
  constexpr size_t kUUID = 36;
  // The shortest match has 42 characters: one for the name, a dot, 36 for the uuid and 4 for
  // ".tmp". There the uuid starts at index 2 and the dot is at index 1, so the subtractions below
  // cannot wrap.
  if (!name.ends_with(".tmp") || name.size() < kUUID + 6) return false;
  const std::string_view uuid = name.substr(name.size() - 4 - kUUID, kUUID);
  if (name[name.size() - 5 - kUUID] != '.') return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    // Dashes split the uuid into groups of 8, 4, 4, 4 and 12 hex digits of either case.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

base::Result<std::vector<DirEntry>> readManifestFilesStrict(const std::string& dir) {
  // Starts from the unfiltered listing, because readManifestFiles would silently leave out the
  // folders that have to be refused here.
  auto all = ReadDirSorted(dir);
  if (!all.ok()) return all.error();
  std::vector<DirEntry> out;
  for (auto& e : *all) {
    const std::string path = dir + "/" + e.name;
    struct stat st;
    // The listing's flags only tell folders and links apart, so the exact type is asked for again,
    // without following a link.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return fsutil::PathError("lstat", path, errno);
    }
    const bool known = isManifestFile(e.name) || isSaveTemporaryName(e.name) || e.name.ends_with(".sha256") ||
                       e.name.find(".alive.") != std::string::npos;
    if (!S_ISREG(st.st_mode)) {
      const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                         : S_ISLNK(st.st_mode)  ? "a symbolic link"
                         : S_ISSOCK(st.st_mode) ? "a socket"
                         : S_ISFIFO(st.st_mode) ? "a FIFO"
                                                : "a device";
      return base::Errorf("manifest folder entry %s is %s, not a manifest file", path, kind);
    }
    if (isManifestFile(e.name)) {
      out.push_back(std::move(e));
      continue;
    }
    // "1700000000_dev.json.bak" still parses after two extensions are stripped and fails the
    // listing, while "notes.txt" is passed over. No underscore is needed: "12.txt" reads as second
    // 12 and fails too.
    if (!known && ParseManifestFilenameTimestamp(e.name).ok()) {
      return base::Errorf("manifest folder entry %s has a manifest's name but an unknown suffix", path);
    }
  }
  return out;
}

base::Result<std::string> ParseManifestFilenameTimestamp(std::string_view name) {
  // Only the text before the first "_" counts, or all of it when there is none, so a dot in the
  // device part that costs it a piece does no harm.
  std::string_view rest = StripExt(StripExt(name));
  size_t us = rest.find('_');
  std::string_view num = us == std::string_view::npos ? rest : rest.substr(0, us);
  // Go's strconv.ParseInt(s, 10, 64): optional sign, digits, in range.
  std::string_view digits = num;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no "+" and, for an unsigned type, no
  // "-".
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool okDigits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  uint64_t mag = 0;
  bool inRange = false;
  if (okDigits) {
    // from_chars rejects values beyond 64 bits. The comparison with mag then rejects those that
    // fit uint64_t but not int64_t: 9223372036854775808 passes only with a minus sign.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    inRange = ec == std::errc() && p == digits.data() + digits.size() &&
              mag <= (neg ? 9223372036854775808ULL : 9223372036854775807ULL);
  }
  if (!okDigits || !inRange) {
    std::string cause = okDigits ? "value out of range" : "invalid syntax";
    return base::Errorf("parse unix timestamp from %s: %w", name,
                        base::Error("strconv.ParseInt: parsing " + base::Quote(num) + ": " + cause));
  }
  // Negating while unsigned avoids overflow for the smallest int64_t. A mag of 5 becomes 2^64 - 5,
  // which converts to -5.
  int64_t sec = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return base::Time::FromUnix(sec).UTC().FormatRFC3339();
}

base::Result<std::vector<std::string>> ListManifestTimestamps(const std::string& metaDir, const std::string& cloudID) {
  auto files = readManifestFiles(SourceDir(metaDir, cloudID));
  if (!files.ok()) {
    // A missing folder means a source without manifests, not a failure.
    if (fsutil::IsNotExist(files.error())) return std::vector<std::string>{};
    return base::Errorf("readdir: %w", files.error());
  }
  std::vector<std::string> out;
  for (const auto& f : *files) {
    auto ts = ParseManifestFilenameTimestamp(f.name);
    // Names that do not parse are left out. Two files of the same second give the same text twice.
    if (ts.ok()) out.push_back(std::move(*ts));
  }
  // Needed because the files come in name order, where "10_" precedes "9_". UTC texts with
  // four-digit years sort by time.
  std::sort(out.begin(), out.end());
  return out;
}

bool ManifestExistsByTimestamp(const std::string& metaDir, const std::string& cloudID, int64_t unixSeconds) {
  auto files = readManifestFiles(SourceDir(metaDir, cloudID));
  // A folder that cannot be read answers false just like a missing manifest; the caller cannot
  // tell the two apart.
  if (!files.ok()) return false;
  // The underscore keeps second 170 from matching "1700_dev.json".
  std::string prefix = std::to_string(unixSeconds) + "_";
  for (const auto& f : *files) {
    if (f.name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

base::Result<std::shared_ptr<Manifest>> LoadManifestByTimestamp(const std::string& metaDir, const std::string& cloudID,
                                                                const std::string& timestamp) {
  auto t = base::ParseRFC3339(timestamp);
  if (!t.ok()) return base::Errorf("parse timestamp %q: %w", timestamp, t.error());
  // Matching goes by the number of seconds, so the same instant written with another offset finds
  // the same files.
  std::string prefix = std::to_string(t->Unix()) + "_";
  std::string dir = SourceDir(metaDir, cloudID);
  auto files = readManifestFiles(dir);
  if (!files.ok()) {
    if (fsutil::IsNotExist(files.error())) return base::Error(ErrManifestNotFound);
    return base::Errorf("readdir: %w", files.error());
  }
  // Several files may share a second. They are tried in name order and the first that loads wins;
  // the first error is kept so that "present but unreadable" is not reported as "not found".
  std::optional<base::Error> firstErr;
  for (const auto& f : *files) {
    if (f.name.compare(0, prefix.size(), prefix) != 0) continue;
    auto m = LoadManifest(dir + "/" + f.name);
    if (m.ok()) return m;
    base::Log().Warn("OMBREL manifest load failed for timestamp candidate",
                     {{"component", "manifest"}, {"cloud_id", cloudID}, {"file", f.name}, {"error", m.error()}});
    if (!firstErr) firstErr = m.error();
  }
  if (firstErr) return base::Errorf("load manifest for timestamp %s: %w", timestamp, *firstErr);
  return base::Error(ErrManifestNotFound);
}

namespace {

// The newest manifest of a source that load reads, trying older ones while
// the newer fail.
template <class Load>
auto loadLatest(const std::string& metaDir, const std::string& cloudID, Load load) -> decltype(load(std::string())) {
  // The return type follows load, so the three wrappers below share one choice of candidate while
  // each returns its own form of manifest.
  std::string dir = SourceDir(metaDir, cloudID);
  auto files = readManifestFiles(dir);
  if (!files.ok()) {
    if (fsutil::IsNotExist(files.error())) return base::Error(ErrManifestNotFound);
    return base::Errorf("readdir: %w", files.error());
  }
  struct Candidate {
    std::string name;
    int64_t unixSec;
    int64_t modNano;
  };
  std::vector<Candidate> cands;
  for (const auto& f : *files) {
    auto ts = ParseManifestFilenameTimestamp(f.name);
    if (!ts.ok()) continue;
    auto back = base::ParseRFC3339(*ts);
    // The parser returns text, so it is read back into seconds for comparing. If that fails, the
    // file stays a candidate at second 0, behind those with later times.
    cands.push_back({f.name, back.ok() ? back->Unix() : 0, ModNano(dir + "/" + f.name)});
  }
  // The final error below relies on this: it uses cands.front() and *newestErr, which need at
  // least one candidate.
  if (cands.empty()) return base::Error(ErrManifestNotFound);
  // Newest second first, then the latest modification, then the greater name. With equal times,
  // "100_b.json" is tried before "100_a.json", so the choice does not depend on the sort.
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.unixSec != b.unixSec) return a.unixSec > b.unixSec;
    if (a.modNano != b.modNano) return a.modNano > b.modNano;
    return a.name > b.name;
  });
  std::optional<base::Error> newestErr;
  for (const auto& c : cands) {
    auto m = load(dir + "/" + c.name);
    // The result may be older than the newest file; only the warnings logged for the skipped ones
    // show it.
    if (m.ok()) return m;
    base::Log().Warn("OMBREL manifest load failed, trying older candidate",
                     {{"component", "manifest"}, {"cloud_id", cloudID}, {"file", c.name}, {"error", m.error()}});
    // The first failure belongs to cands.front(), so the name and the error in the final message
    // match.
    if (!newestErr) newestErr = m.error();
  }
  return base::Errorf("load latest manifest: newest candidate %q failed (%w) and %d older candidate(s) also failed",
                      cands.front().name, *newestErr, cands.size() - 1);
}

}  // namespace

base::Result<std::shared_ptr<Manifest>> LoadLatestManifest(const std::string& metaDir, const std::string& cloudID) {
  return loadLatest(metaDir, cloudID, [](const std::string& path) { return LoadManifest(path); });
}

base::Result<std::shared_ptr<const CompactManifest>> LoadLatestCompactManifest(const std::string& metaDir,
                                                                               const std::string& cloudID) {
  return loadLatest(metaDir, cloudID, [](const std::string& path) { return LoadCompactManifest(path); });
}

base::Result<std::shared_ptr<const PreviousSnapshot>> LoadLatestPreviousSnapshot(const std::string& metaDir,
                                                                                 const std::string& cloudID) {
  return loadLatest(metaDir, cloudID, [](const std::string& path) { return LoadPreviousSnapshot(path); });
}

std::vector<std::string> forEachManifest(const std::string& dir, const std::vector<DirEntry>& entries,
                                         const ManifestVisitor& visit) {
  std::vector<std::string> failures;
  for (const auto& e : entries) {
    auto m = LoadManifest(dir + "/" + e.name);
    if (!m.ok()) {
      // A manifest that fails to load is noted and the walk goes on, without calling the visitor
      // for it.
      failures.push_back(base::Format("%s: %v", e.name, m.error()));
      continue;
    }
    // The visitor takes over the manifest. After a stop, the later entries are neither loaded nor
    // counted as failures.
    if (visit(e.name, std::move(*m))) break;
  }
  return failures;
}

base::Result<ManifestList> ListManifests(const std::string& metaDir, const std::string& cloudID) {
  std::string dir = SourceDir(metaDir, cloudID);
  auto files = readManifestFiles(dir);
  if (!files.ok()) {
    if (fsutil::IsNotExist(files.error())) return ManifestList{};
    return base::Errorf("readdir: %w", files.error());
  }
  ManifestList out;
  out.failures = forEachManifest(dir, *files, [&](const std::string&, std::shared_ptr<Manifest> m) {
    out.manifests.push_back(std::move(m));
    // False keeps the walk going, so each file is tried.
    return false;
  });
  if (!out.failures.empty()) {
    base::Log().Warn("OMBREL manifest load errors during ListManifests", {{"component", "manifest"},
                                                                          {"cloud_id", cloudID},
                                                                          {"errors", base::JoinList(out.failures)},
                                                                          {"loaded", out.manifests.size()},
                                                                          {"failed", out.failures.size()}});
  }
  // Sorted by the Timestamp inside the manifest, not by the seconds in the file name as loadLatest
  // does. The stable sort keeps name order among equal ones.
  std::stable_sort(out.manifests.begin(), out.manifests.end(),
                   [](const auto& a, const auto& b) { return a->Timestamp > b->Timestamp; });
  return out;
}

namespace detail {

base::Result<std::vector<std::string>> listCloudIDs(const std::string& folder, const listCloudIDsOptions& opts) {
  auto unread = [&](std::string_view prefix, const std::string& dir, const base::Error& err) {
    return opts.nameUnreadFolder ? base::Errorf("read %s: %w", dir, err) : base::Error::Wrap(prefix, err);
  };
  auto top = ReadDirSorted(folder);
  if (!top.ok()) {
    // Only the top folder may be absent. An <a> folder that vanishes after being listed is an
    // error below.
    if (fsutil::IsNotExist(top.error())) return std::vector<std::string>{};
    return unread(opts.readdirPrefix, folder, top.error());
  }
  std::vector<std::string> out;
  for (const auto& a : *top) {
    // Tested before isDir, since a link has isDir false and the next line would silently skip it.
    if (a.isLink) return base::Errorf("symbolic link %s among the manifest folders", folder + "/" + a.name);
    if (!a.isDir || a.name == kSourcesDirName) continue;
    std::string adir = folder + "/" + a.name;
    auto inner = ReadDirSorted(adir);
    if (!inner.ok()) return unread("readdir", adir, inner.error());
    for (const auto& b : *inner) {
      if (b.isLink) return base::Errorf("symbolic link %s among the manifest folders", adir + "/" + b.name);
      if (!b.isDir) {
        // A manifest directly in <a> belongs to no source and fails the listing; other files there
        // are ignored.
        if (isManifestFile(b.name)) {
          return base::Errorf("manifest %s lies outside a <deviceID>/<sourceID> folder", a.name + "/" + b.name);
        }
        continue;
      }
      std::string id = a.name + "/" + b.name;
      if (opts.searchNested) {
        // Passing id as the relative path makes the error name the folder in full, such as
        // "dev/src/old".
        auto nested = FindNestedManifests(adir + "/" + b.name, id);
        if (!nested.ok()) return nested.error();
        if (!nested->empty()) {
          return base::Errorf("manifests in %s lie outside a <deviceID>/<sourceID> folder", *nested);
        }
      }
      // The id is listed even when its folder holds no manifests.
      out.push_back(std::move(id));
    }
  }
  return out;
}

base::Result<std::vector<std::string>> listCloudIDs(const std::string& folder, std::string_view readdirPrefix) {
  // The other options keep their defaults, so nested folders are searched.
  return listCloudIDs(folder, listCloudIDsOptions{.readdirPrefix = readdirPrefix});
}

}  // namespace detail

base::Result<std::vector<std::string>> ListSourceCloudIDs(const std::string& folder) {
  return detail::listCloudIDs(folder, "readdir");
}

}  // namespace ombrel::simple
