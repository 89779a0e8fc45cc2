// The snapshot file system and its file and directory handles.
#include "pkg/infra/services/mount/snapshot_fs.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/services/manifest/manifest_reader.h"

namespace tarnel::services {

namespace {

// Serves a snapshot as a tree of paths, with listings kept in maps and file content fetched piece
// by piece. Stat, ReadDir and Open bring a name to its normal form, look it up with find and, on a
// miss, go through ensureDirLoaded, which lists the missing folders from the top down and stores
// them under the map lock. Open then returns a wvdFile or a wvdDir, each with its own cursor over
// the shared loader or stored listing. Walk bypasses the maps when the manifest is loaded and
// reads its folder map directly.
constexpr std::string_view kSnapshotFSComponent = "webdav-fs";

// "a/b/c.txt" gives "c.txt", and a path without a slash gives itself. The empty path is the root
// and shows as "/".
std::string fsBaseName(const std::string& path) {
  if (path.empty()) return "/";
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A file handle: the entry, its pieces, the cursor and the one piece held.
class wvdFile : public platform::SnapshotFile {
 public:
  wvdFile(webdavFileInfo entry, std::shared_ptr<webdavFileLoader> loader, base::Context ctx, MountLogWriter log,
          std::shared_ptr<base::Clock> clock)
      : info(std::move(entry)),
        loader(std::move(loader)),
        ctx(std::move(ctx)),
        mountLog(std::move(log)),
        clock(std::move(clock)) {
    // A constructor cannot return an error, so a failure here is kept: the handle still opens and
    // answers Stat, and ReadAt or a Seek from the end reports it.
    auto p = webdavFileLoader::contentPieces(info);
    if (p.ok()) {
      pieces = std::move(*p);
    } else {
      piecesErr = p.error();
    }
  }

  platform::SnapshotFileInfo Stat() const override {
    auto fi = mountFileInfo(info, clock->Now());
    std::lock_guard lk(mu);
    // The length taken from the pieces wins over the recorded size. Once a read has learned the
    // last piece's size, Stat on this handle tells the real length even if the listing could not.
    if (auto n = knownLength()) {
      fi.Size = *n;
      fi.SizeKnown = true;
    }
    return fi;
  }

  // Copies piece by piece until buf is full or the content ends. With pieces covering 0-9 and
  // 10-14, offset 8 and room for 6 bytes, the first round copies 2 bytes and the second 4. The end
  // shows as a short count or 0, not as an error; a piece that fails to load gives an error even
  // after earlier pieces were copied.
  base::Result<size_t> ReadAt(const base::Context& rctx, int64_t offset, std::span<uint8_t> buf) override {
    if (offset < 0) return base::Error(platform::ErrFSInvalid);
    if (piecesErr) return loadError(*piecesErr);
    // Held across the fetch too, so reads on one handle take turns: each may replace the held
    // piece and fill in a size.
    std::lock_guard lk(mu);
    size_t done = 0;
    int64_t pos = offset;
    while (done < buf.size()) {
      // The first piece that ends after pos (pieces of size 0 end where they
      // start and are passed over).
      auto it = std::upper_bound(pieces.begin(), pieces.end(), pos, [](int64_t p, const snapshot::ChunkRef& c) {
        // A negative size means unknown and counts as reaching past every position, so such a
        // piece has to be the last one. With pieces at 0 (size 10), 10 (size 0) and 10 (size 5),
        // position 10 passes the first two, as 10 < 10 is false, and finds the third.
        return c.Size < 0 || p < c.Offset + c.Size;
      });
      // Past the last piece, or in a gap between two: the read ends with what it has.
      if (it == pieces.end() || it->Offset > pos) break;
      size_t index = static_cast<size_t>(it - pieces.begin());
      auto held = piece(rctx, index);
      if (!held.ok()) return loadError(held.error());
      const auto& bytes = **held;
      int64_t within = pos - it->Offset;
      // The loaded piece ends at or before pos, as when its size was unknown until now. Without
      // this stop the unsigned subtraction below would wrap around.
      if (within >= static_cast<int64_t>(bytes.size())) break;
      size_t n = std::min(buf.size() - done, bytes.size() - static_cast<size_t>(within));
      std::memcpy(buf.data() + done, bytes.data() + within, n);
      done += n;
      pos += static_cast<int64_t>(n);
    }
    return done;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = ReadAt(ctx, readPos, buf);
    if (!n.ok()) {
      base::Log().Error("Read loadData FAILED", {{"component", kSnapshotFSComponent},
                                                 {"error", n.error()},
                                                 {"name", info.Name},
                                                 {"hash", mountShortHash(info.ContentHash)}});
      if (mountLog) {
        mountLog(base::Format("Read loadData FAILED: %s hash=%s err=%v", info.Name, mountShortHash(info.ContentHash),
                              n.error()));
      }
      return n.error();
    }
    // ReadAt reports the end as 0 bytes, which becomes ErrFSEOF here. An empty buffer gets a plain
    // 0, since nothing was asked for.
    if (*n == 0 && !buf.empty()) return base::Error(platform::ErrFSEOF);
    // The cursor moves only after success, so a failed read can be repeated from the same place.
    readPos += static_cast<int64_t>(*n);
    return *n;
  }

  // Whence 0 counts from the start, 1 from the cursor and 2 from the end: with 15 bytes, offset -5
  // and whence 2 give position 10. A position past the end is accepted, and the next Read there
  // reports the end of the file. A refused seek leaves the cursor where it was.
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t from = 0;
    if (whence == 1) {
      from = readPos;
    } else if (whence == 2) {
      // This is the one kind of seek that may fetch content: the last piece, when its size is
      // unknown.
      auto n = length();
      if (!n.ok()) {
        base::Log().Error("Seek loadData FAILED",
                          {{"component", kSnapshotFSComponent}, {"name", info.Name}, {"error", n.error()}});
        return n.error();
      }
      from = *n;
    } else if (whence != 0) {
      // Any other whence goes to the start, whatever the offset.
      offset = 0;
    }
    int64_t pos = 0;
    // Signed overflow is undefined in C++, so the sum is checked while it is made; a large offset
    // from the cursor is refused instead of wrapping to a negative position.
    if (__builtin_add_overflow(from, offset, &pos) || pos < 0) return base::Error(platform::ErrFSInvalid);
    readPos = pos;
    return pos;
  }

  base::Result<std::vector<platform::SnapshotFileInfo>> Readdir(int) override {
    return base::Error(platform::ErrFSInvalid);
  }
  base::Result<size_t> Write(std::span<const uint8_t>) override { return base::Error(platform::ErrFSPermission); }
  // Frees the held piece but keeps the sizes learned so far.
  base::Status Close() override {
    std::lock_guard lk(mu);
    heldIndex = -1;
    held = nullptr;
    return base::OkStatus();
  }

 private:
  // "load blob %s: %w" with the shortened content hash.
  base::Error loadError(const base::Error& cause) const {
    return base::Errorf("load blob %s: %w", mountShortHash(info.ContentHash), cause);
  }

  // The content's length when every piece's size is known (a piece of
  // unknown size learns it when it is read). Caller holds mu.
  std::optional<int64_t> knownLength() const {
    // When the pieces could not be worked out the list is empty too, and must not pass for a file
    // of length 0.
    if (piecesErr) return std::nullopt;
    if (pieces.empty()) return 0;
    const auto& last = pieces.back();
    if (last.Size < 0) return std::nullopt;
    // Pieces lie in offset order, so the end of the last is the length: offset 10 and size 5 make
    // 15.
    return last.Offset + last.Size;
  }

  // The content's length, reading the piece of unknown size if needed.
  base::Result<int64_t> length() {
    if (piecesErr) return loadError(*piecesErr);
    std::lock_guard lk(mu);
    if (auto n = knownLength()) return *n;
    // The list is not empty here, because knownLength would have answered 0, so the index cannot
    // wrap.
    auto p = piece(ctx, pieces.size() - 1);
    if (!p.ok()) return loadError(p.error());
    // A successful fetch has written the last piece's size, so there is a value to take.
    return *knownLength();
  }

  // Piece `index`, held or fetched now in place of the one held. Caller
  // holds mu.
  base::Result<std::shared_ptr<const base::Bytes>> piece(const base::Context& rctx, size_t index) {
    if (heldIndex == static_cast<int64_t>(index) && held) return held;
    // Dropped before the fetch, so the old and the new piece are not in memory together. A failed
    // fetch leaves nothing held, and the next call tries again.
    held = nullptr;  // at most one piece in memory per handle
    heldIndex = -1;
    auto data = loader->LoadChunk(rctx, info, index, pieces[index]);
    if (!data.ok()) return data.error();
    // Replaces the unknown size for good; length() and Stat depend on this.
    if (pieces[index].Size < 0) pieces[index].Size = static_cast<int64_t>(data->size());
    held = std::make_shared<const base::Bytes>(std::move(*data));
    heldIndex = static_cast<int64_t>(index);
    return held;
  }

  // Not changed after construction, so it is read without mu.
  webdavFileInfo info;
  std::shared_ptr<webdavFileLoader> loader;
  base::Context ctx;  // of the Open call: used by Read and Seek
  MountLogWriter mountLog;
  std::shared_ptr<base::Clock> clock;
  std::optional<base::Error> piecesErr;
  int64_t readPos = 0;

  mutable std::mutex mu;  // guards pieces' sizes and the held piece
  std::vector<snapshot::ChunkRef> pieces;
  int64_t heldIndex = -1;
  std::shared_ptr<const base::Bytes> held;
};

// A directory handle over a stored listing.
class wvdDir : public platform::SnapshotFile {
 public:
  wvdDir(std::string name, std::shared_ptr<const std::vector<webdavFileInfo>> children,
         std::shared_ptr<base::Clock> clock)
      : name(std::move(name)), children(std::move(children)), clock(std::move(clock)) {}

  platform::SnapshotFileInfo Stat() const override {
    platform::SnapshotFileInfo fi;
    fi.Name = fsBaseName(name);
    fi.IsDir = true;
    fi.ModTime = clock->Now();
    return fi;
  }
  base::Result<size_t> ReadAt(const base::Context&, int64_t, std::span<uint8_t>) override {
    return base::Error(platform::ErrFSInvalid);
  }
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Error(platform::ErrFSInvalid); }
  base::Result<int64_t> Seek(int64_t, int) override { return base::Error(platform::ErrFSInvalid); }
  // Hands out the listing from the cursor on: with 5 entries, calls with count 2 give 2, 2 and 1
  // entries, then ErrFSEOF. A count of 0 or less gives all that remain, and at the end an empty
  // list without an error.
  base::Result<std::vector<platform::SnapshotFileInfo>> Readdir(int count) override {
    std::vector<platform::SnapshotFileInfo> out;
    size_t remaining = children->size() - readPos;
    if (remaining == 0) {
      if (count > 0) return base::Error(platform::ErrFSEOF);
      return out;
    }
    size_t n = count <= 0 ? remaining : std::min(remaining, static_cast<size_t>(count));
    out.reserve(n);
    const base::Time now = clock->Now();
    for (size_t i = 0; i < n; ++i) out.push_back(mountFileInfo((*children)[readPos + i], now));
    readPos += n;
    return out;
  }
  base::Result<size_t> Write(std::span<const uint8_t>) override { return base::Error(platform::ErrFSPermission); }
  base::Status Close() override { return base::OkStatus(); }

 private:
  std::string name;
  // Shared with the file system's cache and const, so an open handle keeps its listing alive while
  // other handles read it with their own cursors.
  std::shared_ptr<const std::vector<webdavFileInfo>> children;
  std::shared_ptr<base::Clock> clock;
  size_t readPos = 0;
};

}  // namespace

// The file system's form is the manifest's form of a path: one rule for
// both, so mount keys and manifest keys always agree.
std::string normalizePath(std::string_view path) { return normalizeOMBRELPath(path); }

// Cuts after the last slash and cleans what is left: "a/b/c" gives "a/b". For "c" or "a/../c" the
// cleaned form is ".", which is turned into "", the root's key in the maps.
std::string parentPath(std::string_view path) {
  std::string n = normalizePath(path);
  if (n.empty()) return "";
  auto pos = n.rfind('/');
  std::string dir =
      base::CleanPath(pos == std::string::npos ? std::string_view{} : std::string_view(n).substr(0, pos + 1));
  return dir == "." ? "" : dir;
}

platform::SnapshotFileInfo mountFileInfo(const webdavFileInfo& e, base::Time now) {
  platform::SnapshotFileInfo fi;
  fi.Name = e.Name;
  fi.Size = e.Size;
  fi.IsDir = e.IsDir;
  fi.ModTime = e.ModTime.IsZero() ? now : e.ModTime;
  fi.Mode = e.Mode;
  if (!e.IsDir) {
    // Only the last piece counts: the pieces are walked, not collected (a
    // listing asks this of every entry).
    // One capture keeps the visitor within std::function's own storage.
    struct {
      int64_t offset = 0, size = 0;
      bool any = false;
    } last;
    auto st = webdavFileLoader::forEachPiece(e, [&last](int64_t offset, int64_t size, const std::string&) {
      last = {offset, size, true};
    });
    // The recorded size counts as known only if the last piece ends exactly there: offset 10 and
    // size 5 agree with 15, while a piece of unknown size never agrees. Without pieces it must be
    // 0 or less. If the walk over the pieces fails, the flag is left as it was.
    if (st.ok()) fi.SizeKnown = last.any ? last.size >= 0 && last.offset + last.size == e.Size : e.Size <= 0;
  }
  return fi;
}

lazySnapshotFS::lazySnapshotFS(std::shared_ptr<webdavFileLoader> loader, std::shared_ptr<webdavDirLoader> dir_loader,
                               std::string scope_path, MountLogWriter mount_log, std::shared_ptr<base::Clock> clock)
    : loader(std::move(loader)),
      dirLoader(std::move(dir_loader)),
      scopePath(std::move(scope_path)),
      mountLog(std::move(mount_log)),
      clock(clock ? std::move(clock) : base::SystemClock()) {
  // The climb in ensureDirLoaded ends at this entry: the root can be listed without a parent to
  // vouch for it.
  knownDirs.insert("");
}

// With the scope "docs", "/a/" becomes "docs/a" and the root becomes "docs". Keys of the in-memory
// maps leave the scope out; it is added for the directory loader and for manifest lookups.
std::string lazySnapshotFS::resolvePath(std::string_view path) const {
  std::string n = normalizePath(path);
  if (scopePath.empty()) return n;
  if (n.empty()) return scopePath;
  return scopePath + "/" + n;
}

namespace {

// The folders whose entries could be `path`: the root and every folder
// that is a leading part of it ending before a "/".
template <typename F>
void forEachFolderAbove(const std::string& path, F&& f) {
  if (path.empty()) return;
  f(std::string_view{});
  // "a/b/c" yields "a" and "a/b" after the root, but not itself: what a path is stands in the
  // listings above it, not in its own.
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    f(std::string_view(path).substr(0, i));
  }
}

}  // namespace

// Works under the shared lock unless a stored listing above the path is not in the maps yet. The
// result holds copies and a shared listing, so it can be used after the lock is released.
lazySnapshotFS::lookup lazySnapshotFS::find(const std::string& path) {
  auto look = [&] {
    lookup l;
    if (auto f = fileMap.find(path); f != fileMap.end()) l.file = f->second;
    l.knownDir = knownDirs.count(path) > 0;
    if (auto d = dirCache.find(path); d != dirCache.end()) l.entries = d->second.entries;
    return l;
  };
  // A listing's entries are entered in the path maps on the first lookup
  // below its folder, not when it is stored: a listing that is only read
  // (a folder answered whole) costs no map entries.
  bool unindexed = false;
  {
    std::shared_lock rl(mu);
    forEachFolderAbove(path, [&](std::string_view dir) {
      if (auto d = dirCache.find(dir); d != dirCache.end() && !d->second.indexed) unindexed = true;
    });
    if (!unindexed) return look();
  }
  // A shared lock cannot be turned into an exclusive one, so it was released first. Another task
  // may have indexed the same listings in between, which is why the flags are tested again.
  std::unique_lock wl(mu);
  forEachFolderAbove(path, [&](std::string_view dir) {
    if (auto d = dirCache.find(dir); d != dirCache.end() && !d->second.indexed) indexLocked(d->first, d->second);
  });
  return look();
}

// The caller holds mu exclusively. Under the key "a" an entry "b" is entered as "a/b", under the
// root as plain "b". If a file name occurs twice, the later entry stays.
void lazySnapshotFS::indexLocked(const std::string& key, dirState& d) {
  for (const auto& e : *d.entries) {
    std::string name = normalizePath(e.Name);
    std::string full = key.empty() ? name : key + "/" + name;
    if (e.IsDir) {
      knownDirs.insert(full);
    } else {
      fileMap[full] = e;
    }
  }
  d.indexed = true;
}

// The caller holds mu exclusively and must go on with the returned listing, which may be another
// task's and not the entries passed in.
lazySnapshotFS::listing lazySnapshotFS::cacheDirLocked(const std::string& dir, std::vector<webdavFileInfo> entries) {
  std::string key = normalizePath(dir);
  // Two tasks may have fetched one listing at once: the first one stored
  // is kept, so that what a lookup has seen stays.
  if (auto d = dirCache.find(key); d != dirCache.end()) return d->second.entries;
  auto stored = std::make_shared<const std::vector<webdavFileInfo>>(std::move(entries));
  dirCache.emplace(key, dirState{stored, false});
  knownDirs.insert(key);
  return stored;
}

// Climbs to the nearest known folder, then lists on the way back down: for "a/b/c" with nothing
// stored, the root, "a", "a/b" and "a/b/c" in that order. A name that its parent's listing does
// not show as a folder gives a null listing without an error, and the loader is not asked for it.
// Loader errors are not stored, so a later call asks again.
base::Result<lazySnapshotFS::found> lazySnapshotFS::ensureDirLoaded(const base::Context& ctx, const std::string& dir) {
  std::string key = normalizePath(dir);
  auto l = find(key);
  if (l.entries) return found{l.entries};
  if (!l.knownDir && !key.empty()) {
    std::string parent = parentPath(key);
    // Keeps the recursion from calling itself with the same key.
    if (parent != key) {
      auto p = ensureDirLoaded(ctx, parent);
      if (!p.ok()) return p.error();
    }
    // The parent's listing may be stored only now; this second lookup indexes it and shows whether
    // the key is a folder.
    l = find(key);
    if (l.entries) return found{l.entries};
    if (!l.knownDir) return found{};
  }
  std::string resolved = resolvePath(key);
  // No lock is held here, so a slow listing does not block lookups by other tasks.
  auto entries = dirLoader->ListDirectory(ctx, resolved);
  if (!entries.ok()) {
    base::Log().Info(
        "ListDirectory",
        {{"component", kSnapshotFSComponent}, {"dir", key}, {"resolved_dir", resolved}, {"error", entries.error()}});
    if (mountLog) {
      mountLog(base::Format("ListDirectory dir=%q (resolved=%q) err=%v", key, resolved, entries.error()));
    }
    return entries.error();
  }
  base::Log().Debug("ListDirectory returned entries", {{"component", kSnapshotFSComponent},
                                                       {"returned", static_cast<int64_t>(entries->size())},
                                                       {"dir", key},
                                                       {"resolved_dir", resolved}});
  if (mountLog) {
    mountLog(base::Format("ListDirectory dir=%q (resolved=%q) returned %d entries", key, resolved, entries->size()));
  }
  std::unique_lock wl(mu);
  return found{cacheDirLocked(key, std::move(*entries))};
}

// On success exactly one of file and entries is set, and ReadDir and Open rely on that when they
// dereference entries. The path must already be in normal form, like the keys it is compared with.
base::Result<lazySnapshotFS::resolved> lazySnapshotFS::resolveEntry(const base::Context& ctx, const std::string& path) {
  if (path.empty()) {
    auto root = ensureDirLoaded(ctx, "");
    if (!root.ok()) return root.error();
    return resolved{std::nullopt, root->entries};
  }
  auto l = find(path);
  if (l.file) return resolved{l.file, nullptr};
  if (!l.knownDir) {
    auto p = ensureDirLoaded(ctx, parentPath(path));
    if (!p.ok()) return p.error();
    l = find(path);
    if (l.file) return resolved{l.file, nullptr};
    if (!l.knownDir) return base::Error(platform::ErrFSNotExist);
  }
  if (l.entries) return resolved{std::nullopt, l.entries};
  auto own = ensureDirLoaded(ctx, path);
  if (!own.ok()) return own.error();
  if (!own->entries) return base::Error(platform::ErrFSNotExist);
  return resolved{std::nullopt, own->entries};
}

// Fetches at most the listings above the path, not the folder's own. The root is answered without
// any listing, so it has an answer even when the loader fails.
base::Result<platform::SnapshotFileInfo> lazySnapshotFS::Stat(const base::Context& ctx, std::string_view name) {
  std::string path = normalizePath(name);
  platform::SnapshotFileInfo dir;
  dir.IsDir = true;
  dir.ModTime = clock->Now();
  if (path.empty()) {
    dir.Name = "/";
    return dir;
  }
  auto l = find(path);
  if (!l.file && !l.knownDir) {
    auto p = ensureDirLoaded(ctx, parentPath(path));
    if (!p.ok()) return p.error();
    l = find(path);
  }
  if (l.file) return mountFileInfo(*l.file, clock->Now());
  if (l.knownDir) {
    dir.Name = fsBaseName(path);
    return dir;
  }
  return base::Error(platform::ErrFSNotExist);
}

base::Result<std::vector<platform::SnapshotFileInfo>> lazySnapshotFS::ReadDir(const base::Context& ctx,
                                                                              std::string_view name) {
  auto r = resolveEntry(ctx, normalizePath(name));
  if (!r.ok()) return r.error();
  if (r->file) return base::Error(platform::ErrFSInvalid);
  std::vector<platform::SnapshotFileInfo> out;
  out.reserve(r->entries->size());
  const base::Time now = clock->Now();
  for (const auto& e : *r->entries) out.push_back(mountFileInfo(e, now));
  return out;
}

base::Result<std::shared_ptr<platform::SnapshotFile>> lazySnapshotFS::Open(const base::Context& ctx,
                                                                           std::string_view name) {
  std::string path = normalizePath(name);
  base::Log().Debug("OpenFile", {{"component", kSnapshotFSComponent}, {"name", path}});
  auto r = resolveEntry(ctx, path);
  if (!r.ok()) {
    if (path.empty()) {
      base::Log().Debug("OpenFile root ensureDirLoaded", {{"component", kSnapshotFSComponent}, {"error", r.error()}});
    }
    return r.error();
  }
  if (r->file) {
    return std::shared_ptr<platform::SnapshotFile>(std::make_shared<wvdFile>(*r->file, loader, ctx, mountLog, clock));
  }
  if (path.empty()) {
    base::Log().Debug("OpenFile root returned children",
                      {{"component", kSnapshotFSComponent}, {"returned", static_cast<int64_t>(r->entries->size())}});
  }
  return std::shared_ptr<platform::SnapshotFile>(std::make_shared<wvdDir>(path, r->entries, clock));
}

// With folders "", "a" and "a/b", a walk from the root visits "a" and "a/b", then the root's
// files, those of "a" and those of "a/b". The start folder itself is not visited. An error from
// visit ends the walk and is returned.
base::Status lazySnapshotFS::Walk(const base::Context& ctx, std::string_view name,
                                  const std::function<base::Status(const platform::SnapshotWalkEntry&)>& visit) {
  auto m = dirLoader->manifest(ctx);
  if (!m) return SnapshotFS::Walk(ctx, name, visit);
  const std::string root = normalizePath(name);
  const std::string start = resolvePath(root);
  auto top = m->Dirs.find(start);
  if (top == m->Dirs.end() || !top->second) {
    // The root of an empty snapshot has no folder record.
    if (start.empty()) return base::OkStatus();
    // The folder map has no keys for files, so the listings are asked whether the start is a file
    // or nothing at all.
    auto file = resolveEntry(ctx, root);
    if (file.ok() && file->file) return base::Error(platform::ErrFSInvalid);
    return base::Error(platform::ErrFSNotExist);
  }
  const base::Time now = clock->Now();
  // The folders below the start are the keys after it that begin with it
  // and "/" (all keys for the root), in path order.
  const std::string below = start.empty() ? std::string() : start + "/";
  // For the start "a", lower_bound("a/") passes "a" and also "a-b", since "-" sorts before "/".
  // The keys beginning with "a/" then form one unbroken run that ends at a key such as "a0", so
  // the loops can stop at the first key out of scope. For the root, the key "" sorts first and is
  // stepped over.
  auto first = start.empty() ? std::next(m->Dirs.begin(), m->Dirs.count("") ? 1 : 0) : m->Dirs.lower_bound(below);
  auto inScope = [&](const std::string& key) { return below.empty() || key.starts_with(below); };
  // A manifest key as a path below the file system's root.
  auto rel = [&](const std::string& key) {
    // With the scope "docs", "docs/a" becomes "a" and "docs" itself becomes "".
    return scopePath.empty() ? key : key.size() > scopePath.size() ? key.substr(scopePath.size() + 1) : std::string();
  };
  for (auto it = first; it != m->Dirs.end() && inScope(it->first); ++it) {
    if (auto st = ctx.Err(); !st.ok()) return st;
    platform::SnapshotWalkEntry w;
    w.Path = rel(it->first);
    w.Info.Name = fsBaseName(w.Path);
    w.Info.IsDir = true;  // no time is recorded for a folder: ModTime stays zero
    if (auto st = visit(w); !st.ok()) return st;
  }
  auto files = [&](const std::string& key, const ombrel::simple::Dir& d) -> base::Status {
    const std::string dir = rel(key);
    for (const auto& f : d.Files) {
      if (auto st = ctx.Err(); !st.ok()) return st;
      platform::SnapshotWalkEntry w;
      w.Path = dir.empty() ? f.Name : dir + "/" + f.Name;
      // Shared with the Open callback, which the visitor may keep after this round of the loop.
      auto entry = std::make_shared<const webdavFileInfo>(manifestFileInfo(f));
      w.Info = mountFileInfo(*entry, now);
      w.Info.ModTime = entry->ModTime;  // zero when none was recorded
      // Holds a plain pointer to the file system, which must therefore outlive the callback. The
      // copied context becomes the one the handle reads with.
      w.Open = [this, entry, ctx]() -> base::Result<std::shared_ptr<platform::SnapshotFile>> {
        return std::shared_ptr<platform::SnapshotFile>(std::make_shared<wvdFile>(*entry, loader, ctx, mountLog, clock));
      };
      if (auto st = visit(w); !st.ok()) return st;
    }
    return base::OkStatus();
  };
  if (auto st = files(start, *top->second); !st.ok()) return st;
  for (auto it = first; it != m->Dirs.end() && inScope(it->first); ++it) {
    // A key without a record was still visited as a folder above; it just has no files to give.
    if (!it->second) continue;
    if (auto st = files(it->first, *it->second); !st.ok()) return st;
  }
  return base::OkStatus();
}

// The path is not looked at, so a missing one gets the same refusal as an existing one.
base::Status lazySnapshotFS::Mkdir(const base::Context&, std::string_view) { return platform::ErrFSPermission; }
base::Status lazySnapshotFS::RemoveAll(const base::Context&, std::string_view) { return platform::ErrFSPermission; }
base::Status lazySnapshotFS::Rename(const base::Context&, std::string_view, std::string_view) {
  return platform::ErrFSPermission;
}

std::shared_ptr<lazySnapshotFS> NewLazySnapshotFS(std::shared_ptr<webdavFileLoader> loader,
                                                  std::shared_ptr<webdavDirLoader> dir_loader, std::string scope_path,
                                                  MountLogWriter mount_log, std::shared_ptr<base::Clock> clock) {
  return std::make_shared<lazySnapshotFS>(std::move(loader), std::move(dir_loader), std::move(scope_path),
                                          std::move(mount_log), std::move(clock));
}

std::shared_ptr<platform::SnapshotFS> NewLocalSnapshotFS(std::shared_ptr<const restoreHelper> blobs,
                                                         std::shared_ptr<snapshot::Service> snap_svc, int64_t source_id,
                                                         const std::string& repo_path, int64_t snap_time,
                                                         const std::string& cloud_id, bool list_through_service) {
  // The captured pointer keeps the helper alive for as long as the file loader holds this reader.
  MountBlobReader reader = [blobs](const base::Context& ctx, const std::string& repo, const std::string& hash) {
    return blobs->getBlob(ctx, repo, hash);
  };
  auto files = std::make_shared<webdavFileLoader>(reader, blobs->encryptor, blobs->keyStore, snap_svc, source_id,
                                                  snap_time, nullptr, repo_path);
  auto dirs = std::make_shared<webdavDirLoader>(snap_svc, source_id, snap_time, cloud_id, nullptr, nullptr, repo_path);
  // Set before the file system exists, so no listing can have been fetched the other way.
  if (list_through_service) dirs->ListThroughService();
  return NewLazySnapshotFS(files, dirs, "");
}

}  // namespace tarnel::services
