// File history of one path: from the source's file-history index when its
// repository is local, otherwise by scanning the manifest of every snapshot.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/manifest/file_history_index.h"
#include "pkg/infra/services/manifest/manifest_reader.h"
#include "pkg/platform/memory.h"

namespace tarnel::services {

namespace {

// Answers which contents a path had over a source's snapshots. A query lists the snapshot times,
// then asks the source's index or, for remote repositories and index failures, looks the path up
// in one manifest per snapshot and folds the hits into spans. Indexes come from memory, from disk
// or from a build, and a backup event brings them up to date ahead of the next query. Work on one
// source's index runs under that source's mutex, while fhMu guards the shared maps, the budget and
// the clock for short moments only. Times are microseconds in ascending order without duplicates;
// manifest names carry seconds.
constexpr int64_t kMicrosPerSecond = 1000000;
// Bounds the list for queries and backup events alike, so both ask for the same range of snapshots
// and can share an index.
constexpr int64_t kMaxHistorySnapshots = 10000;
constexpr size_t kParallelManifestLoads = 8;

}  // namespace

// An unset snapshot repository or a source without snapshots gives an empty history, not an error;
// a failing snapshot list is passed on.
base::Result<std::vector<snapshot::FileHistoryEntry>> manifestFallbackService::FileHistoryFromManifest(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::string& file_path) {
  if (!snapshotRepo) return std::vector<snapshot::FileHistoryEntry>{};
  auto page = snapshotRepo->List(ctx, source_id, snapshot::ListOptions{kMaxHistorySnapshots, 0});
  if (!page.ok()) return page.error();
  if (page->Items.empty()) return std::vector<snapshot::FileHistoryEntry>{};
  std::vector<int64_t> times;
  times.reserve(page->Items.size());
  for (const auto& s : page->Items) times.push_back(s.Timestamp);
  // The order matters beyond unique: times.front() must be the oldest snapshot, indexes are
  // compared with this list element by element, and the span loop below reads it as a timeline.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());

  std::string repo = repo_path;
  if (repo.empty()) {
    auto details = snapshotRepo->GetDetails(ctx, source_id, times.front());
    if (details.ok() && !details->empty()) repo = (*details)[0].RepoPath;
  }
  const std::string path = normalizeOMBRELPath(file_path);

  if (!dataDir.empty() && !repo.empty() && !repository::IsRemotePath(repo)) {
    base::Result<FHIndexPtr> idx = base::Error("");
    {
      // Queries and backup events for one source take turns here, so a second caller finds the
      // first one's index instead of building it again. The query itself runs after the lock is
      // gone, on a shared pointer that outlives eviction.
      auto mu = getFHMutex(source_id);
      std::lock_guard lk(*mu);
      idx = getOrBuildFHIndex(ctx, source_id, repo, times);
    }
    if (idx.ok()) return (*idx)->query(path);
    base::Log().Warn("file history index unavailable, falling back to manifest scan",
                     {{"source_id", source_id}, {"error", idx.error()}});
  }

  auto results = batchFindFile(ctx, source_id, repo, path, times);
  std::vector<snapshot::FileHistoryEntry> entries;
  std::string current;
  // Folds the timeline into spans. With content a at times 1 and 2, no file at 3 and b at 4, the
  // result is a from 1 to 3 and b from 4 to 4.
  for (const auto& r : results) {
    if (r.found && r.contentHash == current) {
      // An empty hash equals the initial current while there is no entry yet, hence the check
      // before back().
      if (!entries.empty()) entries.back().LastSeen = r.snapTime;
    } else if (r.found) {
      snapshot::FileHistoryEntry e;
      e.FirstSeen = e.LastSeen = r.snapTime;
      e.Size = r.size;
      e.ContentHash = r.contentHash;
      entries.push_back(std::move(e));
      // An empty hash following real content also starts an entry and empties current, so later
      // snapshots without the file extend nothing.
      current = r.contentHash;
    } else if (!current.empty() && !entries.empty()) {
      // A snapshot without the file (or without a readable manifest) does
      // not end the span; only other content does, as in the index.
      entries.back().LastSeen = r.snapTime;
    }
  }
  return finishFileHistory(std::move(entries));
}

// --- keeping indexes at hand and current --------------------------------

namespace {

// An index unused for longer than this leaves memory at the next getOrBuildFHIndex call, whichever
// source that call is for.
constexpr base::Duration kFHIdle = std::chrono::minutes(30);
constexpr base::Duration kBackupEventBudget = std::chrono::minutes(5);

// A template because both the packed index in memory and the map form from disk are compared.
// Order counts, so both lists must be ascending.
template <class Index>
bool sameTimes(const Index& idx, const std::vector<int64_t>& times) {
  return idx.St == times;
}

// Every time of `part` occurs in `whole`.
bool allIn(const std::vector<int64_t>& part, const std::vector<int64_t>& whole) {
  std::unordered_set<int64_t> set(whole.begin(), whole.end());
  // True for an empty part, which is why callers test for emptiness themselves.
  return std::all_of(part.begin(), part.end(), [&](int64_t t) { return set.count(t) != 0; });
}

}  // namespace

manifestFallbackService::~manifestFallbackService() { Close(); }

// Can be called again: a second call finds no unsubscribe function and only waits for the
// consumer.
void manifestFallbackService::Close() {
  std::function<void()> unsub;
  {
    std::lock_guard lk(subMu);
    unsub = std::move(backupEventUnsub);
    // A moved-from std::function has an unspecified value, so it is cleared by hand;
    // SubscribeBackupEvents tests it to see whether a subscription exists.
    backupEventUnsub = nullptr;
  }
  // Runs outside subMu and before the wait: the consumer loop ends only once Receive yields
  // nothing, so waiting while still subscribed could block for good.
  if (unsub) unsub();
  consumer.Wait();
}

void manifestFallbackService::SetClock(std::shared_ptr<base::Clock> c) {
  std::lock_guard lk(fhMu);
  clock = std::move(c);
}

// Takes fhMu because SetClock may swap the pointer. Code already holding fhMu reads the clock
// directly, as getOrBuildFHIndex does.
base::Time manifestFallbackService::clockNow() {
  std::lock_guard lk(fhMu);
  return clock->Now();
}

int64_t manifestFallbackService::msSince(base::Time start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clockNow().Sub(start)).count();
}

// Gives the mutex that serializes index work on one source, made on first use. Callers lock it
// after fhMu is released and may take fhMu while holding it; taking the two the other way round
// could deadlock.
std::shared_ptr<std::mutex> manifestFallbackService::getFHMutex(int64_t source_id) {
  std::lock_guard lk(fhMu);
  auto& m = fhLocks[source_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Zero or less restores the default. Nothing is evicted here: a smaller budget takes effect at the
// next putFHMemLocked.
void manifestFallbackService::SetFHCacheByteBudget(int64_t bytes) {
  std::lock_guard lk(fhMu);
  fhCacheBudget = bytes > 0 ? bytes : kDefaultFHCacheBytes;
}

std::vector<int64_t> manifestFallbackService::fhCachedSources() {
  std::lock_guard lk(fhMu);
  std::vector<int64_t> out;
  for (const auto& [id, e] : fhMemCache) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

// The caller holds fhMu. With a budget of 100 and entries of 60 (oldest) and 30, putting one of 40
// makes 130; the oldest leaves and 70 remain.
void manifestFallbackService::putFHMemLocked(int64_t source_id, FHIndexPtr idx, base::Time now) {
  // Read before idx is moved into the entry on the next line.
  const int64_t bytes = idx ? idx->Bytes() : 0;
  fhMemCache[source_id] = fhMemEntry{std::move(idx), now, bytes};
  int64_t total = 0;
  for (const auto& [id, e] : fhMemCache) total += e.bytes;
  // The least recently used leave first; the index just put stays even
  // when it alone passes the budget.
  while (total > fhCacheBudget && fhMemCache.size() > 1) {
    auto oldest = fhMemCache.end();
    for (auto it = fhMemCache.begin(); it != fhMemCache.end(); ++it) {
      // The new entry is passed over, and since the loop runs only with two or more entries,
      // oldest is always set when it is erased.
      if (it->first == source_id) continue;
      if (oldest == fhMemCache.end() || it->second.lastAccess < oldest->second.lastAccess) oldest = it;
    }
    total -= oldest->second.bytes;
    fhMemCache.erase(oldest);
  }
}

// Drops the copy in memory only. The next request loads the stored index again and checks its
// times against the snapshots.
void manifestFallbackService::InvalidateFHIndex(int64_t source_id) {
  {
    std::lock_guard lk(fhMu);
    fhMemCache.erase(source_id);
  }
  base::Log().Info("file history index cache invalidated", {{"source_id", source_id}});
}

// The caller holds the source's getFHMutex and passes ascending, distinct times. The cheapest
// source that fits wins: memory, an equal index on disk, a stored one extended or pruned, and last
// a full build.
base::Result<manifestFallbackService::FHIndexPtr> manifestFallbackService::getOrBuildFHIndex(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::vector<int64_t>& times) {
  base::Time now;
  FHIndexPtr inMemory;
  {
    std::lock_guard lk(fhMu);
    now = clock->Now();
    for (auto it = fhMemCache.begin(); it != fhMemCache.end();) {
      // The sweep covers all sources and comes before the lookup, so an idle index of this source
      // is dropped too and has to come from disk.
      if (now.Sub(it->second.lastAccess) > kFHIdle) {
        it = fhMemCache.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = fhMemCache.find(source_id); it != fhMemCache.end()) {
      it->second.lastAccess = now;
      // The shared pointer is copied so that the comparison can run without fhMu, even if another
      // thread evicts the entry.
      inMemory = it->second.idx;
    }
  }
  if (inMemory && sameTimes(*inMemory, times)) return inMemory;
  // The map is freed once packed: only the packed form stays. With `save`
  // the stored copy is written from the packed form first.
  auto publish = [&](std::shared_ptr<fhIndex> idx, bool save) -> FHIndexPtr {
    FHIndexPtr shared = fhPackedIndex::Pack(*idx);
    idx.reset();
    if (save) {
      if (auto st = saveEncodedFHIndex(source_id, shared->Encode()); !st.ok()) {
        // A failed save is only logged: the index still serves from memory, and a later load works
        // with whatever is stored.
        base::Log().Warn("file history index save failed", {{"source_id", source_id}, {"error", st.error()}});
      }
    }
    std::lock_guard lk(fhMu);
    // The access time is the one read at the start of the call, so the time spent building already
    // counts towards idleness.
    putFHMemLocked(source_id, shared, now);
    return shared;
  };

  std::shared_ptr<fhIndex> stored;
  // After a failed load stored stays null, each reuse below is skipped and the full build follows.
  if (auto got = loadFHIndex(source_id); got.ok()) {
    stored = std::move(*got);
  } else {
    base::Log().Warn("file history index load failed, rebuilding", {{"source_id", source_id}, {"error", got.error()}});
  }
  if (stored && sameTimes(*stored, times)) {
    base::Log().Info("file history index disk cache hit",
                     {{"source_id", source_id}, {"snapshot_count", static_cast<int64_t>(times.size())}});
    // The stored copy already covers exactly these times, so it isn't written again.
    return publish(std::move(stored), false);
  }
  // Only new snapshots have come in: with 1 and 2 stored and 1, 2 and 4 wanted, fresh is just 4
  // and the rest is reused.
  if (stored && !stored->St.empty() && !times.empty() && stored->St.size() < times.size() && allIn(stored->St, times)) {
    std::unordered_set<int64_t> cached(stored->St.begin(), stored->St.end());
    std::vector<int64_t> fresh;
    for (int64_t t : times) {
      if (!cached.count(t)) fresh.push_back(t);
    }
    base::Log().Info("file history index incremental update",
                     {{"source_id", source_id},
                      {"cached_snapshots", static_cast<int64_t>(stored->St.size())},
                      {"new_snapshots", static_cast<int64_t>(fresh.size())},
                      {"total_snapshots", static_cast<int64_t>(times.size())}});
    if (auto st = updateFHIndex(ctx, source_id, repo_path, *stored, fresh, times); st.ok()) {
      return publish(std::move(stored), true);
    } else {
      base::Log().Warn("file history index update failed, rebuilding",
                       {{"source_id", source_id}, {"error", st.error()}});
      // The update works on the stored index in place, so after a failure it is given up rather
      // than trusted half changed.
      stored.reset();
    }
  }
  // The opposite case: with 1, 2 and 3 stored and 2 and 3 wanted, the index is cut down from its
  // own data, without the repository.
  if (stored && !stored->St.empty() && !times.empty() && times.size() < stored->St.size() && allIn(times, stored->St)) {
    base::Log().Info("file history index incremental prune",
                     {{"source_id", source_id},
                      {"cached_snapshots", static_cast<int64_t>(stored->St.size())},
                      {"kept_snapshots", static_cast<int64_t>(times.size())}});
    pruneFHIndex(*stored, times);
    return publish(std::move(stored), true);
  }
  base::Log().Info("file history index full rebuild",
                   {{"source_id", source_id},
                    {"snapshot_count", static_cast<int64_t>(times.size())},
                    {"disk_cache_snapshots", stored ? static_cast<int64_t>(stored->St.size()) : int64_t{0}}});
  // Reached as well when snapshots were both added and removed: 1, 2, 3 stored against 2, 3, 4
  // wanted is neither an extension nor a prune.
  auto built = buildFHIndex(ctx, source_id, repo_path, times);
  if (!built.ok()) return built.error();
  return publish(std::move(*built), true);
}

// A null bus or a failed subscription leaves the service usable: indexes are then brought up to
// date by the queries alone.
void manifestFallbackService::SubscribeBackupEvents(const std::shared_ptr<event::Bus>& bus) {
  if (!bus) return;
  {
    // One subscription at a time: Close waits for the one consumer.
    std::lock_guard lk(subMu);
    if (backupEventUnsub) return;
  }
  auto queue = bus->Subscribe(event::kBackupCompleted);
  if (!queue.ok()) {
    base::Log().Warn("manifestFallback: failed to subscribe backup events", {{"error", queue.error()}});
    return;
  }
  event::QueuePtr q = *queue;
  {
    std::lock_guard lk(subMu);
    backupEventCh = q;
    // Holds the bus and the queue by value, so both live until Close has unsubscribed.
    backupEventUnsub = [bus, q] { bus->Unsubscribe(event::kBackupCompleted, q); };
  }
  // The consumer holds the service by pointer: Close (also run by the
  // destructor) waits for it.
  consumer.Go(base::Context::Background(), [this, q](const base::Context&) {
    while (auto payload = q->Receive()) {
      // The pointer form of any_cast gives null for a payload of another type, which is skipped
      // instead of throwing. Events are handled one after another on this consumer.
      if (const auto* ev = std::any_cast<event::BackupCompletedEvent>(&*payload)) onBackupCompleted(ev->SourceID);
    }
  });
}

// Brings the index up to date for the source's first local repository. Failures end it quietly,
// since the next query does the same work on demand.
void manifestFallbackService::onBackupCompleted(int64_t source_id) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBackupEventBudget);
  // Cancels the context on each way out, including the early returns below.
  struct canceller {
    const base::CancelFunc& f;
    ~canceller() { f(); }
  } done{cancel};
  if (!sourceRepo || !snapshotRepo) return;
  auto paths = sourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok() || paths->empty()) return;
  std::string local;
  for (const auto& p : *paths) {
    // An empty path met before a local one ends the update: an empty path followed by /repo does
    // nothing, while /repo followed by an empty path uses /repo.
    if (p.empty()) return;
    if (!repository::IsRemotePath(p)) {
      local = p;
      break;
    }
  }
  if (local.empty()) return;
  // Same limit, order and removal of duplicates as in FileHistoryFromManifest, so its next query
  // finds an index with equal times.
  auto page = snapshotRepo->List(ctx, source_id, snapshot::ListOptions{kMaxHistorySnapshots, 0});
  if (!page.ok() || page->Items.empty()) return;
  std::vector<int64_t> times;
  for (const auto& s : page->Items) times.push_back(s.Timestamp);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  {
    auto mu = getFHMutex(source_id);
    std::lock_guard lk(*mu);
    (void)getOrBuildFHIndex(ctx, source_id, local, times);
  }
  // The manifests read and the index map built for the update are freed by
  // now (only the packed index stays); the allocator keeps their pages
  // unless asked to give them back.
  platform::TrimHeap();
}

// Returns one result per time, in the order of times. A snapshot whose manifest can't be found or
// read stays at found = false, which the caller takes as no change rather than as an error.
std::vector<manifestFallbackService::snapFileResult> manifestFallbackService::batchFindFile(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::string& file_path,
    const std::vector<int64_t>& times) {
  const base::Time start = clockNow();
  std::vector<snapFileResult> results(times.size());
  for (size_t i = 0; i < times.size(); ++i) results[i].snapTime = times[i];
  if (times.empty()) return results;
  std::string repo = repo_path;
  if (repo.empty()) {
    if (!snapshotRepo) return results;
    auto details = snapshotRepo->GetDetails(ctx, source_id, times.front());
    if (!details.ok() || details->empty()) return results;
    repo = (*details)[0].RepoPath;
  }
  auto fill = [&](snapFileResult& r, const ombrel::simple::CompactManifest& m) {
    auto [entry, ok] = m.FindFile(file_path);
    if (!ok) return;
    r.found = true;
    r.contentHash = entry.ContentHash;
    r.size = entry.Size;
  };
  // The slower way, for remote repositories and for folders that can't be listed: each snapshot
  // goes through the general loader.
  auto oneAfterAnother = [&] {
    for (auto& r : results) {
      auto got = loadManifestForSnapshot(ctx, source_id, r.snapTime, repo);
      // A manifest that isOwnManifest turns down counts as not found, so its files don't enter
      // this history.
      if (got.ok() && got->manifest &&
          isOwnManifest(ctx, source_id, r.snapTime, got->repoPath, got->manifest->Header())) {
        fill(r, *got->manifest);
      }
    }
    return results;
  };
  if (repository::IsRemotePath(repo)) return oneAfterAnother();

  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), cloudIDOf(ctx, source_id)) + "/";
  auto listed = listManifestSeconds(dir);
  if (!listed.ok()) return oneAfterAnother();
  // Second -> result position; of two times in one second the later wins.
  std::unordered_map<int64_t, size_t> bySecond;
  // Going upwards lets the later time overwrite: 2000000000 and 2000500000 both fall in second
  // 2000, which then points to the second one, and the first stays not found.
  for (size_t i = 0; i < times.size(); ++i) bySecond[times[i] / kMicrosPerSecond] = i;
  // The repository's own start second of a run names its manifest where
  // its target records one.
  const std::vector<int64_t> own = repoManifestTimes(ctx, source_id, repo, times);
  for (size_t i = 0; i < times.size(); ++i) {
    // Adds a key beside the snapshot's own second: time 4000000000 with an own time of 4001000000
    // is also found under 4001.
    if (own[i] != times[i]) bySecond[own[i] / kMicrosPerSecond] = i;
  }
  struct job {
    size_t pos;
    std::string file;
  };
  std::vector<job> jobs;
  for (const auto& [sec, name] : *listed) {
    auto it = bySecond.find(sec);
    // Manifests of seconds that no requested snapshot maps to are never loaded.
    if (it != bySecond.end()) jobs.push_back({it->second, dir + name});
  }
  const base::Time loadStart = clockNow();
  forEachLimited(jobs.size(), kParallelManifestLoads, [&](size_t j) {
    auto& r = results[jobs[j].pos];
    CompactPtr m = manifestCache.Get(source_id, r.snapTime, repo);
    if (!m) {
      auto loadedM = ombrel::simple::LoadManifest(jobs[j].file);
      // Leaves only this job: an unreadable manifest doesn't fail the batch, its snapshot just
      // stays not found.
      if (!loadedM.ok()) return;
      m = manifestCache.Put(source_id, r.snapTime, repo, ManifestPtr(std::move(*loadedM)));
    }
    fill(r, *m);
  });
  // total_ms includes resolving the repository and listing the folder; load_ms covers the parallel
  // loads alone.
  base::Log().Info("batchFindFile completed", {{"source_id", source_id},
                                               {"file_path", file_path},
                                               {"snapshot_count", static_cast<int64_t>(times.size())},
                                               {"manifest_count", static_cast<int64_t>(listed->size())},
                                               {"total_ms", msSince(start)},
                                               {"load_ms", msSince(loadStart)}});
  return results;
}

}  // namespace tarnel::services
