// Browse and search from manifests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/infra/services/manifest/manifest_reader.h"

namespace tarnel::services {

namespace {

constexpr int64_t kDefaultPageSize = 100;

// The largest page end (offset and limit) that a search of one snapshot
// answers from the matches up to it alone.
constexpr int64_t kBoundedSearchPage = 65536;

// Where one page lies in `total` entries: from min(offset, total) to
// min(offset + size, total).
struct pageSlice {
  int64_t from = 0, to = 0;
  bool hasMore = false;
};
pageSlice sliceOf(int64_t total, int64_t limit, int64_t offset) {
  const int64_t size = limit > 0 ? limit : kDefaultPageSize;
  const int64_t end = base::SaturatingAdd(std::max<int64_t>(offset, 0), size);
  return {std::min(std::max<int64_t>(offset, 0), total), std::min(end, total), end < total};
}

snapshot::DirectoryPage pageFrame(int64_t total, const pageSlice& slice) {
  snapshot::DirectoryPage p;
  p.Total = total;
  p.HasMore = slice.hasMore;
  p.Status = std::string(snapshot::kListingOK);
  return p;
}

// One page of entries. `entries` may be shared with a cache; the page is a
// copy of its slice.
snapshot::DirectoryPage pageOf(const std::vector<snapshot::DirectoryEntry>& entries, int64_t limit, int64_t offset,
                               bool nullWhenEmpty = false) {
  const int64_t total = static_cast<int64_t>(entries.size());
  const pageSlice slice = sliceOf(total, limit, offset);
  snapshot::DirectoryPage p = pageFrame(total, slice);
  if (!(nullWhenEmpty && entries.empty())) {
    p.Entries = std::vector<snapshot::DirectoryEntry>(entries.begin() + slice.from, entries.begin() + slice.to);
  }
  return p;
}

// A page of a folder listing, sharing the listing so that its answer is
// written from the listing's encoded text. With `from_listing` the entries
// are not copied: the caller reads them from the listing.
snapshot::DirectoryPage pageOf(const Listing& listing, int64_t limit, int64_t offset, bool from_listing) {
  const int64_t total = static_cast<int64_t>(listing->size());
  const pageSlice slice = sliceOf(total, limit, offset);
  snapshot::DirectoryPage p = from_listing ? pageFrame(total, slice) : pageOf(listing->Entries(), limit, offset);
  p.Listing = listing;
  p.ListingFrom = static_cast<size_t>(slice.from);
  p.ListingTo = static_cast<size_t>(slice.to);
  return p;
}

Listing listingOf(std::vector<snapshot::DirectoryEntry> entries) {
  return std::make_shared<const snapshot::SharedListing>(std::move(entries));
}

snapshot::DirectoryPage manifestMissingPage() {
  snapshot::DirectoryPage p;
  p.Entries = std::vector<snapshot::DirectoryEntry>{};
  p.Status = std::string(snapshot::kListingManifestMissing);
  return p;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append("/").append(name);
  return out;
}

// The listing entry of file i of a compact manifest's folder `dir`.
snapshot::DirectoryEntry fileEntry(const std::string& dir, const ombrel::simple::CompactManifest& m, size_t i) {
  const ombrel::simple::FileEntry f = m.ExpandFile(i);
  snapshot::DirectoryEntry e;
  e.Name = f.Name;
  e.Type = "file";
  e.Size = f.Size;
  e.Hash = f.ContentHash;
  e.MTime = m.MtimeMicro(i);
  e.Path = joinPath(dir, f.Name);
  if (!f.Chunks.empty()) {
    std::vector<snapshot::ChunkRef> chunks;
    chunks.reserve(f.Chunks.size());
    int64_t offset = 0;
    for (const auto& c : f.Chunks) {
      chunks.push_back({offset, c.Size, c.Hash});
      offset = base::SaturatingAdd(offset, c.Size);
    }
    e.Chunks = std::move(chunks);
  }
  return e;
}

void sortByPath(std::vector<snapshot::DirectoryEntry>& v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string normalizeOMBRELPath(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

std::vector<snapshot::DirectoryEntry> listDirFromManifest(const ombrel::simple::CompactManifest& m,
                                                          std::string_view dir) {
  const std::string key = normalizeOMBRELPath(dir);
  std::vector<snapshot::DirectoryEntry> out;
  // Only this folder's records are expanded.
  const auto d = m.DirIndex(key);
  if (!d || !m.DirPresent(*d)) return out;
  const auto [first, end] = m.DirFiles(*d);
  out.reserve(m.SubDirs(*d).size() + (end - first));
  for (const auto& sub : m.SubDirs(*d)) {
    snapshot::DirectoryEntry e;
    e.Name = sub;
    e.Type = "dir";
    e.Path = joinPath(key, sub);
    out.push_back(std::move(e));
  }
  for (size_t i = first; i < end; ++i) out.push_back(fileEntry(key, m, i));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool ad = a.Type == "dir", bd = b.Type == "dir";
    if (ad != bd) return ad;
    return a.Name < b.Name;
  });
  return out;
}

base::Result<snapshot::DirectoryPage> manifestFallbackService::BrowseFromManifest(const base::Context& ctx,
                                                                                  const snapshot::BrowseRequest& req) {
  std::string key = req.DirPath;
  if (!key.empty() && key.back() == '/') key.pop_back();
  if (!key.empty() && key.front() == '/') key.erase(0, 1);

  if (req.ExactSnapshot) {
    // Contents are read through these entries: only the snapshot's own
    // manifest may answer, and the cached listings (which may be another
    // snapshot's, shown while this one's is read) are not asked.
    auto got = loadExactManifest(ctx, req.SourceID, req.SnapshotTime, req.RepoPath);
    if (!got.ok()) return base::Errorf("load manifest: %w", got.error());
    Listing listing = listingOf(listDirFromManifest(*got->manifest, key));
    dirCache.Put(req.SourceID, req.SnapshotTime, key, listing);
    return pageOf(listing, req.Limit, req.Offset, req.ReadFromListing);
  }
  if (auto hit = dirCache.Get(req.SourceID, req.SnapshotTime, key)) {
    return pageOf(hit, req.Limit, req.Offset, req.ReadFromListing);
  }
  if (auto near = dirCache.GetNearestSnapshot(req.SourceID, key, req.SnapshotTime)) {
    // Another snapshot's listing answers at once, saying which snapshot it
    // shows; the snapshot's own listing is built in the background (and
    // cached: the provisional one never is under this snapshot's key). The
    // service stays alive until it ends.
    auto self = shared_from_this();
    base::Go(base::Context::Background(), [self, req, key, provisional = near->first](const base::Context&) {
      self->verifyAndRefreshDirCache(req, req.SourceID, req.SnapshotTime, key, provisional);
    });
    snapshot::DirectoryPage page = pageOf(near->first, req.Limit, req.Offset, req.ReadFromListing);
    page.ShownSnapshotTime = near->second;
    return page;
  }
  auto got = loadManifestForSnapshot(ctx, req.SourceID, req.SnapshotTime, req.RepoPath);
  if (!got.ok()) return base::Errorf("load manifest: %w", got.error());
  if (!got->manifest) return manifestMissingPage();
  Listing listing = listingOf(listDirFromManifest(*got->manifest, key));
  if (!isOwnManifest(ctx, req.SourceID, req.SnapshotTime, got->repoPath, got->manifest->Header())) {
    // An older manifest stands in for a missing one: its tree is shown, with
    // the snapshot it belongs to, and not cached as this snapshot's.
    snapshot::DirectoryPage page = pageOf(listing, req.Limit, req.Offset, req.ReadFromListing);
    page.ShownSnapshotTime = manifestTimeMicro(got->manifest->Header());
    return page;
  }
  dirCache.Put(req.SourceID, req.SnapshotTime, key, listing);
  return pageOf(listing, req.Limit, req.Offset, req.ReadFromListing);
}

void manifestFallbackService::verifyAndRefreshDirCache(const snapshot::BrowseRequest& req, int64_t source_id,
                                                       int64_t snapshot_time, const std::string& folder_key,
                                                       const Listing& provisional) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto got = loadManifestForSnapshot(ctx, req.SourceID, req.SnapshotTime, req.RepoPath);
  const bool own =
      got.ok() && got->manifest && isOwnManifest(ctx, source_id, snapshot_time, got->repoPath, got->manifest->Header());
  cancel();
  if (!own) {
    // The listing of another snapshot must not keep answering for this one.
    dirCache.RemoveIfSame(source_id, snapshot_time, folder_key, provisional);
    return;
  }
  dirCache.Put(source_id, snapshot_time, folder_key, listingOf(listDirFromManifest(*got->manifest, folder_key)));
}

base::Status manifestFallbackService::forEachManifestMatch(const base::Context& ctx,
                                                           const ombrel::simple::CompactManifest& m,
                                                           const std::string& query,
                                                           const std::function<bool(size_t, size_t)>& on_match) {
  const std::string q = lowerASCII(query);
  // A text without "/" that occurs in "folder/name" occurs in the folder or
  // in the name: only a text with "/" needs the joined path.
  const bool spansSegments = q.find('/') != std::string::npos;
  // Names are matched in the compact form's lower-cased arena; nothing of a
  // match is expanded here.
  std::string joined;
  for (size_t d = 0; d < m.DirCount(); ++d) {
    if (!m.DirPresent(d)) continue;
    if (auto st = ctx.Err(); !st.ok()) return st.error();
    const auto [first, end] = m.DirFiles(d);
    if (first == end) continue;
    const std::string lowerDir = lowerASCII(m.DirKey(d));
    if (q.empty() || lowerDir.find(q) != std::string::npos) {
      for (size_t i = first; i < end; ++i) {
        if (!on_match(d, i)) return base::OkStatus();
      }
      continue;
    }
    if (!spansSegments || lowerDir.empty()) {
      if (!m.ForEachNameMatch(d, q, [&](size_t i) { return on_match(d, i); })) return base::OkStatus();
      continue;
    }
    for (size_t i = first; i < end; ++i) {
      const std::string_view lowerName = m.LowerName(i);
      joined.assign(lowerDir).append("/").append(lowerName);
      if (lowerName.find(q) == std::string_view::npos && joined.find(q) == std::string::npos) continue;
      if (!on_match(d, i)) return base::OkStatus();
    }
  }
  return base::OkStatus();
}

base::Result<std::vector<snapshot::DirectoryEntry>> manifestFallbackService::collectManifestMatches(
    const base::Context& ctx, const ombrel::simple::CompactManifest& m, const std::string& query, int64_t maximum) {
  std::vector<snapshot::DirectoryEntry> out;
  std::string dir;
  size_t dirOf = SIZE_MAX;
  auto st = forEachManifestMatch(ctx, m, query, [&](size_t d, size_t i) {
    if (d != dirOf) {
      dir.assign(m.DirKey(d));
      dirOf = d;
    }
    out.push_back(fileEntry(dir, m, i));
    return maximum <= 0 || static_cast<int64_t>(out.size()) < maximum;
  });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<snapshot::DirectoryPage> manifestFallbackService::searchManifestFiles(
    const base::Context& ctx, const ombrel::simple::CompactManifest& m, const std::string& query, int64_t limit,
    int64_t offset) {
  const int64_t maximum = base::SaturatingAdd(base::SaturatingAdd(limit, offset), int64_t{100});
  auto matches = collectManifestMatches(ctx, m, query, maximum);
  if (!matches.ok()) return matches.error();
  sortByPath(*matches);
  return pageOf(*matches, limit, offset, /*nullWhenEmpty=*/true);
}

base::Result<snapshot::DirectoryPage> manifestFallbackService::SearchFromManifest(const base::Context& ctx,
                                                                                  const snapshot::SearchRequest& req) {
  auto got = loadManifestForSnapshot(ctx, req.SourceID, req.SnapshotTime, req.RepoPath);
  if (!got.ok()) return base::Errorf("load manifest: %w", got.error());
  if (!got->manifest) return manifestMissingPage();
  return searchManifestFiles(ctx, *got->manifest, req.Query, req.Limit, req.Offset);
}

namespace {

// One match of a search across snapshots: a file of the first loaded
// manifest, held as its place there, or a file of a later one, expanded
// when it was found (`owned`: its path and entry) so that its manifest
// need not stay loaded.
struct searchHit {
  const ombrel::simple::CompactManifest* m = nullptr;
  size_t dir = 0;   // the folder's index in m
  size_t file = 0;  // the file's index in m
  const std::pair<std::string, snapshot::DirectoryEntry>* owned = nullptr;
  std::string_view dirKey() const { return owned ? std::string_view() : m->DirKey(dir); }
  std::string_view name() const { return owned ? std::string_view(owned->first) : m->FileName(file); }
};

// A path is the folder key, "/" and the name, or the name alone where the
// folder key is empty; the three parts of a hit's path.
struct searchPathParts {
  std::string_view p[3];
  explicit searchPathParts(const searchHit& h) {
    p[0] = h.dirKey();
    p[1] = p[0].empty() ? std::string_view() : std::string_view("/");
    p[2] = h.name();
  }
};

// The joined paths of a and b compared byte by byte without being joined:
// below 0 when a's sorts first, 0 when they are the same path. Two files of
// one folder are ordered by their names, and folder keys that differ
// within their common length by that byte; only the rest (one key the
// start of the other, a file of the top folder) is walked byte by byte.
int searchPathCompare(const searchHit& a, const searchHit& b) {
  if (!a.owned && !b.owned && a.m == b.m && a.dir == b.dir) {
    const int c = a.name().compare(b.name());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // The names (a record each) are read only when the keys leave it open.
  const std::string_view da = a.dirKey(), db = b.dirKey();
  const size_t common = std::min(da.size(), db.size());
  if (common > 0) {
    if (const int c = std::memcmp(da.data(), db.data(), common); c != 0) return c < 0 ? -1 : 1;
  }
  const searchPathParts x(a), y(b);
  size_t pa = 0, ia = common, pb = 0, ib = common;
  for (;;) {
    while (pa < 3 && ia == x.p[pa].size()) ++pa, ia = 0;
    while (pb < 3 && ib == y.p[pb].size()) ++pb, ib = 0;
    if (pa == 3 || pb == 3) return (pa == 3 ? 0 : 1) - (pb == 3 ? 0 : 1);
    const auto ca = static_cast<unsigned char>(x.p[pa][ia]), cb = static_cast<unsigned char>(y.p[pb][ib]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++ia;
    ++ib;
  }
}

bool searchPathBefore(const searchHit& a, const searchHit& b) { return searchPathCompare(a, b) < 0; }

// FNV-1a over the joined path, whichever form the hit holds.
struct searchHitHash {
  size_t operator()(const searchHit& h) const {
    uint64_t x = 14695981039346656037ULL;
    for (std::string_view part : searchPathParts(h).p) {
      for (char c : part) x = (x ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return static_cast<size_t>(x);
  }
};
struct searchHitSamePath {
  bool operator()(const searchHit& a, const searchHit& b) const { return searchPathCompare(a, b) == 0; }
};

}  // namespace

base::Result<snapshot::DirectoryPage> manifestFallbackService::SearchAcrossSnapshots(
    const base::Context& ctx, const snapshot::GlobalSearchRequest& req,
    const std::vector<snapshot::Snapshot>& snapshots) {
  // mergeSearchMatches: each path once, from the newest snapshot in which it
  // matched; paths missing from the first loaded snapshot are deleted. A
  // path taken from a later snapshot did not match in the first one (it
  // would have been taken there), so it is the deleted kind. The first
  // snapshot's matches are held as places in its manifest and expanded only
  // for the page asked for; a later snapshot's new paths (the deleted
  // files, usually few) are expanded as they are found, and its manifest
  // is let go.
  CompactPtr first;
  int64_t firstTime = 0;
  // One snapshot and a page near the start: only the paths up to the
  // page's end are kept, in a heap whose top is the last of them, and the
  // rest is counted; a broad text's million matches are then never held.
  const int64_t pageEnd = sliceOf(INT64_MAX, req.Limit, req.Offset).to;
  const bool bounded = snapshots.size() == 1 && pageEnd <= kBoundedSearchPage;
  int64_t counted = 0;
  std::vector<searchHit> merged;
  std::unordered_set<searchHit, searchHitHash, searchHitSamePath> taken;
  std::deque<std::pair<std::string, snapshot::DirectoryEntry>> later;
  for (const auto& s : snapshots) {
    if (auto st = ctx.Err(); !st.ok()) return st.error();
    auto got = loadManifestForSnapshot(ctx, req.SourceID, s.Timestamp, req.RepoPath);
    if (!got.ok() || !got->manifest) {
      base::Log().Debug("search: skip snapshot",
                        {{"component", "snapshot"},
                         {"source_id", req.SourceID},
                         {"snapshot_time", s.Timestamp},
                         {"error", got.ok() ? std::string("no manifest") : got.error().message()}});
      continue;
    }
    const ombrel::simple::CompactManifest& m = *got->manifest;
    const bool isFirst = first == nullptr;
    // Room for every file of the first snapshot: the places of a broad
    // text's matches are written once, not moved as the list grows (the
    // room a narrow text leaves unwritten is never touched).
    if (isFirst && !bounded) merged.reserve(m.FileCount());
    // The first snapshot's paths are distinct: they need the set only when
    // later snapshots are merged with them.
    const bool merging = snapshots.size() > 1;
    std::string path;
    auto st = forEachManifestMatch(ctx, m, req.Query, [&](size_t d, size_t i) {
      const searchHit h{&m, d, i, nullptr};
      if (bounded) {
        ++counted;
        if (static_cast<int64_t>(merged.size()) < pageEnd) {
          merged.push_back(h);
          std::push_heap(merged.begin(), merged.end(), searchPathBefore);
        } else if (searchPathBefore(h, merged.front())) {
          std::pop_heap(merged.begin(), merged.end(), searchPathBefore);
          merged.back() = h;
          std::push_heap(merged.begin(), merged.end(), searchPathBefore);
        }
        return true;
      }
      if (isFirst) {
        merged.push_back(h);
        if (merging) taken.insert(h);
        return true;
      }
      if (taken.count(h)) return true;
      const std::string_view dir = m.DirKey(d);
      path.assign(dir);
      if (!dir.empty()) path.push_back('/');
      path.append(m.FileName(i));
      snapshot::DirectoryEntry e = fileEntry(std::string(dir), m, i);
      e.SnapshotTime = s.Timestamp;
      e.IsDeleted = true;
      const auto& kept = later.emplace_back(path, std::move(e));
      const searchHit own{nullptr, 0, 0, &kept};
      taken.insert(own);
      merged.push_back(own);
      return true;
    });
    if (!st.ok()) return st.error();
    if (isFirst) {
      first = got->manifest;
      firstTime = s.Timestamp;
    }
  }
  if (!first) return manifestMissingPage();
  taken.clear();
  const int64_t total = bounded ? counted : static_cast<int64_t>(merged.size());
  const pageSlice slice = sliceOf(total, req.Limit, req.Offset);
  // Only the paths up to the page's end need their order.
  const auto end = merged.begin() + slice.to;
  if (bounded) {
    std::sort_heap(merged.begin(), merged.end(), searchPathBefore);
  } else if (slice.to < total / 2) {
    std::partial_sort(merged.begin(), end, merged.end(), searchPathBefore);
  } else {
    std::sort(merged.begin(), merged.end(), searchPathBefore);
  }
  snapshot::DirectoryPage page = pageFrame(total, slice);
  if (total > 0) {
    std::vector<snapshot::DirectoryEntry> entries;
    entries.reserve(static_cast<size_t>(slice.to - slice.from));
    for (auto it = merged.begin() + slice.from; it != end; ++it) {
      if (it->owned) {
        entries.push_back(it->owned->second);
        continue;
      }
      snapshot::DirectoryEntry e = fileEntry(std::string(it->dirKey()), *first, it->file);
      e.SnapshotTime = firstTime;
      entries.push_back(std::move(e));
    }
    page.Entries = std::move(entries);
  }
  return page;
}

}  // namespace tarnel::services
