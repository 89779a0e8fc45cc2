// Trash, deletion and clean-up of manifests; alive-hash collection.
#include "ombrel-core/simple/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace ombrel::simple {

namespace {

// Moves manifests to a trash folder or deletes them, ages out what lies in the trash, and gathers
// the blob hashes that manifests still refer to. Trashing and deleting meet in
// moveOrDeleteOneManifest, which treats a manifest and its ".sha256" side file as a pair, with
// renameWithFallback doing the move. A move stamps the file with the current time, and the
// clean-up functions later compare that stamp with a maximum age. The alive side reads hashes from
// manifest files, or turns a loaded manifest into an AliveIndex whose JSON text is read by a fast
// scanner with the JSON reader behind it.
std::string BaseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

base::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fsutil::PathError("remove", path, errno);
  return base::OkStatus();
}

// Age of a file: now minus its modification time; false when unreadable.
bool FileAge(const std::string& path, base::Time now, base::Duration* age) {
  // lstat looks at the entry itself, so a symbolic link is aged by its own time and not by its
  // target's.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Any time a file system stores (year 2446 on ext4, beyond on others)
  // gives an age; one beyond the range saturates, a future file is young.
  *age = now.Sub(base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return true;
}

// A folder that cannot be read counts as not empty, so callers leave it in place.
bool DirIsEmpty(const std::string& dir) {
  auto e = ReadDirSorted(dir);
  return e.ok() && e->empty();
}

}  // namespace

// EXDEV is what rename reports when source and destination lie on different file systems, the one
// failure a copy can get round.
bool isCrossDeviceError(const base::Error& err) { return fsutil::ErrnoOf(err) == EXDEV; }

// Renames where possible and otherwise copies the bytes and unlinks the source. An existing dst is
// replaced on both paths. The copy is a new file: it carries the content but not the source's mode
// or times.
base::Status renameWithFallback(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return base::OkStatus();
  base::Error renameErr = fsutil::PathError("rename", src, errno);
  // Other failures, such as a missing source or a denied permission, go back unchanged; copying is
  // tried for EXDEV alone.
  if (!isCrossDeviceError(renameErr)) return renameErr;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Errorf("rename fallback open: %w", fsutil::PathError("open", src, errno));
  // Closes its descriptor on each of the early returns below as well as at the end.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } inCloser{in};
  if (auto s = fsutil::MkdirAll(fsutil::Dir(dst), 0755); !s.ok())
    return base::Errorf("rename fallback mkdir: %w", s.error());
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return base::Errorf("rename fallback create: %w", fsutil::PathError("open", dst, errno));
  Closer outCloser{out};
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because the unlink of the partial copy may overwrite it.
      int e = errno;
      ::unlink(dst.c_str());
      return base::Errorf("rename fallback copy: %w", fsutil::PathError("read", src, e));
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may take fewer bytes than asked. With n = 65536 and a first write of 40000, off
    // becomes 40000 and the next call asks for the remaining 25536.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::unlink(dst.c_str());
        return base::Errorf("rename fallback copy: %w", fsutil::PathError("write", dst, e));
      }
      off += w;
    }
  }
  // The copy is complete by now, so a source that cannot be removed is logged and the move still
  // counts as done; the file then exists in both places.
  if (::unlink(src.c_str()) != 0) {
    base::Log().Warn("rename fallback: source file not removed after copy",
                     {{"src", src}, {"error", fsutil::PathError("remove", src, errno)}});
  }
  return base::OkStatus();
}

// In Trash mode trashDir must already exist, since a plain rename does not create it; in Delete
// mode it is not used. The result speaks for the manifest alone: trouble with the side file is not
// reported.
base::Status moveOrDeleteOneManifest(const std::string& path, const std::string& trashDir, TrashMode mode) {
  std::string sum = path + ".sha256";
  if (mode == TrashMode::Trash) {
    // A trashed file's age counts from its move: the move stamps it with
    // the current time (a rename keeps the old one).
    const std::string dst = trashDir + "/" + BaseName(path);
    // The manifest goes first, so when its move fails the side file stays beside it. A file of the
    // same name already in the trash is replaced.
    BASE_RETURN_IF_ERROR(renameWithFallback(path, dst));
    (void)::utimensat(AT_FDCWD, dst.c_str(), nullptr, 0);
    // The side file is optional; without one the move is complete here.
    struct stat st;
    if (::lstat(sum.c_str(), &st) == 0) {
      const std::string sumDst = trashDir + "/" + BaseName(sum);
      if (renameWithFallback(sum, sumDst).ok()) (void)::utimensat(AT_FDCWD, sumDst.c_str(), nullptr, 0);
    }
    return base::OkStatus();
  }
  ::unlink(sum.c_str());
  return Remove(path);
}

// Finds the manifest by the Timestamp and DeviceID stored inside it, not by its file name, so
// files are loaded one after another until the first match. A missing source folder is an error
// here, whereas deleteOrTrashAllManifests answers 0 for it.
base::Status deleteOrTrashManifest(const std::string& metaDir, const std::string& cloudID, const std::string& timestamp,
                                   const std::string& deviceID, TrashMode mode) {
  std::string dir = ManifestDirIn(metaDir, cloudID);
  auto files = readManifestFiles(dir);
  if (!files.ok()) return base::Errorf("readdir: %w", files.error());
  // Files that fail to load do not stop the search. They are reported only when nothing matched,
  // since one of them may have been the manifest asked for.
  std::vector<std::string> failures;
  std::string found;
  for (const auto& f : *files) {
    auto m = LoadManifest(dir + "/" + f.name);
    if (!m.ok()) {
      failures.push_back(base::Format("%s: %v", f.name, m.error()));
      continue;
    }
    if ((*m)->Timestamp == timestamp && (*m)->DeviceID == deviceID) {
      found = dir + "/" + f.name;
      break;
    }
  }
  if (!found.empty()) {
    if (mode == TrashMode::Delete) {
      ::unlink((found + ".sha256").c_str());
      return Remove(found);
    }
    std::string trashDir = metaDir + "/trash/" + cloudID;
    if (auto s = fsutil::MkdirAll(trashDir, 0755); !s.ok()) return base::Errorf("create trash dir: %w", s.error());
    return moveOrDeleteOneManifest(found, trashDir, TrashMode::Trash);
  }
  // The caller gets the same "not found" error with or without load failures; the log entry is
  // what tells the two cases apart.
  if (!failures.empty()) {
    std::string msg = std::string("OMBREL manifest load errors during ") +
                      (mode == TrashMode::Trash ? "TrashManifest" : "DeleteManifest");
    base::Log().Warn(msg, {{"component", "manifest"}, {"cloud_id", cloudID}, {"errors", base::JoinList(failures)}});
  }
  return base::Errorf("manifest not found: %s/%s", timestamp, deviceID);
}

base::Status TrashManifest(const std::string& metaDir, const std::string& cloudID, const std::string& timestamp,
                           const std::string& deviceID) {
  return deleteOrTrashManifest(metaDir, cloudID, timestamp, deviceID, TrashMode::Trash);
}

// Picks the manifest by file name and never loads it, so it also works on a manifest whose content
// cannot be read.
base::Status TrashManifestFile(const std::string& metaDir, const std::string& cloudID, const std::string& fileName) {
  std::string trashDir = metaDir + "/trash/" + cloudID;
  if (auto s = fsutil::MkdirAll(trashDir, 0755); !s.ok()) return base::Errorf("create trash dir: %w", s.error());
  return moveOrDeleteOneManifest(ManifestDirIn(metaDir, cloudID) + "/" + fileName, trashDir, TrashMode::Trash);
}

base::Status DeleteManifest(const std::string& metaDir, const std::string& cloudID, const std::string& timestamp,
                            const std::string& deviceID) {
  return deleteOrTrashManifest(metaDir, cloudID, timestamp, deviceID, TrashMode::Delete);
}

// Returns how many manifests were moved or deleted, side files not counted. One that fails is
// logged and skipped, so the count can be lower than the number of manifests found while the call
// still succeeds.
base::Result<int> deleteOrTrashAllManifests(const std::string& metaDir, const std::string& cloudID, TrashMode mode) {
  std::string dir = ManifestDirIn(metaDir, cloudID);
  auto files = readManifestFiles(dir);
  if (!files.ok()) {
    // A source without a folder has nothing to remove, which is success.
    if (fsutil::IsNotExist(files.error())) return 0;
    return base::Errorf("readdir: %w", files.error());
  }
  std::string trashDir = metaDir + "/trash/" + cloudID;
  if (mode == TrashMode::Trash) {
    if (auto s = fsutil::MkdirAll(trashDir, 0755); !s.ok()) return base::Errorf("create trash dir: %w", s.error());
  }
  int count = 0;
  for (const auto& f : *files) {
    auto s = moveOrDeleteOneManifest(dir + "/" + f.name, trashDir, mode);
    if (s.ok()) {
      ++count;
      continue;
    }
    base::Log().Warn(mode == TrashMode::Trash ? "trash manifest move failed" : "delete manifest failed",
                     {{"component", "manifest"}, {"file", f.name}, {"error", s.error()}});
  }
  // Manifests that failed above, or other files in the folder, keep it alive.
  if (DirIsEmpty(dir)) ::rmdir(dir.c_str());
  return count;
}

// Ages out files at any depth under the trash, whatever their names, so side files count in
// removed too. Emptied folders are left standing, unlike in CleanTrashManifestsForSource.
CleanResult CleanTrashManifests(const std::string& metaDir, base::Duration maxAge, const base::Clock& clock) {
  CleanResult out;
  // Read once, so that all files are measured against the same instant however long the walk
  // takes.
  const base::Time now = clock.Now();
  std::string root = metaDir + "/trash";
  // A std::function because the lambda calls itself for sub-folders. `top` marks the root, the one
  // folder whose read failure reaches out.err; a root that does not exist is simply an empty
  // trash.
  std::function<bool(const std::string&, bool)> walk = [&](const std::string& dir, bool top) -> bool {
    auto entries = ReadDirSorted(dir);
    if (!entries.ok()) {
      if (top) {
        if (!fsutil::IsNotExist(entries.error())) out.err = base::Errorf("walk trash: %w", entries.error());
        return false;
      }
      return true;  // unreadable sub-folders are skipped
    }
    for (const auto& e : *entries) {
      std::string p = dir + "/" + e.name;
      if (e.isDir) {
        walk(p, false);
        continue;
      }
      base::Duration age;
      if (!FileAge(p, now, &age)) continue;
      // Strictly older: with a maxAge of 30 days, a file aged exactly 30 days stays. A file whose
      // unlink fails is not counted.
      if (age > maxAge && ::unlink(p.c_str()) == 0) ++out.removed;
    }
    return true;
  };
  walk(root, true);
  return out;
}

base::Result<std::vector<std::string>> ListTrashCloudIDs(const std::string& metaDir) {
  return detail::listCloudIDs(metaDir + "/trash", "readdir trash");
}

// Matters for a cloudID that contains a slash: for "x/y" the source folder is trash/x/y and its
// parent trash/x goes once empty. For a plain "x" the parent is the trash root, which is kept.
void removeEmptyTrashFingerprintDir(const std::string& metaDir, const std::string& sourceTrashDir) {
  std::string parent = fsutil::Dir(sourceTrashDir);
  if (parent == metaDir + "/trash" || parent == metaDir + "/trash/") return;
  if (DirIsEmpty(parent)) ::rmdir(parent.c_str());
}

// The unlink result is ignored, so a source without a registry file is fine. The folder holding
// these files goes with the last of them.
void cleanTrashSourceRegistry(const std::string& metaDir, const std::string& cloudID) {
  std::string sources = metaDir + "/trash/" + std::string(kSourcesDirName);
  ::unlink((sources + "/" + cloudID + ".json.zst").c_str());
  if (DirIsEmpty(sources)) ::rmdir(sources.c_str());
}

// Cleans one source's trash folder and, once that is empty, removes the folder, its registry file
// and an emptied parent. The return value counts files, so a manifest and its side file add 2.
base::Result<int> CleanTrashManifestsForSource(const std::string& metaDir, const std::string& cloudID,
                                               base::Duration maxAge, const base::Clock& clock) {
  std::string dir = metaDir + "/trash/" + cloudID;
  auto entries = readManifestDirEntries(dir);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) return 0;
    return base::Errorf("readdir: %w", entries.error());
  }
  const base::Time now = clock.Now();
  int removed = 0;
  for (const auto& e : *entries) {
    std::string p = dir + "/" + e.name;
    base::Duration age;
    if (!FileAge(p, now, &age)) continue;
    if (age > maxAge && ::unlink(p.c_str()) == 0) ++removed;
  }
  // A file that is too young or could not be removed keeps both the folder and its registry file.
  // A folder that was empty from the start is tidied as well.
  if (DirIsEmpty(dir)) {
    ::rmdir(dir.c_str());
    cleanTrashSourceRegistry(metaDir, cloudID);
    // Must follow the rmdir of dir, because until then the parent still holds that folder and is
    // not empty.
    removeEmptyTrashFingerprintDir(metaDir, dir);
  }
  return removed;
}

base::Result<std::vector<std::string>> extractHashesFromManifestFile(const std::string& path) {
  auto data = readVerifiedManifestFile(path);
  if (!data.ok()) return data.error();
  auto json = openManifestPayload(*data);
  if (!json.ok()) return json.error();
  data->clear();
  return extractHashesFromJSON(base::AsString(*json));
}

base::Result<AliveHashes> CollectAliveHashesStreaming(const std::string& metaDir, const std::string& cloudID) {
  return CollectAliveHashesInDir(ManifestDirIn(metaDir, cloudID));
}

// Merges the hashes of the folder's manifests. A manifest that cannot be read does not fail the
// call but is listed in failures, so a caller must look there before taking a hash missing from
// the result as unused.
base::Result<AliveHashes> CollectAliveHashesInDir(const std::string& dir) {
  // Every entry counts: one that is not plainly a manifest, a temporary or
  // a side file may hide a manifest whose blobs would otherwise go.
  auto files = readManifestFilesStrict(dir);
  if (!files.ok()) {
    // No folder means no manifests, hence an empty result without failures.
    if (fsutil::IsNotExist(files.error())) return AliveHashes{};
    return base::Errorf("readdir: %w", files.error());
  }
  AliveHashes out;
  for (const auto& f : *files) {
    auto hashes = extractHashesFromManifestFile(dir + "/" + f.name);
    if (!hashes.ok()) {
      out.failures.push_back(base::Format("%s: %v", f.name, hashes.error()));
      continue;
    }
    for (auto& h : *hashes) out.hashes.insert(std::move(h));
  }
  return out;
}

// Lists hashes in manifest order and keeps duplicates, so a blob used by two files appears twice.
AliveIndex ManifestToAliveIndex(const Manifest& m) {
  AliveIndex idx;
  for (const auto& [key, dir] : m.Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      // Chunks take precedence: a file with chunks c1 and c2 and also a ContentHash yields c1 and
      // c2 only. A file with neither adds nothing.
      if (!f.Chunks.empty()) {
        for (const auto& c : f.Chunks) idx.Hashes.push_back(c.Hash);
      } else if (!f.ContentHash.empty()) {
        idx.Hashes.push_back(f.ContentHash);
      }
    }
  }
  return idx;
}

std::string MarshalAliveIndex(const AliveIndex& idx) {
  base::Json j = base::Json::object();
  j["version"] = idx.Version;
  // Set before the loop so that an index without hashes is still written with an empty list.
  j["hashes"] = base::Json::array();
  for (const auto& h : idx.Hashes) j["hashes"].push_back(h);
  return base::JsonEncode(j);
}

namespace {

// The stored form of an alive index read in one pass, without a document:
// an object whose keys and texts are printable ASCII without escapes,
// "version" an integer or null, "hashes" a list of texts or null, each key
// at most once, other keys holding a text, an integer, true, false or null.
// The hashes are views into the text. Anything outside that form (another
// spelling of a key, an escape, a fraction, a nested value, a syntax error)
// makes Read return false, and the caller hands the text to the JSON reader,
// which accepts and refuses it exactly as it always has: this reader only
// ever accepts texts the JSON reader reads to the same version and hashes.
class AliveIndexScanner {
 public:
  // Keeps a view, not a copy: the text must outlive the scanner and the hashes it hands out.
  explicit AliveIndexScanner(std::string_view text) : s_(text) {}

  // True only when the whole text fits the form. After false, version and hashes may hold part of
  // the text and must be thrown away.
  bool Read(int64_t* version, std::vector<std::string_view>* hashes) {
    *version = 0;
    hashes->clear();
    if (!Take('{')) return false;
    bool sawVersion = false, sawHashes = false;
    // "{}" is accepted and gives version 0 with no hashes.
    if (!Take('}')) {
      do {
        std::string_view key;
        if (!Text(&key) || !Take(':')) return false;
        if (key == "version") {
          if (sawVersion) return false;
          sawVersion = true;
          // Word consumes nothing unless it matches, so the alternatives can be tried in turn from
          // the same place. A null leaves the version at 0.
          if (!Null() && !Integer(version)) return false;
        } else if (key == "hashes") {
          if (sawHashes) return false;
          sawHashes = true;
          if (!Null() && !Texts(hashes)) return false;
        } else if (base::EqualFoldASCII(key, "version") || base::EqualFoldASCII(key, "hashes")) {
          return false;  // the JSON reader's case-insensitive match decides
        } else if (!SkipScalar()) {
          return false;
        }
      } while (Take(','));
      if (!Take('}')) return false;
    }
    SkipSpace();
    // Anything but white space after the closing brace refuses the text.
    return i_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool Take(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    SkipSpace();
    // Compares a prefix only, so "nullx" passes here; the leftover "x" then fails the check for a
    // comma or closing bracket. At the end of the text substr gives an empty view and the word
    // does not match.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Null() { return Word("null"); }
  // A text of printable ASCII bytes; an escape or any other byte ends the
  // fast form.
  bool Text(std::string_view* out) {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t start = ++i_;
    const size_t end = s_.find('"', start);
    if (end == std::string_view::npos) return false;
    // One pass without early exit over the whole text (a hash is 64 bytes),
    // which the compiler turns into vector compares.
    bool plain = true;
    for (size_t k = start; k < end; ++k) {
      const auto c = static_cast<unsigned char>(s_[k]);
      plain &= c >= 0x20 && c < 0x80 && c != '\\';
    }
    if (!plain) return false;
    *out = s_.substr(start, end - start);
    i_ = end + 1;
    return true;
  }
  // An integer of at most 18 digits (always within int64), no leading zero,
  // no fraction or exponent.
  bool Integer(int64_t* out) {
    SkipSpace();
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t n = i_ - digits;
    // "0" and "-0" pass, "007" and a lone "-" do not. The largest accepted value, eighteen nines,
    // is below the int64 limit of about 9.22e18, so the sum below cannot overflow.
    if (n == 0 || n > 18 || (n > 1 && s_[digits] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    int64_t v = 0;
    // For "42": 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42. The sign is applied afterwards.
    for (size_t k = digits; k < i_; ++k) v = v * 10 + (s_[k] - '0');
    *out = s_[start] == '-' ? -v : v;
    return true;
  }
  bool Texts(std::vector<std::string_view>* out) {
    if (!Take('[')) return false;
    // The empty list needs its own exit because the loop demands a text after the bracket and
    // after each comma, which also refuses a trailing comma.
    if (Take(']')) return true;
    do {
      std::string_view t;
      if (!Text(&t)) return false;
      out->push_back(t);
    } while (Take(','));
    return Take(']');
  }
  // Values of unrelated keys are still checked for form, then dropped; an object or a list matches
  // none of the choices and ends the fast read.
  bool SkipScalar() {
    std::string_view t;
    int64_t n;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '"') return Text(&t);
    return Null() || Word("true") || Word("false") || Integer(&n);
  }

  std::string_view s_;
  // Never passes s_.size(), which keeps the substr calls in range.
  size_t i_ = 0;
};

// The JSON reader's form of UnmarshalAliveIndex, for every text outside the
// scanner's form.
base::Result<AliveIndex> UnmarshalAliveIndexDocument(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type AliveIndex", base::JsonKindName(*j));
  }
  AliveIndex idx;
  // Overrides the type's own default so that a text without a version reads as 0, as in the
  // scanner.
  idx.Version = 0;
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "version", &idx.Version));
  BASE_RETURN_IF_ERROR(base::JsonGet(*j, "hashes", &idx.Hashes));
  return idx;
}

}  // namespace

base::Result<AliveIndex> UnmarshalAliveIndex(std::string_view text) {
  int64_t version;
  std::vector<std::string_view> hashes;
  if (!AliveIndexScanner(text).Read(&version, &hashes)) return UnmarshalAliveIndexDocument(text);
  // The views point into the caller's text, so they are copied into strings the index owns.
  return AliveIndex{version, std::vector<std::string>(hashes.begin(), hashes.end())};
}

// Calls add for each hash in text order and returns the version. The view passed to add is to be
// used or copied during the call: on the fallback path it points into an index that is gone on
// return. Hashes are handed over after the whole text was read, so a text that fails to parse adds
// nothing.
base::Result<int64_t> UnmarshalAliveIndexInto(std::string_view text, const std::function<void(std::string_view)>& add) {
  int64_t version;
  std::vector<std::string_view> hashes;
  if (!AliveIndexScanner(text).Read(&version, &hashes)) {
    auto idx = UnmarshalAliveIndexDocument(text);
    if (!idx.ok()) return idx.error();
    for (const auto& h : idx->Hashes) add(h);
    return idx->Version;
  }
  for (std::string_view h : hashes) add(h);
  return version;
}

}  // namespace ombrel::simple
