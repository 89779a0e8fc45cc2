// Source scan: exclusion rules, the walk, and empty directories.
#include "ombrel-core/simple/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace ombrel::simple {

namespace {

// The folders of the walk read and examined ahead of it: each folder's
// entries (read and sorted) and every entry's lstat, the walk's main cost.
// The walk names the folders it will enter, in the order it enters them,
// before it visits the entries of the folder that holds them (Ahead); a few
// helper threads (started on the first such folder, kept for the walk) read
// them while the walk handles the folders before, holding at most
// kAheadEntries entries and kAheadFolders folders that the walk has not
// taken yet. Take gives the walk a folder's examination, whether a helper
// has finished it, is at it (the walk then shares its lstat calls and
// waits) or has not begun it (the walk does it itself). The lstat calls of
// a large folder are shared by every thread that is free, so that one
// folder of many entries is examined by several. Each entry is examined
// relative to the open folder, which spares resolving the whole path again.
class folderReader {
 public:
  // Folders with fewer entries are examined by one thread.
  static constexpr size_t kShareFrom = 256;
  static constexpr size_t kStep = 16;  // entries claimed at a time
  static constexpr size_t kAheadEntries = 8192;
  static constexpr size_t kAheadFolders = 64;

  struct examined {
    base::Result<std::vector<DirEntry>> entries = std::vector<DirEntry>{};
    std::vector<struct stat> st;  // for each entry
    std::vector<int> err;         // 0 or the errno of its lstat
  };

  ~folderReader() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      stopping_.store(true);
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
    // Folders left by a walk that stopped may still hold their folder open.
    for (auto& [abs, j] : jobs_) {
      if (j->fd >= 0) ::close(j->fd);
    }
  }

  // The folders (absolute paths) the walk enters next, in that order,
  // before any named earlier and not taken yet. Until a helper begins one
  // it is only its path.
  void Ahead(std::vector<std::string> folders) {
    if (folders.empty() || helperCount() == 0) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      waiting_.push_front({std::move(folders), 0});
      startHelpers();
    }
    wake_.notify_all();
  }

  // The examination of the folder abs, taken out of the reader.
  examined Take(const std::string& abs) {
    std::unique_lock<std::mutex> l(mu_);
    std::shared_ptr<job> j;
    if (auto it = jobs_.find(abs); it != jobs_.end()) {
      j = it->second;
    } else {
      // Not begun: it is the next folder waiting (the walk enters them in
      // the order named), or one never named.
      dropEmptyGroups();
      if (!waiting_.empty() && waiting_.front().paths[waiting_.front().next] == abs) ++waiting_.front().next;
      j = std::make_shared<job>();
      j->abs = abs;
      jobs_.emplace(abs, j);
      readAndExamine(l, j);
    }
    while (j->s != state::done) {
      if (j->s == state::examining && j->next.load() < j->n) {
        l.unlock();
        examine(*j);
        l.lock();
        continue;
      }
      done_.wait(l);
    }
    jobs_.erase(abs);
    if (j->ahead) {
      --aheadFolders_;
      aheadEntries_ -= j->n;
      l.unlock();
      wake_.notify_one();
    }
    return std::move(j->out);
  }

 private:
  enum class state { reading, examining, done };
  struct job {
    std::string abs;
    state s = state::reading;
    bool ahead = false;  // claimed by a helper before the walk asked for it
    examined out;
    int fd = -1;
    size_t n = 0;                 // entries to examine
    std::atomic<size_t> next{0};  // the first entry no thread has claimed
    size_t finished = 0;          // entries examined; guarded by mu_
  };

  static size_t helperCount() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::min<size_t>(kHelpers, hw > 1 ? hw - 1 : 0);
  }
  static constexpr size_t kHelpers = 5;

  // The folder's entries, and the folder opened for their lstat calls
  // (without it each entry's whole path is resolved).
  static void read(job& j) {
    j.out.entries = ReadDirSorted(j.abs);
    if (!j.out.entries.ok()) return;
    j.n = j.out.entries->size();
    j.out.st.resize(j.n);
    j.out.err.assign(j.n, 0);
    if (j.n > 0) j.fd = ::open(j.abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  // After read, under mu_: the entries are open to examination, by every
  // free thread for a large folder.
  void publish(const std::shared_ptr<job>& j) {
    if (j->ahead) aheadEntries_ += j->n;
    // The walk may be waiting for this folder: to take it, or to share it.
    done_.notify_all();
    if (j->n == 0) {
      j->s = state::done;
      return;
    }
    j->s = state::examining;
    if (j->n >= kShareFrom && !helpers_.empty()) {
      shared_.push_back(j);
      wake_.notify_all();
    }
  }

  // Examines entries of j, kStep at a time, while any are left; the thread
  // that examines the last closes the folder.
  void examine(job& j) {
    size_t did = 0;
    for (;;) {
      // A walk that stopped takes nothing more: the folder is left, and
      // closed when the reader goes.
      if (stopping_.load(std::memory_order_relaxed)) return;
      // Only a thread holding a claim may look at the entries: once all are
      // examined the walk takes them.
      const size_t from = j.next.fetch_add(kStep);
      if (from >= j.n) break;
      const size_t to = std::min(j.n, from + kStep);
      const auto& names = *j.out.entries;
      for (size_t i = from; i < to; ++i) {
        const std::string& name = names[i].name;
        const int rc = j.fd >= 0 ? ::fstatat(j.fd, name.c_str(), &j.out.st[i], AT_SYMLINK_NOFOLLOW)
                                 : ::lstat((j.abs + "/" + name).c_str(), &j.out.st[i]);
        j.out.err[i] = rc == 0 ? 0 : errno;
      }
      did += to - from;
    }
    std::lock_guard<std::mutex> l(mu_);
    j.finished += did;
    if (j.finished < j.n || j.s == state::done) return;
    if (j.fd >= 0) ::close(j.fd);
    j.fd = -1;
    j.s = state::done;
    std::erase_if(shared_, [&](const std::shared_ptr<job>& x) { return x.get() == &j; });
    done_.notify_all();
  }

  void startHelpers() {
    if (!helpers_.empty()) return;
    for (size_t i = 0; i < helperCount(); ++i) helpers_.emplace_back([this] { helperLoop(); });
  }

  // A helper shares the examination of a large folder when one is open, and
  // otherwise reads the next folder ahead while there is room.
  void helperLoop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      wake_.wait(l, [&] { return stop_ || sharable() != nullptr || claimable(); });
      if (stop_) return;
      if (std::shared_ptr<job> j = sharable()) {
        l.unlock();
        examine(*j);
        l.lock();
        continue;
      }
      auto j = std::make_shared<job>();
      j->abs = std::move(waiting_.front().paths[waiting_.front().next++]);
      j->ahead = true;
      jobs_.emplace(j->abs, j);
      ++aheadFolders_;
      readAndExamine(l, j);
    }
  }

  // Reads the folder of j, begun by this thread, and examines its entries
  // with any thread that shares them (l, on mu_, is held before and after).
  void readAndExamine(std::unique_lock<std::mutex>& l, const std::shared_ptr<job>& j) {
    l.unlock();
    read(*j);
    l.lock();
    publish(j);
    l.unlock();
    examine(*j);
    l.lock();
  }

  // A large folder with entries no thread has claimed yet.
  std::shared_ptr<job> sharable() const {
    for (const auto& j : shared_) {
      if (j->next.load() < j->n) return j;
    }
    return nullptr;
  }
  bool claimable() {
    dropEmptyGroups();
    return !waiting_.empty() && aheadEntries_ < kAheadEntries && aheadFolders_ < kAheadFolders;
  }
  // Under mu_: the groups at the front whose folders are all begun go.
  void dropEmptyGroups() {
    while (!waiting_.empty() && waiting_.front().next == waiting_.front().paths.size()) waiting_.pop_front();
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  // Every folder begun and not taken, by absolute path; guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<job>> jobs_;
  // The folders named and not begun, in the walk's order: each Ahead's
  // folders from next on, the last named first.
  struct group {
    std::vector<std::string> paths;
    size_t next;
  };
  std::deque<group> waiting_;
  std::vector<std::shared_ptr<job>> shared_;    // large folders being examined
  size_t aheadFolders_ = 0, aheadEntries_ = 0;  // claimed by helpers, not taken
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // stop_, read without mu_ between entries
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
    folderReader::examined ex = reader_.Take(abs);
    if (!ex.entries.ok()) {
      ScanError(abs, ex.entries.error(), true);
      return;
    }
    // Every entry is examined first, then visited in name order. The
    // folders the visit will enter are read ahead meanwhile.
    const std::vector<DirEntry>& entries = *ex.entries;
    std::vector<std::string> ahead;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (ex.err[i] != 0 || !S_ISDIR(ex.st[i].st_mode)) continue;
      const std::string& name = entries[i].name;
      std::string childAbs = abs + "/" + name;
      if (isReparseLink(ex.st[i], childAbs)) continue;
      if (entersFolder(rel.empty() ? name : rel + "/" + name, name)) ahead.push_back(std::move(childAbs));
    }
    reader_.Ahead(std::move(ahead));
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (stopped) return;
      if (ctx_.Done()) {
        stopped = ctx_.Err().error();
        return;
      }
      std::string childAbs = abs + "/" + e.name;
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (ex.err[i] != 0) {
        ScanError(childAbs, fsutil::PathError("lstat", childAbs, ex.err[i]), false);
        continue;
      }
      Visit(childAbs, childRel, folder, e.name, ex.st[i]);
    }
  }

  // Whether the walk enters the folder rel (its last name name): the
  // ignore file's name, excluded folders and names that are not UTF-8 are
  // never entered.
  bool entersFolder(const std::string& rel, std::string_view name) const {
    return name != kIgnoreFileName && !ShouldSkipDir(rel, rules_.posExcludes, rules_.negExcludes) &&
           base::ValidUTF8(name);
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
  folderReader reader_;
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
