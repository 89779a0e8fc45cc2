// Snapshot deletion on a user's request, and the clean-up of notes whose
// snapshot is gone. A deletion honours pins and the deletion lock, holds the
// operation lock of each local repository, deletes the rows first and the
// manifests after them (through the pending removals, so none is forgotten)
// and marks each local repository for the next collection.
//
// A deletion naming one repository removes the snapshot only there: its
// row, notes and pins go only once no repository holds a target of that
// time, so the snapshot never vanishes while another copy remains.
#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/logutil/logutil.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

namespace {

base::Logger DelLog() { return base::Log().With({{"component", "deletesnapshots"}}); }

// 90 days of 86,400 seconds are 7,776,000 seconds, or 7,776,000,000,000 microseconds. The int64_t
// operand makes the product 64 bits wide; it would not fit in 32.
constexpr int64_t kOrphanNoteAgeMicros = int64_t{7'776'000} * 1'000'000;  // 90 days

}  // namespace

// Returns snapshot rows deleted when repo_path is empty, and targets deleted in the named
// repository otherwise. Pinned times are skipped without an error. Once the rows are gone,
// failures of notes, pins, manifests, log or audit are only logged, because the deletion can no
// longer be taken back.
base::Result<int64_t> RetentionService::DeleteSnapshots(const base::Context& ctx, int64_t source_id,
                                                        const std::string& repo_path,
                                                        const std::vector<int64_t>& times) {
  if (times.empty()) return int64_t{0};
  // Tested before anything is read or changed. The error kind lets a caller tell this refusal from
  // an ordinary failure.
  if (IsRansomwareLocked()) return base::Error::OfKind(ErrDeletionLocked, "delete blocked: ransomware lock is active");
  if (!d_.sourceRepo || !d_.snapshotRepo) return base::Error("delete snapshots: repositories not available");
  auto src = d_.sourceRepo->GetByID(ctx, source_id);
  if (!src.ok()) return base::Errorf("get source %d: %w", source_id, src.error());
  if (!src->has_value())
    return base::Errorf("get source %d: %w", source_id, base::Errorf("source %d not found", source_id));
  const std::string name = (*src)->Name;

  auto pinned = listPinnedTimestamps(ctx, source_id);
  // If the pins cannot be read, a protected snapshot could not be told from the others, so nothing
  // is deleted.
  if (!pinned.ok()) return base::Errorf("list pinned snapshots of source %d: %w", source_id, pinned.error());
  std::vector<int64_t> toDelete;
  int64_t skipped = 0;
  // With times 10, 20 and 30 and a pin on 20, skipped becomes 1 and toDelete holds 10 and 30.
  for (int64_t t : times) {
    if (pinned->count(t)) {
      ++skipped;
    } else {
      toDelete.push_back(t);
    }
  }
  if (skipped > 0) {
    DelLog().Warn("DeleteSnapshots: skipping pinned snapshots",
                  {{"source_id", source_id}, {"skipped", skipped}, {"total", static_cast<int64_t>(times.size())}});
  }
  if (toDelete.empty()) {
    DelLog().Info("DeleteSnapshots: all requested snapshots are protected, nothing to delete",
                  {{"source_id", source_id}, {"pinned", skipped}});
    return int64_t{0};
  }

  std::vector<std::string> repos;
  if (!repo_path.empty()) {
    repos.push_back(repo_path);
  } else {
    // Without the repository list every manifest would stay while its rows
    // go: the deletion is refused instead.
    auto paths = d_.sourceRepo->GetRepoPaths(ctx, source_id);
    if (!paths.ok()) return base::Errorf("get repo paths for source %d: %w", source_id, paths.error());
    repos = std::move(*paths);
  }

  // Takes up removals left by earlier calls before this one records its own. Its outcome does not
  // decide whether the deletion goes on.
  retryPendingRemovals(ctx, source_id, "delete");

  // Lives until the method returns, so the locks span the rows, the manifests and the collection
  // markers.
  internal::HeldLocks held;
  BASE_RETURN_IF_ERROR(lockLocalRepos(repos, "delete", "delete snapshots", &held.releases));
  // Only the success of the listing matters; the list itself is dropped. A failure ends the call
  // before a removal is recorded or a row deleted.
  if (auto all = listAllSnapshots(ctx, source_id); !all.ok()) {
    return base::Errorf("list snapshots for source %d: %w", source_id, all.error());
  }

  // Must come before the first row deletion. If the process stops between rows and manifests, the
  // record is what tells a later retryPendingRemovals which manifests are still to go.
  if (auto st = addPendingRemovals(repos, source_id, toDelete); !st.ok()) {
    return base::Errorf("record pending manifest removals: %w", st.error());
  }
  int64_t targetsRemoved = 0;
  for (const auto& p : repos) {
    auto r = d_.snapshotRepo->DeleteByTime(ctx, source_id, p, toDelete);
    // Returns at once, leaving the recorded removals in place for a later retry.
    if (!r.ok()) return base::Errorf("delete snapshot targets for repo %s: %w", p, r.error());
    targetsRemoved += *r;
  }
  // The times whose snapshot goes as a whole: all of them, or with one
  // repository named those that no other repository still holds.
  std::vector<int64_t> rowTimes;
  if (repo_path.empty() || !d_.snapshotTargetRepo) {
    rowTimes = toDelete;
  } else {
    for (int64_t t : toDelete) {
      // Asked after DeleteByTime has removed the named repository's own target, so whatever is
      // left belongs to another one. If time 10 is also held elsewhere and 30 is not, only 30
      // enters rowTimes.
      auto left = d_.snapshotTargetRepo->ListBySnapshot(ctx, source_id, t);
      if (!left.ok()) {
        // Cannot tell whether another copy remains: the snapshot stays.
        DelLog().Warn("list targets failed, snapshot row kept",
                      {{"source_id", source_id}, {"ts", t}, {"error", left.error()}});
        continue;
      }
      if (left->empty()) rowTimes.push_back(t);
    }
  }
  int64_t rowsDeleted = 0;
  if (!rowTimes.empty()) {
    auto rows = d_.snapshotRepo->DeleteBySourceAndTimestamps(ctx, source_id, rowTimes);
    if (!rows.ok()) return base::Errorf("delete snapshots for source %d: %w", source_id, rows.error());
    rowsDeleted = *rows;
    if (d_.snapshotNoteRepo) {
      // A note that survives a failure here has lost its snapshot, and CleanupOrphanedNotes can
      // remove it once it is old enough.
      if (auto st = d_.snapshotNoteRepo->DeleteBySnapshotTimes(ctx, source_id, rowTimes); !st.ok()) {
        DelLog().Warn("delete notes failed", {{"error", st.error()}, {"source_id", source_id}});
      }
    }
    if (d_.pinRepo) {
      if (auto st = d_.pinRepo->DeleteBySnapshotTimes(ctx, source_id, rowTimes); !st.ok()) {
        DelLog().Warn("delete pins failed", {{"error", st.error()}, {"source_id", source_id}});
      }
    }
  }
  // Deleting two times held by three repositories counts 2 rows, not 6 targets. With one
  // repository named, the same two times count 2 targets even if no row goes.
  const int64_t deleted = repo_path.empty() ? rowsDeleted : targetsRemoved;

  // Uses toDelete and not rowTimes: the named repository loses its manifest even when the snapshot
  // row stays for another copy.
  auto outcomes = removeManifests(ctx, repos, source_id, toDelete);
  for (const auto& o : outcomes) {
    if (!o.status.ok()) {
      DelLog().Warn("remove manifest failed",
                    {{"error", o.status.error()}, {"ts", o.snapshotTime}, {"rp", o.repoPath}});
    }
  }
  // Gets the failed outcomes as well as the successful ones, so it can tell which removals are
  // still open.
  settlePendingRemovals(outcomes);
  for (const auto& p : repos) {
    // Remote repositories get no marker here; the locks taken above are for local ones too.
    if (!repository::IsRemotePath(p)) writePendingGC(p, source_id);
  }
  DelLog().Info("deleted snapshots", {{"source", name}, {"deleted", deleted}, {"source_id", source_id}});

  if (d_.logService) {
    config::LogWriteEntry e;
    e.SourceID = source_id;
    e.SourceName = name;
    e.Level = "info";
    e.Stage = "retention";
    e.MessageKey = "retention.manual_delete";
    e.Message = base::Format("source=%s, deleted=%d", name, deleted);
    e.TraceID = logutil::TraceIDFromContext(ctx);
    if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok()) {
      internal::RLog().Error("write log", {{"error", st.error()}});
    }
  }
  // The log entry above is written even for a count of 0, the audit entry only when something was
  // deleted.
  if (auto audit = auditService(); audit && deleted > 0) {
    base::Json details = base::Json::object();
    details["snapshot_times"] = toDelete;
    details["source_name"] = name;
    config::DeleteAuditEntry e;
    // Holds a label such as source-7 instead of a path, since one deletion may span several
    // repositories.
    e.RepoPath = base::Format("source-%d", source_id);
    e.Action = "manual_delete";
    e.Reason = "user_initiated_snapshot_delete";
    e.Trigger = "api";
    e.SourceID = source_id;
    // Carries the count of snapshot rows or targets from above, not a number of blobs.
    e.BlobsAffected = static_cast<int>(deleted);
    e.Details = base::JsonEncode(details);
    if (auto st = audit->WriteAuditLog(ctx, e); !st.ok()) {
      internal::RLog().Error("write audit log", {{"error", st.error()}});
    }
  }
  // Runs before the method returns, so the operation locks are still held during the callback.
  if (auto cb = onSnapshotsDeleted(); cb && deleted > 0) cb(source_id, static_cast<int>(deleted));
  return deleted;
}

// Deletes the notes, and the pins at the same times, whose snapshot is no longer listed and whose
// snapshot time is more than 90 days back. Returns the number of notes selected.
base::Result<int64_t> RetentionService::CleanupOrphanedNotes(const base::Context& ctx, int64_t source_id) {
  if (!d_.snapshotNoteRepo) return int64_t{0};
  auto notes = d_.snapshotNoteRepo->List(ctx, source_id);
  if (!notes.ok()) return base::Errorf("list notes for source %d: %w", source_id, notes.error());
  if (notes->empty()) return int64_t{0};
  // Reached only when there are notes to judge; without a snapshot list each of them would look
  // orphaned.
  if (!d_.snapshotRepo) return base::Error("list snapshots: snapshot repository not available");
  auto all = d_.snapshotRepo->ListAll(ctx);
  if (!all.ok()) return base::Errorf("list snapshots for source %d: %w", source_id, all.error());
  std::unordered_set<int64_t> known;
  known.reserve(all->size());
  // ListAll is not given the source and only timestamps are kept, so a note stays if any listed
  // snapshot has its time.
  for (const auto& s : *all) known.insert(s.Timestamp);
  const int64_t cutoff = clock_->Now().UnixMicro() - kOrphanNoteAgeMicros;
  std::vector<int64_t> orphaned;
  for (const auto& n : *notes) {
    // The age is that of the snapshot, not of the note. With no snapshot listed, a note for a time
    // 89 days back is kept and one for 91 days back is selected.
    if (!known.count(n.SnapshotTime) && n.SnapshotTime < cutoff) orphaned.push_back(n.SnapshotTime);
  }
  if (orphaned.empty()) return int64_t{0};
  // A failure here returns before the pins are touched, while a failure on the pins only warns
  // because the notes are already gone.
  if (auto st = d_.snapshotNoteRepo->DeleteBySnapshotTimes(ctx, source_id, orphaned); !st.ok()) {
    return base::Errorf("delete orphaned notes for source %d: %w", source_id, st.error());
  }
  if (d_.pinRepo) {
    if (auto st = d_.pinRepo->DeleteBySnapshotTimes(ctx, source_id, orphaned); !st.ok()) {
      base::Log().Warn("warning: delete orphaned pins for source",
                       {{"component", "cleanuporphanednotes"}, {"error", st.error()}, {"source_id", source_id}});
    }
  }
  const int64_t n = static_cast<int64_t>(orphaned.size());
  internal::RLog().Info("cleaned orphaned notes", {{"source_id", source_id}, {"count", n}});
  return n;
}

}  // namespace tarnel::retention
