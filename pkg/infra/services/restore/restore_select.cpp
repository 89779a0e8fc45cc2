// Restore selection: which files of a manifest a task writes, and the path
// tests that keep a restore inside its destination.
#include <string_view>
#include <unordered_set>

#include "ombrel-core/simple/exclude.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::services {

namespace {

// Compares whole elements between separators, so "a/../b" matches while "a..b" does not. For
// "a/.." the elements are "a" and then "..", the last one ending at the end of the path.
bool hasDotDotElement(std::string_view path, char sep) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    // The last element has no separator after it. Ending it at path.size() moves start past the
    // end, which stops the loop.
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The length test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Sends one warning for a whole list instead of one per file: count is the full number, while
// files holds at most the first ten. An empty list logs nothing.
void warnList(std::string_view msg, int64_t source_id, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> first(paths.begin(), paths.begin() + std::min<size_t>(paths.size(), 10));
  base::Log().Warn(
      msg, {{"source_id", source_id}, {"count", static_cast<int64_t>(paths.size())}, {"files", base::JoinList(first)}});
}

}  // namespace

// Splits on each separator in turn, since "a\..\b" is a single element when split on '/' alone.
bool isTraversalPath(std::string_view path) { return hasDotDotElement(path, '\\') || hasDotDotElement(path, '/'); }

// Compares cleaned text only and does not consult the file system, so links are not resolved. The
// character after the root must be '/', which keeps "/data/ab" out of "/data/a". A path equal to
// the root counts as inside.
bool isPathInside(const std::string& path, const std::string& root) {
  const std::string p = base::CleanPath(path);
  const std::string r = base::CleanPath(root);
  if (p == r) return true;
  // The general test below would look for a second '/' at index 1 and reject "/x", so the file
  // system root is handled apart.
  if (r == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Walks the manifest and puts each file through the same order of tests: leftover temporary name,
// the request's selection, stored content, path, conflict. Content is tested after selection, so
// the warning about missing content names only files that were asked for.
std::vector<restore::FileToRestore> selectFilesToRestore(const ombrel::simple::Manifest& m, const std::string& dest,
                                                         const restore::RestoreRequest& req,
                                                         const platform::ConfinedRoot& root, int64_t* kept) {
  if (kept) *kept = 0;
  std::unordered_set<std::string> exact;
  std::vector<std::string> prefixes;
  std::vector<std::string> patterns;
  for (const auto& e : req.RelPaths) {
    exact.insert(e);
    // The slash makes an entry "docs" pick "docs/a.txt" but not "docs2/a.txt".
    prefixes.push_back(e + "/");
    // A wildcard entry stays among the exact names and prefixes too, so a file literally called
    // "a[1].txt" can still be picked by its name.
    if (e.find_first_of("*?[") != std::string::npos) patterns.push_back(e);
  }
  // An empty conflict mode means overwrite. Every other value keeps names that already exist.
  const std::string conflict = req.Conflict.empty() ? "overwrite" : req.Conflict;
  const bool overwrite = conflict == "overwrite";
  std::vector<std::string> residue, contentless;
  std::vector<restore::FileToRestore> out;
  for (const auto& [dirKey, dir] : m.Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      const std::string rel = dirKey.empty() ? f.Name : dirKey + "/" + f.Name;
      // A temporary file that was caught in a backup is not user data, so it is left out and only
      // reported.
      if (endsWith(rel, ombrel::simple::kRestoreTempSuffix)) {
        residue.push_back(rel);
        continue;
      }
      if (!req.RelPaths.empty()) {
        bool picked = exact.count(rel) > 0;
        for (size_t i = 0; !picked && i < prefixes.size(); ++i)
          picked = rel.compare(0, prefixes[i].size(), prefixes[i]) == 0;
        for (size_t i = 0; !picked && i < patterns.size(); ++i) picked = ombrel::simple::MatchPattern(rel, patterns[i]);
        if (!picked) continue;
      }
      // The engine's locked and failed entries: nothing was stored.
      if (f.Size > 0 && f.ContentHash.empty() && f.Chunks.empty()) {
        contentless.push_back(rel);
        continue;
      }
      const std::string destPath = base::CleanPath(dest + "/" + rel);
      // The name test also refuses paths whose cleaned form would stay inside, such as "a/../b".
      if (isTraversalPath(rel) || !isPathInside(destPath, dest)) {
        base::Log().Warn("restore: path traversal blocked, skipping file",
                         {{"source_id", req.SourceID}, {"file", rel}, {"dest", destPath}});
        continue;
      }
      if (!overwrite) {
        auto kind = root.Stat(rel);
        if (!kind.ok() || *kind != platform::EntryKind::kNone) {
          // Counts files left alone because their name already exists, whatever kind of entry
          // holds it. The caller reports the number as SkippedFiles.
          if (kept && kind.ok()) ++*kept;
          continue;
        }
      }
      restore::FileToRestore r;
      r.RelPath = rel;
      r.DestPath = destPath;
      r.Size = f.Size;
      r.Hash = f.ContentHash;
      int64_t offset = 0;
      for (const auto& c : f.Chunks) {
        // Each chunk starts where the one before ended: sizes 4, 6 and 5 give offsets 0, 4 and 10.
        r.Chunks.push_back({offset, c.Size, c.Hash});
        // Hostile sizes are refused by the writer; the offsets only must
        // not overflow on the way there.
        if (__builtin_add_overflow(offset, c.Size, &offset)) offset = INT64_MAX;
      }
      r.Mode = req.PreservePerms ? f.Mode : 0644;
      r.Mtime = f.MtimeMicro();
      r.Overwrite = overwrite;
      out.push_back(std::move(r));
    }
  }
  warnList("restore: skipped restore-tmp residue entries in snapshot manifest", req.SourceID, residue);
  warnList("restore: skipped entries without stored content", req.SourceID, contentless);
  return out;
}

// Applies the request's selection to folders: an entry picks the folder itself, those below it,
// and wildcard matches. Parents of a picked folder are not listed; the caller's MkdirAll makes
// them on the way.
std::vector<std::string> selectFoldersToRestore(const ombrel::simple::Manifest& m, const std::string& dest,
                                                const restore::RestoreRequest& req) {
  std::vector<std::string> out;
  for (const auto& [dirKey, dir] : m.Dirs) {
    // The empty key is the destination itself, which exists before this is called.
    if (dirKey.empty() || !dir) continue;
    if (!req.RelPaths.empty()) {
      bool picked = false;
      for (const auto& e : req.RelPaths) {
        picked =
            dirKey == e || (dirKey.size() > e.size() && dirKey.compare(0, e.size(), e) == 0 && dirKey[e.size()] == '/');
        if (!picked && e.find_first_of("*?[") != std::string::npos) picked = ombrel::simple::MatchPattern(dirKey, e);
        if (picked) break;
      }
      if (!picked) continue;
    }
    const std::string destPath = base::CleanPath(dest + "/" + dirKey);
    // A key that cleans to the destination itself names no folder to make, so it is refused along
    // with those leading outside.
    if (isTraversalPath(dirKey) || !isPathInside(destPath, dest) || destPath == base::CleanPath(dest)) {
      base::Log().Warn("restore: path traversal blocked, skipping folder",
                       {{"source_id", req.SourceID}, {"folder", dirKey}, {"dest", destPath}});
      continue;
    }
    out.push_back(dirKey);
  }
  return out;
}

// Returns the part of the path in front of the metadata folder. With M for that folder's name,
// "/backup/M/manifests/x" gives "/backup". An empty result means no repository could be derived,
// and the caller fails the task on it.
std::string repoPathFromManifestPath(const std::string& manifest_path) {
  const std::string p = base::CleanPath(manifest_path);
  const std::string_view meta = ombrel::simple::kMetaDirName;
  size_t at = p.find("/" + std::string(meta));
  if (at == std::string::npos) {
    at = p.find(meta);
    if (at == std::string::npos || at == 0) return "";
  }
  // Nothing stands in front of the metadata folder, so there is no repository path to return.
  if (at == 0) return "";
  return base::CleanPath(p.substr(0, at));
}

}  // namespace tarnel::services
