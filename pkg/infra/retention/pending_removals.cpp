// Pending removals: a snapshot's manifest whose rows are already deleted
// must still leave its repository, or its blobs stay alive for good and the
// snapshot comes back in manifest-based listings. Every removal enters
// <data>/retention/pending-removals.json before the rows go and leaves it
// once the removal succeeded; what is left (a failed removal, a crash in
// between) is retried by the next Apply or deletion of the source and at
// every start. A retry first makes sure the rows are gone: an entry written
// just before a crash cut the deletion short names a snapshot that still
// exists, and its manifest stays.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::RLog;

namespace {

std::string EncodePending(const std::vector<pendingRemoval>& list) {
  base::Json arr = base::Json::array();
  for (const auto& p : list) {
    base::Json o = base::Json::object();
    o["repo_path"] = p.repoPath;
    o["source_id"] = p.sourceID;
    o["snapshot_time"] = p.snapshotTime;
    o["attempts"] = p.attempts;
    o["last_error"] = p.lastError;
    arr.push_back(std::move(o));
  }
  return base::JsonEncode(arr);
}

bool SameRemoval(const pendingRemoval& p, const std::string& repo, int64_t source, int64_t time) {
  return p.repoPath == repo && p.sourceID == source && p.snapshotTime == time;
}

}  // namespace

std::string encodePendingRemovals(const std::vector<pendingRemoval>& list) { return EncodePending(list); }

base::Result<std::vector<pendingRemoval>> parsePendingRemovals(std::string_view text) {
  std::vector<pendingRemoval> out;
  auto j = base::JsonParse(text);
  if (!j.ok()) return base::Errorf("parse pending removals: %w", j.error());
  if (!j->is_array()) return base::Error("parse pending removals: not a JSON array");
  for (const auto& e : *j) {
    pendingRemoval p;
    if (!e.is_object()) return base::Error("parse pending removals: entry is not an object");
    base::Status st = base::JsonGet(e, "repo_path", &p.repoPath);
    if (st.ok()) st = base::JsonGet(e, "source_id", &p.sourceID);
    if (st.ok()) st = base::JsonGet(e, "snapshot_time", &p.snapshotTime);
    if (st.ok() && base::JsonFind(e, "attempts")) st = base::JsonGet(e, "attempts", &p.attempts);
    if (st.ok() && base::JsonFind(e, "last_error")) st = base::JsonGet(e, "last_error", &p.lastError);
    if (!st.ok()) return base::Errorf("parse pending removals: %w", st.error());
    out.push_back(std::move(p));
  }
  return out;
}

std::string RetentionService::pendingRemovalsPath() const {
  if (d_.dataDir.empty()) return "";
  return d_.dataDir + "/retention/pending-removals.json";
}

base::Result<std::vector<pendingRemoval>> RetentionService::loadPendingRemovals() const {
  std::vector<pendingRemoval> out;
  const std::string path = pendingRemovalsPath();
  if (path.empty()) return out;
  auto data = ombrel::fsutil::ReadFile(path);
  if (!data.ok()) {
    if (ombrel::fsutil::IsNotExist(data.error())) return out;
    return base::Errorf("read pending removals: %w", data.error());
  }
  return parsePendingRemovals(base::AsString(*data));
}

base::Status RetentionService::writePendingRemovalsLocked(const std::vector<pendingRemoval>& list) const {
  const std::string path = pendingRemovalsPath();
  if (path.empty()) return base::OkStatus();
  const std::string dir = d_.dataDir + "/retention";
  if (auto mk = ombrel::fsutil::MkdirAll(dir, 0700); !mk.ok()) return base::Errorf("create %s: %w", dir, mk.error());
  (void)::chmod(dir.c_str(), 0700);
  if (auto w = ombrel::fsutil::WriteFileAtomic(path, base::AsBytes(EncodePending(list))); !w.ok()) {
    return base::Errorf("write pending removals: %w", w.error());
  }
  return base::OkStatus();
}

base::Status RetentionService::addPendingRemovals(const std::vector<std::string>& repoPaths, int64_t sourceID,
                                                  const std::vector<int64_t>& times) {
  return updatePendingRemovals({}, repoPaths, sourceID, times);
}

void RetentionService::settlePendingRemovals(const std::vector<removalOutcome>& outcomes) {
  if (outcomes.empty()) return;
  if (auto st = updatePendingRemovals(outcomes, {}, 0, {}); !st.ok()) {
    RLog().Error("pending removals not updated", {{"error", st.error()}});
  }
}

base::Status RetentionService::updatePendingRemovals(const std::vector<removalOutcome>& outcomes,
                                                     const std::vector<std::string>& repoPaths, int64_t sourceID,
                                                     const std::vector<int64_t>& times) {
  if (pendingRemovalsPath().empty()) return base::OkStatus();
  std::lock_guard lk(pendingMu_);
  auto list = loadPendingRemovals();
  if (!list.ok()) return list.error();
  bool changed = false;
  for (const auto& o : outcomes) {
    auto it = std::find_if(list->begin(), list->end(), [&](const pendingRemoval& p) {
      return SameRemoval(p, o.repoPath, o.sourceID, o.snapshotTime);
    });
    if (it == list->end()) continue;
    changed = true;
    if (o.status.ok()) {
      list->erase(it);
    } else {
      ++it->attempts;
      it->lastError = o.status.error().message();
    }
  }
  for (const auto& repo : repoPaths) {
    if (isPeerRepoPath(repo)) continue;  // left to the peer: nothing to remove here
    for (int64_t t : times) {
      const bool known = std::any_of(list->begin(), list->end(),
                                     [&](const pendingRemoval& p) { return SameRemoval(p, repo, sourceID, t); });
      if (known) continue;
      list->push_back({repo, sourceID, t, 0, ""});
      changed = true;
    }
  }
  if (!changed) return base::OkStatus();
  return writePendingRemovalsLocked(*list);
}

void RetentionService::retryPendingRemovals(const base::Context& ctx, int64_t sourceID, const std::string& op) {
  if (IsRansomwareLocked()) return;
  std::vector<pendingRemoval> list;
  {
    std::lock_guard lk(pendingMu_);
    auto loaded = loadPendingRemovals();
    if (!loaded.ok()) {
      RLog().Error("pending removals unreadable, not retried", {{"error", loaded.error()}});
      return;
    }
    list = std::move(*loaded);
  }
  // Grouped by source and repository, in the order of the file.
  std::vector<std::pair<int64_t, std::string>> groups;
  std::map<std::pair<int64_t, std::string>, std::vector<int64_t>> times;
  std::vector<removalOutcome> dropped;
  std::map<int64_t, std::optional<std::vector<std::string>>> configured;  // nullopt: source gone
  for (const auto& p : list) {
    if (sourceID != 0 && p.sourceID != sourceID) continue;
    auto known = configured.find(p.sourceID);
    if (known == configured.end()) {
      std::optional<std::vector<std::string>> paths;
      bool readable = true;
      if (d_.sourceRepo) {
        auto src = d_.sourceRepo->GetByID(ctx, p.sourceID);
        if (!src.ok()) {
          readable = base::Is(src, source::ErrSourceNotFound);  // gone: its entries are dropped
        } else if (src->has_value()) {
          auto rp = d_.sourceRepo->GetRepoPaths(ctx, p.sourceID);
          if (rp.ok()) {
            paths = std::move(*rp);
          } else {
            readable = false;
          }
        }
      }
      if (!readable) continue;  // cannot tell: the entry stays for a later try
      known = configured.emplace(p.sourceID, std::move(paths)).first;
    }
    const auto& paths = known->second;
    if (!paths || std::find(paths->begin(), paths->end(), p.repoPath) == paths->end()) {
      RLog().Warn("pending manifest removal dropped: source or repository no longer configured",
                  {{"source_id", p.sourceID}, {"repo", p.repoPath}, {"ts", p.snapshotTime}});
      dropped.push_back({p.repoPath, p.sourceID, p.snapshotTime, base::OkStatus()});
      continue;
    }
    // A removal is recorded just before its rows go: one whose rows are
    // still there was cut short before the deletion and is not due.
    auto recorded = snapshotStillRecorded(ctx, p.sourceID, p.repoPath, p.snapshotTime);
    if (!recorded.ok()) {
      RLog().Warn(
          "pending manifest removal waits: snapshot rows unreadable",
          {{"source_id", p.sourceID}, {"repo", p.repoPath}, {"ts", p.snapshotTime}, {"error", recorded.error()}});
      continue;
    }
    if (*recorded) {
      RLog().Info("pending manifest removal dropped: snapshot still recorded",
                  {{"source_id", p.sourceID}, {"repo", p.repoPath}, {"ts", p.snapshotTime}});
      dropped.push_back({p.repoPath, p.sourceID, p.snapshotTime, base::OkStatus()});
      continue;
    }
    const auto key = std::make_pair(p.sourceID, p.repoPath);
    if (!times.count(key)) groups.push_back(key);
    times[key].push_back(p.snapshotTime);
  }
  settlePendingRemovals(dropped);
  for (const auto& key : groups) {
    if (ctx.Done()) return;
    const auto& [src, repo] = key;
    ReleaseFunc release;
    if (!repository::IsRemotePath(repo)) {
      auto lock = AcquireRepoOpLock(repo, op);
      if (!lock.ok()) {
        RLog().Info("repo busy, pending manifest removals wait", {{"repo", repo}, {"error", lock.error()}});
        continue;
      }
      release = *lock;
    }
    auto outcomes = removeManifests(ctx, {repo}, src, times[key]);
    if (release) release();
    int64_t failed = 0;
    for (const auto& o : outcomes) {
      if (o.status.ok()) continue;
      ++failed;
      RLog().Warn("pending manifest removal failed",
                  {{"error", o.status.error()}, {"ts", o.snapshotTime}, {"repo", repo}});
    }
    RLog().Info(
        "pending manifest removals retried",
        {{"source_id", src}, {"repo", repo}, {"total", static_cast<int64_t>(outcomes.size())}, {"failed", failed}});
    settlePendingRemovals(outcomes);
  }
}

base::Result<bool> RetentionService::snapshotStillRecorded(const base::Context& ctx, int64_t sourceID,
                                                           const std::string& repo, int64_t snapshotTime) {
  if (!d_.snapshotRepo || !d_.snapshotTargetRepo) return false;
  auto targets = d_.snapshotTargetRepo->ListBySnapshot(ctx, sourceID, snapshotTime);
  if (!targets.ok()) return targets.error();
  const std::string path = repository::normalizeRepoPath(repo);
  for (const auto& t : *targets) {
    if (t.RepoPath == path || t.RepoPath == repo) return true;
  }
  if (!targets->empty()) return false;  // the row stays for the other repositories' copies
  // No target is left: the snapshot row goes with them, unless the
  // deletion never reached it.
  return d_.snapshotRepo->ExistsByTime(ctx, sourceID, snapshotTime);
}

void RetentionService::RecoverPendingWork(const base::Context& ctx) {
  retryPendingRemovals(ctx, 0, "cleanup");
  RecoverPendingGC(ctx);
}

namespace {

// A repository whose manifests move into its own trash.
bool IsLocalRepoPath(const std::string& repo) { return !repository::IsRemotePath(repo); }

}  // namespace

std::vector<removalOutcome> RetentionService::removeManifests(const base::Context& ctx,
                                                              const std::vector<std::string>& repoPaths,
                                                              int64_t sourceID, const std::vector<int64_t>& times) {
  // The source's cloud id names the manifest folder in every local
  // repository: it is read once for the whole batch.
  const bool anyLocal = std::any_of(repoPaths.begin(), repoPaths.end(), IsLocalRepoPath);
  const base::Result<std::string> cloudID =
      anyLocal ? resolveCloudID(ctx, sourceID) : base::Result<std::string>(std::string());
  return removeCheckedManifests(ctx, repoPaths, sourceID, times, cloudID,
                                checkLocalBatch(cloudID, repoPaths, sourceID, times));
}

RetentionService::localBatchCheck RetentionService::checkLocalBatch(const base::Result<std::string>& cloudID,
                                                                    const std::vector<std::string>& repoPaths,
                                                                    int64_t sourceID, const std::vector<int64_t>& times,
                                                                    const localBatchCheck* before) {
  localBatchCheck out;
  if (!cloudID.ok()) return out;
  for (const auto& repo : repoPaths) {
    if (!IsLocalRepoPath(repo) || out.repos.count(repo)) continue;
    // The encryption state decides which manifests are readable at all; it
    // is read once for the batch (on failure each load reads it again and
    // fails as it would alone).
    std::optional<bool> encrypted;
    if (const std::string root = ombrel::simple::RepoRootOfMetaDir(ombrel::simple::MetaDir(repo)); !root.empty()) {
      if (auto e = ombrel::simple::RepoIsEncrypted(root); e.ok()) encrypted = *e;
    }
    auto& checks = out.repos[repo];
    auto& claimed = out.claimed[repo];
    if (before) {
      if (auto it = before->claimed.find(repo); it != before->claimed.end()) claimed = it->second;
    }
    checks.reserve(times.size());
    for (int64_t t : times) {
      checks.push_back(checkLocalManifest(repo, *cloudID, encrypted, claimed, sourceID, t));
      if (!checks.back().name.empty()) claimed.insert(checks.back().name);
    }
  }
  return out;
}

std::vector<removalOutcome> RetentionService::removeCheckedManifests(
    const base::Context& ctx, const std::vector<std::string>& repoPaths, int64_t sourceID,
    const std::vector<int64_t>& times, const base::Result<std::string>& cloudID, const localBatchCheck& checked) {
  std::vector<removalOutcome> out;
  out.reserve(repoPaths.size() * times.size());
  std::set<std::string> moved;  // a path given twice is checked again the second time
  for (const auto& repo : repoPaths) {
    if (internal::IsCloudCollectionPath(repo)) {
      std::vector<cloudRemovalTarget> targets;
      targets.reserve(times.size());
      for (int64_t t : times) targets.push_back({sourceID, t});
      auto results = removeCloudManifests(ctx, repo, targets);
      for (size_t i = 0; i < times.size(); ++i) out.push_back({repo, sourceID, times[i], std::move(results[i])});
      continue;
    }
    if (!IsLocalRepoPath(repo)) {
      for (int64_t t : times) out.push_back({repo, sourceID, t, removeManifestFile(ctx, repo, sourceID, t)});
      continue;
    }
    auto it = moved.insert(repo).second ? checked.repos.find(repo) : checked.repos.end();
    for (size_t i = 0; i < times.size(); ++i) {
      base::Status st;
      if (!cloudID.ok()) {
        st = cloudID.error();
      } else if (it == checked.repos.end() || i >= it->second.size()) {
        st = removeLocalManifest(ctx, repo, sourceID, times[i]);  // not checked ahead
      } else if (const auto& c = it->second[i]; c.name.empty()) {
        st = c.outcome;
      } else {
        st = ombrel::simple::TrashManifestFile(ombrel::simple::MetaDir(repo), *cloudID, c.name);
      }
      out.push_back({repo, sourceID, times[i], std::move(st)});
    }
  }
  return out;
}

}  // namespace tarnel::retention
