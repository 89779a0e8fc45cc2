// Applying retention: a source's policy run once. The snapshots outside the
// keep set lose their rows in batches of 100 and then their manifests in
// every repository; the local repositories get a pending-GC marker so the
// next collection frees the blobs. The run log and the audit entry say what
// went and why the rest stayed.
#include <algorithm>
#include <map>
#include <utility>

#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/logutil/logutil.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::RLog;
using internal::SnapshotStamp;

namespace {

constexpr int64_t kSnapshotPage = 5000;
constexpr size_t kDeleteBatch = 100;
constexpr base::Duration kBatchPause = std::chrono::milliseconds(10);

// The categories that lead the reason statistics, in this order.
constexpr const char* kLeadingCategories[] = {"keep_all", "hourly", "daily",   "weekly",       "monthly",
                                              "yearly",   "pinned", "ai_note", "tag_filtered", "min_count"};

// "category: count" for every category that a kept reason names, each
// counted once per snapshot; the leading ones first, the rest by name.
std::string ReasonStats(const std::vector<KeptSnapshot>& kept) {
  std::map<std::string, int64_t> counts;
  for (const auto& k : kept) {
    std::vector<std::string> seen;
    size_t start = 0;
    while (start <= k.Reason.size()) {
      size_t comma = k.Reason.find(',', start);
      if (comma == std::string::npos) comma = k.Reason.size();
      std::string part = k.Reason.substr(start, comma - start);
      if (auto br = part.find('['); br != std::string::npos && br != 0) part.resize(br);
      if (std::find(seen.begin(), seen.end(), part) == seen.end()) {
        seen.push_back(part);
        ++counts[part];
      }
      start = comma + 1;
    }
  }
  std::vector<std::string> parts;
  for (const char* lead : kLeadingCategories) {
    auto it = counts.find(lead);
    if (it == counts.end()) continue;
    parts.push_back(base::Format("%s: %d", it->first, it->second));
    counts.erase(it);
  }
  for (const auto& [cat, n] : counts) parts.push_back(base::Format("%s: %d", cat, n));
  return internal::JoinTexts(parts, ", ");
}

// Work beside the caller, one piece at a time: Start runs it on a task of
// its own, Wait returns once it is done (at once when none runs). The
// destructor waits for work in flight. A failure of the work is logged
// before it counts as done.
class AheadTask {
 public:
  explicit AheadTask(const base::Context& ctx) : ctx_(ctx) {}
  AheadTask(const AheadTask&) = delete;
  AheadTask& operator=(const AheadTask&) = delete;
  ~AheadTask() { wg_.Wait(); }
  void Start(std::function<void()> job) {
    wg_.Go(ctx_, [job = std::move(job)](const base::Context&) {
      if (auto what = base::CatchPanic(job)) RLog().Error("work ahead of a batch failed", {{"error", *what}});
    });
  }
  void Wait() { wg_.Wait(); }

 private:
  base::Context ctx_;
  base::WaitGroup wg_;
};

std::string DeletedLine(const DeletedSnapshot& d) {
  std::string line = base::Format("%s -- reason: %s", SnapshotStamp(d.SnapshotTime), d.Reason);
  if (d.FileCount > 0) line += base::Format(", files: %d", d.FileCount);
  if (d.TotalSize > 0) line += base::Format(", size: %s", formatBytesRetention(d.TotalSize));
  if (d.NewFiles > 0) line += base::Format(", new: %d", d.NewFiles);
  if (!d.Trigger.empty()) line += base::Format(", trigger: %s", d.Trigger);
  return line;
}

}  // namespace

base::Result<std::vector<snapshot::Snapshot>> RetentionService::listAllSnapshots(const base::Context& ctx,
                                                                                 int64_t source_id) {
  std::vector<snapshot::Snapshot> out;
  if (!d_.snapshotRepo) return base::Error("list snapshots: snapshot repository not available");
  for (int64_t offset = 0;; offset += kSnapshotPage) {
    auto page = d_.snapshotRepo->List(ctx, source_id, {kSnapshotPage, offset});
    if (!page.ok()) return base::Errorf("list snapshots: %w", page.error());
    const size_t n = page->Items.size();
    // The first page carries the source's total: the list is sized once,
    // not grown page by page.
    if (offset == 0 && page->Total > 0) out.reserve(static_cast<size_t>(page->Total));
    out.insert(out.end(), std::make_move_iterator(page->Items.begin()), std::make_move_iterator(page->Items.end()));
    if (n < static_cast<size_t>(kSnapshotPage)) break;
  }
  return out;
}

base::Result<RetentionResult> RetentionService::Apply(const base::Context& ctx, int64_t source_id,
                                                      const std::string& policy, const std::string& custom,
                                                      bool dry_run) {
  auto sourceLock = acquireSourceLock(source_id);
  std::lock_guard held(*sourceLock);
  if (IsRansomwareLocked()) {
    return base::Error::OfKind(
        ErrDeletionLocked,
        "retention blocked: ransomware lock is active -- manifest deletion suspended for data protection");
  }
  RetentionResult result;
  result.DryRun = dry_run;
  const base::Time started = clock_->Now();
  RLog().Info("Apply starting", {{"source_id", source_id}, {"policy", policy}, {"dryrun", dry_run}});
  // Manifests whose rows an earlier run deleted leave their repositories
  // first, whatever this run decides.
  if (!dry_run) retryPendingRemovals(ctx, source_id, "apply");

  auto snaps = listAllSnapshots(ctx, source_id);
  if (!snaps.ok()) return base::Errorf("list snapshots: %w", snaps.error());
  if (snaps->empty() || policy == "keep_all" || policy.empty()) return result;
  if (policy != "smart" && policy != "custom") {
    RLog().Warn("unknown retention policy, skipping retention", {{"source_id", source_id}, {"policy", policy}});
    return result;
  }
  // Policy, pins and notes are all read before anything is deleted: a
  // listing that fails ends the run here.
  retentionPlan plan = BASE_TRY(planRetention(ctx, source_id, policy, custom, *snaps));
  if (!dry_run) logFutureDated(ctx, source_id, plan.futureDated);
  result.EstimatedBytesFreed = plan.plan.estimatedBytesFreed;
  const int64_t total = static_cast<int64_t>(snaps->size());
  const int64_t n = static_cast<int64_t>(plan.plan.toDelete.size());
  RLog().Info("Apply plan", {{"source_id", source_id},
                             {"to_delete", n},
                             {"kept", total - n},
                             {"estimated_bytes_freed", result.EstimatedBytesFreed},
                             {"note",
                              "estimated_bytes_freed is based on NewBytes per snapshot; actual space freed depends on "
                              "blob sharing and will be determined by GC"}});

  if (!dry_run && n > 0) {
    // Without the repository list every manifest would stay while its rows
    // go: the run ends instead.
    auto paths = d_.sourceRepo ? d_.sourceRepo->GetRepoPaths(ctx, source_id)
                               : base::Result<std::vector<std::string>>(std::vector<std::string>{});
    if (!paths.ok()) return base::Errorf("get repo paths for source %d: %w", source_id, paths.error());
    if (auto st = executeDeletion(ctx, source_id, *paths, plan.plan, *snaps); !st.ok()) {
      // The domain result carries a value or an error, not both: the
      // error names what failed.
      return st.error();
    }
  }
  result.SnapshotsRemoved = n;
  result.SnapshotsKept = total - n;

  for (const auto& s : *snaps) {
    // The stamp is formatted only for the reasons that carry it.
    auto stamp = [&s] { return SnapshotStamp(s.Timestamp); };
    const bool pinned = plan.plan.pinned.count(s.Timestamp) > 0;
    const bool noted = plan.aiNoted.count(s.Timestamp) > 0;
    if (plan.decision.keep.count(s.ID)) {
      auto it = plan.decision.reasons.find(s.ID);
      std::string reason = it == plan.decision.reasons.end() || it->second.empty() ? "unknown" : it->second;
      if (pinned) reason += ",pinned";
      if (noted) reason += ",ai_note";
      result.KeptSnapshots.push_back({s.Timestamp, reason});
    } else if (noted) {
      result.KeptSnapshots.push_back({s.Timestamp, "ai_note[" + stamp() + "]"});
    } else if (pinned) {
      result.KeptSnapshots.push_back({s.Timestamp, "pinned[" + stamp() + "]"});
    } else if (plan.plan.inFiltered.count(s.ID) && plan.plan.deleteSet.count(s.ID)) {
      result.DeletedSnapshots.push_back({s.Timestamp, "retention_expired[" + stamp() + "]", s.FileCount, s.TotalSize,
                                         s.NewFiles, s.NewBytes, s.Trigger});
    } else {
      result.KeptSnapshots.push_back({s.Timestamp, "tag_filtered[" + stamp() + "]"});
    }
  }
  RLog().Info("Apply completed for", {{"source_id", source_id},
                                      {"total", total},
                                      {"kept", result.SnapshotsKept},
                                      {"removed", result.SnapshotsRemoved},
                                      {"policy", policy},
                                      {"elapsed", clock_->Now().Sub(started)}});
  if (!dry_run) logRetentionRun(ctx, source_id, policy, result, snaps->front().Timestamp);

  if (auto audit = auditService(); audit && n > 0) {
    base::Json details = base::Json::object();
    details["policy"] = policy;
    details["snapshot_times"] = plan.plan.toDelete;
    config::DeleteAuditEntry e;
    e.RepoPath = base::Format("source-%d", source_id);
    e.Action = "retention";
    e.Reason = "retention_policy_" + policy;
    e.Trigger = "retention";
    e.SourceID = source_id;
    e.BlobsAffected = static_cast<int>(n);
    e.BytesFreed = result.EstimatedBytesFreed;
    e.Details = base::JsonEncode(details);
    e.DryRun = dry_run;
    if (auto st = audit->WriteAuditLog(ctx, e); !st.ok()) RLog().Error("write audit log", {{"error", st.error()}});
  }
  return result;
}

base::Status RetentionService::executeDeletion(const base::Context& ctx, int64_t source_id,
                                               const std::vector<std::string>& repoPaths, const deletePlan& plan,
                                               const std::vector<snapshot::Snapshot>&) {
  internal::HeldLocks held;
  BASE_RETURN_IF_ERROR(lockLocalRepos(repoPaths, "apply", "execute retention", &held.releases));

  const auto& times = plan.toDelete;
  auto batchAt = [&times](size_t start) {
    return std::vector<int64_t>(times.begin() + start, times.begin() + std::min(times.size(), start + kDeleteBatch));
  };
  // The source's cloud id names its manifest folders: read once for the run.
  const base::Result<std::string> cloudID = resolveCloudID(ctx, source_id);
  // The removals of a batch are on record (written and flushed) before its
  // first row goes: a failure or a crash from then on leaves them to the
  // next run. Each rewrite also settles the removals done before it. The
  // record of the next batch and the check of its local manifests (reads
  // only) run on a task of their own while this batch's manifests move and
  // the pause runs; the task is waited for before that batch's rows are
  // touched.
  std::vector<removalOutcome> unsettled;  // done, not yet settled in the file
  base::Status recorded = updatePendingRemovals({}, repoPaths, source_id, batchAt(0));
  localBatchCheck checked;
  if (recorded.ok()) checked = checkLocalBatch(cloudID, repoPaths, source_id, batchAt(0));
  AheadTask ahead(ctx);  // declared last: gone (waited for) before what its work writes
  for (size_t start = 0; start < times.size(); start += kDeleteBatch) {
    const std::vector<int64_t> batch = batchAt(start);
    ahead.Wait();
    if (!recorded.ok()) return base::Errorf("record pending manifest removals: %w", recorded.error());
    for (const auto& p : repoPaths) {
      if (auto r = d_.snapshotRepo->DeleteByTime(ctx, source_id, p, batch); !r.ok()) {
        return base::Errorf("delete snapshot targets for repo %s: %w", p, r.error());
      }
    }
    if (auto r = d_.snapshotRepo->DeleteBySourceAndTimestamps(ctx, source_id, batch); !r.ok()) {
      return base::Errorf("delete snapshots batch: %w", r.error());
    }
    if (d_.snapshotNoteRepo) {
      if (auto st = d_.snapshotNoteRepo->DeleteBySnapshotTimes(ctx, source_id, batch); !st.ok()) {
        return base::Errorf("delete notes for source %d: %w", source_id, st.error());
      }
    }
    if (d_.pinRepo) {
      if (auto st = d_.pinRepo->DeleteBySnapshotTimes(ctx, source_id, batch); !st.ok()) {
        return base::Errorf("delete pins for source %d: %w", source_id, st.error());
      }
    }
    const localBatchCheck current = std::move(checked);
    const bool more = start + kDeleteBatch < times.size();
    if (more) {
      // Stays an error unless the task finishes its write.
      recorded = base::Error("pending manifest removals not recorded");
      checked = {};
      ahead.Start([this, &recorded, &checked, &repoPaths, &cloudID, source_id, done = std::exchange(unsettled, {}),
                   next = batchAt(start + kDeleteBatch), prior = localBatchCheck{{}, current.claimed}] {
        base::Status st = updatePendingRemovals(done, repoPaths, source_id, next);
        if (st.ok()) checked = checkLocalBatch(cloudID, repoPaths, source_id, next, &prior);
        recorded = std::move(st);
      });
    }
    auto outcomes = removeCheckedManifests(ctx, repoPaths, source_id, batch, cloudID, current);
    int64_t failed = 0;
    for (const auto& o : outcomes) {
      if (o.status.ok()) continue;
      ++failed;
      RLog().Warn("remove manifest failed",
                  {{"error", o.status.error()}, {"ts", o.snapshotTime}, {"repo", o.repoPath}});
    }
    if (failed > 0) {
      RLog().Warn("manifest removal had failures, pending GC will retry cleanup",
                  {{"failed", failed}, {"source_id", source_id}});
    }
    unsettled.insert(unsettled.end(), std::make_move_iterator(outcomes.begin()),
                     std::make_move_iterator(outcomes.end()));
    if (more) (void)clock_->Sleep(ctx, kBatchPause);
  }
  settlePendingRemovals(unsettled);
  for (const auto& p : repoPaths) {
    if (!repository::IsRemotePath(p)) writePendingGC(p, source_id);
  }
  if (auto cb = onSnapshotsDeleted(); cb && !times.empty()) cb(source_id, static_cast<int>(times.size()));
  return base::OkStatus();
}

void RetentionService::logFutureDated(const base::Context& ctx, int64_t source_id,
                                      const std::vector<int64_t>& snapshotTimes) {
  if (!d_.logService || snapshotTimes.empty()) return;
  std::vector<std::string> stamps;
  for (int64_t t : snapshotTimes) stamps.push_back(base::Time::FromUnixMicro(t).UTC().FormatRFC3339());
  config::LogWriteEntry e;
  e.Level = "warn";
  e.Stage = "retention";
  e.MessageKey = "retention.future_dated";
  e.SourceID = source_id;
  e.SnapshotTime = snapshotTimes.front();
  e.TraceID = logutil::TraceIDFromContext(ctx);
  e.Message = base::Format("%d snapshot(s) dated after now kept outside the policy (clock ahead when taken?): %s",
                           static_cast<int64_t>(snapshotTimes.size()), internal::JoinTexts(stamps, ", "));
  if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok()) RLog().Warn("write log failed", {{"error", st.error()}});
}

void RetentionService::logRetentionRun(const base::Context& ctx, int64_t source_id, const std::string&,
                                       const RetentionResult& result, int64_t newestSnapshot) {
  if (!d_.logService || result.SnapshotsRemoved == 0) return;
  std::string name;
  if (d_.sourceRepo) {
    if (auto src = d_.sourceRepo->GetByID(ctx, source_id); src.ok() && src->has_value()) name = (*src)->Name;
  }
  const std::string trace = logutil::TraceIDFromContext(ctx);
  config::LogWriteEntry e;
  e.Level = "info";
  e.Stage = "retention";
  e.MessageKey = "retention.executed";
  e.SourceID = source_id;
  e.SourceName = name;
  e.SnapshotTime = newestSnapshot;
  e.TraceID = trace;
  e.Message = base::Format("source=%s, deleted=%d, kept=%d", name, result.SnapshotsRemoved,
                           static_cast<int64_t>(result.KeptSnapshots.size()));
  if (!result.DeletedSnapshots.empty()) {
    std::vector<std::string> lines;
    lines.reserve(result.DeletedSnapshots.size());
    for (const auto& d : result.DeletedSnapshots) lines.push_back(DeletedLine(d));
    e.Message += "\n" + internal::JoinTexts(lines, "\n");
  }
  if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok()) RLog().Warn("write log failed", {{"error", st.error()}});
  if (result.KeptSnapshots.empty()) return;
  e.Stage = "retention_detail";
  e.MessageKey = "retention.reason_stats";
  e.Message = base::Format("source=%s, kept=%d, %s", name, static_cast<int64_t>(result.KeptSnapshots.size()),
                           ReasonStats(result.KeptSnapshots));
  if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok()) RLog().Warn("write log failed", {{"error", st.error()}});
}

base::Result<RetentionAndGCResult> RetentionService::RunRetentionAndGC(const base::Context& ctx, int64_t source_id,
                                                                       const std::string& policy,
                                                                       const std::string& custom,
                                                                       const SafetyParams& params) {
  RetentionAndGCResult out;
  auto applied = Apply(ctx, source_id, policy, custom, false);
  if (!applied.ok()) {
    RLog().Warn("RunRetentionAndGC: apply failed, skipping GC", {{"source_id", source_id}, {"error", applied.error()}});
    return base::Errorf("retention apply failed, GC skipped: %w", applied.error());
  }
  out.Retention = *applied;
  auto src = d_.sourceRepo->GetByID(ctx, source_id);
  if (!src.ok()) return base::Errorf("get source %d for GC: %w", source_id, src.error());
  if (!src->has_value()) {
    return base::Errorf("get source %d for GC: %w", source_id, base::Errorf("source %d not found", source_id));
  }
  std::vector<std::string> paths = (*src)->RepoPaths;
  if (paths.empty()) {
    auto rp = d_.sourceRepo->GetRepoPaths(ctx, source_id);
    if (rp.ok()) paths = std::move(*rp);
  }
  auto tryLock = [this](const std::string& key, const std::string& op) { return AcquireRepoOpLock(key, op); };
  for (const auto& p : paths) {
    if (!repository::IsRemotePath(p) && !ombrel::simple::IsQZRepo(p)) continue;
    RepoGCResult r;
    r.RepoPath = p;
    auto run = runGCInternal(ctx, p, tryLock, params);
    if (run.err.ok()) {
      r.Result = run.result;
    } else {
      r.Error = run.err.error().message();
      RLog().Warn("RunRetentionAndGC: gc failed", {{"source_id", source_id}, {"repo", p}, {"error", run.err.error()}});
    }
    out.GCResults.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarnel::retention
