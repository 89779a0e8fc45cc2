// The size and content layer of Notion mounts (see notion_mount.h).
#include <algorithm>

#include "pkg/api/notion/notion_internal.h"
#include "pkg/api/notion/notion_mount.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tarnel::api {

namespace nv = notionview;

// Gives each file path the tree lists an entry of unknown size. setSize never adds a path, so this
// fixes which files can have a size. No task runs until start() or a listing with unknown sizes.
notionFuseFS::notionFuseFS(std::shared_ptr<notionMountFS> tree, notionFuseLimits limits, listedSizes listed)
    : tree_(std::move(tree)), limits_(limits), listed_(listed) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  for (const auto& p : tree_->filePaths()) sizes_[p] = sizeEntry{};
}

notionFuseFS::~notionFuseFS() { Destroy(); }

// call_once makes repeated calls launch one pre-cache only. The task belongs to wg_, so unmount
// can wait for it.
void notionFuseFS::start() {
  std::call_once(started_, [this] { wg_.Go(ctx_, [this](const base::Context& c) { precacheSizes(c); }); });
}

// Cancels before waiting: the background tasks check the context between files, so the wait lasts
// only until they notice. In the other order it would last until they had gone through all their
// paths.
void notionFuseFS::unmount() {
  cancel_();
  wg_.Wait();
}

// The tasks must have ended before the cache is cleared, since they use this object and could fill
// it again. The destructor comes here too, also after an explicit call.
void notionFuseFS::Destroy() {
  unmount();
  std::lock_guard lock(dataMu_);
  dataCache_.clear();
  lru_.clear();
  cacheBytes_ = 0;
}

void notionFuseFS::waitBackground() { wg_.Wait(); }

std::shared_ptr<const std::string> notionFuseFS::cached(const std::string& path) {
  std::lock_guard lock(dataMu_);
  auto it = dataCache_.find(path);
  if (it == dataCache_.end()) return nullptr;
  // Moves the node to the front as the most recently used. splice keeps list iterators valid, so
  // the slot's stored position still holds.
  lru_.splice(lru_.begin(), lru_, it->second.at);
  return it->second.data;
}

void notionFuseFS::store(const std::string& path, std::shared_ptr<const std::string> data) {
  // Nothing is kept once the layer has ended: Destroy leaves the cache empty.
  if (ctx_.Done()) return;
  std::lock_guard lock(dataMu_);
  // An older content of the same path goes first, and its bytes are subtracted. Otherwise
  // cacheBytes_ would count the path twice and lru_ would list it twice.
  if (auto it = dataCache_.find(path); it != dataCache_.end()) {
    cacheBytes_ -= static_cast<int64_t>(it->second.data->size());
    lru_.erase(it->second.at);
    dataCache_.erase(it);
  }
  const auto size = static_cast<int64_t>(data->size());
  // A content larger than the whole bound is served but not kept.
  if (size > limits_.cacheBytes) return;
  // Evicts from the least recently used end until the new content fits. With a bound of 100, 90
  // held and 25 arriving, dropping a last entry of 20 leaves 70, and 95 fits. Readers that hold
  // the shared pointer keep their bytes.
  while (cacheBytes_ + size > limits_.cacheBytes && !lru_.empty()) {
    auto last = dataCache_.find(lru_.back());
    cacheBytes_ -= static_cast<int64_t>(last->second.data->size());
    dataCache_.erase(last);
    lru_.pop_back();
  }
  lru_.push_front(path);
  dataCache_[path] = cacheSlot{std::move(data), lru_.begin()};
  cacheBytes_ += size;
}

int64_t notionFuseFS::cachedBytes() const {
  std::lock_guard lock(dataMu_);
  return cacheBytes_;
}

// A path outside the tree's files is ignored, so sizes_ never grows after construction.
void notionFuseFS::setSize(const std::string& path, int64_t size) {
  std::unique_lock lock(mu_);
  auto it = sizes_.find(path);
  if (it == sizes_.end()) return;
  it->second.size = size;
  it->second.known = true;
}

std::optional<int64_t> notionFuseFS::knownSize(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = sizes_.find(path);
  if (it == sizes_.end() || !it->second.known) return std::nullopt;
  return it->second.size;
}

// Serves from the cache or renders and stores. No lock is held while rendering, so two callers
// that miss together may both render, and the later store replaces the earlier. Rendering runs
// under the layer's own context, not a caller's. A failure is returned and not remembered.
base::Result<std::shared_ptr<const std::string>> notionFuseFS::content(const std::string& path) {
  if (auto d = cached(path)) return d;
  auto data = tree_->resolveFile(ctx_, path);
  if (!data.ok()) return data.error();
  auto held = std::make_shared<const std::string>(std::move(*data));
  store(path, held);
  // A page rendered again after eviction may have other bytes: the size
  // follows the latest rendering.
  setSize(path, static_cast<int64_t>(held->size()));
  return held;
}

// Finds a size by rendering the whole content. An error is dropped here: the size stays unknown
// and the next call tries again.
void notionFuseFS::ensureFileSize(const std::string& path) {
  if (knownSize(path)) return;
  (void)content(path);
}

void notionFuseFS::precacheSizes(const base::Context& ctx) {
  std::vector<std::string> paths;
  {
    // The paths are copied out so that mu_ is free during rendering: content() ends in setSize,
    // which needs the same lock exclusively.
    std::shared_lock lock(mu_);
    for (const auto& [p, e] : sizes_) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  nv::Log().Info("notion FUSE precacheSizes starting", {{"total_files", static_cast<int64_t>(paths.size())}});
  int64_t total = 0;
  int resolved = 0, failed = 0;
  for (const auto& p : paths) {
    if (ctx.Done()) return;
    if (auto d = cached(p)) {
      total += static_cast<int64_t>(d->size());
      precacheResolved_.store(++resolved);
      continue;
    }
    // Checked before each rendering, so the total can pass the limit by one content: with a limit
    // of 100 and 90 so far, a page of 30 gives 120, and the next uncached path stops the loop.
    if (total >= limits_.precacheBytes) {
      nv::Log().Info("notion FUSE precacheSizes: memory limit reached, stopping",
                     {{"cached_bytes", total}, {"limit", limits_.precacheBytes}});
      break;
    }
    auto d = content(p);
    if (!d.ok()) {
      // Only the first five failures are logged one by one; the closing line carries the full
      // count.
      if (++failed <= 5) {
        nv::Log().Warn("notion FUSE precacheSizes: resolveFile failed", {{"path", p}, {"error", d.error().message()}});
      }
      continue;
    }
    if (ctx.Done()) return;
    total += static_cast<int64_t>((*d)->size());
    precacheResolved_.store(++resolved);
  }
  nv::Log().Info("notion FUSE size precache complete", {{"total", static_cast<int64_t>(paths.size())},
                                                        {"resolved", resolved},
                                                        {"failed", failed},
                                                        {"cached_bytes", total}});
}

platform::SnapshotFileInfo notionFuseFS::infoOf(const std::string& path, const notionFileInfo& e) const {
  platform::SnapshotFileInfo i;
  i.Name = e.name;
  i.ModTime = e.modTime;
  i.IsDir = e.isDir;
  i.Mode = e.isDir ? 0555 : 0444;
  // A folder leaves here, without the size lookup that files get.
  if (e.isDir) return i;
  if (auto n = knownSize(path)) {
    i.Size = *n;
    i.SizeKnown = true;
  } else {
    i.Size = 0;
    i.SizeKnown = false;
  }
  return i;
}

// Asking for a file's size may render the page and so take long. If that fails, the call still
// succeeds with SizeKnown false.
base::Result<platform::SnapshotFileInfo> notionFuseFS::Stat(const base::Context& ctx, std::string_view name) {
  const std::string path = normalizeNotionPath(name);
  auto f = tree_->fileEntry(path);
  if (!f) return tree_->Stat(ctx, path);
  ensureFileSize(path);
  return infoOf(path, *f);
}

base::Result<std::vector<platform::SnapshotFileInfo>> notionFuseFS::ReadDir(const base::Context& ctx,
                                                                            std::string_view name) {
  const std::string path = normalizeNotionPath(name);
  auto list = tree_->listing(path);
  if (!list) return tree_->ReadDir(ctx, path);
  std::vector<platform::SnapshotFileInfo> out;
  out.reserve(list->size());
  std::vector<std::string> unknown;
  for (const auto& e : *list) {
    const std::string p = path.empty() ? e.name : path + "/" + e.name;
    // With listedSizes::rendered the sizes are found here, before infoOf reads them. Files that
    // fail still go to the background list below.
    if (!e.isDir && listed_ == listedSizes::rendered) ensureFileSize(p);
    out.push_back(infoOf(p, e));
    if (!e.isDir && !out.back().SizeKnown) unknown.push_back(p);
  }
  // A listing never waits for a rendering: sizes are found in the
  // background (one task per listing) and seen at the next call.
  if (!unknown.empty() && !ctx_.Done()) {
    wg_.Go(ctx_, [this, unknown = std::move(unknown)](const base::Context& c) {
      for (const auto& p : unknown) {
        if (c.Done()) return;
        ensureFileSize(p);
      }
    });
  }
  return out;
}

base::Result<std::shared_ptr<platform::SnapshotFile>> notionFuseFS::Open(const base::Context& ctx,
                                                                         std::string_view name) {
  const std::string path = normalizeNotionPath(name);
  auto f = tree_->fileEntry(path);
  if (!f) return tree_->Open(ctx, path);
  notionFileInfo e = *f;
  // Opening renders nothing by itself: the file gets one callback for its info and one for its
  // bytes. Both hold a plain pointer to this layer, which must outlive them.
  return std::shared_ptr<platform::SnapshotFile>(std::make_shared<notionMountFile>(
      [this, path, e] { return infoOf(path, e); },
      [this, path]() -> base::Result<std::shared_ptr<const std::string>> {
        auto d = content(path);
        if (!d.ok()) {
          nv::Log().Error("notion FUSE Read: resolveFile failed", {{"name", path}, {"error", d.error().message()}});
        }
        return d;
      }));
}

// The three changing operations are refused whatever the path, which keeps the mount read-only.
base::Status notionFuseFS::Mkdir(const base::Context&, std::string_view) {
  return base::Error(platform::ErrFSPermission);
}
base::Status notionFuseFS::RemoveAll(const base::Context&, std::string_view) {
  return base::Error(platform::ErrFSPermission);
}
base::Status notionFuseFS::Rename(const base::Context&, std::string_view, std::string_view) {
  return base::Error(platform::ErrFSPermission);
}

}  // namespace tarnel::api
