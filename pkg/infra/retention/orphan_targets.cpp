// Clean-up of orphan snapshot targets: target rows whose snapshot row is
// gone (an interrupted deletion, say) are found per source or per
// repository and deleted. Only configuration rows change, never files.
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

namespace {

constexpr int64_t kTargetPage = 5000;
constexpr const char* kCleanupLocked = "cleanup blocked: ransomware lock is active";

}  // namespace

std::vector<int64_t> RetentionService::findOrphanSnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                               const std::string& repo,
                                                               const std::unordered_set<int64_t>& known) {
  std::vector<int64_t> out;
  if (!d_.snapshotTargetRepo) return out;
  for (int64_t offset = 0;; offset += kTargetPage) {
    auto page = d_.snapshotTargetRepo->ListByRepo(ctx, source_id, repo, {kTargetPage, offset});
    if (!page.ok()) {
      base::Log().Error("list targets for", {{"component", "findorphansnapshottimes"},
                                             {"error", page.error()},
                                             {"source_id", source_id},
                                             {"repo", repo}});
      return out;
    }
    for (const auto& t : page->Items) {
      if (!known.count(t.SnapshotTime)) out.push_back(t.SnapshotTime);
    }
    if (page->Items.size() < static_cast<size_t>(kTargetPage)) break;
  }
  return out;
}

namespace {

// Deletes (or, in a dry run, counts) the orphan targets of one source in one
// repository.
int64_t CleanRepo(const base::Context& ctx, snapshot::SnapshotTargetRepo* targets, const base::Logger& log,
                  int64_t source_id, const std::string& repo, const std::vector<int64_t>& orphans, bool dry_run) {
  if (orphans.empty()) return 0;
  if (dry_run || !targets) return static_cast<int64_t>(orphans.size());
  auto n = targets->DeleteBySnapshot(ctx, source_id, repo, orphans);
  if (!n.ok()) {
    log.Error("delete orphan snapshot targets failed",
              {{"source_id", source_id}, {"repo", repo}, {"error", n.error()}});
    return 0;
  }
  return *n;
}

}  // namespace

base::Result<CleanupResult> RetentionService::CleanupExcluded(const base::Context& ctx, int64_t source_id,
                                                              bool dry_run) {
  if (IsRansomwareLocked()) return base::Error::OfKind(ErrDeletionLocked, kCleanupLocked);
  const auto log = base::Log().With({{"component", "cleanupexcluded"}});
  log.Info("starting", {{"source_id", source_id}, {"dryrun", dry_run}});
  CleanupResult result;
  result.DryRun = dry_run;
  if (!d_.sourceRepo) return result;
  auto paths = d_.sourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok() || paths->empty()) return result;
  internal::HeldLocks held;
  std::vector<std::string> repos;
  for (const auto& p : *paths) {
    if (!repository::IsRemotePath(p)) {
      auto lock = AcquireRepoOpLock(p, "cleanup");
      if (!lock.ok()) {
        log.Warn("repo busy, skipping cleanup for repo", {{"error", lock.error()}, {"repo", p}});
        continue;
      }
      held.releases.push_back(*lock);
    }
    repos.push_back(p);
  }
  auto snaps = listAllSnapshots(ctx, source_id);
  if (!snaps.ok()) {
    log.Error("list snapshots failed", {{"error", snaps.error()}, {"source_id", source_id}});
    return result;
  }
  std::unordered_set<int64_t> known;
  for (const auto& s : *snaps) known.insert(s.Timestamp);
  int64_t sum = 0;
  for (const auto& p : repos) {
    sum += CleanRepo(ctx, d_.snapshotTargetRepo.get(), log, source_id, p,
                     findOrphanSnapshotTimes(ctx, source_id, p, known), dry_run);
  }
  result.VersionsRemoved = sum;
  log.Info("completed for", {{"source_id", source_id}, {"removed", sum}, {"freed", int64_t{0}}, {"dryrun", dry_run}});
  if (sum > 0) {
    const std::string target = base::Format("source-%d", source_id);
    if (d_.logService) {
      if (auto st = d_.logService->WriteCleanupLog(ctx, target, "cleanup_excluded", sum, 0, dry_run, ""); !st.ok()) {
        internal::RLog().Error("write cleanup log", {{"error", st.error()}});
      }
    }
    if (auto audit = auditService()) {
      config::DeleteAuditEntry e;
      e.RepoPath = target;
      e.Action = "cleanup_excluded";
      e.Reason = "orphan_snapshot_targets";
      e.Trigger = "cleanup";
      e.SourceID = source_id;
      e.BlobsAffected = static_cast<int>(sum);
      e.DryRun = dry_run;
      if (auto st = audit->WriteAuditLog(ctx, e); !st.ok())
        internal::RLog().Error("write audit log", {{"error", st.error()}});
    }
  }
  return result;
}

base::Result<CleanupResult> RetentionService::CleanupExcludedByRepo(const base::Context& ctx,
                                                                    const std::string& repo_path, bool dry_run) {
  if (IsRansomwareLocked()) return base::Error::OfKind(ErrDeletionLocked, kCleanupLocked);
  const auto log = base::Log().With({{"component", "cleanupexcludedbyrepo"}});
  log.Info("starting", {{"repo", repo_path}, {"dryrun", dry_run}});
  CleanupResult result;
  result.DryRun = dry_run;
  ReleaseFunc release;
  if (!repository::IsRemotePath(repo_path)) {
    auto lock = AcquireRepoOpLock(repo_path, "cleanup");
    // The domain result carries a value or an error: the busy refusal.
    if (!lock.ok()) return base::Errorf("repo busy: %w", lock.error());
    release = *lock;
  }
  internal::LockReleaser releaser(std::move(release));
  if (!d_.sourceRepo) return result;
  auto sources = d_.sourceRepo->ListEnabled(ctx);
  if (!sources.ok()) return result;
  int64_t sum = 0;
  for (const auto& s : *sources) {
    auto paths = d_.sourceRepo->GetRepoPaths(ctx, s.ID);
    if (!paths.ok() || std::find(paths->begin(), paths->end(), repo_path) == paths->end()) continue;
    auto snaps = listAllSnapshots(ctx, s.ID);
    if (!snaps.ok()) continue;
    std::unordered_set<int64_t> known;
    for (const auto& sn : *snaps) known.insert(sn.Timestamp);
    sum += CleanRepo(ctx, d_.snapshotTargetRepo.get(), log, s.ID, repo_path,
                     findOrphanSnapshotTimes(ctx, s.ID, repo_path, known), dry_run);
  }
  result.VersionsRemoved = sum;
  log.Info("completed for", {{"repo", repo_path}, {"removed", sum}, {"freed", int64_t{0}}, {"dryrun", dry_run}});
  if (sum > 0 && d_.logService) {
    if (auto st = d_.logService->WriteCleanupLog(ctx, repo_path, "cleanup_excluded", sum, 0, dry_run, ""); !st.ok()) {
      internal::RLog().Error("write cleanup log", {{"error", st.error()}});
    }
  }
  return result;
}

}  // namespace tarnel::retention
