// The two in-memory caches of the manifest reader, least recently used
// first out: finished folder listings by (source, snapshot, folder), and
// manifests in their compact form by (source, snapshot, repository path).
//
// Values are shared, read-only: a listing or manifest handed out stays valid
// after it is evicted or replaced. Each cache has one mutex held for the
// whole of each operation; no operation reads a disk or calls out under it,
// and the two caches never hold their locks together.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/domain/snapshot/listing.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::services {

// A folder's whole listing in its served order, with the JSON text of its
// entries kept once encoded (pkg/domain/snapshot/listing.h).
using Listing = std::shared_ptr<const snapshot::SharedListing>;
using ManifestPtr = std::shared_ptr<const ombrel::simple::Manifest>;
using CompactPtr = std::shared_ptr<const ombrel::simple::CompactManifest>;

// (source id, snapshot time, text): the key of both caches.
struct cacheKey {
  int64_t sourceID = 0;
  int64_t snapshotTime = 0;
  std::string text;  // folder or repository path
  bool operator==(const cacheKey&) const = default;
};
struct cacheKeyHash {
  size_t operator()(const cacheKey& k) const;
};

// The order and table of one cache; callers hold the lock. Entries carry a
// cost; after each Put, entries leave from the back while there are more
// than `capacity` or, with a budget above 0, while the costs sum above it,
// but the newest entry always stays.
template <class V>
class lruTable {
 public:
  struct node {
    cacheKey key;
    V value;
    int64_t cost = 0;
  };
  lruTable(size_t capacity, int64_t budget) : capacity_(capacity), budget_(budget) {}

  const V* Get(const cacheKey& k) {
    auto it = items_.find(k);
    if (it == items_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }
  void Put(const cacheKey& k, V v, int64_t cost) {
    auto it = items_.find(k);
    if (it != items_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      bytes_ += cost - it->second->cost;
      it->second->value = std::move(v);
      it->second->cost = cost;
    } else {
      order_.push_front(node{k, std::move(v), cost});
      items_[k] = order_.begin();
      bytes_ += cost;
    }
    while (order_.size() > 1 && (order_.size() > capacity_ || (budget_ > 0 && bytes_ > budget_))) {
      bytes_ -= order_.back().cost;
      items_.erase(order_.back().key);
      order_.pop_back();
    }
  }
  // Removes the entry when `keep` says so of its value.
  template <class Pred>
  void RemoveIf(const cacheKey& k, Pred keep) {
    auto it = items_.find(k);
    if (it == items_.end() || keep(it->second->value)) return;
    bytes_ -= it->second->cost;
    order_.erase(it->second);
    items_.erase(it);
  }
  void SetBudget(int64_t budget) { budget_ = budget; }
  void Clear() {
    items_.clear();
    order_.clear();
    bytes_ = 0;
  }
  // Moves an entry to the front.
  void Touch(typename std::list<node>::iterator it) { order_.splice(order_.begin(), order_, it); }
  std::list<node>& order() { return order_; }
  size_t size() const { return order_.size(); }
  int64_t bytes() const { return bytes_; }

 private:
  size_t capacity_;
  int64_t budget_;
  int64_t bytes_ = 0;
  std::list<node> order_;  // most recently used first
  std::unordered_map<cacheKey, typename std::list<node>::iterator, cacheKeyHash> items_;
};

// Finished listings of folders (the whole folder, unpaged).
class dirLRUCache {
 public:
  explicit dirLRUCache(size_t capacity) : t_(capacity, 0) {}
  // A miss gives nullptr.
  Listing Get(int64_t source_id, int64_t snapshot_time, const std::string& dir);
  // The cached listing of the same source and folder with the greatest
  // snapshot time other than `exclude` (older or newer), made the most
  // recently used; nothing when there is none.
  std::optional<std::pair<Listing, int64_t>> GetNearestSnapshot(int64_t source_id, const std::string& dir,
                                                                int64_t exclude);
  void Put(int64_t source_id, int64_t snapshot_time, const std::string& dir, Listing listing);
  // Removes the entry only while it still holds `listing`.
  void RemoveIfSame(int64_t source_id, int64_t snapshot_time, const std::string& dir, const Listing& listing);
  void Clear();
  size_t Len();

 private:
  std::mutex mu;
  lruTable<Listing> t_;
};

// Compact manifests, at most `capacity` and at most `byteBudget` bytes of
// their compact size (0: no budget); the newest entry stays even when it
// alone exceeds the budget.
class manifestLRUCache {
 public:
  static constexpr int64_t kDefaultByteBudget = int64_t{256} << 20;
  manifestLRUCache(size_t capacity, int64_t byteBudget = kDefaultByteBudget) : t_(capacity, byteBudget) {}
  CompactPtr Get(int64_t source_id, int64_t snapshot_time, const std::string& repo_path);
  void Put(int64_t source_id, int64_t snapshot_time, const std::string& repo_path, CompactPtr m);
  // Puts the compact form of m and returns it (null for null).
  CompactPtr Put(int64_t source_id, int64_t snapshot_time, const std::string& repo_path, const ManifestPtr& m);
  // Applies from the next Put on.
  void SetByteBudget(int64_t bytes);
  void Clear();
  size_t Len();
  int64_t Bytes();

 private:
  std::mutex mu;
  lruTable<CompactPtr> t_;
};

}  // namespace tarnel::services
