// Source scan: exclusion rules, the walk, and empty directories.
#include "ombrel-core/simple/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace ombrel::simple {

namespace {

class Walker {
 public:
  Walker(const base::Context& ctx, const ExcludeRules& rules, const ScanLogContext& log, ScanResult* out)
      : ctx_(ctx), rules_(rules), log_(log), out_(out) {}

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
    auto entries = ReadDirSorted(abs);
    if (!entries.ok()) {
      ScanError(abs, entries.error(), true);
      return;
    }
    for (const auto& e : *entries) {
      if (stopped) return;
      if (ctx_.Done()) {
        stopped = ctx_.Err().error();
        return;
      }
      std::string childAbs = abs + "/" + e.name;
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      struct stat st;
      if (::lstat(childAbs.c_str(), &st) != 0) {
        ScanError(childAbs, fsutil::PathError("lstat", childAbs, errno), false);
        continue;
      }
      Visit(childAbs, childRel, st);
    }
  }

  void Visit(const std::string& abs, const std::string& rel, const struct stat& st) {
    if (isReparseLink(st, abs)) {
      out_->skippedLinks++;
      if (out_->skippedLinkPaths.size() < kSkippedLinkSampleLimit) out_->skippedLinkPaths.push_back(rel);
      return;
    }
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) return;  // FIFOs, sockets, devices: never opened
    std::string_view name = std::string_view(rel).substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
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
      scanEntry d;
      d.relPath = rel;
      d.absPath = abs;
      out_->dirs.push_back(std::move(d));
      Walk(abs, rel);
      return;
    }
    scanEntry f;
    f.relPath = rel;
    f.absPath = abs;
    f.size = size;
    f.mtime = base::Time::FromUnix(st.st_mtim.tv_sec).UTC().FormatRFC3339();
    f.mode = static_cast<uint32_t>(st.st_mode) & 0x1FF;
    out_->files.push_back(std::move(f));
  }

 private:
  const base::Context& ctx_;
  const ExcludeRules& rules_;
  const ScanLogContext& log_;
  ScanResult* out_;
};

}  // namespace

ExcludeRules loadExcludePatterns(const std::vector<std::string>& excludes, const std::string& scanRoot) {
  auto merged = MergeExcludes(excludes, LoadIgnoreFile(scanRoot));
  auto split = SplitExcludePatterns(merged);
  return ExcludeRules{std::move(split.positives), std::move(split.negations), std::move(split.sizeFilters)};
}

bool isReparseLink(const struct stat& st, const std::string&) { return S_ISLNK(st.st_mode); }

base::Result<ScanResult> scanSourceTree(const base::Context& ctx, const std::string& scanRoot,
                                        const ExcludeRules& rules, const ScanLogContext& log) {
  ScanResult out;
  Walker w(ctx, rules, log, &out);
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

void addEmptyDirs(Manifest& m, const std::vector<scanEntry>& files, const std::vector<scanEntry>& dirs) {
  std::unordered_set<std::string> nonEmpty;
  for (const auto& f : files) {
    const std::string& p = f.relPath;
    for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) nonEmpty.insert(p.substr(0, i));
  }
  for (const auto& d : dirs) {
    size_t slash = d.relPath.rfind('/');
    if (slash != std::string::npos) nonEmpty.insert(d.relPath.substr(0, slash));
  }
  for (const auto& d : dirs) {
    if (nonEmpty.count(d.relPath)) continue;
    size_t slash = d.relPath.rfind('/');
    std::string_view last =
        slash == std::string::npos ? std::string_view(d.relPath) : std::string_view(d.relPath).substr(slash + 1);
    if (last.empty()) continue;
    m.AddEmptyDir(d.relPath);
  }
}

}  // namespace ombrel::simple
