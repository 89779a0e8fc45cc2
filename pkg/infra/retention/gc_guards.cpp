// The guards of every collection (deletion lock, post-backup cooldown,
// interval since the last real collection, the blob age floor of an upload
// in flight) and the orphan selection and deletion they share.
#include "pkg/infra/retention/gc_guards.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "pkg/base/format.h"
#include "pkg/base/task.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::GCLog;
using internal::HasPrefix;

namespace {

constexpr const char* kRansomwareBlocked =
    "GC blocked: ransomware lock is active -- blob deletion suspended for data protection";
// Beyond this an upload session is reported as stale (it still counts).
constexpr base::Duration kMaxUploadWindow = std::chrono::hours(2);

SafetyEvent Event(const base::Clock& clock, std::string type, std::string message) {
  return SafetyEvent{std::move(type), std::move(message), clock.Now().Unix()};
}

// Whether a source's repository path targets the cloud backend.
bool TargetsBackend(const std::string& path, int64_t backendID) {
  const std::string base = base::Format("cloud://%d", backendID);
  return path == base || HasPrefix(path, base + "/");
}

}  // namespace

std::pair<gcPreflightResult, base::Status> RetentionService::gcPreflightCheck(const base::Context& ctx,
                                                                              const std::string& key, int64_t backendID,
                                                                              const SafetyParams& params) {
  gcPreflightResult res;
  if (IsRansomwareLocked() && !params.DryRun) {
    res.Events.push_back(Event(*clock_, "ransomware_block", "GC blocked: ransomware lock is active"));
    return {res, base::Error::OfKind(ErrDeletionLocked, kRansomwareBlocked)};
  }
  auto refuse = [&](const char* type, const base::Status& st) {
    res.Skipped = true;
    res.Reason = st.error().message();
    res.Events.push_back(Event(*clock_, type, res.Reason));
    return std::pair{res, st};
  };
  if (!params.SkipPostBackupCheck && !params.Force) {
    const base::Duration cooldown = std::max(params.PostBackupCooldown, kMinPostBackupCooldown);
    base::Status st = backendID > 0 ? checkCloudPostBackupCooldown(ctx, backendID, cooldown)
                                    : checkPostBackupCooldown(ctx, key, cooldown);
    if (!st.ok()) return refuse("post_backup_cooldown", st);
  }
  if (!params.Force && params.MarginBetweenGC > base::Duration(0)) {
    base::Status st = checkGCInterval(ctx, key, params.MarginBetweenGC);
    if (!st.ok()) return refuse("gc_interval", st);
  }
  return {res, base::OkStatus()};
}

namespace {

// The cooldown walk shared by the local and the cloud form: the first
// enabled source with a matching repository path and a backup within the
// cooldown refuses.
template <class Matches>
base::Status CheckCooldown(const base::Context& ctx, source::SourceRepo* sources, const base::Clock& clock,
                           base::Duration cooldown, Matches&& matches) {
  if (cooldown <= base::Duration(0) || !sources) return base::OkStatus();
  auto list = sources->ListEnabled(ctx);
  if (!list.ok()) return base::Errorf("post-backup cooldown check failed: cannot list sources: %w", list.error());
  const base::Time now = clock.Now();
  for (const auto& src : *list) {
    auto paths = sources->GetRepoPaths(ctx, src.ID);
    if (!paths.ok()) {
      return base::Errorf("post-backup cooldown check failed: cannot read repo paths for source %d: %w", src.ID,
                          paths.error());
    }
    if (src.LastBackupAt <= 0) continue;
    for (const auto& p : *paths) {
      if (!matches(p)) continue;
      const base::Duration since = now.Sub(base::Time::FromUnixMicro(src.LastBackupAt));
      if (since < cooldown) {
        const double secs = std::chrono::duration<double>(since).count();
        return Refused(base::Format("GC cooldown active: last backup %.0f seconds ago, need %v", secs, cooldown),
                       cooldown - since);
      }
    }
  }
  return base::OkStatus();
}

}  // namespace

base::Status RetentionService::checkPostBackupCooldown(const base::Context& ctx, const std::string& repoPath,
                                                       base::Duration cooldown) {
  return CheckCooldown(ctx, d_.sourceRepo.get(), *clock_, cooldown,
                       [&](const std::string& p) { return p == repoPath; });
}

base::Status RetentionService::checkCloudPostBackupCooldown(const base::Context& ctx, int64_t backendID,
                                                            base::Duration cooldown) {
  return CheckCooldown(ctx, d_.sourceRepo.get(), *clock_, cooldown,
                       [&](const std::string& p) { return TargetsBackend(p, backendID); });
}

base::Status RetentionService::checkGCInterval(const base::Context& ctx, const std::string& key,
                                               base::Duration margin) {
  if (margin <= base::Duration(0) || !d_.logService) return base::OkStatus();
  auto rows = d_.logService->GetCleanupLogs(ctx, 100);
  if (!rows.ok()) return base::Errorf("GC interval check failed: cannot read cleanup logs: %w", rows.error());
  for (const auto& row : *rows) {
    if (row.RepoPath != key || row.Action != "gc" || row.DryRun) continue;
    const base::Duration since = clock_->Now().Sub(base::Time::FromUnixMicro(row.CreatedAt));
    if (since >= margin) return base::OkStatus();
    const base::Duration rounded = std::chrono::round<std::chrono::minutes>(since);
    return Refused(
        base::Format("GC interval protection: last GC was %v ago (need %v margin)", base::Duration(rounded), margin),
        margin - since);
  }
  return base::OkStatus();
}

base::Result<base::Time> RetentionService::activeUploadSince(const base::Context& ctx, const std::string& repoPath) {
  ActiveUploadWindowProvider provider;
  {
    std::lock_guard lk(setterMu_);
    provider = activeUploadWindow_;
  }
  if (!provider) return base::Time();
  auto got = provider(ctx, repoPath);
  // Not knowing whether an upload is in flight is no reason to assume
  // none: its early blobs would look like orphans.
  if (!got.ok()) return base::Errorf("active upload window: %w", got.error());
  const base::Time since = *got;
  if (since.IsZero()) return base::Time();
  if (clock_->Now().Sub(since) > kMaxUploadWindow) {
    // Still in flight: its early blobs are as unreferenced as they were
    // when it began, so the floor keeps counting from its start.
    GCLog().Warn(
        "stale upload session still raises the blob age floor",
        {{"repo", repoPath}, {"session_started", since.UTC().FormatRFC3339()}, {"max_window", kMaxUploadWindow}});
  }
  return since;
}

base::Result<std::pair<base::Duration, base::Time>> RetentionService::blobAgeFloor(const base::Context& ctx,
                                                                                   const std::string& repoPath,
                                                                                   base::Duration minBlobAge) {
  auto got = activeUploadSince(ctx, repoPath);
  if (!got.ok()) return got.error();
  const base::Time since = *got;
  if (since.IsZero()) return std::pair<base::Duration, base::Time>{minBlobAge, {}};
  const base::Duration floor = clock_->Now().Sub(since) + std::chrono::minutes(1);
  if (minBlobAge < floor) return std::pair<base::Duration, base::Time>{floor, since};
  return std::pair<base::Duration, base::Time>{minBlobAge, {}};
}

orphanDeletion RetentionService::deleteOrphanBlobs(const base::Context& ctx, blobDeleter& deleter,
                                                   const std::unordered_set<std::string>& alive,
                                                   const std::vector<ombrel::simple::BlobInfo>& listed,
                                                   const SafetyParams& params, const std::string& label,
                                                   base::Time markStart) {
  orphanDeletion out;
  std::vector<orphan> candidates;
  const bool ageTest = !params.SkipMinBlobAge && params.MinBlobAge > base::Duration(0);
  for (const auto& b : listed) {
    if (alive.count(b.Hash)) continue;
    // An unknown age is young: the blob may be part of a backup in flight.
    if (b.ModTime <= 0) continue;
    // Written during (or after) the mark, whatever the age test says: the
    // manifest that references it may not have been read. Whole seconds
    // are compared, so the second of the mark's start counts as during.
    if (b.ModTime >= markStart.Unix()) continue;
    if (ageTest && markStart.Sub(base::Time::FromUnix(b.ModTime)) < params.MinBlobAge) continue;
    candidates.push_back(orphan{b.Hash, b.Size});
    out.bytesFreed += b.Size;
  }
  out.candidates = static_cast<int64_t>(candidates.size());
  if (params.DryRun) {
    auto log = base::Log().With({{"component", "gc dry-run"}});
    for (const auto& c : candidates)
      log.Info("would delete orphan blob", {{"blob", internal::ShortHash(c.hash)}, {"label", label}});
    return out;
  }
  out.bytesFreed = 0;
  if (candidates.empty()) return out;

  std::mutex mu;
  int64_t deleted = 0, errors = 0;
  base::WaitGroup wg;
  auto [progressCtx, stopProgress] = base::WithCancel(base::WithoutCancel(ctx));
  base::WaitGroup progressDone;
  progressDone.Go(progressCtx, [&](const base::Context& pctx) {
    while (!pctx.WaitFor(kGCDeleteProgressEvery)) {
      std::lock_guard lk(mu);
      GCLog().Info("GC delete progress", {{"label", label},
                                          {"deleted", deleted},
                                          {"errors", errors},
                                          {"total_orphans", out.candidates},
                                          {"remaining", out.candidates - deleted - errors}});
    }
  });

  // A fixed set of workers takes the candidates in turn: a task per
  // deletion would cost more to start than the deletion itself.
  std::atomic<size_t> next{0};
  bool stopped = false;
  auto work = [&](const base::Context& dctx) {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= candidates.size()) return;
      // The context is tested just before each deletion starts.
      if (ctx.Done()) {
        std::lock_guard lk(mu);
        if (!stopped) out.errors.push_back(base::Format("context canceled: %v", ctx.Err().error()));
        stopped = true;
        return;
      }
      const orphan& c = candidates[i];
      base::Status st = deleter.Delete(dctx, c.hash);
      if (st.ok()) {
        std::lock_guard lk(mu);
        out.deleted.push_back(c.hash);
        out.bytesFreed += c.size;
        ++deleted;
      } else if (base::Is(st, cloud::ErrObjectLocked)) {
        {
          std::lock_guard lk(mu);
          ++out.locked;
          out.lockedBytes += c.size;
          ++errors;
        }
        GCLog().Warn("orphan blob locked by Object Lock, skipping",
                     {{"hash", internal::ShortHash(c.hash)}, {"label", label}});
      } else {
        GCLog().Error("failed to delete orphan blob",
                      {{"error", st.error()}, {"hash", internal::ShortHash(c.hash)}, {"label", label}});
        std::lock_guard lk(mu);
        out.errors.push_back(base::Format("delete %s: %v", internal::ShortHash(c.hash), st.error()));
        ++errors;
      }
    }
  };
  const size_t workers = std::min<size_t>(kGCDeleteWorkers, candidates.size());
  for (size_t w = 0; w < workers; ++w) wg.Go(ctx, work);
  wg.Wait();
  stopProgress();
  progressDone.Wait();
  return out;
}

}  // namespace tarnel::retention
