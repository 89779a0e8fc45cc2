// Local garbage collection: mark (the alive set of every manifest and
// trashed manifest), sweep (every blob file outside it that is old enough),
// wrapped in the guards and the sampled checks. Whatever cannot be proved
// unreferenced stays: an incomplete alive set, an empty one with blobs
// present or a failed check ends the run before anything is deleted.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/gc_guards.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"
#include "pkg/platform/host.h"

namespace tarnel::retention {

using internal::GCLog;
using internal::HasPrefix;
using internal::IsCloudCollectionPath;
using internal::LastPathElement;

namespace {

base::Logger RunLog() { return base::Log().With({{"component", "rungc"}}); }

constexpr base::Duration kLocalMinBlobAge = std::chrono::minutes(5);
constexpr base::Duration kRunLimit = std::chrono::hours(2);

}  // namespace

gcRun RetentionService::runGCInternal(const base::Context& parent, const std::string& repo, const lockAcquirer& acquire,
                                      SafetyParams params) {
  gcRun run;
  run.result.DryRun = params.DryRun;
  GCGuard guard;
  {
    std::lock_guard lk(setterMu_);
    guard = gcGuard_;
  }
  if (guard) {
    if (auto st = guard(repo); !st.ok()) {
      run.err = base::Errorf("GC guard blocked: %w", st.error());
      return run;
    }
  }
  if (isPeerRepoPath(repo)) {
    base::Log().Debug("skipping GC for peer repo (managed by remote peer)", {{"component", "gc"}, {"repo", repo}});
    return run;
  }
  if (IsCloudCollectionPath(repo)) return runGCCloudPath(parent, repo, params);
  if (IsRansomwareLocked() && !params.DryRun) {
    run.hasResult = false;
    run.err = base::Error::OfKind(
        ErrDeletionLocked, "GC blocked: ransomware lock is active -- blob deletion suspended for data protection");
    return run;
  }
  if (auto st = checkGCHalt(parent, gcHaltKey(repo), repo); !st.ok()) {
    run.err = st;
    return run;
  }
  auto release = acquire(repo, "gc");
  if (!release.ok()) {
    run.err = release.error();
    return run;
  }
  internal::LockReleaser releaser(*release);

  // The lease that tells backups of other processes and computers that
  // this repository is being collected: written before the others are read,
  // renewed while the run lasts, removed at its end. A dry run deletes
  // nothing and neither writes nor reads leases.
  std::unique_ptr<maintenance::RenewedLease> lease;
  maintenance::LeaseCheck leases;
  if (!params.DryRun) {
    leases.files = maintenance::NewLocalLeaseFiles(repo);
    leases.repoPath = repo;
    leases.self = maintenance::SelfLeaseIdentity(deviceID(), d_.hostname());
    leases.clock = clock_;
    auto took = maintenance::RenewedLease::Take(parent, leases.files, leases.self, "gc", clock_);
    if (!took.ok()) {
      run.err = took.error();
      return run;
    }
    lease = std::move(*took);
    leases.ownName = lease->name();
    if (auto st = maintenance::RefuseWhileLive(leases, "backup"); !st.ok()) {
      run.err = st;
      return run;
    }
    const auto regs = ombrel::simple::ListSourceRegistries(ombrel::simple::MetaDir(repo));
    if (auto st = refuseClonedDevice(parent, repo, leases, regs.registries, params); !st.ok()) {
      run.err = st;
      return run;
    }
  }
  phaseBoundary(repo, "leased");

  // A local collection never deletes a blob younger than five minutes,
  // whatever switch the caller set: a backup may be about to reference it.
  params.SkipMinBlobAge = false;
  params.MinBlobAge = std::max(params.MinBlobAge, kLocalMinBlobAge);
  const base::Duration previous = params.MinBlobAge;
  auto floorAt = blobAgeFloor(parent, repo, params.MinBlobAge);
  if (!floorAt.ok()) {
    run.err = floorAt.error();
    return run;
  }
  auto [floor, since] = *floorAt;
  params.MinBlobAge = floor;
  if (!since.IsZero()) {
    GCLog().Info("GC keeping blobs written by an active upload session",
                 {{"repo", repo},
                  {"session_started", since.UTC().FormatRFC3339()},
                  {"blob_age_floor", std::chrono::round<std::chrono::seconds>(floor)},
                  {"previous_floor", previous}});
  }
  if (!params.DryRun) {
    // A backup lease that expired less than a day ago: its holder may still
    // be writing without renewing, so nothing it may have written goes.
    auto recent = maintenance::RecentlyExpiredStart(leases, "backup");
    if (!recent.ok()) {
      run.err = recent.error();
      return run;
    }
    if (*recent) {
      const base::Duration sinceStart = clock_->Now().Sub(**recent);
      if (sinceStart > params.MinBlobAge) params.MinBlobAge = sinceStart;
      GCLog().Warn("GC keeping blobs of a recently expired backup lease",
                   {{"repo", repo},
                    {"lease_started", (**recent).UTC().FormatRFC3339()},
                    {"blob_age_floor", std::chrono::round<std::chrono::seconds>(params.MinBlobAge)}});
    }
  }
  if (auto st = auditForcedRun(parent, params, repo, "gc_force"); !st.ok()) {
    GCLog().Error("write force audit log", {{"repo", repo}, {"error", st.error()}});
  }
  base::Context ctx = parent;
  base::CancelFunc cancelLimit;
  if (!params.DryRun) std::tie(ctx, cancelLimit) = base::WithTimeout(parent, kRunLimit);
  struct Canceller {
    base::CancelFunc& fn;
    ~Canceller() { fn(); }
  } canceller{cancelLimit};

  auto [pre, preErr] = gcPreflightCheck(ctx, repo, 0, params);
  if (!preErr.ok()) {
    if (pre.Skipped) RunLog().Info("skipped", {{"error", preErr.error()}, {"repo", repo}});
    run.result.SafetyEvents = pre.Events;
    run.err = preErr;
    return run;
  }
  RunLog().Info("starting", {{"dryrun", params.DryRun}, {"repo", repo}});
  if (!params.SkipTrashRetention && !params.DryRun) cleanTrashManifests(repo, params);

  updateGCPhase(repo, "computing_alive");
  phaseBoundary(repo, "computing_alive");
  const base::Time markStart = clock_->Now();
  auto alive = computeAliveBlobsOMBREL(ctx, repo);
  if (!alive.ok()) {
    run.hasResult = false;
    run.err = base::Errorf("compute alive blobs: %w", alive.error());
    return run;
  }
  if (!params.DryRun) {
    auto second = ComputeAliveBlobs(ctx, repo);
    if (!second.ok()) {
      RunLog().Warn("pre-GC cross-verify failed, using primary alive set only",
                    {{"repo", repo}, {"error", second.error()}});
    } else {
      const size_t before = alive->size();
      alive->insert(second->begin(), second->end());
      if (alive->size() > before) {
        RunLog().Warn("pre-GC cross-verify: secondary alive set added extra blobs, keeping them safe",
                      {{"repo", repo},
                       {"added", alive->size() - before},
                       {"primary_alive", before},
                       {"cross_alive", second->size()}});
      }
    }
  }

  updateGCPhase(repo, "listing_blobs");
  phaseBoundary(repo, "listing_blobs");
  auto store = ombrel::simple::NewLocalBlobStore(repo, blobEnv_);
  auto listed = store->ListWithModTime(ctx, "");
  if (!listed.ok()) {
    run.hasResult = false;
    run.err = base::Errorf("list blobs: %w", listed.error());
    return run;
  }
  GCResult& res = run.result;
  res.AliveBlobs = static_cast<int64_t>(alive->size());
  res.TotalBlobs = static_cast<int64_t>(listed->size());
  auto event = [&](const char* type, std::string msg) {
    res.SafetyEvents.push_back(SafetyEvent{type, std::move(msg), clock_->Now().Unix()});
  };
  if (alive->empty() && !listed->empty() && !params.DryRun) {
    RunLog().Error("GC safety: alive=0 but blobs exist, skipping deletion to prevent data loss",
                   {{"repo", repo}, {"total_blobs", listed->size()}});
    event("alive_zero_abort",
          base::Format("0 alive blobs with %d total blobs — possible manifest detection failure", listed->size()));
    run.err = base::Errorf(
        "GC aborted: 0 alive blobs with %d total blobs — possible manifest detection failure, refusing to delete",
        listed->size());
    return run;
  }
  storeDeleter deleter(*store);
  if (!params.DryRun) {
    updateGCPhase(repo, "verifying");
    phaseBoundary(repo, "verifying");
    if (auto st = preGCVerify(ctx, deleter, *alive, repo); !st.ok()) {
      RunLog().Error("pre-GC verify failed: alive set may be incomplete, aborting GC",
                     {{"repo", repo}, {"error", st.error()}});
      event("pre_verify_fail", st.error().message());
      run.err = base::Errorf("GC aborted: pre-GC verify failed: %w", st.error());
      return run;
    }
  }

  if (!params.DryRun) {
    // A backup may have begun since the first look.
    if (auto st = maintenance::RefuseWhileLive(leases, "backup"); !st.ok()) {
      run.err = st;
      return run;
    }
  }
  updateGCPhase(repo, "deleting");
  phaseBoundary(repo, "deleting");
  LocalGCStatus progress;
  progress.AliveBlobs = res.AliveBlobs;
  progress.TotalBlobs = res.TotalBlobs;
  updateGCProgress(repo, progress);
  auto del = deleteOrphanBlobs(ctx, deleter, *alive, *listed, params, repo, markStart);
  internal::TakeDeletion(del, &res);

  phaseBoundary(repo, "post_verify");
  if (!params.DryRun && !del.deleted.empty()) {
    // A missing alive blob after the deletion is data loss: the run fails
    // with it (after its logs and records are written).
    // A fresh store: the run's own answers presence from what it saw
    // before the deletion, and would hide a blob lost since.
    auto fresh = ombrel::simple::NewLocalBlobStore(repo, blobEnv_);
    storeDeleter checker(*fresh);
    std::vector<std::string> missing;
    if (auto st = postGCVerify(ctx, checker, *alive, del.deleted, res, &missing); !st.ok()) {
      GCLog().Error("post-GC verify detected critical errors", {{"repo", repo}, {"error", st.error()}});
      run.err = st;
      haltAfterLoss(ctx, gcHaltKey(repo), repo, missing);
    }
  }
  phaseBoundary(repo, "finishing");
  if (!params.DryRun) cleanOrphanManifests(ctx, repo, params);

  const std::string joined = internal::JoinTexts(res.Errors, "; ");
  if (d_.logService) {
    if (auto st =
            d_.logService->WriteCleanupLog(ctx, repo, "gc", res.OrphanBlobs, res.BytesFreed, params.DryRun, joined);
        !st.ok()) {
      internal::RLog().Error("write cleanup log", {{"error", st.error()}});
    }
    if (!params.DryRun) {
      std::string msg = base::Format("repo=%s, freed=%s, orphan_blobs=%d", LastPathElement(repo),
                                     formatBytesRetention(res.BytesFreed), res.OrphanBlobs);
      if (!joined.empty()) msg += base::Format(", errors=%d", res.Errors.size());
      config::LogWriteEntry e;
      e.Level = run.err.ok() ? "info" : "error";
      e.Stage = "gc";
      e.MessageKey = "gc.completed";
      e.Message = msg;
      e.TraceID = base::TraceID(ctx);
      if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok())
        GCLog().Warn("write log failed", {{"error", st.error()}});
    }
  }
  if (auto audit = auditService(); audit && res.OrphanBlobs > 0) {
    config::DeleteAuditEntry e;
    e.RepoPath = repo;
    e.Action = "gc";
    e.Reason = "orphan_blob_cleanup";
    e.Trigger = "gc";
    e.BlobsAffected = static_cast<int>(res.OrphanBlobs);
    e.BytesFreed = res.BytesFreed;
    e.Details = base::Format("{\"alive_blobs\":%d,\"orphan_blobs\":%d}", res.AliveBlobs, res.OrphanBlobs);
    e.DryRun = params.DryRun;
    e.Error = joined;
    if (auto st = audit->WriteAuditLog(ctx, e); !st.ok()) {
      internal::RLog().Error("write audit log", {{"error", st.error()}});
    }
  }
  if (!d_.dataDir.empty()) {
    auto cleaned = CleanupGCCache(d_.dataDir, clock_->Now());
    if (!cleaned.ok()) {
      GCLog().Warn("gc-cache cleanup failed", {{"error", cleaned.error()}});
    } else if (*cleaned > 0) {
      GCLog().Info("gc-cache cleanup", {{"removed", *cleaned}});
    }
  }
  // The markers stay when alive blobs went missing: the repository needs
  // attention, and a later collection must run there again.
  if (!params.DryRun && run.err.ok()) clearPendingGC(repo);
  return run;
}

std::string gcHaltKey(const std::string& repo) { return std::string(kGCHaltPrefix) + pathutil::RepoPathKey(repo); }

void RetentionService::haltGC(const base::Context& ctx, const std::string& haltKey, const std::string& repo) {
  if (!d_.configRepo) return;
  if (auto st = d_.configRepo->Set(ctx, haltKey, "1"); !st.ok()) {
    GCLog().Error("GC halt not stored", {{"repo", repo}, {"error", st.error()}});
  }
}

void RetentionService::haltAfterLoss(const base::Context& ctx, const std::string& haltKey, const std::string& repo,
                                     const std::vector<std::string>& missing) {
  haltGC(ctx, haltKey, repo);
  publishMissingAfterGC(repo, missing);
}

base::Status RetentionService::checkGCHalt(const base::Context& ctx, const std::string& haltKey,
                                           const std::string& repo) {
  if (!d_.configRepo) return base::OkStatus();
  auto v = d_.configRepo->Get(ctx, haltKey);
  // An unreadable mark is a halt: it may hide one.
  if (!v.ok() || !v->empty()) {
    return base::Errorf("GC halted for %s: alive blobs were missing after the last collection", repo);
  }
  return base::OkStatus();
}

base::Result<GCResult> RetentionService::RunGC(const base::Context& ctx, const std::string& repo, bool dryRun) {
  SafetyParams p = DefaultSafetyParams();
  p.DryRun = dryRun;
  return RunGCWithParams(ctx, repo, p);
}

base::Result<GCResult> RetentionService::RunGCWithParams(const base::Context& ctx, const std::string& repo,
                                                         const SafetyParams& params) {
  auto tryLock = [this](const std::string& key, const std::string& op) { return AcquireRepoOpLock(key, op); };
  return internal::RunResult(runGCInternal(ctx, repo, tryLock, params));
}

base::Result<GCResult> RetentionService::RunGCWithParamsQueued(const base::Context& ctx, const std::string& repo,
                                                               const SafetyParams& params) {
  auto waitLock = [this, &ctx](const std::string& key, const std::string& op) {
    return AcquireRepoOpLockWait(ctx, key, op);
  };
  return internal::RunResult(runGCInternal(ctx, repo, waitLock, params));
}

void RetentionService::RecoverPendingGC(const base::Context& ctx) {
  if (!d_.sourceRepo) return;
  auto list = d_.sourceRepo->ListEnabled(ctx);
  if (!list.ok()) return;
  std::vector<std::string> repos;
  auto log = internal::RLog();
  for (const auto& src : *list) {
    auto paths = d_.sourceRepo->GetRepoPaths(ctx, src.ID);
    if (!paths.ok()) continue;
    for (const auto& p : *paths) {
      if (repository::IsRemotePath(p) || !hasPendingGC(p, src.ID)) continue;
      if (std::find(repos.begin(), repos.end(), p) == repos.end()) repos.push_back(p);
      log.Info("found pending GC marker", {{"source_id", src.ID}, {"repo", p}});
    }
  }
  SafetyParams p = DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  p.SkipPostBackupCheck = true;
  auto tryLock = [this](const std::string& key, const std::string& op) { return AcquireRepoOpLock(key, op); };
  for (const auto& repo : repos) {
    if (ctx.Done()) return;
    log.Info("recovering pending GC", {{"repo", repo}});
    auto run = runGCInternal(ctx, repo, tryLock, p);
    if (!run.err.ok()) {
      log.Warn("pending GC recovery failed", {{"repo", repo}, {"error", run.err.error()}});
    } else {
      log.Info("pending GC recovery completed", {{"repo", repo}});
    }
  }
}

base::Status RetentionService::auditForcedRun(const base::Context& ctx, const SafetyParams& params,
                                              const std::string& repoKey, const char* action) {
  if (!params.Force || params.DryRun) return base::OkStatus();
  auto audit = auditService();
  if (!audit) return base::OkStatus();
  config::DeleteAuditEntry e;
  e.RepoPath = repoKey;
  e.Action = action;
  e.Reason = "force_gc_bypass_safety";
  e.Trigger = "gc";
  return audit->WriteAuditLog(ctx, e);
}

base::Status RetentionService::refuseClonedDevice(const base::Context& ctx, const std::string& repo,
                                                  const maintenance::LeaseCheck& leases,
                                                  const std::vector<ombrel::simple::SourceRegistry>& registries,
                                                  const SafetyParams& params) {
  // Two machines with one device id judge each other's work as their own:
  // the leases tell them apart by host and boot, but whatever else keys on
  // the device id stays in doubt until the user has looked.
  auto fromLeases = maintenance::OtherHostsOfOwnDevice(leases);
  if (!fromLeases.ok()) return fromLeases.error();
  // A lease carries the live host name of the process that took it: only
  // this computer's own name is this installation's. A copied data folder
  // holds the original's sources, so their recorded host names say
  // nothing about a lease.
  const std::set<std::string> liveHosts{leases.self.Hostname, platform::Hostname()};
  // A registry carries the host name its source was recorded under: the
  // names of this installation's own sources (before a rename of the
  // computer) are its own as well.
  std::set<std::string> ownHosts = liveHosts;
  if (d_.sourceRepo) {
    if (auto list = d_.sourceRepo->List(ctx); list.ok()) {
      for (const auto& src : *list) {
        if (!src.Hostname.empty() && (src.DeviceID.empty() || src.DeviceID == leases.self.DeviceID)) {
          ownHosts.insert(src.Hostname);
        }
      }
    }
  }
  std::set<std::string> hosts;
  for (const auto& h : *fromLeases) {
    if (!liveHosts.count(h)) hosts.insert(h);
  }
  for (const auto& r : registries) {
    if (r.DeviceID == leases.self.DeviceID && !r.Hostname.empty() && !ownHosts.count(r.Hostname)) {
      hosts.insert(r.Hostname);
    }
  }
  std::vector<std::string> list(hosts.begin(), hosts.end());
  {
    std::lock_guard lk(clonedMu_);
    if (list.empty()) {
      clonedHosts_.erase(repo);
    } else {
      clonedHosts_[repo] = list;
    }
  }
  if (list.empty()) return base::OkStatus();
  const std::string joined = internal::JoinTexts(list, ", ");
  GCLog().Warn("device id of this installation is also used by another host in the repository",
               {{"repo", repo},
                {"device_id", leases.self.DeviceID},
                {"hostname", leases.self.Hostname},
                {"other_hosts", joined},
                {"confirmed", params.ConfirmClonedDevice}});
  if (d_.logService && !params.DryRun) {
    config::LogWriteEntry e;
    e.Level = "warn";
    e.Stage = "gc";
    e.MessageKey = "gc.cloned_device";
    e.Message = base::Format("repo=%s, device_id=%s, other_hosts=%s, confirmed=%v", repo, leases.self.DeviceID, joined,
                             params.ConfirmClonedDevice);
    e.TraceID = base::TraceID(ctx);
    if (auto st = d_.logService->WriteEntry(ctx, e); !st.ok())
      GCLog().Warn("write log failed", {{"error", st.error()}});
  }
  if (params.ConfirmClonedDevice) return base::OkStatus();
  // The user settles it by confirming or by a new device id: a refusal
  // to retry, not a fault of the server.
  return Refused(base::Format(
      "GC refused: device id %s of this installation is also used by host %s in repository %s (a copied data folder "
      "or cloned system?); regenerate the device id on one of them, or confirm the collection",
      leases.self.DeviceID, joined, repo));
}

}  // namespace tarnel::retention
