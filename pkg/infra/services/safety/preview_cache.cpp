// The preview cache: hand-off records laid over snapshot and folder pages.
#include "pkg/infra/services/safety/preview_cache.h"

#include <algorithm>
#include <mutex>

namespace tarnel::safety {

namespace {

// Records may hold paths such as "docs\b.txt", while folder pages use "/". Left as it is, that
// path would have no parent for parentOf and would show up in the root folder.
std::string slashed(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// The text before the last "/", empty when there is none.
std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? std::string() : p.substr(0, i);
}

// "docs/a.txt" gives "a.txt"; a path without a slash, such as "top.txt", is its own name.
std::string lastElement(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Octal, the directory bit of a Unix file mode: 040755 has it, the regular file mode 0100644 does
// not.
constexpr int64_t kModeDir = 040000;

}  // namespace

// Builds the whole preview before taking the lock, so readers are held up just for the swap at the
// end and never see a half-filled one.
void PreviewCache::SetPreview(const IndexerManifest& m, base::Time now) {
  auto p = std::make_shared<sourcePreview>();
  p->snap = m.ToSnapshotRecord(now);
  p->snapshotTargets = m.ToSnapshotTargets(now);
  for (const auto& f : m.ChangedSummaries) {
    std::string path = slashed(f.RelPath);
    if (path.empty()) continue;
    previewEntry e;
    e.FilePath = path;
    e.FileName = lastElement(path);
    e.ParentDir = parentOf(path);
    e.Size = f.Size;
    e.Hash = f.Hash;
    e.MTime = f.Mtime;
    e.IsDir = (f.Mode & kModeDir) != 0;
    // Each repository gets its own copy under its path, which lets MergeWithDirectory find its
    // list with a single lookup.
    for (const auto& repo : m.RepoPaths) p->entries[repo].push_back(e);
  }
  for (const auto& d : m.EmptyDirs) {
    if (d.RelPath.empty() || d.Name.empty()) continue;
    // An empty folder has no size, hash or time in the preview; those fields keep their defaults.
    previewEntry e;
    e.FilePath = slashed(d.RelPath);
    e.FileName = d.Name;
    e.ParentDir = parentOf(e.FilePath);
    e.IsDir = true;
    for (const auto& repo : m.RepoPaths) p->entries[repo].push_back(e);
  }
  for (const auto& del : m.DeletedPaths) {
    // Deleted paths are matched against page entries as whole strings, so they need the same
    // slashes.
    for (const auto& repo : m.RepoPaths) p->deleted[repo].insert(slashed(del));
  }
  std::unique_lock lk(mu_);
  // A reader that already copied the older pointer goes on with the older preview, which is freed
  // when its last holder lets go.
  sources_[m.SourceID] = std::move(p);
}

void PreviewCache::ClearPreview(int64_t source_id) {
  std::unique_lock lk(mu_);
  sources_.erase(source_id);
}

std::shared_ptr<const PreviewCache::sourcePreview> PreviewCache::applying(int64_t source_id,
                                                                          const std::string& repo_path) const {
  auto it = sources_.find(source_id);
  if (it == sources_.end()) return nullptr;
  const auto& p = it->second;
  // An empty path stands for the source as a whole and matches any preview; a named repository
  // must be among the snapshot's targets.
  if (repo_path.empty()) return p;
  for (const auto& t : p->snapshotTargets) {
    if (t.RepoPath == repo_path) return p;
  }
  return nullptr;
}

bool PreviewCache::HasPreviewSnapshot(int64_t source_id, const std::string& repo_path) const {
  std::shared_lock lk(mu_);
  return applying(source_id, repo_path) != nullptr;
}

int64_t PreviewCache::MergeWithSnapshotCount(int64_t count, int64_t source_id, const std::string& repo_path) const {
  return HasPreviewSnapshot(source_id, repo_path) ? count + 1 : count;
}

snapshot::SnapshotPage PreviewCache::MergeWithSnapshotList(const snapshot::SnapshotPage& page, int64_t source_id,
                                                           const std::string& repo_path, int64_t limit,
                                                           int64_t offset) const {
  std::shared_ptr<const sourcePreview> p;
  {
    std::shared_lock lk(mu_);
    // The copied pointer keeps the preview alive once the lock is released, so the merging and
    // sorting run without it.
    p = applying(source_id, repo_path);
  }
  if (!p) return page;
  // A copy, because the stored preview is shared with other readers and must keep its own status.
  snapshot::Snapshot preview = p->snap;
  preview.Status = "preview";
  for (const auto& s : page.Items) {
    // The same timestamp means the snapshot is already recorded, so the stored item wins and the
    // page goes back untouched.
    if (s.Timestamp == preview.Timestamp) return page;
  }
  std::vector<snapshot::Snapshot> all;
  all.reserve(page.Items.size() + 1);
  all.push_back(std::move(preview));
  all.insert(all.end(), page.Items.begin(), page.Items.end());
  // Newest first: a preview at 3,000,000 lands between stored snapshots at 4,000,000 and
  // 2,000,000.
  std::stable_sort(all.begin(), all.end(),
                   [](const snapshot::Snapshot& a, const snapshot::Snapshot& b) { return a.Timestamp > b.Timestamp; });
  snapshot::SnapshotPage out;
  out.Total = page.Total + 1;
  if (offset < 0) offset = 0;
  // The offset counts from the first merged item, so the page has to start at the newest snapshot.
  // An offset equal to the size gives an empty range; a larger one must not reach the iterator
  // arithmetic.
  if (offset <= static_cast<int64_t>(all.size())) {
    auto from = all.begin() + offset;
    // The limit is compared with what is left before it is added, so the end is never passed. A
    // limit of 0 or less means no cut.
    auto to = limit > 0 && static_cast<int64_t>(all.end() - from) > limit ? from + limit : all.end();
    out.Items.assign(std::make_move_iterator(from), std::make_move_iterator(to));
  }
  out.HasMore = offset + static_cast<int64_t>(out.Items.size()) < out.Total;
  return out;
}

snapshot::DirectoryPage PreviewCache::MergeWithDirectory(const snapshot::DirectoryPage& page, int64_t source_id,
                                                         const std::string& repo_path, const std::string& dir_path,
                                                         int64_t limit, int64_t offset) const {
  std::shared_ptr<const sourcePreview> p;
  {
    std::shared_lock lk(mu_);
    // Looked up by source alone, without applying: the lists are keyed by repository path, so an
    // empty path does not stand for all of them here.
    auto it = sources_.find(source_id);
    if (it != sources_.end()) p = it->second;
  }
  if (!p) return page;
  auto entries = p->entries.find(repo_path);
  auto deleted = p->deleted.find(repo_path);
  if (entries == p->entries.end() && deleted == p->deleted.end()) return page;
  // Static, so that the references below have something lasting to bind to when one of the two
  // lists is absent.
  static const std::vector<previewEntry> kNoEntries;
  static const std::set<std::string> kNoDeleted;
  const auto& list = entries == p->entries.end() ? kNoEntries : entries->second;
  const auto& gone = deleted == p->deleted.end() ? kNoDeleted : deleted->second;

  // These point into the shared preview, which p keeps alive until the function returns.
  std::vector<const previewEntry*> matched;
  std::set<std::string> replaced;
  for (const auto& e : list) {
    if (e.ParentDir != dir_path) continue;
    matched.push_back(&e);
    replaced.insert(e.FilePath);
  }
  std::vector<snapshot::DirectoryEntry> merged;
  if (page.Entries) {
    for (const auto& e : *page.Entries) {
      // Deleted entries go, and so do those the preview has a newer version of, or the name would
      // be listed twice.
      if (gone.count(e.Path) > 0 || replaced.count(e.Path) > 0) continue;
      merged.push_back(e);
    }
  }
  for (const auto* e : matched) {
    snapshot::DirectoryEntry d;
    d.Name = e->FileName;
    d.Path = e->FilePath;
    d.Type = e->IsDir ? "dir" : "file";
    d.Size = e->Size;
    d.Hash = e->Hash;
    d.MTime = e->MTime;
    merged.push_back(std::move(d));
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const snapshot::DirectoryEntry& a, const snapshot::DirectoryEntry& b) {
                     // Folders come before files, and names are compared byte by byte within each
                     // group.
                     bool ad = a.Type == "dir", bd = b.Type == "dir";
                     if (ad != bd) return ad;
                     return a.Name < b.Name;
                   });
  int64_t deletedHere = 0;
  // Counts deletions directly in this folder; "docs/x/y" does not count for "docs".
  for (const auto& g : gone) deletedHere += parentOf(g) == dir_path;

  snapshot::DirectoryPage out;
  out.Entries.emplace();
  if (offset < 0) offset = 0;
  if (offset <= static_cast<int64_t>(merged.size())) {
    auto from = merged.begin() + offset;
    auto to = merged.end();
    if (limit > 0 && static_cast<int64_t>(to - from) > limit) {
      to = from + limit;
      out.HasMore = true;
    }
    out.Entries->assign(std::make_move_iterator(from), std::make_move_iterator(to));
  }
  // Held at zero: a page total of 1 with 4 preview entries and 6 deletions would come to -1.
  out.Total = std::max<int64_t>(0, page.Total + static_cast<int64_t>(matched.size()) - deletedHere);
  // Status is carried over from the page, but ManifestMissing is not and keeps its default.
  out.Status = page.Status;
  return out;
}

}  // namespace tarnel::safety
