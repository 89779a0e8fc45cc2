// Full garbage collection of a cloud repository: the alive set of every
// source whose data lies there (of every device), the blobs listed on the
// backend (or remembered from the last run), and the deletion of those
// outside the set, behind the guards shared with the local collection.
//
// A cloud repository is shared with other devices that this server cannot
// lock out: a blob is deleted only when it is at least 24 hours old (its
// time taken from the listing, else from a Head right before deletion; an
// unknown time is young), no upload of another holder has a live lease, and
// it was written before the alive set was computed.
#include <unistd.h>

#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/retention/cloud_internal.h"
#include "pkg/infra/retention/gc_guards.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

// Both collections test this key through checkGCHalt before they do any work, and
// deleteCloudOrphans sets the halt under it after a loss. The two sides meet only through this
// text, so it must be built here and nowhere else.
std::string cloudGCHaltKey(int64_t backendID) { return base::Format("%scloud:%d", kGCHaltPrefix, backendID); }

// Takes the run's own lease first and looks for uploads second. In the other order an upload could
// begin between the look and the lease, and neither side would notice. What is filled into check_
// here also serves the later CheckUploads and refuseClonedDevice.
base::Status cloudGCLease::Take(const base::Context& ctx, std::shared_ptr<cloud::Backend> backend,
                                const std::string& repoLabel, const maintenance::LeaseIdentity& self,
                                std::shared_ptr<base::Clock> clock) {
  check_.files = maintenance::NewBackendLeaseFiles(std::move(backend));
  check_.repoPath = repoLabel;
  check_.self = self;
  check_.clock = clock;
  auto took = maintenance::RenewedLease::Take(ctx, check_.files, self, "cloud_gc", clock);
  if (!took.ok()) return took.error();
  lease_ = std::move(*took);
  // The lease has a name only once it is taken, so this field is set last, just before check_ is
  // first used.
  check_.ownName = lease_->name();
  if (auto st = CheckUploads(); !st.ok()) {
    // A refused run gives its lease back at once, so that it does not stand in the way of others
    // while doing nothing.
    Release();
    return st;
  }
  return base::OkStatus();
}

// Without a lease there is nothing to compare against and the answer is OK, which is also the
// state after Release. A real run calls this twice: inside Take and again shortly before deletion.
base::Status cloudGCLease::CheckUploads() const {
  if (!lease_) return base::OkStatus();
  return maintenance::RefuseWhileLive(check_, "cloud_sync");
}

// May be called more than once, since the reset pointer makes a second call do nothing. The fast
// run releases before it falls back, because the full run then takes a lease of its own.
void cloudGCLease::Release() {
  if (lease_) (void)lease_->Release();
  lease_.reset();
}

// Fills in missing times in place, one request per blob. Of 1000 blobs without a time, 990 of them
// alive, only the 10 others are asked about.
void headUnknownTimes(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                      const std::unordered_set<std::string>& alive, std::vector<ombrel::simple::BlobInfo>* blobs) {
  for (auto& b : *blobs) {
    if (b.ModTime > 0 || alive.count(b.Hash)) continue;
    auto t = store.backend().Head(ctx, store.blobKey(b.Hash));
    // A failed Head leaves 0, the unknown time, which counts as young and so keeps the blob.
    b.ModTime = t.ok() ? *t : 0;
  }
}

// Each call overwrites one object with 16 fresh random bytes as 32 hex digits, so the value
// changes without the old one being read first. Failures are only logged, because the blobs are
// already deleted by then and the run's outcome stands.
void writeGCGeneration(const base::Context& ctx, cloudstore::CloudBlobStore& store, base::Time now) {
  auto random = base::RandomBytes(16);
  if (!random.ok()) {
    base::Log().Error("GC generation not written", {{"component", "cloud_gc"}, {"error", random.error()}});
    return;
  }
  base::Json j = base::Json::object();
  j["generation"] = base::HexEncode(*random);
  j["at"] = now.UTC().FormatRFC3339();
  if (auto st = store.backend().Put(ctx, store.gcGenerationKey(), base::AsBytes(base::JsonEncode(j))); !st.ok()) {
    base::Log().Error("GC generation not written", {{"component", "cloud_gc"}, {"error", st.error()}});
  }
}

base::Result<std::string> RetentionService::cloudCollectionPath(const base::Context& ctx, int64_t id) {
  if (!d_.cloudBackendRepo || !d_.backendFactory) return base::Error(kCloudGCUnavailable);
  auto record = d_.cloudBackendRepo->GetByID(ctx, id);
  // A failed lookup and an absent record both end here, so no path is ever built from a record
  // that was not read.
  if (!record.ok() || !*record) return base::Errorf("cloud backend %d not found", id);
  return repository::FormatCloudPath(id, (*record)->Config.BasePath);
}

// Only the backend ID is taken from the path; runCloudGCFull builds the path again from the stored
// record. An ID of 0 or below means that the path named no backend.
gcRun RetentionService::runGCCloudPath(const base::Context& ctx, const std::string& path, const SafetyParams& params) {
  gcRun run;
  run.result.DryRun = params.DryRun;
  const int64_t id = repository::ParseCloudPath(path).BackendID;
  if (id <= 0) {
    run.hasResult = false;
    run.err = base::Errorf("invalid cloud path: %s", path);
    return run;
  }
  return runCloudGCFull(ctx, id, params, true);
}

// Passing true lets pending directives turn this call into a fast run, whose result comes back in
// the same form.
base::Result<GCResult> RetentionService::RunCloudGCWithParams(const base::Context& ctx, int64_t backendID,
                                                              const SafetyParams& params) {
  return internal::RunResult(runCloudGCFull(ctx, backendID, params, true));
}

base::Result<GCResult> RetentionService::RunCloudGC(const base::Context& ctx, int64_t backendID, bool dryRun) {
  SafetyParams p = DefaultSafetyParams();
  p.DryRun = dryRun;
  return RunCloudGCWithParams(ctx, backendID, p);
}

// Expresses a cleanup as an ordinary collection: the cutoff becomes a minimum age, and the count
// of orphan blobs is returned as VersionsRemoved.
base::Result<CleanupResult> RetentionService::CleanupCloud(const base::Context& ctx, int64_t backendID,
                                                           const CloudCleanupOpts& opts) {
  base::Log().Info("starting", {{"component", "cleanupcloud"}, {"cloud", backendID}, {"dryrun", opts.DryRun}});
  SafetyParams p = DefaultSafetyParams();
  p.DryRun = opts.DryRun;
  // Force gets past the interval between full scans, which would otherwise refuse a cleanup
  // requested soon after the last run.
  p.Force = true;
  if (!opts.Cutoff.IsZero()) {
    const base::Duration since = clock_->Now().Sub(opts.Cutoff);
    // A cutoff 72 hours back gives a minimum age of 72 hours, and one in the future gives 0
    // instead of a negative age. A cutoff 2 hours back gives 2 hours here, but deleteCloudOrphans
    // raises that to its own minimum.
    p.MinBlobAge = since > base::Duration(0) ? since : base::Duration(0);
  }
  CleanupResult out;
  out.DryRun = opts.DryRun;
  auto res = RunCloudGCWithParams(ctx, backendID, p);
  if (!res.ok()) return res.error();
  out.VersionsRemoved = res->OrphanBlobs;
  out.BytesFreed = res->BytesFreed;
  return out;
}

base::Result<MaintenanceResult> RetentionService::RunCloudMaintenance(const base::Context&, int64_t, bool) {
  return MaintenanceResult{};
}

// The order is fixed: refusals that need no backend, then the lock, the lease, the alive set, the
// listing, the checks, the deletion, and last the publishing. The error travels beside the result,
// so a refused run can still report its safety events.
gcRun RetentionService::runCloudGCFull(const base::Context& parent, int64_t id, SafetyParams params, bool handOver) {
  // Decided before any lock is taken, as the fast run takes the same one itself. Its fallback
  // passes false for handOver; otherwise the two would call each other without end while
  // directives exist.
  if (handOver && HasGCDirectives(id)) return runCloudGCFast(parent, id, params);
  gcRun run;
  GCResult& res = run.result;
  res.DryRun = params.DryRun;
  auto log = CloudGCLogFor(id);
  const std::string key = base::Format("cloud:%d", id);
  auto event = [&](const char* type, std::string msg) {
    res.SafetyEvents.push_back(SafetyEvent{type, std::move(msg), clock_->Now().Unix()});
  };
  // A dry run passes, since it deletes nothing.
  if (IsRansomwareLocked() && !params.DryRun) {
    event("ransomware_block", "cloud GC blocked: ransomware lock is active");
    run.err = base::Error::OfKind(
        ErrDeletionLocked,
        "cloud GC blocked: ransomware lock is active -- blob deletion suspended for data protection");
    return run;
  }
  if (auto st = checkGCHalt(parent, cloudGCHaltKey(id), key); !st.ok()) {
    run.err = st;
    return run;
  }
  // The fast run uses the same key and must let go of this lock before falling back to here.
  auto release = AcquireRepoOpLock(key, "cloud_gc");
  if (!release.ok()) {
    run.err = release.error();
    return run;
  }
  internal::LockReleaser releaser(*release);

  // A failure to record the forced run is logged and does not stop it.
  if (auto st = auditForcedRun(parent, params, key, "cloud_gc_force"); !st.ok()) {
    log.Error("write force audit log", {{"error", st.error()}});
  }

  auto repoPath = cloudCollectionPath(parent, id);
  if (!repoPath.ok()) {
    run.err = repoPath.error();
    return run;
  }
  const std::string& path = *repoPath;
  auto backend = createCloudBackend(parent, path);
  if (!backend.ok()) {
    run.err = base::Errorf("create cloud backend: %w", backend.error());
    return run;
  }
  // Declared after the lock's releaser and before the lease. Locals are destroyed in reverse, so
  // the lease goes while the backend is still open, and the lock is freed last.
  internal::CloseOnExit<cloud::Backend> closer(*backend);

  // Written before the uploads' leases are read, so that an upload starting
  // now and this run cannot both miss each other. A dry run deletes nothing
  // and neither writes nor reads leases.
  cloudGCLease lease;
  if (!params.DryRun) {
    const maintenance::LeaseIdentity self = maintenance::SelfLeaseIdentity(deviceID(), d_.hostname());
    if (auto st = lease.Take(parent, *backend, key, self, clock_); !st.ok()) {
      run.err = st;
      return run;
    }
    // A registry that cannot be listed fails the alive set further on;
    // here the ones that list are looked at.
    cloudstore::CloudBlobStore regStore(*backend, "");
    auto regs = regStore.ListSourceRegistries(parent);
    const std::vector<ombrel::simple::SourceRegistry> none;
    // Needs the check that lease.Take filled in, so it cannot move above it.
    if (auto st = refuseClonedDevice(parent, key, lease.check(), regs.ok() ? regs->registries : none, params);
        !st.ok()) {
      run.err = st;
      return run;
    }
  }
  phaseBoundary(key, "leased");

  auto [pre, preErr] = gcPreflightCheck(parent, key, id, params);
  if (!preErr.ok()) {
    if (pre.Skipped) log.Info("cloud GC skipped", {{"error", preErr.error()}});
    res.SafetyEvents = pre.Events;
    run.err = preErr;
    return run;
  }
  if (!params.Force) {
    if (auto st = checkGCInterval(parent, key, kCloudFullScanInterval); !st.ok()) {
      log.Info("cloud GC: L3 full scan skipped (weekly interval not elapsed)", {{"interval", kCloudFullScanInterval}});
      event("gc_interval", base::Format("L3 full scan skipped: %s", st.error().message()));
      run.err = st;
      return run;
    }
  }

  cloudstore::CloudBlobStore store(*backend, "");
  if (!params.SkipTrashRetention && !params.DryRun) cleanCloudTrashManifests(parent, **backend, params);

  phaseBoundary(key, "computing_alive");
  log.Info("cloud GC: computing alive blobs from manifests");
  // Taken before the manifests are read. If reading lasts from 10:00 to 10:20, a blob uploaded at
  // 10:10 may be absent from the set; measured against 10:00 it is recognised as newer than the
  // set.
  const base::Time markStart = clock_->Now();
  // A set that could not be completed ends the run, because live blobs missing from it would look
  // like orphans.
  auto aliveSet = computeCloudAlive(parent, store, id, params.Force);
  if (!aliveSet.ok()) {
    run.hasResult = false;
    run.err = base::Errorf("compute alive blobs: %w", aliveSet.error());
    return run;
  }
  std::unordered_set<std::string>& alive = aliveSet->alive;

  // Previous state: the alive summary of the last run stands for both the
  // alive and the all-blob set, so an incremental run can never delete.
  std::optional<std::unordered_set<std::string>> prevAlive;
  if (auto summary = store.DownloadAliveSummary(parent); summary.ok() && !summary->empty()) {
    log.Info("cloud GC: using alive summary as incremental cache", {{"summary_alive", summary->size()}});
    prevAlive.emplace(summary->begin(), summary->end());
  }
  bool fullScan = true;
  std::vector<ombrel::simple::BlobInfo> blobs;
  if (prevAlive && !params.FullScan) {
    int64_t removed = 0, added = 0;
    // With {a,b,c} before and {b,c,d} now, removed and added are both 1 and a full listing
    // follows. With {a,b,c,d} now, removed is 0 and added is 1, so nothing is listed.
    for (const auto& h : *prevAlive) removed += alive.count(h) ? 0 : 1;
    for (const auto& h : alive) added += prevAlive->count(h) ? 0 : 1;
    if (removed == 0 && added == 0) {
      log.Info("cloud GC: no alive set changes since last GC, skipping");
      writeCloudGCLog(parent, id, "", params, "");
      res.AliveBlobs = static_cast<int64_t>(alive.size());
      res.TotalBlobs = static_cast<int64_t>(prevAlive->size());
      return run;
    }
    log.Info("cloud GC: using incremental mode (cache available)", {{"prev_alive", prevAlive->size()},
                                                                    {"current_alive", alive.size()},
                                                                    {"blobs_removed_from_alive", removed},
                                                                    {"blobs_added_to_alive", added}});
    if (removed > 0) {
      log.Info("cloud GC: blobs removed from alive, full blob list required", {{"removed", removed}});
    } else {
      // Alive blobs were only added: every blob of the summary is still
      // alive, so nothing is listed or deleted.
      fullScan = false;
    }
  }

  // The second computation can only enlarge the set, never shrink it. That is why its failure is
  // tolerated, unlike a failure of the first.
  if (!params.DryRun) {
    auto second = computeAliveBlobsFromStore(parent, store, id, false);
    if (!second.ok()) {
      RunCloudLog(id).Warn("pre-GC cross-verify failed, using primary alive set only", {{"error", second.error()}});
    } else {
      const size_t before = alive.size();
      alive.insert(second->begin(), second->end());
      if (alive.size() > before) {
        RunCloudLog(id).Warn(
            "pre-GC cross-verify: secondary alive set added extra blobs, keeping them safe",
            {{"added", alive.size() - before}, {"primary_alive", before}, {"cross_alive", second->size()}});
      }
    }
  }

  phaseBoundary(key, "listing_blobs");
  if (fullScan) {
    log.Info("cloud GC: listing all blobs from cloud store (full scan)",
             {{"alive", alive.size()}, {"cache_available", prevAlive.has_value()}});
    auto listed = store.ListWithModTime(parent, "");
    if (!listed.ok()) {
      // A missing folder means an empty repository. Any other listing error ends the run, as the
      // blobs are then unknown.
      if (!isFolderNotFoundError(&listed.error())) {
        run.hasResult = false;
        run.err = base::Errorf("list cloud blobs: %w", listed.error());
        return run;
      }
      RunCloudLog(id).Info("cloud blob directory does not exist, nothing to clean");
    } else {
      blobs = std::move(*listed);
    }
    log.Info("cloud GC: blob listing complete", {{"total_blobs", blobs.size()}, {"alive_blobs", alive.size()}});
  }
  res.AliveBlobs = static_cast<int64_t>(alive.size());
  res.TotalBlobs = static_cast<int64_t>(blobs.size());

  // A dry run goes on and reports every blob as a candidate, which shows the problem without harm.
  if (alive.empty() && !blobs.empty() && !params.DryRun) {
    RunCloudLog(id).Error("cloud GC safety: alive=0 but blobs exist, skipping deletion to prevent data loss",
                          {{"total_blobs", blobs.size()}, {"incremental", !fullScan}});
    event("alive_zero_abort",
          base::Format("0 alive blobs with %d total blobs (incremental=%v)", blobs.size(), !fullScan));
    run.err = base::Errorf(
        "cloud GC aborted: 0 alive blobs with %d total blobs — possible manifest detection failure, refusing to delete",
        blobs.size());
    return run;
  }
  if (!params.DryRun) {
    phaseBoundary(key, "verifying");
    if (auto st = preCloudGCVerify(parent, store, alive, blobs, id); !st.ok()) {
      RunCloudLog(id).Error("pre-GC verify failed: alive set may be incomplete, aborting cloud GC",
                            {{"error", st.error()}});
      event("pre_verify_fail", st.error().message());
      run.err = base::Errorf("cloud GC aborted: pre-GC verify failed: %w", st.error());
      return run;
    }
    // An upload may have begun since the first look.
    if (auto st = lease.CheckUploads(); !st.ok()) {
      run.err = st;
      return run;
    }
  }

  // The final true makes a dry run ask for missing times too, so that its orphan count respects
  // blob ages.
  deleteCloudOrphans(parent, &run, store, id, path, alive, &blobs, params, markStart, true);

  phaseBoundary(key, "finishing");
  writeCloudGCRunLog(parent, id, res, "", run.err.ok());
  auditCloudRun(parent, id, res, params.DryRun, "cloud_gc",
                base::Format("{\"cloud_id\":%d,\"orphan_blobs\":%d}", id, res.OrphanBlobs));

  // A run that failed (its post-check above all) publishes nothing that a
  // later run would trust.
  if (!params.DryRun && run.err.ok()) {
    // The deletion is done, so a caller that has gone away must not stop its outcome from being
    // published.
    const base::Context bg = base::WithoutCancel(parent);
    cloudstore::HashSet sorted(alive.begin(), alive.end());
    // The next run reads this back as prevAlive. An incremental run writes it too, otherwise the
    // same added blobs would be counted again each time.
    store.UploadAliveSummary(bg, sorted);
    if (fullScan) {
      uploadPerSourceAlive(bg, store, id);
      store.UploadAliveCache(bg, sorted);
    }
  }
  return run;
}

// Shared by the full and the fast run. Counts go into run->result, and run->err is set only when
// the check after deletion fails.
void RetentionService::deleteCloudOrphans(const base::Context& parent, gcRun* run, cloudstore::CloudBlobStore& store,
                                          int64_t id, const std::string& path,
                                          const std::unordered_set<std::string>& alive,
                                          std::vector<ombrel::simple::BlobInfo>* blobs, const SafetyParams& params,
                                          base::Time markStart, bool headInDryRun) {
  const std::string key = base::Format("cloud:%d", id);
  // Cancelling the caller does not interrupt a deletion halfway; the time limit alone bounds it.
  auto [delCtx, cancelDel] = base::WithTimeout(base::WithoutCancel(parent), kCloudDeleteLimit);
  struct Canceller {
    base::CancelFunc& fn;
    ~Canceller() { fn(); }
  } canceller{cancelDel};
  // A cloud repository is shared with devices this server cannot lock
  // out: whatever the caller set, no blob younger than a day goes.
  SafetyParams delParams = params;
  // A skip flag or an age of 0 from the caller ends up as one day, while 72 hours stay 72.
  delParams.SkipMinBlobAge = false;
  delParams.MinBlobAge = std::max(params.MinBlobAge, kCloudMinBlobAge);
  phaseBoundary(key, "deleting");
  // A blob that another device uploaded again has a new time: the Head
  // right before deletion sees it.
  if (!params.DryRun || headInDryRun) headUnknownTimes(delCtx, store, alive, blobs);
  storeDeleter deleter(store);
  auto del = deleteOrphanBlobs(delCtx, deleter, alive, *blobs, delParams, key, markStart);
  internal::TakeDeletion(del, &run->result);

  phaseBoundary(key, "post_verify");
  // With nothing deleted there is nothing to verify, and the generation and the local cache remain
  // valid.
  if (params.DryRun || del.deleted.empty()) return;
  // The check gets its own time limit, starting now, so a long deletion does not use it up.
  auto [vctx, cancelV] = base::WithTimeout(base::WithoutCancel(parent), kCloudPostVerifyLimit);
  std::vector<std::string> missing;
  if (auto st = postGCVerify(vctx, deleter, alive, del.deleted, run->result, &missing); !st.ok()) {
    CloudGCLogFor(id).Error("post-GC verify detected critical errors", {{"error", st.error()}});
    // Alive blobs missing after a deletion is data loss: the run fails
    // with it, the loss is published, and every later collection of the
    // backend refuses until a clean verification.
    run->err = st;
    haltAfterLoss(parent, cloudGCHaltKey(id), path, missing);
  }
  cancelV();
  // Written after a detected loss as well, since blobs are gone either way.
  writeGCGeneration(delCtx, store, clock_->Now());
  if (!d_.dataDir.empty()) cloud::InvalidateCloudCache(cloud::BackendCacheDir(d_.dataDir, path));
}

// Runs without orphans leave no entry. Dry runs that found some are recorded and marked as such.
void RetentionService::auditCloudRun(const base::Context& ctx, int64_t id, const GCResult& res, bool dryRun,
                                     const char* action, const std::string& details) {
  auto audit = auditService();
  if (!audit || res.OrphanBlobs <= 0) return;
  config::DeleteAuditEntry e;
  e.RepoPath = base::Format("cloud-%d", id);
  e.Action = action;
  e.Reason = "orphan_blob_cleanup";
  e.Trigger = "gc";
  e.BlobsAffected = static_cast<int>(res.OrphanBlobs);
  e.BytesFreed = res.BytesFreed;
  e.Details = details;
  e.DryRun = dryRun;
  e.Error = internal::JoinTexts(res.Errors, "; ");
  if (auto st = audit->WriteAuditLog(ctx, e); !st.ok()) {
    CloudGCLogFor(id).Error("write audit log", {{"error", st.error()}});
  }
}

}  // namespace tarnel::retention
