// Notion mounts: one Notion backup (the live export or one snapshot of a
// Notion source) shown read-only as a folder tree whose files are its pages
// and databases, rendered in the one format chosen for the mount.
//
// - notionMountFS is the tree: built once from the item list, read only
//   afterwards; each opened file is rendered again.
// - notionFuseFS lies over the tree and is what both hosts serve: it learns
//   the real sizes of files (a background pre-cache and on demand), keeps
//   rendered contents in a cache bounded per mount (least recently used out
//   first) and answers a size as known only once the content is known.
// - notionMountManager keeps the table of mounts: a FUSE mount in one of
//   the shared slot folders when FUSE is available, else a loopback WebDAV
//   server that asks for HTTP Basic user "tarnel" and a random per-mount
//   password. It reuses a live mount for the same key, replaces a dead one,
//   sweeps dead ones every 60 s and takes every mount down on Close.
//
// Paths of both file systems are "/"-separated and relative to the root of
// the mount; a backslash counts as "/", leading and trailing "/" are
// dropped, and names are compared exactly (letter case included).
//
// Thread safety: both file systems and the manager may be called from many
// tasks at once; a file handle belongs to the request that opened it, but
// ReadAt may be called from several tasks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/domain/notion/notion.h"
#include "pkg/platform/snapshot_fs.h"

namespace tarnel::snapshot {
class Service;
}
namespace tarnel::mount {
class SlotTable;
class LoopbackServer;
class LoopbackServerFactory;
}  // namespace tarnel::mount
namespace tarnel::app {
struct Container;
}

namespace tarnel::api {

// The ids that stand as path elements (32 hexadecimal digits) in the path
// table but have no title in the title map, each once.
std::vector<std::string> collectUnknownIDsFromPaths(const std::map<std::string, notion::PathInfo>& paths,
                                                    const std::map<std::string, std::string>& titles);

// The path form of the mount: "\" becomes "/", leading and trailing "/"
// are dropped; nothing else is cleaned.
std::string normalizeNotionPath(std::string_view path);

// The file extension of a mount format: ".pdf", ".html", ".json", else ".md".
std::string notionMountExt(const std::string& format);

// An open file of a Notion mount: its content is given, or loaded once at
// the first read (or Seek from the end) and then kept by the handle, so one
// handle always reads one rendering.
class notionMountFile : public platform::SnapshotFile {
 public:
  using loadFn = std::function<base::Result<std::shared_ptr<const std::string>>()>;
  // `info` answers Stat until the content is loaded; `data`, when given, is
  // the content already.
  notionMountFile(std::function<platform::SnapshotFileInfo()> info, loadFn load,
                  std::shared_ptr<const std::string> data = nullptr);
  platform::SnapshotFileInfo Stat() const override;
  base::Result<size_t> ReadAt(const base::Context& ctx, int64_t offset, std::span<uint8_t> buf) override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<std::vector<platform::SnapshotFileInfo>> Readdir(int count) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override;

 private:
  base::Result<std::shared_ptr<const std::string>> data();
  std::function<platform::SnapshotFileInfo()> info_;
  loadFn load_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> data_;
  int64_t pos_ = 0;
};

// An open folder of a Notion mount over its listing.
class notionMountDir : public platform::SnapshotFile {
 public:
  notionMountDir(platform::SnapshotFileInfo self, std::vector<platform::SnapshotFileInfo> entries);
  platform::SnapshotFileInfo Stat() const override { return self_; }
  base::Result<size_t> ReadAt(const base::Context& ctx, int64_t offset, std::span<uint8_t> buf) override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<std::vector<platform::SnapshotFileInfo>> Readdir(int count) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  base::Status Close() override { return base::OkStatus(); }

 private:
  platform::SnapshotFileInfo self_;
  std::vector<platform::SnapshotFileInfo> entries_;
  size_t pos_ = 0;
};

// One entry of the tree.
struct notionFileInfo {
  std::string name;
  int64_t size = 0;
  bool isDir = false;
  base::Time modTime;
};

// The read-only folder tree of one Notion mount.
class notionMountFS : public platform::SnapshotFS {
 public:
  struct Params {
    int64_t sourceID = 0;
    int64_t snapshotTime = 0;  // > 0: page files from that snapshot first
    std::string scopePath;     // a folder of the backup tree; "" the whole tree
    std::string format;        // "markdown", "html", "pdf" or "json"
    std::vector<notion::NotionItemExport> items;
    std::map<std::string, std::string> titleMap;
    // The Notion data directory (<data>): the live export is
    // <data>/virtual/<source id>.
    std::string dataDir;
    // Absent: page files come from the live export only.
    std::shared_ptr<snapshot::Service> snapshots;
  };
  explicit notionMountFS(Params p);

  // Lays the tree out; called once, before the tree is shared.
  void buildTree();

  // The rendered content of a file of the tree.
  base::Result<std::string> resolveFile(const base::Context& ctx, const std::string& path) const;
  // The page record of an item: the snapshot's file first (snapshot > 0),
  // else the live export's.
  base::Result<notion::NotionPageDataExport> loadPageData(const base::Context& ctx,
                                                          const notion::NotionItemExport& item) const;

  // Every file path of the tree, in path order.
  std::vector<std::string> filePaths() const;
  // The entry of a file, or nothing.
  std::optional<notionFileInfo> fileEntry(const std::string& path) const;
  // Whether path is a folder of the tree (the root included).
  bool isDir(const std::string& path) const;
  // A folder's listing: folders first, then files, each by name.
  std::optional<std::vector<notionFileInfo>> listing(const std::string& path) const;

  const std::map<std::string, notion::PathInfo>& pathMap() const { return pathMap_; }
  const std::string& format() const { return p_.format; }

  // platform::SnapshotFS. Files are listed with SizeKnown false (the tree
  // keeps no content); an opened file knows its rendered length.
  base::Result<platform::SnapshotFileInfo> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<platform::SnapshotFileInfo>> ReadDir(const base::Context& ctx,
                                                                std::string_view path) override;
  // Renders a file at opening (its rendering error is the answer).
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context& ctx, std::string_view path) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status RemoveAll(const base::Context& ctx, std::string_view path) override;
  base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to) override;

 private:
  struct dirNode {
    std::map<std::string, std::unique_ptr<dirNode>> children;
    std::vector<notionFileInfo> files;
  };
  void replaceIDPaths(std::map<std::string, notion::PathInfo>& paths) const;
  dirNode* ensureDir(dirNode& root, const std::string& dir);
  void buildDirCache(const dirNode& node, const std::string& path);
  // A name not yet taken in a folder: the wanted one, else with " <id>"
  // before its extension (and a counter after that, should it be taken
  // too).
  std::string uniqueName(std::set<std::string>& taken, const std::string& stem, const std::string& ext,
                         const std::string& id) const;
  platform::SnapshotFileInfo dirInfo(const std::string& path) const;

  Params p_;
  std::map<std::string, notion::PathInfo> pathMap_;
  base::Time builtAt_;
  // Written by buildTree before sharing; read only afterwards.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<notionFileInfo>> dirCache_;
  std::map<std::string, notionFileInfo> fileCache_;
  std::unordered_map<std::string, notion::NotionItemExport> pathToItem_;
  std::set<std::string> loadedDirs_;
  // The item list's page-file lookup (ids as the backup tree names them).
  std::shared_ptr<const notionItemIndex> index_;
};

// Limits of the size and content layer.
struct notionFuseLimits {
  // The pre-cache stops before a file once it holds this many bytes.
  int64_t precacheBytes = int64_t(100) << 20;
  // The content cache holds at most this many bytes; the least recently
  // used contents go first.
  int64_t cacheBytes = int64_t(256) << 20;
};

// The size and content layer over a tree.
class notionFuseFS : public platform::SnapshotFS {
 public:
  // How a listing treats sizes not known yet.
  enum class listedSizes {
    // Listed as not known; found in the background for the next call (a
    // FUSE mount: its files are read with direct_io, so a size is a hint).
    background,
    // Rendered before the listing answers (a WebDAV mount: its clients take
    // a listed length as the file's length, and rclone checks it).
    rendered,
  };
  // Copies the tree's listings; start() begins the pre-cache.
  notionFuseFS(std::shared_ptr<notionMountFS> tree, notionFuseLimits limits = {},
               listedSizes listed = listedSizes::background);
  ~notionFuseFS() override;

  // Starts the size pre-cache in the background (once).
  void start();
  // Ends the context: the pre-cache stops at its next check and no more
  // content is produced in the background. Waits for the pre-cache.
  void unmount();
  // unmount, then drops every cached content.
  void Destroy();
  // Whether unmount or Destroy ran.
  bool ended() const { return ctx_.Done(); }
  // Waits for the background work (pre-cache and listing tasks).
  void waitBackground();

  // Fills in a file's size when it is not known yet (renders it).
  void ensureFileSize(const std::string& path);
  // The known size of a file, or nothing.
  std::optional<int64_t> knownSize(const std::string& path) const;
  // Bytes held by the content cache now.
  int64_t cachedBytes() const;
  // Files the pre-cache rendered or found cached, in its last run.
  int precacheResolved() const { return precacheResolved_.load(); }
  const std::shared_ptr<notionMountFS>& tree() const { return tree_; }

  // platform::SnapshotFS. Stat of a file renders it when its size is not
  // known; ReadDir renders as `listedSizes` says.
  base::Result<platform::SnapshotFileInfo> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<std::vector<platform::SnapshotFileInfo>> ReadDir(const base::Context& ctx,
                                                                std::string_view path) override;
  // Produces nothing; the content comes at the first read.
  base::Result<std::shared_ptr<platform::SnapshotFile>> Open(const base::Context& ctx, std::string_view path) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Status RemoveAll(const base::Context& ctx, std::string_view path) override;
  base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to) override;

  // The content of a file: from the cache, else rendered under the layer's
  // context and stored.
  base::Result<std::shared_ptr<const std::string>> content(const std::string& path);

 private:
  struct sizeEntry {
    int64_t size = 0;
    bool known = false;
  };
  void precacheSizes(const base::Context& ctx);
  std::shared_ptr<const std::string> cached(const std::string& path);
  void store(const std::string& path, std::shared_ptr<const std::string> data);
  void setSize(const std::string& path, int64_t size);
  platform::SnapshotFileInfo infoOf(const std::string& path, const notionFileInfo& e) const;

  std::shared_ptr<notionMountFS> tree_;
  notionFuseLimits limits_;
  listedSizes listed_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::once_flag started_;
  base::WaitGroup wg_;

  mutable std::shared_mutex mu_;  // sizes_
  std::unordered_map<std::string, sizeEntry> sizes_;

  // The content cache: contents by path, most recently used at the front.
  mutable std::mutex dataMu_;
  std::list<std::string> lru_;
  struct cacheSlot {
    std::shared_ptr<const std::string> data;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, cacheSlot> dataCache_;
  int64_t cacheBytes_ = 0;
  std::atomic<int> precacheResolved_{0};
};

// One Notion mount. The first ten fields are what the mount list sends.
struct notionMountEntry {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  std::string ScopePath;
  std::string Format;
  std::string DriveLetter;  // a FUSE mount's slot name; "" for WebDAV
  std::string MountPoint;   // the slot folder, or the WebDAV address with its credential
  std::string MountType;    // "fuse" or "webdav"
  int Port = 0;             // the WebDAV server's port; 0 for FUSE
  int64_t MountedAt = 0;    // microseconds since the Unix epoch
  int64_t TimeoutAt = 0;    // always 0

  bool isFUSE() const { return MountType == "fuse"; }
};
base::Json ToJson(const notionMountEntry& e);

// A FUSE mount as the manager holds it.
class notionFuseMount {
 public:
  virtual ~notionFuseMount() = default;
  // Ends the mount and waits for its request loop.
  virtual void unmount() = 0;
};

struct NotionMountDeps {
  // Absent: every mount fails "notion service not available".
  std::shared_ptr<notion::NotionService> notion;
  std::shared_ptr<snapshot::Service> snapshots;
  // The slot folders shared with the snapshot mounts. Absent: no FUSE.
  std::shared_ptr<mount::SlotTable> slots;
  // The WebDAV fallback. Absent: the fallback fails.
  std::shared_ptr<mount::LoopbackServerFactory> loopback;
  // Whether FUSE mounts can be made here (asked at each mount). Absent:
  // never.
  std::function<bool()> fuseAvailable;
  // Mounts a file system on a folder; up when it returns.
  std::function<base::Result<std::unique_ptr<notionFuseMount>>(std::shared_ptr<platform::SnapshotFS>,
                                                               const std::string& folder)>
      fuseMount;
  // Whether a FUSE mount is still on a folder (the system's mount table).
  std::function<bool(const std::string& folder)> fuseAlive;
  // Opens a file manager on a slot folder. Absent: nothing opens.
  std::function<void(const std::string& folder)> openExplorer;
  // Whether a loopback server answers an HTTP GET of "/" (any status)
  // within 2 s, with the mount's credential.
  std::function<bool(int port, const std::string& password)> probe;
  notionFuseLimits limits;
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

class notionMountManager {
 public:
  // Starts the clean-up loop (first after 60 s, then every 60 s).
  explicit notionMountManager(NotionMountDeps deps);
  ~notionMountManager();

  // Ends the clean-up loop and takes every mount down (FUSE unmounted,
  // servers stopped, slots released). Safe to call more than once; Mount
  // still works afterwards.
  void Close();
  // The entry of a live mount for (source, snapshot, scope), made when
  // needed; a live one keeps its format.
  base::Result<notionMountEntry> Mount(const base::Context& ctx, int64_t sourceID, int64_t snapshotTime,
                                       const std::string& scopePath, const std::string& format, bool openExplorer);
  // Removes the mount of that key, if any; never fails.
  void Unmount(const base::Context& ctx, int64_t sourceID, int64_t snapshotTime, const std::string& scopePath);
  std::vector<notionMountEntry> ListMounts() const;
  std::optional<notionMountEntry> FindMount(int64_t sourceID, int64_t snapshotTime, const std::string& scopePath) const;
  // One pass of the clean-up loop.
  void cleanupOnce();

  static std::string mountKey(int64_t sourceID, int64_t snapshotTime, const std::string& scopePath);

 private:
  struct held {
    notionMountEntry entry;
    std::string password;  // WebDAV only
    std::unique_ptr<mount::LoopbackServer> server;
    std::unique_ptr<notionFuseMount> fuse;
    std::shared_ptr<notionFuseFS> fs;
  };
  bool aliveLocked(const held& h) const;
  // Takes one mount down (outside or inside mu_; touches no table).
  void teardown(held& h, bool bounded);
  base::Result<std::shared_ptr<notionMountFS>> buildFS(const base::Context& ctx, int64_t sourceID, int64_t snapshotTime,
                                                       const std::string& scopePath, const std::string& format);
  base::Result<notionMountEntry> tryFUSEMountLocked(std::shared_ptr<notionFuseFS> fs, const std::string& key,
                                                    const notionMountEntry& base, bool openExplorer);
  base::Result<notionMountEntry> mountWebDAVLocked(std::shared_ptr<notionFuseFS> fs, const std::string& key,
                                                   const notionMountEntry& base);

  NotionMountDeps d_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<held>> mounts_;
  std::once_flag stopOnce_;
  base::CancelFunc stopLoop_;
  base::WaitGroup loop_;
};

// The collaborators of a manager on this system: the container's Notion,
// snapshot and slot services, the loopback WebDAV factory, the FUSE host
// (uncached) when FUSE is available, the mount table and HTTP probes for
// liveness, the file manager only with a desktop display.
NotionMountDeps notionMountDepsOf(const std::shared_ptr<app::Container>& ctr, std::shared_ptr<base::Clock> clock);

// The manager of a server start (notionMountDepsOf): the container's Notion, snapshot and slot
// services, the loopback WebDAV factory, the FUSE host (uncached: direct_io
// and time-outs 0) when FUSE is available, the file manager only with a
// desktop display.
std::shared_ptr<notionMountManager> newNotionMountManager(const std::shared_ptr<app::Container>& ctr,
                                                          std::shared_ptr<base::Clock> clock);

}  // namespace tarnel::api
