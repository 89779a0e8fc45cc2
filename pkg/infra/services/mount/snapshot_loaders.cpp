// The directory and file loaders of a mounted snapshot.
#include "pkg/infra/services/mount/snapshot_loaders.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/snapshot/listing.h"
#include "pkg/infra/services/mount/snapshot_fs.h"

namespace tarnel::services {

namespace {

// Answers two requests for a mounted snapshot: the entries of a folder, and the plaintext of one
// stored piece of a file. A listing first resolves the repository path, then makes one attempt to
// load the snapshot's manifest, and goes to the snapshot service page by page when that gave
// nothing or was switched off. The entries carry their content as pieces or as one hash, which
// forEachPiece turns into offsets and sizes. LoadChunk then reads, decodes and measures each piece
// on its own. Each loader resolves the path behind its own once-guard, so later requests read the
// result without locking.
constexpr std::string_view kLoadersComponent = "webdav-fs";
// The entries asked of the snapshot service per page of a listing.
constexpr int64_t kListPage = 10000;

// Offsets of a chunk list: the sum of the sizes before each (saturating,
// so a hostile size cannot wrap a listing).
std::vector<snapshot::ChunkRef> withOffsets(const std::vector<ombrel::simple::ChunkRef>& chunks) {
  std::vector<snapshot::ChunkRef> out;
  out.reserve(chunks.size());
  int64_t off = 0;
  for (const auto& c : chunks) {
    out.push_back(snapshot::ChunkRef{off, c.Size, c.Hash});
    // Sizes 10, 20 and 30 give offsets 0, 10 and 30. A sum too large for int64 does not fail the
    // listing; forEachPiece ignores these offsets, adds the sizes again and reports the overflow
    // as an error.
    off = base::SaturatingAdd(off, c.Size);
  }
  return out;
}

}  // namespace

// Starting at position 0 keeps substr from throwing on an empty or short hash. LoadChunk relies on
// this, since it shortens the hash before validating it.
std::string mountShortHash(const std::string& hash) { return hash.substr(0, 8); }

const std::string& mountRepoPath::ensure(const base::Context& ctx,
                                         const std::function<void(const std::string&)>& after) {
  std::call_once(once, [&] {
    // A path given to the constructor wins, and the service is then not asked at all.
    if (repoPath.empty() && snapSvc) {
      auto subs = snapSvc->GetDetails(ctx, sourceID, snapTime);
      if (subs.ok() && !subs->empty()) repoPath = subs->front().RepoPath;
    }
    // Runs even when the path stayed empty, so the callback must accept an empty string. It must
    // not call ensure on this object again: a nested call_once on the same flag would deadlock.
    if (after) after(repoPath);
  });
  // Reading without a lock is sound because call_once orders the write before every return from
  // it, and nothing writes the path afterwards.
  return repoPath;
}

// --- directory loader ------------------------------------------------------

webdavDirLoader::webdavDirLoader(std::shared_ptr<snapshot::Service> snap_svc, int64_t source_id, int64_t snap_time,
                                 std::string cloud_id, MountManifestReader manifest_reader, MountLogWriter mount_log,
                                 std::string repo_path)
    : repo(std::move(snap_svc), source_id, snap_time, std::move(repo_path)),
      cloudID(std::move(cloud_id)),
      manifestReader(std::move(manifest_reader)),
      mountLog(std::move(mount_log)) {}

webdavDirLoader::~webdavDirLoader() = default;

std::shared_ptr<const ombrel::simple::Manifest> webdavDirLoader::manifest(const base::Context& ctx) {
  // Loaded once, apart from the repository's resolution: listings through
  // the service resolve the repository first, and a walk then still reads
  // the manifest.
  const std::string& path = repo.ensure(ctx);
  // A failed load also uses up the flag: ombrelManifest then stays null and each later listing
  // goes to the service.
  std::call_once(manifestOnce, [&] { loadManifest(path); });
  return ombrelManifest;
}

base::Result<std::vector<webdavFileInfo>> webdavDirLoader::ListDirectory(const base::Context& ctx,
                                                                         const std::string& dir) {
  // The flag is tested first so that listing through the service never triggers the manifest load.
  // Once a manifest is there it alone decides: a folder it lacks is not looked up in the service.
  if (!throughService && manifest(ctx)) return listFromOMBRELManifest(dir);
  return listFromDB(ctx, dir);
}

void webdavDirLoader::loadManifest(const std::string& path) {
  if (path.empty()) return;
  // Without a cloud id the decimal source id names the manifest folder, so source 7 looks under
  // "7".
  std::string cloud = cloudID.empty() ? std::to_string(repo.sourceID) : cloudID;
  // The snapshot time is in microseconds and manifest names begin with whole seconds:
  // 1700000000654321 gives "1700000000_". The underscore keeps a longer number with the same
  // leading digits from matching.
  std::string prefix = std::to_string(repo.snapTime / 1000000) + "_";
  if (!repository::IsCloudPath(path)) {
    loadLocalManifest(path, cloud, prefix);
  } else if (manifestReader) {
    loadCloudManifest(path, cloud, prefix);
  } else {
    base::Log().Info("loadManifest: cloud repo but no manifestReader, cannot load manifest",
                     {{"component", kLoadersComponent}});
  }
}

void webdavDirLoader::loadLocalManifest(const std::string& path, const std::string& cloud_id,
                                        const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(path), cloud_id);
  std::error_code ec;
  // With the error code a missing folder does not throw; the method returns and listings fall back
  // to the service.
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order. Sorting makes the choice repeatable when several
  // manifests match.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!name.starts_with(prefix) || !(name.ends_with(".json") || name.ends_with(".json.zst"))) continue;
    auto m = ombrel::simple::LoadManifest(dir + "/" + name);
    // An unreadable manifest, or below one with an unparsable time, only rules itself out; the
    // search goes on with the next name.
    if (!m.ok()) continue;
    auto t = base::ParseRFC3339((*m)->Timestamp);
    if (!t.ok()) continue;
    // The name only narrows the search; the time recorded inside decides. Equality in whole
    // seconds is enough, so a manifest stamped 1700000000 s matches snapshot time
    // 1700000000654321.
    if (t->UnixMicro() == repo.snapTime || t->Unix() == repo.snapTime / 1000000) {
      base::Log().Info("loadManifest: loaded OMBREL manifest",
                       {{"component", kLoadersComponent},
                        {"source_id", repo.sourceID},
                        {"files", static_cast<int64_t>((*m)->Stats.FileCount)}});
      ombrelManifest = std::move(*m);
      return;
    }
  }
}

void webdavDirLoader::loadCloudManifest(const std::string& path, const std::string& cloud_id,
                                        const std::string& prefix) {
  // The result is kept for the loader's whole life, so the read does not use the first caller's
  // context: a cancelled request could otherwise leave the mount without its manifest.
  auto data = manifestReader(base::Context::Background(), path, ombrel::simple::ManifestDirKey(cloud_id) + prefix);
  if (!data.ok()) {
    base::Log().Info("loadManifest: failed to read manifest from cloud, falling back to DB",
                     {{"component", kLoadersComponent}, {"error", data.error()}});
    return;
  }
  base::Bytes bytes = std::move(*data);
  if (ombrel::compress::IsZstdFrame(bytes)) {
    auto dec = ombrel::compress::SharedBlobZstd()->Decompress(bytes);
    // If decompression fails, the bytes go on unchanged and the parser's verdict counts. Plain
    // JSON skips this step.
    if (dec.ok()) bytes = std::move(*dec);
  }
  auto m = ombrel::simple::LoadManifestFromData(bytes);
  if (!m.ok()) {
    base::Log().Error("loadManifest: failed to parse OMBREL manifest from cloud",
                      {{"component", kLoadersComponent}, {"error", m.error()}});
    return;
  }
  base::Log().Info("loadManifest: loaded OMBREL manifest from cloud",
                   {{"component", kLoadersComponent},
                    {"source_id", repo.sourceID},
                    {"files", static_cast<int64_t>((*m)->Stats.FileCount)}});
  // The log above reads the statistics through m, so the move has to come after it.
  ombrelManifest = std::move(*m);
}

// Requires a loaded manifest, since the pointer is dereferenced unchecked; ListDirectory makes
// sure of it. It only reads, so concurrent listings need no lock.
std::vector<webdavFileInfo> webdavDirLoader::listFromOMBRELManifest(const std::string& dir) const {
  std::vector<webdavFileInfo> out;
  auto it = ombrelManifest->Dirs.find(normalizePath(dir));
  // A folder key with a null value is treated like a missing folder.
  if (it == ombrelManifest->Dirs.end() || !it->second) return out;
  const auto& d = *it->second;
  out.reserve(d.SubDirs.size() + d.Files.size());
  for (const auto& name : d.SubDirs) {
    // The manifest gives sub-folders as bare names, so their size, time and mode keep the
    // defaults.
    webdavFileInfo e;
    e.Name = name;
    e.IsDir = true;
    out.push_back(std::move(e));
  }
  for (const auto& f : d.Files) out.push_back(manifestFileInfo(f));
  return out;
}

webdavFileInfo manifestFileInfo(const ombrel::simple::FileEntry& f) {
  webdavFileInfo e;
  e.Name = f.Name;
  e.Size = f.Size;
  e.ContentHash = f.ContentHash;
  e.ModTime = f.MtimeTime();
  e.Mode = f.Mode;
  // The new vector is moved into shared storage, so copies of the entry share one list of pieces.
  e.Chunks = withOffsets(f.Chunks);
  return e;
}

base::Result<std::vector<webdavFileInfo>> webdavDirLoader::listFromDB(const base::Context& ctx,
                                                                      const std::string& dir) {
  if (!repo.snapSvc) return base::Error("list directory: snapshot service not available");
  snapshot::BrowseRequest req;
  req.SourceID = repo.sourceID;
  req.RepoPath = repo.ensure(ctx);
  req.SnapshotTime = repo.snapTime;
  // The service takes absolute paths: "docs/2024" becomes "/docs/2024" and the top folder ""
  // becomes "/".
  req.DirPath = "/" + dir;
  req.Limit = kListPage;
  req.ReadFromListing = true;
  req.ExactSnapshot = true;
  // Fills what both page forms have in common. Pieces are left to the branches below, because one
  // shares them and the other moves them.
  auto entry = [](const snapshot::DirectoryEntry& de) {
    webdavFileInfo e;
    e.Name = de.Name;
    e.Size = de.Size;
    e.IsDir = de.Type == "dir";
    e.ContentHash = de.Hash;
    e.ModTime = base::Time::FromUnixMicro(de.MTime).Local();
    return e;
  };
  // The whole folder, a page at a time.
  std::vector<webdavFileInfo> out;
  for (;;) {
    // The offset is the number of entries gathered so far, so out must hold nothing else. A folder
    // of 20005 entries is asked for at 0, 10000 and 20000.
    req.Offset = static_cast<int64_t>(out.size());
    auto page = repo.snapSvc->BrowseDirectory(ctx, req);
    // An error on a later page discards the earlier ones: the caller gets the whole folder or an
    // error, never a part.
    if (!page.ok()) return page.error();
    // Contents are read from these entries: another snapshot's tree, or
    // none, never passes for this snapshot's.
    if (page->Status == snapshot::kListingManifestMissing) {
      return base::Errorf("list directory %q: no manifest found for source=%d snap=%d", dir, repo.sourceID,
                          repo.snapTime);
    }
    // A shown time of 0 names no other snapshot and is let through.
    if (page->ShownSnapshotTime != 0 && page->ShownSnapshotTime != repo.snapTime) {
      return base::Errorf("list directory %q: the listing shows snapshot %d, not %d", dir, page->ShownSnapshotTime,
                          repo.snapTime);
    }
    const size_t had = out.size();
    // A page of a shared folder listing is read in place, and the entries'
    // pieces stay in it: nothing of a large folder is copied twice.
    if (const auto& listing = page->Listing;
        listing && !page->Entries && page->ListingFrom <= page->ListingTo && page->ListingTo <= listing->size()) {
      const auto& all = listing->Entries();
      out.reserve(had + (page->ListingTo - page->ListingFrom));
      for (size_t i = page->ListingFrom; i < page->ListingTo; ++i) {
        webdavFileInfo e = entry(all[i]);
        if (all[i].Chunks) {
          // The pointer addresses the entry's pieces but owns the listing, so the whole listing
          // stays in memory while one such entry lives.
          e.Chunks = chunkList::Shared(std::shared_ptr<const chunkList::list>(listing, &*all[i].Chunks));
        }
        out.push_back(std::move(e));
      }
    } else if (page->Entries) {
      out.reserve(had + page->Entries->size());
      for (auto& de : *page->Entries) {
        webdavFileInfo e = entry(de);
        if (de.Chunks) e.Chunks = std::move(*de.Chunks);
        out.push_back(std::move(e));
      }
    }
    // A page that promises more but adds nothing would be asked for again at the same offset
    // forever, so it ends the listing.
    if (!page->HasMore || out.size() == had) return out;
  }
}

// --- file loader -----------------------------------------------------------

webdavFileLoader::webdavFileLoader(MountBlobReader blob_reader, std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
                                   std::shared_ptr<vault::KeyStore> key_store,
                                   std::shared_ptr<snapshot::Service> snap_svc, int64_t source_id, int64_t snap_time,
                                   MountLogWriter mount_log, std::string repo_path)
    : blobReader(std::move(blob_reader)),
      mountLog(std::move(mount_log)),
      repo(std::move(snap_svc), source_id, snap_time, std::move(repo_path)) {
  blobs.encryptor = std::move(encryptor);
  blobs.keyStore = std::move(key_store);
}

webdavFileLoader::~webdavFileLoader() = default;

// The visitor may already have received pieces when an error comes back, so callers must drop what
// they gathered on failure.
base::Status webdavFileLoader::forEachPiece(const webdavFileInfo& entry, const pieceVisitor& f) {
  if (!entry.Chunks.empty()) {
    int64_t off = 0;
    for (size_t i = 0; i < entry.Chunks.size(); ++i) {
      const auto& c = entry.Chunks[i];
      if (c.Size < 0) return base::Errorf("file %s: chunk %d has negative size %d", entry.Name, i, c.Size);
      f(off, c.Size, c.Hash);
      // Checked after the visit, so the end of the last piece must fit as well. Sizes INT64_MAX
      // and 2 are both visited, at 0 and INT64_MAX, and then the file fails.
      if (__builtin_add_overflow(off, c.Size, &off)) return base::Errorf("file %s: chunk sizes overflow", entry.Name);
    }
    return base::OkStatus();
  }
  if (!entry.ContentHash.empty()) {
    // Any negative size becomes -1, which makes LoadChunk skip its length check. A recorded size
    // of 0 still yields a piece, whose content must then be empty.
    f(0, entry.Size < 0 ? -1 : entry.Size, entry.ContentHash);
    return base::OkStatus();
  }
  if (entry.Size > 0) return base::Errorf("file %s has %d bytes but no stored content", entry.Name, entry.Size);
  return base::OkStatus();
}

base::Result<std::vector<snapshot::ChunkRef>> webdavFileLoader::contentPieces(const webdavFileInfo& entry) {
  std::vector<snapshot::ChunkRef> out;
  out.reserve(entry.Chunks.empty() ? 1 : entry.Chunks.size());
  auto collect = [&out](int64_t offset, int64_t size, const std::string& hash) {
    out.push_back(snapshot::ChunkRef{offset, size, hash});
  };
  if (auto st = forEachPiece(entry, collect); !st.ok()) {
    return st.error();
  }
  return out;
}

base::Result<base::Bytes> webdavFileLoader::LoadChunk(const base::Context& ctx, const webdavFileInfo& entry,
                                                      size_t index, const snapshot::ChunkRef& piece) {
  const std::string shortHash = mountShortHash(piece.Hash);
  if (!blobReader) {
    base::Log().Info("LoadFile: no blob reader", {{"component", kLoadersComponent}, {"name", entry.Name}});
    // Calling an empty std::function would throw, so a missing reader is answered as an ordinary
    // read error.
    return base::Errorf("read chunk %s: %w", shortHash, base::Error("no blob reader"));
  }
  const std::string& repoPath = repo.ensure(ctx);
  // Logs a failed step (the log line's message, the debug line's step) and
  // answers the read's error; no part of the piece is served.
  auto fail = [&](std::string_view message, std::string_view step, const base::Error& cause) {
    base::Log().Error(message, {{"component", kLoadersComponent},
                                {"chunk_index", static_cast<int64_t>(index)},
                                {"hash", shortHash},
                                {"repoPath", repoPath},
                                {"error", cause}});
    if (mountLog) mountLog(base::Format("LoadFile %s FAILED: chunk[%d] hash=%s err=%v", step, index, shortHash, cause));
    return base::Errorf("read chunk %s: %w", shortHash, cause);
  };
  // A hash from a listing names a file or an object key: it is checked
  // before the reader sees it.
  if (auto st = validateBlobHash(piece.Hash); !st.ok()) return fail("LoadFile: invalid chunk hash", "hash", st.error());
  auto stored = blobReader(ctx, repoPath, piece.Hash);
  if (!stored.ok()) return fail("LoadFile: readBlob FAILED chunk[]", "readBlob", stored.error());
  base::Log().Debug("LoadFile: chunk[]", {{"component", kLoadersComponent},
                                          {"chunk_index", static_cast<int64_t>(index)},
                                          {"hash", shortHash},
                                          {"bytes", static_cast<int64_t>(stored->size())}});
  auto plain = blobs.decodeBlob(ctx, *stored, repoPath, piece.Hash);
  if (!plain.ok()) return fail("LoadFile: chunk decode FAILED", "decode", plain.error());
  // A piece recorded with 20 bytes that decodes to 19 fails here; otherwise the offsets of the
  // pieces after it would no longer fit the content.
  if (piece.Size >= 0 && static_cast<int64_t>(plain->size()) != piece.Size) {
    return fail("LoadFile: chunk size differs", "size",
                base::Errorf("content has %d bytes, want %d", plain->size(), piece.Size));
  }
  return plain;
}

}  // namespace tarnel::services
