// Source scan: exclusion rules, the walk, and empty directories.
#include "ombrel-core/simple/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace ombrel::simple {

namespace {

// The lstat calls of one folder's entries, the walk's main cost: for a
// large folder they are shared with a few helper threads (started on the
// first such folder, kept for the walk). Each entry is examined relative to
// the open folder, which spares resolving the whole path again.
class folderStats {
 public:
  // Folders with fewer entries are examined by the caller alone.
  static constexpr size_t kShareFrom = 48;
  static constexpr size_t kStep = 16;  // entries claimed at a time

  ~folderStats() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }

  // st[i] and err[i] (0 or the errno) for each names[i] in the folder dir
  // (opened as dirFd, or -1 to use the joined path).
  void Run(int dirFd, const std::string& dir, const std::vector<DirEntry>& names, std::vector<struct stat>& st,
           std::vector<int>& err) {
    st.resize(names.size());
    err.assign(names.size(), 0);
    job j{dirFd, &dir, &names, st.data(), err.data()};
    if (names.size() < kShareFrom || helperCount() == 0) {
      work(j);
      return;
    }
    startHelpers();
    {
      std::lock_guard<std::mutex> l(mu_);
      job_ = &j;
      ++generation_;
    }
    wake_.notify_all();
    work(j);
    std::unique_lock<std::mutex> l(mu_);
    job_ = nullptr;  // no helper takes it up from here
    idle_.wait(l, [&] { return busy_ == 0; });
  }

 private:
  struct job {
    int dirFd;
    const std::string* dir;
    const std::vector<DirEntry>* names;
    struct stat* st;
    int* err;
    std::atomic<size_t> next{0};
  };

  static size_t helperCount() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::min<size_t>(3, hw > 1 ? hw - 1 : 0);
  }

  static void work(job& j) {
    const size_t n = j.names->size();
    for (;;) {
      const size_t from = j.next.fetch_add(kStep);
      if (from >= n) return;
      for (size_t i = from; i < std::min(n, from + kStep); ++i) {
        const std::string& name = (*j.names)[i].name;
        const int rc = j.dirFd >= 0 ? ::fstatat(j.dirFd, name.c_str(), &j.st[i], AT_SYMLINK_NOFOLLOW)
                                    : ::lstat((*j.dir + "/" + name).c_str(), &j.st[i]);
        j.err[i] = rc == 0 ? 0 : errno;
      }
    }
  }

  void startHelpers() {
    if (!helpers_.empty()) return;
    for (size_t i = 0; i < helperCount(); ++i) helpers_.emplace_back([this] { helperLoop(); });
  }

  void helperLoop() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      wake_.wait(l, [&] { return stop_ || (job_ != nullptr && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      job* j = job_;
      ++busy_;
      l.unlock();
      work(*j);
      l.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  job* job_ = nullptr;  // the folder being examined; guarded by mu_
  uint64_t generation_ = 0;
  size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

class Walker {
 public:
  // root: the walked folder as given, the start of every absolute path.
  Walker(const base::Context& ctx, std::string root, const ExcludeRules& rules, const ScanLogContext& log,
         ScanResult* out)
      : root_(std::move(root)), ctx_(ctx), rules_(rules), log_(log), out_(out) {}

  std::optional<base::Error> stopped;

  void ScanError(const std::string& path, const base::Error& err, bool isDir) {
    out_->scanErrors++;
    if (out_->errorPaths.size() < kScanErrorSampleLimit) out_->errorPaths.push_back(path);
    if (isDir) {
      base::Log().Warn("OMBREL scan: skipping directory due to error", {{"source_id", log_.sourceID},
                                                                        {"repo", log_.repo},
                                                                        {"path", path},
                                                                        {"error", err},
                                                                        {"session_id", log_.sessionID}});
    }
  }

  // Visits dir (already examined as a directory) and its contents.
  void Walk(const std::string& abs, const std::string& rel) {
    const uint32_t folder = out_->files.AddFolder(root_, rel);
    auto entries = ReadDirSorted(abs);
    if (!entries.ok()) {
      ScanError(abs, entries.error(), true);
      return;
    }
    // Every entry is examined first, then visited in name order.
    std::vector<struct stat> stats;
    std::vector<int> errs;
    {
      const int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      stats_.Run(fd, abs, *entries, stats, errs);
      if (fd >= 0) ::close(fd);
    }
    for (size_t i = 0; i < entries->size(); ++i) {
      const auto& e = (*entries)[i];
      if (stopped) return;
      if (ctx_.Done()) {
        stopped = ctx_.Err().error();
        return;
      }
      std::string childAbs = abs + "/" + e.name;
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (errs[i] != 0) {
        ScanError(childAbs, fsutil::PathError("lstat", childAbs, errs[i]), false);
        continue;
      }
      Visit(childAbs, childRel, folder, e.name, stats[i]);
    }
  }

  void Visit(const std::string& abs, const std::string& rel, uint32_t folder, std::string_view name,
             const struct stat& st) {
    if (isReparseLink(st, abs)) {
      out_->skippedLinks++;
      if (out_->skippedLinkPaths.size() < kSkippedLinkSampleLimit) out_->skippedLinkPaths.push_back(rel);
      return;
    }
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) return;  // FIFOs, sockets, devices: never opened
    // The exclusion rules come first: an excluded path is never a failed
    // file, whatever its name.
    int64_t size = static_cast<int64_t>(st.st_size);
    if (isDir) {
      if (name == kIgnoreFileName) return;
      if (ShouldSkipDir(rel, rules_.posExcludes, rules_.negExcludes)) return;
    } else {
      if (IsExcluded(rel, rules_.posExcludes, rules_.negExcludes)) return;
      if (IsSizeExcluded(size, rules_.sizeFilters)) return;
    }
    if (!base::ValidUTF8(name)) {
      // Manifests carry UTF-8 names only: the entry (with everything below
      // a directory) is a failed file of the run, never stored renamed.
      std::string escaped = base::Quote(rel);
      out_->failedFiles.push_back(
          {escaped, escaped + ": " + (isDir ? "directory" : "file") + " name is not valid UTF-8"});
      return;
    }
    if (isDir) {
      out_->dirs.push_back(rel);
      Walk(abs, rel);
      return;
    }
    out_->files.Add(folder, name, size, static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<uint32_t>(st.st_mode) & 0x1FF);
  }

 private:
  const std::string root_;
  folderStats stats_;
  const base::Context& ctx_;
  const ExcludeRules& rules_;
  const ScanLogContext& log_;
  ScanResult* out_;
};

}  // namespace

uint32_t ScanFiles::rootIndex(const std::string& root) {
  for (size_t i = 0; i < roots_.size(); ++i) {
    if (roots_[i] == root) return static_cast<uint32_t>(i);
  }
  roots_.push_back(root);
  return static_cast<uint32_t>(roots_.size() - 1);
}

uint32_t ScanFiles::AddFolder(const std::string& root, std::string rel) {
  folders_.push_back(folder{rootIndex(root), std::move(rel)});
  return static_cast<uint32_t>(folders_.size() - 1);
}

void ScanFiles::Add(uint32_t folder, std::string_view name, int64_t size, int64_t mtimeUnix, uint32_t mode) {
  files_.push_back(file{names_.size(), static_cast<uint32_t>(name.size()), folder, size, mtimeUnix, mode});
  names_.append(name);
}

void ScanFiles::RelPath(size_t i, std::string& into) const {
  const file& f = files_[i];
  const std::string& dir = folders_[f.folder].rel;
  into.assign(dir);
  if (!dir.empty()) into += '/';
  into.append(name(f));
}

void ScanFiles::Get(size_t i, scanEntry& into) const {
  const file& f = files_[i];
  RelPath(i, into.relPath);
  into.absPath.assign(roots_[folders_[f.folder].root]);
  into.absPath += '/';
  into.absPath += into.relPath;
  into.size = f.size;
  into.mode = f.mode;
  if (!into.mtimeUnix || *into.mtimeUnix != f.mtimeUnix || into.mtime.empty()) {
    into.mtime = base::Time::FromUnix(f.mtimeUnix).UTC().FormatRFC3339();
  }
  into.mtimeUnix = f.mtimeUnix;
}

scanEntry ScanFiles::At(size_t i) const {
  scanEntry e;
  Get(i, e);
  return e;
}

std::vector<std::string_view> ScanFiles::FoldersWithFiles() const {
  std::vector<bool> used(folders_.size());
  for (size_t i = 0; i < files_.size(); ++i) used[files_[i].folder] = true;
  std::vector<std::string_view> out;
  for (size_t i = 0; i < folders_.size(); ++i) {
    if (used[i]) out.emplace_back(folders_[i].rel);
  }
  return out;
}

void ScanFiles::Merge(const ScanFiles& other) {
  std::map<std::string, size_t> at;
  std::string rel;
  for (size_t i = 0; i < files_.size(); ++i) {
    RelPath(i, rel);
    at.emplace(rel, i);
  }
  // other's folders, added here once each
  std::vector<std::optional<uint32_t>> folderAt(other.folders_.size());
  bool added = false;
  for (size_t i = 0; i < other.files_.size(); ++i) {
    const file& f = other.files_[i];
    auto& to = folderAt[f.folder];
    if (!to) {
      const folder& d = other.folders_[f.folder];
      to = AddFolder(other.roots_[d.root], d.rel);
    }
    const file moved{names_.size(), f.nameLen, *to, f.size, f.mtimeUnix, f.mode};
    names_.append(other.name(f));
    other.RelPath(i, rel);
    auto it = at.find(rel);
    if (it != at.end()) {
      files_[it->second] = moved;
    } else {
      at.emplace(rel, files_.size());
      files_.push_back(moved);
      added = true;
    }
  }
  if (!added) return;
  // Each file in walk order of its relative path; at holds them all.
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(at.size());
  for (const auto& [path, index] : at) order.emplace_back(path, index);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& x, const auto& y) { return walkOrderLess(x.first, y.first); });
  fileBlocks sorted;
  for (const auto& [path, index] : order) sorted.push_back(files_[index]);
  files_ = std::move(sorted);
}

void ScanFiles::Release(size_t upTo) { files_.releaseBefore(upTo); }

bool walkOrderLess(std::string_view a, std::string_view b) {
  for (;;) {
    size_t ea = a.find('/'), eb = b.find('/');
    std::string_view ha = a.substr(0, ea), hb = b.substr(0, eb);
    if (ha != hb) return ha < hb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return ea == std::string_view::npos && eb != ea;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

ExcludeRules loadExcludePatterns(const std::vector<std::string>& excludes, const std::string& scanRoot) {
  auto merged = MergeExcludes(excludes, LoadIgnoreFile(scanRoot));
  auto split = SplitExcludePatterns(merged);
  return ExcludeRules{std::move(split.positives), std::move(split.negations), std::move(split.sizeFilters)};
}

bool isReparseLink(const struct stat& st, const std::string&) { return S_ISLNK(st.st_mode); }

base::Result<ScanResult> scanSourceTree(const base::Context& ctx, const std::string& scanRoot,
                                        const ExcludeRules& rules, const ScanLogContext& log) {
  ScanResult out;
  Walker w(ctx, scanRoot, rules, log, &out);
  if (ctx.Done()) return base::Errorf("walk: %w", ctx.Err().error());
  struct stat st;
  if (::lstat(scanRoot.c_str(), &st) != 0) {
    w.ScanError(scanRoot, fsutil::PathError("lstat", scanRoot, errno), false);
  } else if (S_ISDIR(st.st_mode)) {
    w.Walk(scanRoot, "");
  }
  if (w.stopped) return base::Errorf("walk: %w", *w.stopped);
  if (out.scanErrors > 0) {
    base::Log().Warn("OMBREL scan encountered errors", {{"source_id", log.sourceID},
                                                        {"repo", log.repo},
                                                        {"error_count", out.scanErrors},
                                                        {"sample_paths", base::JoinList(out.errorPaths)},
                                                        {"session_id", log.sessionID}});
  }
  base::Log().Info(
      "OMBREL scan complete",
      {{"source_id", log.sourceID}, {"repo", log.repo}, {"files", out.files.size()}, {"session_id", log.sessionID}});
  return out;
}

void addEmptyDirs(Manifest& m, const ScanFiles& files, const std::vector<std::string>& dirs) {
  // A folder holding a file is not empty, nor is any folder above it.
  std::unordered_set<std::string> nonEmpty;
  for (std::string_view rel : files.FoldersWithFiles()) {
    if (rel.empty()) continue;
    for (size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1)) {
      nonEmpty.emplace(rel.substr(0, i));
    }
    nonEmpty.emplace(rel);
  }
  for (const auto& d : dirs) {
    size_t slash = d.rfind('/');
    if (slash != std::string::npos) nonEmpty.insert(d.substr(0, slash));
  }
  for (const auto& d : dirs) {
    if (nonEmpty.count(d)) continue;
    size_t slash = d.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(d) : std::string_view(d).substr(slash + 1);
    if (last.empty()) continue;
    m.AddEmptyDir(d);
  }
}

}  // namespace ombrel::simple
