// File entries, file contents and change lists from manifests.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/base/sha256.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/manifest/manifest_reader.h"

namespace tarnel::services {

namespace {

// Shortens a hash for messages. A text under eight characters comes back whole, since substr clips
// the length.
std::string shortHash(const std::string& h) { return h.substr(0, 8); }

// Gives the part after the last slash: "dir/a.txt" becomes "a.txt", and a path without a slash is
// returned unchanged.
std::string entryBaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An exact match wins; the tolerant lookup runs only when there is none, so two names it would
// treat alike can still be told apart by their exact spelling.
std::optional<ombrel::simple::FileEntry> findEntry(const ombrel::simple::CompactManifest& m, const std::string& path) {
  auto [e, ok] = m.FindFile(path);
  if (ok) return e;
  auto [t, tok] = m.FindFileTolerant(path);
  if (tok) return t;
  return std::nullopt;
}

// Calls on_change(path, current or null, previous or null) for every new,
// modified (another content hash) and deleted file, folder by folder. A
// path recorded twice counts once, with its first record.
template <class Fn>
void classifyChanges(const ombrel::simple::CompactManifest& cur, const ombrel::simple::CompactManifest* prev,
                     Fn&& on_change) {
  using ombrel::simple::CompactManifest;
  using ombrel::simple::FileEntry;
  // Name -> first index of one folder's files.
  auto firstByName = [](const CompactManifest& m, size_t d, std::unordered_map<std::string_view, size_t>& out) {
    // The keys are views, so the map may be used only while the manifest that owns the names is
    // alive. Clearing first matters because the same map serves one folder after another.
    out.clear();
    if (!m.DirPresent(d)) return;
    const auto [first, end] = m.DirFiles(d);
    out.reserve(end - first);
    // emplace leaves an existing key alone, which is what makes the first record of a repeated
    // name count.
    for (size_t i = first; i < end; ++i) out.emplace(m.FileName(i), i);
  };
  // The root folder has an empty key, so its files get no leading slash: "a.txt", not "/a.txt".
  auto pathOf = [](std::string_view dir, std::string_view name) {
    std::string p(dir);
    if (!dir.empty()) p.push_back('/');
    p.append(name);
    return p;
  };
  std::unordered_map<std::string_view, size_t> here, there;
  for (size_t d = 0; d < cur.DirCount(); ++d) {
    if (!cur.DirPresent(d)) continue;
    firstByName(cur, d, here);
    // A folder the previous manifest lacks leaves `there` empty, so all its files come out as new.
    const auto pd = prev ? prev->DirIndex(cur.DirKey(d)) : std::nullopt;
    if (pd) {
      firstByName(*prev, *pd, there);
    } else {
      there.clear();
    }
    const auto [first, end] = cur.DirFiles(d);
    for (size_t i = first; i < end; ++i) {
      // A later record of a name already seen in this folder is skipped, because the map holds the
      // first index.
      if (here.at(cur.FileName(i)) != i) continue;
      auto it = there.find(cur.FileName(i));
      // A hit in `there` implies that prev is not null, since the map is filled only from prev.
      // Size plays no part: equal hashes mean unchanged.
      if (it != there.end() && cur.SameContentHash(i, *prev, it->second)) continue;
      // Entries are expanded only once a change is certain, so unchanged files cost no full copy.
      // The pointers given to on_change are to locals and end with the call.
      const FileEntry now = cur.ExpandFile(i);
      if (it == there.end()) {
        on_change(pathOf(cur.DirKey(d), now.Name), &now, nullptr);
      } else {
        const FileEntry before = prev->ExpandFile(it->second);
        on_change(pathOf(cur.DirKey(d), now.Name), &now, &before);
      }
    }
  }
  if (!prev) return;
  // The first pass visits only current folders, so deletions need a second pass over the previous
  // ones. A renamed folder therefore shows as deletions under its old path and new files under the
  // other.
  for (size_t d = 0; d < prev->DirCount(); ++d) {
    if (!prev->DirPresent(d)) continue;
    const auto cd = cur.DirIndex(prev->DirKey(d));
    if (cd) {
      firstByName(cur, *cd, here);
    } else {
      here.clear();
    }
    firstByName(*prev, d, there);
    const auto [first, end] = prev->DirFiles(d);
    for (size_t j = first; j < end; ++j) {
      // Reports a name once, by its first previous record, and only if the current folder has no
      // file of that name.
      if (there.at(prev->FileName(j)) != j || here.count(prev->FileName(j))) continue;
      const FileEntry before = prev->ExpandFile(j);
      on_change(pathOf(prev->DirKey(d), before.Name), nullptr, &before);
    }
  }
}

}  // namespace

// Fetches the stored bytes of a blob or chunk together with the repository they came from, since
// the caller must decode them with that repository's key. For a remote path a local repository of
// the source is tried first, then the cloud. `chunk` affects only the wording of errors.
base::Result<manifestFallbackService::localBlob> manifestFallbackService::readStoredBlob(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::string& hash, bool chunk) {
  const char* what = chunk ? "chunk" : "blob";
  // The hash comes from a manifest and becomes part of a file path or object key below, so its
  // form is checked before either is built.
  if (auto st = validateBlobHash(hash); !st.ok()) return st.error();
  if (repository::IsRemotePath(repo_path)) {
    if (auto local = tryReadBlobFromLocalRepo(ctx, source_id, hash)) return std::move(*local);
    if (getCloudBlob) {
      auto data = getCloudBlob(ctx, repo_path, hash);
      if (!data.ok()) return base::Errorf("read cloud %s %s: %w", what, shortHash(hash), data.error());
      return localBlob{std::move(*data), repo_path};
    }
    return base::Errorf("%s %s not found locally or in cloud", what, shortHash(hash));
  }
  // The limit bounds how much one read can load, whatever the size of the file on disk.
  auto data = ombrel::fsutil::ReadFile(ombrel::simple::BlobPath(repo_path, hash), ombrel::simple::kMaxBlobRecordSize);
  if (!data.ok()) return base::Errorf("read %s %s: %w", what, shortHash(hash), data.error());
  return localBlob{std::move(*data), repo_path};
}

base::Result<base::Bytes> manifestFallbackService::decryptAndDecompress(const base::Context& ctx,
                                                                        const std::string& key_repo_path,
                                                                        base::ByteView stored,
                                                                        const std::string& hash) {
  return blobs.decodeBlob(ctx, stored, key_repo_path, hash);
}

// Keeps two outcomes apart: an empty optional means no manifest or no such file, while a failed
// load or another snapshot's manifest standing in is an error.
base::Result<std::optional<snapshot::FileVersion>> manifestFallbackService::GetFileEntry(const base::Context& ctx,
                                                                                         int64_t source_id,
                                                                                         const std::string& repo_path,
                                                                                         int64_t snapshot_time,
                                                                                         const std::string& file_path) {
  auto got = loadManifestForSnapshot(ctx, source_id, snapshot_time, repo_path);
  if (!got.ok()) return got.error();
  if (!got->manifest) return std::optional<snapshot::FileVersion>();
  // Only the snapshot's own manifest answers for it: an older one standing
  // in would describe another snapshot's file.
  if (!isOwnManifest(ctx, source_id, snapshot_time, got->repoPath, got->manifest->Header())) {
    return manifestStandInError(source_id, snapshot_time, got->repoPath, got->manifest->Header());
  }
  const std::string path = normalizeOMBRELPath(file_path);
  auto e = findEntry(*got->manifest, path);
  if (!e) return std::optional<snapshot::FileVersion>();
  snapshot::FileVersion v;
  v.SourceID = source_id;
  // The path is the normalized request, not the manifest's spelling: after a tolerant match,
  // "DOCS\HELLO.TXT" comes back as "DOCS/HELLO.TXT".
  v.FilePath = path;
  v.FileName = entryBaseName(path);
  v.Size = e->Size;
  v.ContentHash = e->ContentHash;
  // Only this one snapshot was consulted, so both times are its own.
  v.FirstSeen = snapshot_time;
  v.LastSeen = snapshot_time;
  v.RepoPath = repo_path;
  return std::optional<snapshot::FileVersion>(std::move(v));
}

// Returns a file's plain content, held whole in memory. The declared size is checked before any
// blob is read and again on the decoded bytes. Unlike GetFileEntry, a missing manifest or file is
// an error here.
base::Result<base::Bytes> manifestFallbackService::ReadFileContent(const base::Context& ctx, int64_t source_id,
                                                                   const std::string& repo_path, int64_t snapshot_time,
                                                                   const std::string& file_path) {
  auto got = loadManifestForSnapshot(ctx, source_id, snapshot_time, repo_path);
  if (!got.ok()) return base::Errorf("load manifest: %w", got.error());
  if (!got->manifest) return base::Errorf("no manifest found for source=%d snap=%d", source_id, snapshot_time);
  if (!isOwnManifest(ctx, source_id, snapshot_time, got->repoPath, got->manifest->Header())) {
    return manifestStandInError(source_id, snapshot_time, got->repoPath, got->manifest->Header());
  }
  const std::string path = normalizeOMBRELPath(file_path);
  auto e = findEntry(*got->manifest, path);
  if (!e) {
    return base::Error::OfKind(
        snapshot::ErrFileNotInSnapshot,
        base::Format("file %s not found in manifest (source=%d snap=%d)", path, source_id, snapshot_time));
  }
  if (e->Size < 0) return base::Errorf("file %s declares invalid size %d", path, e->Size);
  // A file of exactly the limit still passes.
  if (e->Size > kMaxPreviewFileSize) {
    return base::Errorf("file %s declares size %d exceeding the preview limit", path, e->Size);
  }
  if (e->ContentHash.empty() && e->Chunks.empty()) {
    // Locked and unreadable files are recorded with their size but nothing
    // stored: they have no content to serve.
    if (e->Size > 0) return base::Errorf("file %s has no stored content", path);
    return base::Bytes{};
  }
  // Chunks take precedence: when they are present, ContentHash is the hash of the joined content
  // and names no blob to fetch. Blobs are read from got->repoPath, where the manifest was found,
  // which may differ from the path asked for.
  if (!e->Chunks.empty()) return readChunkedFileContent(ctx, source_id, got->repoPath, *e);
  if (auto st = validateBlobHash(e->ContentHash); !st.ok()) return base::Errorf("file %s: %w", path, st.error());
  auto stored = readStoredBlob(ctx, source_id, got->repoPath, e->ContentHash, false);
  if (!stored.ok()) return stored.error();
  // The key belongs to the repository that supplied the bytes, which for a remote path can be a
  // local one.
  auto content = decryptAndDecompress(ctx, stored->repoPath, stored->data, e->ContentHash);
  if (!content.ok()) return content.error();
  // The size can be compared only now, since the stored record may be encrypted or compressed and
  // so differ in length.
  if (static_cast<int64_t>(content->size()) != e->Size) {
    return base::Errorf("size mismatch for %s: expected %d, got %d", path, e->Size, content->size());
  }
  return content;
}

// Joins the chunks in their recorded order. Each is fetched and decoded under its own hash, and
// the result must then match the declared size and, if one is recorded, the hash of the whole
// file.
base::Result<base::Bytes> manifestFallbackService::readChunkedFileContent(const base::Context& ctx, int64_t source_id,
                                                                          const std::string& repo_path,
                                                                          const ombrel::simple::FileEntry& entry) {
  if (entry.Size < 0) return base::Errorf("file declares invalid size %d", entry.Size);
  if (entry.Size > kMaxPreviewFileSize) {
    return base::Errorf("file declares size %d exceeding the preview limit", entry.Size);
  }
  // The buffer grows as chunks arrive, never past the declared size: a
  // manifest cannot make the reader reserve memory it does not fill.
  base::Bytes out;
  base::Sha256Stream whole;
  for (const auto& c : entry.Chunks) {
    // Checked per chunk, so a cancelled request stops between reads rather than after the whole
    // file.
    if (auto st = ctx.Err(); !st.ok()) return st.error();
    if (auto st = validateBlobHash(c.Hash); !st.ok()) return st.error();
    auto stored = readStoredBlob(ctx, source_id, repo_path, c.Hash, true);
    if (!stored.ok()) return stored.error();
    auto plain = decryptAndDecompress(ctx, stored->repoPath, stored->data, c.Hash);
    if (!plain.ok()) return plain.error();
    // Tested before the append: with 3 bytes held, 4 arriving and 5 declared, the read fails at 7
    // and the buffer stays at 3.
    if (static_cast<int64_t>(out.size() + plain->size()) > entry.Size) {
      return base::Errorf("size mismatch for %s: expected %d, got %d", entry.Name, entry.Size,
                          out.size() + plain->size());
    }
    whole.Update(*plain);
    out.insert(out.end(), plain->begin(), plain->end());
  }
  // The loop catches only an excess, so too few bytes show up here.
  if (static_cast<int64_t>(out.size()) != entry.Size) {
    return base::Errorf("size mismatch for %s: expected %d, got %d", entry.Name, entry.Size, out.size());
  }
  // An entry without a whole-file hash relies on its chunks and its size alone.
  if (!entry.ContentHash.empty() && whole.HexFinal() != entry.ContentHash) {
    return base::Errorf("hash mismatch for %s", entry.Name);
  }
  return out;
}

// Finds the manifest to compare with: that of the latest earlier snapshot which still has one.
// Null means there is nothing to compare with.
CompactPtr manifestFallbackService::loadPrevManifest(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                                     const std::string& repo_path) {
  if (!snapshotRepo) return nullptr;
  auto page = snapshotRepo->List(ctx, source_id, snapshot::ListOptions{10000, 0});
  if (!page.ok()) return nullptr;
  std::vector<int64_t> times;
  for (const auto& s : page->Items) {
    // Strictly earlier, so a snapshot is never compared with itself.
    if (s.Timestamp < snapshot_time) times.push_back(s.Timestamp);
  }
  // Sorting through reverse iterators puts the latest time first.
  std::sort(times.rbegin(), times.rend());
  for (int64_t t : times) {
    auto got = loadManifestForSnapshot(ctx, source_id, t, repo_path);
    // A snapshot whose manifest cannot be loaded is passed over and the next older one tried.
    if (got.ok() && got->manifest) return got->manifest;
  }
  return nullptr;
}

// Holding shared pointers keeps both manifests alive during the comparison even if the cache
// evicts them. `previous` is null when no earlier manifest was found.
struct manifestFallbackService::changeSets {
  CompactPtr current;
  CompactPtr previous;
};

// The current manifest is required and its absence is an error; a missing previous one is not, and
// makes every file new.
base::Result<manifestFallbackService::changeSets> manifestFallbackService::compareWithPrevious(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, int64_t snapshot_time) {
  auto got = loadManifestForSnapshot(ctx, source_id, snapshot_time, repo_path);
  if (!got.ok()) return base::Errorf("load manifest: %w", got.error());
  if (!got->manifest) return base::Errorf("manifest not found for source=%d snap=%d", source_id, snapshot_time);
  return changeSets{got->manifest, loadPrevManifest(ctx, source_id, snapshot_time, repo_path)};
}

// Collects every matching change, sorts, then cuts out the page, so Total counts all matches of
// the filter rather than the page. Each call repeats the whole comparison.
base::Result<snapshot::ChangedFilePage> manifestFallbackService::ListChangesFromManifest(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, int64_t snapshot_time,
    const snapshot::ChangeType& change_type, int64_t limit, int64_t offset) {
  auto sets = compareWithPrevious(ctx, source_id, repo_path, snapshot_time);
  if (!sets.ok()) return sets.error();
  std::vector<snapshot::ChangedFile> all;
  classifyChanges(
      *sets->current, sets->previous.get(),
      [&](const std::string& path, const ombrel::simple::FileEntry* now, const ombrel::simple::FileEntry* before) {
        snapshot::ChangedFile c;
        if (now && !before) {
          c.ChangeType = std::string(snapshot::kChangeNew);
        } else if (now) {
          c.ChangeType = std::string(snapshot::kChangeModified);
        } else {
          c.ChangeType = std::string(snapshot::kChangeDeleted);
        }
        if (!change_type.empty() && c.ChangeType != change_type) return;
        c.FilePath = path;
        c.FileName = entryBaseName(path);
        const auto* e = now ? now : before;
        c.Size = e->Size;
        c.ContentHash = e->ContentHash;
        // A deleted file carries its old hash twice, as ContentHash and as PreviousHash.
        if (before) c.PreviousHash = before->ContentHash;
        // A file going from 3 to 10 bytes gives 7, a deleted one of 7 bytes gives -7, and a new
        // one gives 0, not its size.
        c.SizeDelta = now ? (before ? now->Size - before->Size : 0) : -before->Size;
        all.push_back(std::move(c));
      });
  // Changes arrive folder by folder with deletions last. Each path occurs once, so sorting by path
  // gives a fixed order and successive pages fit together.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.FilePath < b.FilePath; });
  const int64_t size = limit > 0 ? limit : 100;
  const int64_t total = static_cast<int64_t>(all.size());
  // Offset 4 with limit 2 of 5 changes gives from 4 and to 5; an offset past the end gives an
  // empty page. Taking the smaller of size and total - from before adding keeps a huge limit from
  // overflowing.
  const int64_t from = std::min(std::max<int64_t>(offset, 0), total);
  const int64_t to = std::min(total, from + std::min(size, total - from));
  snapshot::ChangedFilePage page;
  page.Items.assign(std::make_move_iterator(all.begin() + from), std::make_move_iterator(all.begin() + to));
  page.Total = total;
  page.HasMore = to < total;
  return page;
}

// Uses the same classification as the list, so for the same manifests its counts agree with the
// unfiltered totals there.
base::Result<snapshot::ChangeCounts> manifestFallbackService::CountChangesFromManifest(const base::Context& ctx,
                                                                                       int64_t source_id,
                                                                                       const std::string& repo_path,
                                                                                       int64_t snapshot_time) {
  auto sets = compareWithPrevious(ctx, source_id, repo_path, snapshot_time);
  if (!sets.ok()) return sets.error();
  snapshot::ChangeCounts cc;
  classifyChanges(
      *sets->current, sets->previous.get(),
      [&](const std::string&, const ombrel::simple::FileEntry* now, const ombrel::simple::FileEntry* before) {
        if (!now) {
          ++cc.DeletedCount;
          return;
        }
        // The conditional picks which of the two counters is incremented.
        ++(before ? cc.ChangedFiles : cc.NewFiles);
        // Adds the full current size of new and modified files, not the growth: a file changed
        // from 3 to 10 bytes adds 10.
        cc.NewBytes += now->Size;
      });
  return cc;
}

// The methods above compute changes afresh on each call and keep no result, so there is nothing to
// drop.
void manifestFallbackService::InvalidateChangesCache(int64_t, const std::vector<int64_t>&) {}

}  // namespace tarnel::services
