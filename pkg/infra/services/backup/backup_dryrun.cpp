// The dry run: what the next backup of a source would do, counted against
// the source's latest manifest in one local repository without writing
// anything. Content is read only for files whose size or modification time
// differ from the manifest.
//
// The walk follows the backup scan: the ignore file of the scan folder is
// merged with the source's patterns once for the whole tree, directories
// are tested by name (and skipped with everything below them), files by
// name and then by size; links are passed over, never followed, and
// directories named like the ignore file are skipped. A name that is not
// valid UTF-8 is an entry that cannot be read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/exclude.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/sha256.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/backup/backup_service_impl.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::services {

namespace {

namespace simple = ombrel::simple;

std::string mtimeText(const struct stat& st) { return base::Time::FromUnix(st.st_mtim.tv_sec).UTC().FormatRFC3339(); }

// SHA-256 of the file's content as 64 lower-case hex digits.
base::Result<std::string> hashFileForDryRun(const std::string& path, int64_t size) {
  base::Sha256Stream md;
  if (size > 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return ombrel::fsutil::PathError("open", path, errno);
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return ombrel::fsutil::PathError("read", path, e);
      }
      if (n == 0) break;
      md.Update(base::ByteView(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
  }
  return md.HexFinal();
}

struct dryRunWalk {
  const source::Source& src;
  const simple::SplitPatterns& rules;
  const std::unordered_map<std::string, simple::FileEntry>& prev;
  std::unordered_set<std::string>& counted;
  backup::DryRunResult& r;

  void walkError(const std::string& path, const std::string& err) {
    backupLog().Warn("DryRun: walk error", {{"source_id", src.ID}, {"path", path}, {"error", err}});
  }

  base::Status walk(const base::Context& ctx, const std::string& dir, const std::string& rel) {
    if (ctx.Done()) return ctx.Err();
    std::vector<std::string> names;
    {
      DIR* d = ::opendir(dir.c_str());
      if (!d) {
        walkError(dir, ombrel::fsutil::PathError("open", dir, errno).message());
        return base::Status();
      }
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string full = dir + "/" + name;
      std::string relPath = rel.empty() ? name : rel + "/" + name;
      if (!base::ValidUTF8(name)) {
        walkError(base::Quote(full), "file name is not valid UTF-8");
        continue;
      }
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) {
        walkError(full, ombrel::fsutil::PathError("lstat", full, errno).message());
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (name == simple::kIgnoreFileName || simple::ShouldSkipDir(relPath, rules.positives, rules.negations)) {
          r.ExcludedDirs++;
          continue;
        }
        if (auto s = walk(ctx, full, relPath); !s.ok()) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      int64_t size = st.st_size;
      if (simple::IsExcluded(relPath, rules.positives, rules.negations) ||
          simple::IsSizeExcluded(size, rules.sizeFilters)) {
        r.ExcludedFiles++;
        continue;
      }
      r.TotalFiles++;
      r.TotalBytes += size;
      counted.insert(relPath);
      auto it = prev.find(relPath);
      if (it == prev.end()) {
        r.NewFiles++;
        r.NewBytes += size;
        continue;
      }
      if (it->second.Size == size && it->second.Mtime == mtimeText(st)) {
        r.UnchangedFiles++;
        r.CachedBytes += size;
        continue;
      }
      auto h = hashFileForDryRun(full, size);
      if (!h.ok()) {
        backupLog().Warn("DryRun: failed to hash file",
                         {{"source_id", src.ID}, {"path", relPath}, {"error", h.error()}});
        r.ChangedFiles++;
        r.NewBytes += size;
      } else if (*h == it->second.ContentHash) {
        r.UnchangedFiles++;
        r.CachedBytes += size;
      } else {
        r.ChangedFiles++;
        r.NewBytes += size;
      }
    }
    return base::Status();
  }
};

}  // namespace

base::Result<std::string> backupService::resolveDryRunScanPath(const base::Context& ctx, const source::Source& src) {
  // A plugin source's data is its own folder, which the run backs up
  // directly: the dry run scans the same folder.
  if (src.SourceType.empty() || src.SourceType == "plugin") return src.Path;
  std::string dir = base::Format("%s/virtual/%d", d.DataDir, src.ID);
  if (src.SourceType == "notion") {
    if (auto ec = makeVirtualDir(dir)) return base::Errorf("create virtual scan dir: %w", base::Error(ec.message()));
    if (!d.VirtualSyncer) return base::Errorf("notion syncer not available for source %d", src.ID);
    if (auto n = d.VirtualSyncer->SyncToDir(ctx, src.ID, dir); !n.ok()) {
      return base::Errorf("notion sync for dry run: %w", n.error());
    }
    return dir;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Errorf("dry run not supported for unsynced virtual source %d (source_type=%s)", src.ID,
                        src.SourceType);
  }
  return dir;
}

base::Result<backup::DryRunResult> backupService::DryRun(const base::Context& ctx, int64_t id) {
  auto got = readSource(*d.SourceRepo, ctx, id);
  if (!got.ok()) return got.error();
  const source::Source src = *got;
  if (src.RepoPaths.empty()) return base::Errorf("no repository paths configured for source %d", id);
  std::string repo = src.RepoPaths[0];
  if (repository::IsRemotePath(repo) && src.RepoPaths.size() > 1) repo = src.RepoPaths[1];
  if (repository::IsRemotePath(repo)) repo = base::Format("%s/local-repos/%d", d.DataDir, src.ID);
  auto scan = resolveDryRunScanPath(ctx, src);
  if (!scan.ok()) return scan.error();

  std::unordered_map<std::string, simple::FileEntry> prev;
  // The folder the backups write: the source's cloud id (one taken over or
  // imported keeps its own), as the engine run names it.
  auto list = simple::ListManifests(simple::MetaDir(repo), engineCloudID(src, d.DeviceID));
  std::shared_ptr<simple::Manifest> latest;
  base::Status loadErr;
  if (!list.ok()) {
    loadErr = list.error();
  } else {
    for (const auto& m : list->manifests) {
      if (!latest || m->Timestamp > latest->Timestamp) latest = m;
    }
    if (!latest) loadErr = base::Error("no manifests found");
  }
  if (!loadErr.ok()) {
    backupLog().Warn("DryRun: failed to load latest manifest, treating as first backup",
                     {{"source_id", src.ID}, {"repo", repo}, {"error", loadErr.error()}});
  } else {
    for (const auto& [dirPath, dir] : latest->Dirs) {
      if (!dir) continue;
      for (const auto& f : dir->Files) {
        std::string key = (dirPath.empty() || dirPath == ".") ? f.Name : dirPath + "/" + f.Name;
        prev[key] = f;
      }
    }
  }
  const base::Time started = clock->Now();
  backup::DryRunResult r;
  r.SourceID = src.ID;
  r.SourceName = src.Name;
  auto rules = simple::SplitExcludePatterns(simple::MergeExcludes(src.ExcludePatterns, simple::LoadIgnoreFile(*scan)));
  std::unordered_set<std::string> counted;
  dryRunWalk w{src, rules, prev, counted, r};
  if (auto st = w.walk(ctx, *scan, ""); !st.ok()) return base::Errorf("dry run walk failed: %w", st.error());
  for (const auto& [path, f] : prev) {
    if (counted.count(path)) continue;
    r.DeletedFiles++;
    r.TotalFiles++;
    r.TotalBytes += f.Size;
  }
  r.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().Sub(started)).count();
  return r;
}

}  // namespace tarnel::services
