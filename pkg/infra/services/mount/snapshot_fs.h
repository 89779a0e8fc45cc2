// The snapshot file system: one snapshot of one source (or one folder of
// it, the scope) as a read-only file system, for the mount hosts.
//
// Listings are fetched lazily through the directory loader, one folder at a
// time, top-down from the nearest folder already known, and kept for the
// life of the mount (a snapshot does not change). File contents are never
// fetched by Stat, ReadDir or Open: a handle's read fetches, through the
// file loader, only the pieces its range covers and holds one piece at a
// time. Every change is refused with platform::ErrFSPermission.
//
// Mount paths are only ever keys of the in-memory maps and of the
// manifest's folder map: "..", NUL and "\" never reach the disk.
//
// Thread safety: every operation may run from many request tasks at once;
// the maps are guarded by one read-write lock, never held while a loader is
// called (two tasks may fetch one listing at once; the first one stored is
// kept).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/infra/services/mount/snapshot_loaders.h"
#include "pkg/platform/snapshot_fs.h"

namespace tarnel::services {

// The form of every path the file system keeps: one leading "/" dropped,
// every "\" turned into "/", then every "/" at both ends stripped. Inner
// doubled slashes, "." and ".." stay as they are.
std::string normalizePath(std::string_view path);

// The folder holding a path: for the root the root; otherwise the cleaned
// directory part of its normal form (doubled slashes folded, "." and ".."
// resolved), "" for a top-level entry.
std::string parentPath(std::string_view path);

// What the file system tells about an entry of a listing: ModTime is the
// recorded time or `now` when none was recorded; SizeKnown is false when
// the recorded size may not be the content's length.
platform::SnapshotFileInfo mountFileInfo(const webdavFileInfo& e, base::Time now);

class lazySnapshotFS : public platform::SnapshotFS {
 public:
  // scope_path: the snapshot folder shown as the root ("" for the whole
  // snapshot), as the mount service passes it. clock: the time folders and
  // entries without a recorded time show; null: the system clock.
  lazySnapshotFS(std::shared_ptr<webdavFileLoader> loader, std::shared_ptr<webdavDirLoader> dir_loader,
                 std::string scope_path, MountLogWriter mount_log = nullptr,
                 std::shared_ptr<base::Clock> clock = base::SystemClock());

  base::Result<platform::SnapshotFileInfo> Stat(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<platform::SnapshotFileInfo>> ReadDir(const base::Context& ctx,
                                                                std::string_view name) override;
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context& ctx, std::string_view name) override;
  // With the snapshot's manifest loaded, straight over its folder map: no
  // listing is built or kept; every folder in path order, then the files
  // folder by folder in that order (each folder's in the manifest's order),
  // names as stored, each file opened from its entry. Otherwise through the
  // listings, as SnapshotFS::Walk does.
  base::Status Walk(const base::Context& ctx, std::string_view path,
                    const std::function<base::Status(const platform::SnapshotWalkEntry&)>& visit) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view name) override;
  base::Status RemoveAll(const base::Context& ctx, std::string_view name) override;
  base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to) override;

  // The path as the directory loader sees it: the scope path, "/" and the
  // normal form; the scope alone for the root; the normal form alone
  // without a scope.
  std::string resolvePath(std::string_view path) const;

 private:
  using listing = std::shared_ptr<const std::vector<webdavFileInfo>>;
  struct found {
    listing entries;  // null: not found
  };
  // What one path is, looked up under the read lock.
  struct lookup {
    std::optional<webdavFileInfo> file;
    bool knownDir = false;
    listing entries;
  };
  // A stored listing; `indexed` once its entries are in fileMap and
  // knownDirs.
  struct dirState {
    listing entries;
    bool indexed = false;
  };
  lookup find(const std::string& path);
  void indexLocked(const std::string& key, dirState& d);
  listing cacheDirLocked(const std::string& dir, std::vector<webdavFileInfo> entries);
  base::Result<found> ensureDirLoaded(const base::Context& ctx, const std::string& dir);
  // A path after fetching, as far as needed, the listings above it: its
  // file entry, or its listing (fetched when not stored), or not found.
  struct resolved {
    std::optional<webdavFileInfo> file;
    listing entries;  // for a folder
  };
  base::Result<resolved> resolveEntry(const base::Context& ctx, const std::string& path);

  std::shared_ptr<webdavFileLoader> loader;
  std::shared_ptr<webdavDirLoader> dirLoader;
  std::string scopePath;
  MountLogWriter mountLog;
  std::shared_ptr<base::Clock> clock;

  mutable std::shared_mutex mu;  // guards the three maps
  std::map<std::string, dirState, std::less<>> dirCache;
  std::unordered_map<std::string, webdavFileInfo> fileMap;
  std::set<std::string> knownDirs;  // the root from the start
};

std::shared_ptr<lazySnapshotFS> NewLazySnapshotFS(std::shared_ptr<webdavFileLoader> loader,
                                                  std::shared_ptr<webdavDirLoader> dir_loader, std::string scope_path,
                                                  MountLogWriter mount_log = nullptr,
                                                  std::shared_ptr<base::Clock> clock = base::SystemClock());

// One snapshot of a source over the blobs of a local repository, as a
// request handler opens it: listings through the snapshot service, pieces
// read from the repository's blob files and opened with its key from the
// helper's key store. An empty repo_path takes the repository of the
// snapshot's first sub-snapshot. The source's cloud id names the folder
// of its manifests (source::CloudIDOf). A remote repository fails its reads.
// With list_through_service, folders are listed through the snapshot
// service's pages alone (webdavDirLoader::ListThroughService): what a file
// system opened for each request of a share wants.
std::shared_ptr<platform::SnapshotFS> NewLocalSnapshotFS(std::shared_ptr<const restoreHelper> blobs,
                                                         std::shared_ptr<snapshot::Service> snap_svc, int64_t source_id,
                                                         const std::string& repo_path, int64_t snap_time,
                                                         const std::string& cloud_id,
                                                         bool list_through_service = false);

}  // namespace tarnel::services
