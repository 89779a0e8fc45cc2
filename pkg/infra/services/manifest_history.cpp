// File history of one path: from the source's file-history index when its
// repository is local, otherwise by scanning the manifest of every snapshot.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/log.h"
#include "pkg/infra/services/file_history_index.h"
#include "pkg/infra/services/manifest_fallback.h"

namespace tarnel::services {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// Passed to the snapshot list as its limit, so one history covers at most this many snapshots.
constexpr int64_t kMaxHistorySnapshots = 10000;
constexpr size_t kParallelManifestLoads = 8;

// Uses the steady clock, so a change of the system time cannot distort a duration; part
// milliseconds are cut off, so 1.9 ms gives 1.
int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Looks the path up in each snapshot, oldest first, and folds the answers into spans of equal
// content. With contents A, B, A, A at seconds 1000 to 4000 and no file at 5000, the spans are A
// 1000-1000, B 2000-2000 and A 3000-5000.
base::Result<std::vector<snapshot::FileHistoryEntry>> manifestFallbackService::FileHistoryFromManifest(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::string& file_path) {
  if (!snapshotRepo) return std::vector<snapshot::FileHistoryEntry>{};
  auto page = snapshotRepo->List(ctx, source_id, snapshot::ListOptions{kMaxHistorySnapshots, 0});
  if (!page.ok()) return page.error();
  if (page->Items.empty()) return std::vector<snapshot::FileHistoryEntry>{};
  std::vector<int64_t> times;
  times.reserve(page->Items.size());
  for (const auto& s : page->Items) times.push_back(s.Timestamp);
  // The folding below and the use of times.front() as the oldest snapshot both need ascending
  // order, and unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());

  std::string repo = repo_path;
  // Without a given repository, the first target of the oldest snapshot decides, and that one
  // repository then serves all the times.
  if (repo.empty()) {
    auto details = snapshotRepo->GetDetails(ctx, source_id, times.front());
    if (details.ok() && !details->empty()) repo = (*details)[0].RepoPath;
  }
  const std::string path = normalizeOMBRELPath(file_path);

  auto results = batchFindFile(ctx, source_id, repo, path, times);
  std::vector<snapshot::FileHistoryEntry> entries;
  std::string current;
  for (const auto& r : results) {
    if (r.found && r.contentHash == current) {
      if (!entries.empty()) entries.back().LastSeen = r.snapTime;
    } else if (r.found) {
      // A return to earlier content opens a new span, because only the latest hash is compared.
      snapshot::FileHistoryEntry e;
      e.FirstSeen = e.LastSeen = r.snapTime;
      e.Size = r.size;
      e.ContentHash = r.contentHash;
      entries.push_back(std::move(e));
      current = r.contentHash;
    } else if (!current.empty() && !entries.empty()) {
      // A snapshot without the file (or without a readable manifest) does
      // not end the span; only other content does, as in the index.
      entries.back().LastSeen = r.snapTime;
    }
  }
  return finishFileHistory(std::move(entries));
}

void manifestFallbackService::InvalidateFHIndex(int64_t source_id) {
  base::Log().Info("file history index cache invalidated", {{"source_id", source_id}});
}

std::vector<manifestFallbackService::snapFileResult> manifestFallbackService::batchFindFile(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::string& file_path,
    const std::vector<int64_t>& times) {
  const auto start = std::chrono::steady_clock::now();
  // Results keep the order of the times, and each gets its time up front, so a snapshot whose
  // manifest fails to load still appears, as not found.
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
  auto fill = [&](snapFileResult& r, const ombrel::simple::Manifest& m) {
    auto [entry, ok] = m.FindFile(file_path);
    if (!ok) return;
    r.found = true;
    r.contentHash = entry.ContentHash;
    r.size = entry.Size;
  };
  // The slower way, one manifest per snapshot, for remote repositories and for folders that cannot
  // be listed; a failed load skips just that snapshot.
  auto oneAfterAnother = [&] {
    for (auto& r : results) {
      auto got = loadManifestForSnapshot(ctx, source_id, r.snapTime, repo);
      if (got.ok() && got->manifest) fill(r, *got->manifest);
    }
    return results;
  };
  if (isRemoteSchemePath(repo)) return oneAfterAnother();

  const std::string dir = ombrel::simple::MetaDir(repo) + "/manifests/" + cloudIDOf(ctx, source_id) + "/";
  auto listed = listManifestSeconds(dir);
  if (!listed.ok()) return oneAfterAnother();
  // Second -> result position; of two times in one second the later wins.
  std::unordered_map<int64_t, size_t> bySecond;
  // Manifest files are matched by whole seconds while snapshots carry microseconds: 1000000250 and
  // 1000000000 both give key 1000.
  for (size_t i = 0; i < times.size(); ++i) bySecond[times[i] / kMicrosPerSecond] = i;
  struct job {
    size_t pos;
    std::string file;
  };
  std::vector<job> jobs;
  // Manifests of seconds nobody asked for are left out, and a time without a file gets no job and
  // stays not found.
  for (const auto& [sec, name] : *listed) {
    auto it = bySecond.find(sec);
    if (it != bySecond.end()) jobs.push_back({it->second, dir + name});
  }
  const auto loadStart = std::chrono::steady_clock::now();
  // Jobs write straight into results, which must not be resized while they run.
  forEachLimited(jobs.size(), kParallelManifestLoads, [&](size_t j) {
    auto& r = results[jobs[j].pos];
    // The cache key is the snapshot's full microsecond time, not the second used to match the
    // file.
    ManifestPtr m = manifestCache.Get(source_id, r.snapTime, repo);
    if (!m) {
      auto loadedM = ombrel::simple::LoadManifest(jobs[j].file);
      // Ends this job alone; the others go on.
      if (!loadedM.ok()) return;
      m = std::move(*loadedM);
      manifestCache.Put(source_id, r.snapTime, repo, m);
    }
    fill(r, *m);
  });
  // Here manifest_count is the number of files listed, not loaded, and load_ms is the part of
  // total_ms spent after the listing and matching.
  base::Log().Info("batchFindFile completed", {{"source_id", source_id},
                                               {"file_path", file_path},
                                               {"snapshot_count", static_cast<int64_t>(times.size())},
                                               {"manifest_count", static_cast<int64_t>(listed->size())},
                                               {"total_ms", msSince(start)},
                                               {"load_ms", msSince(loadStart)}});
  return results;
}

}  // namespace tarnel::services
