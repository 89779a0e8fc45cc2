// The listing and manifest caches of the manifest reader.
#include "pkg/infra/services/manifest/manifest_cache.h"

#include <functional>

namespace tarnel::services {

// Each step mixes in the hash so far, shifted, so the order of the fields matters and swapping
// source and time gives a different mix. Equal keys must hash alike, so only fields that key
// equality compares may go in.
size_t cacheKeyHash::operator()(const cacheKey& k) const {
  size_t h = std::hash<std::string>()(k.text);
  h ^= std::hash<int64_t>()(k.sourceID) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<int64_t>()(k.snapshotTime) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Returns a copy made under the lock, so the caller's listing outlives a later eviction. A miss
// gives null.
Listing dirLRUCache::Get(int64_t source_id, int64_t snapshot_time, const std::string& dir) {
  std::lock_guard l(mu);
  const Listing* v = t_.Get({source_id, snapshot_time, dir});
  return v ? *v : nullptr;
}

// Scans every entry and takes the greatest snapshot time other than exclude, be it earlier or
// later: with listings for 10, 25 and 30 and exclude 20, it answers 30. The time returned tells
// the caller whose listing it is.
std::optional<std::pair<Listing, int64_t>> dirLRUCache::GetNearestSnapshot(int64_t source_id, const std::string& dir,
                                                                           int64_t exclude) {
  std::lock_guard l(mu);
  auto& order = t_.order();
  auto best = order.end();
  for (auto it = order.begin(); it != order.end(); ++it) {
    const cacheKey& k = it->key;
    if (k.sourceID != source_id || k.text != dir || k.snapshotTime == exclude) continue;
    if (best == order.end() || k.snapshotTime > best->key.snapshotTime) best = it;
  }
  if (best == order.end()) return std::nullopt;
  // A borrowed listing counts as used. best is read again afterwards, so Touch must leave the
  // iterator valid.
  t_.Touch(best);
  return std::make_pair(best->value, best->key.snapshotTime);
}

void dirLRUCache::Put(int64_t source_id, int64_t snapshot_time, const std::string& dir, Listing listing) {
  std::lock_guard l(mu);
  // Each listing costs 1, so this cache is bounded by number, not by size.
  t_.Put({source_id, snapshot_time, dir}, std::move(listing), 1);
}

void dirLRUCache::RemoveIfSame(int64_t source_id, int64_t snapshot_time, const std::string& dir,
                               const Listing& listing) {
  std::lock_guard l(mu);
  t_.RemoveIf({source_id, snapshot_time, dir}, [&](const Listing& v) { return v != listing; });
}

void dirLRUCache::Clear() {
  std::lock_guard l(mu);
  t_.Clear();
}

size_t dirLRUCache::Len() {
  std::lock_guard l(mu);
  return t_.size();
}

CompactPtr manifestLRUCache::Get(int64_t source_id, int64_t snapshot_time, const std::string& repo_path) {
  std::lock_guard l(mu);
  const CompactPtr* v = t_.Get({source_id, snapshot_time, repo_path});
  return v ? *v : nullptr;
}

void manifestLRUCache::Put(int64_t source_id, int64_t snapshot_time, const std::string& repo_path, CompactPtr m) {
  // Read before m is moved from. A null manifest is stored at cost 0, and Get then answers it like
  // a miss.
  const int64_t cost = m ? m->Bytes() : 0;
  std::lock_guard l(mu);
  t_.Put({source_id, snapshot_time, repo_path}, std::move(m), cost);
}

// Returns the compact form directly, so the caller has it even if the entry is soon evicted.
CompactPtr manifestLRUCache::Put(int64_t source_id, int64_t snapshot_time, const std::string& repo_path,
                                 const ManifestPtr& m) {
  // Compacting walks the manifest: done before the lock is taken.
  CompactPtr c = m ? ombrel::simple::CompactManifest::From(*m) : nullptr;
  Put(source_id, snapshot_time, repo_path, c);
  return c;
}

void manifestLRUCache::SetByteBudget(int64_t bytes) {
  std::lock_guard l(mu);
  // Counted in the same unit as the cost that Put charges, the compact manifest's Bytes().
  t_.SetBudget(bytes);
}

void manifestLRUCache::Clear() {
  std::lock_guard l(mu);
  t_.Clear();
}

size_t manifestLRUCache::Len() {
  std::lock_guard l(mu);
  return t_.size();
}

int64_t manifestLRUCache::Bytes() {
  std::lock_guard l(mu);
  return t_.bytes();
}

}  // namespace tarnel::services
