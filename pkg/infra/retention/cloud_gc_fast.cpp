// Fast garbage collection of a cloud repository: only the blobs that the
// backend's GC directive names (recorded when manifests or a source's data
// were removed) may go, each checked against the alive set of the whole
// repository; the blob store is never listed. Whatever cannot be read hands
// the run to the full collection, which never hands it back.
//
// A dry run changes nothing, the directive included. A real run removes
// only the entries it loaded, and keeps those naming a blob that only a
// trashed manifest still references, so the blob goes once the trash has
// expired.
#include <unistd.h>

#include <algorithm>
#include <map>

#include "pkg/base/format.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/retention/cloud_internal.h"
#include "pkg/infra/retention/gc_guards.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

base::Result<GCResult> RetentionService::RunCloudGCFast(const base::Context& ctx, int64_t backendID,
                                                        const SafetyParams& params) {
  return internal::RunResult(runCloudGCFast(ctx, backendID, params));
}

gcRun RetentionService::runCloudGCFast(const base::Context& parent, int64_t id, SafetyParams params) {
  gcRun run;
  GCResult& res = run.result;
  res.DryRun = params.DryRun;
  auto log = CloudGCLogFor(id);
  const std::string key = base::Format("cloud:%d", id);
  const std::string directiveKey = std::to_string(id);
  auto fallback = [&] { return runCloudGCFull(parent, id, params, false); };

  if (IsRansomwareLocked() && !params.DryRun) {
    run.hasResult = false;
    run.err = base::Error::OfKind(ErrDeletionLocked, "cloud GC blocked: ransomware lock is active");
    return run;
  }
  if (auto st = checkGCHalt(parent, cloudGCHaltKey(id), key); !st.ok()) {
    run.err = st;
    return run;
  }
  auto loaded = loadLocalGCDirectives(directiveKey);
  if (!loaded.ok()) {
    log.Warn("fast GC: failed to load gc-directives, falling back to full GC", {{"error", loaded.error()}});
    return fallback();
  }
  if (!loaded->has_value() || (*loaded)->Entries.empty()) {
    log.Info("fast GC: no directives, skipping");
    if (d_.logService) {
      config::LogWriteEntry e;
      e.Level = "info";
      e.Stage = "gc";
      e.MessageKey = "gc.fast_no_directives";
      e.Message = base::Format("cloud_id=%d, resolved=%s", id, directiveKey);
      (void)d_.logService->WriteEntry(parent, e);
    }
    return run;
  }
  const gcDirective& directive = **loaded;

  auto [pre, preErr] = gcPreflightCheck(parent, key, id, params);
  if (!preErr.ok()) {
    if (pre.Skipped) log.Info("fast GC: skipped", {{"error", preErr.error()}});
    res.SafetyEvents = pre.Events;
    run.err = preErr;
    return run;
  }
  auto localAlive = computeLocalAlive(parent, id, &directive);
  if (!localAlive.ok()) {
    log.Warn("fast GC: computeLocalAlive failed, falling back to full GC", {{"error", localAlive.error()}});
    return fallback();
  }
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  std::map<std::string, int64_t> sizes;
  bool allSourceDelete = true;
  for (const auto& e : directive.Entries) {
    if (e.DeviceID != "source-delete") allSourceDelete = false;
    for (const auto& h : e.Hashes) {
      if (localAlive->count(h)) continue;
      if (seen.insert(h).second) candidates.push_back(h);
    }
    for (const auto& [h, n] : e.Sizes) sizes[h] = n;
  }
  if (candidates.empty()) {
    log.Info("fast GC: all candidates filtered by local_alive, zero network requests",
             {{"directive_entries", directive.Entries.size()}, {"local_alive", localAlive->size()}});
    if (!params.DryRun) clearLocalGCDirectives(directiveKey, directive.Entries);
    writeCloudGCLog(parent, id, "fast", params,
                    base::Format("directive_hashes=%d, local_alive=%d", directive.Entries.size(), localAlive->size()));
    return run;
  }

  auto release = AcquireRepoOpLock(key, "cloud_gc");
  if (!release.ok()) {
    run.err = release.error();
    return run;
  }
  internal::LockReleaser releaser(*release);

  if (auto st = auditForcedRun(parent, params, key, "cloud_gc_fast_force"); !st.ok()) {
    log.Error("write force audit log", {{"error", st.error()}});
  }
  auto repoPath = cloudCollectionPath(parent, id);
  if (!repoPath.ok()) {
    run.err = repoPath.error();
    return run;
  }
  const std::string& path = *repoPath;
  auto opened = createCloudBlobStore(parent, path);
  if (!opened.ok()) {
    run.err = base::Errorf("create cloud blob store: %w", opened.error());
    return run;
  }
  std::shared_ptr<cloudstore::CloudBlobStore> store = *opened;
  internal::CloseOnExit<cloudstore::CloudBlobStore> closer(store);
  // The store does not hand its backend out as shared; the lease files
  // share the store's ownership instead.
  std::shared_ptr<cloud::Backend> backend(store, &store->backend());

  cloudGCLease lease;
  if (!params.DryRun) {
    const maintenance::LeaseIdentity self = maintenance::SelfLeaseIdentity(deviceID(), d_.hostname());
    if (auto st = lease.Take(parent, backend, key, self, clock_); !st.ok()) {
      run.err = st;
      return run;
    }
    phaseBoundary(key, "leased");
    // Trashed manifests that expired go first, so that the blobs only they
    // kept become free in this run; the others stay alive through the
    // trash.
    if (!params.SkipTrashRetention) cleanCloudTrashManifests(parent, *backend, params);
  }

  phaseBoundary(key, "computing_alive");
  const base::Time markStart = clock_->Now();
  auto global = loadGlobalAlive(parent, *store, id, params.Force);
  if (!global.ok()) {
    lease.Release();
    releaser();
    log.Warn("fast GC: failed to load global alive, falling back to full GC", {{"error", global.error()}});
    return fallback();
  }
  const std::unordered_set<std::string>& alive = global->alive;
  if (alive.empty()) {
    // An empty set is only believable when no manifest object exists at
    // all: otherwise the set failed to see them.
    if (allSourceDelete && params.Force && !global->anyManifest) {
      log.Warn("fast GC: alive set is empty but all directives are source-delete with Force=true, proceeding",
               {{"candidates", candidates.size()}});
    } else {
      run.hasResult = false;
      run.err = base::Errorf("cloud GC aborted: alive set is empty with %d candidates", candidates.size());
      return run;
    }
  }
  std::vector<ombrel::simple::BlobInfo> orphans;
  int64_t overlap = 0;
  for (const auto& h : candidates) {
    if (alive.count(h)) {
      ++overlap;
      continue;
    }
    auto sz = sizes.find(h);
    orphans.push_back(ombrel::simple::BlobInfo{h, 0, sz == sizes.end() ? 0 : sz->second});
  }
  log.Info("fast GC: candidate analysis", {{"candidates", candidates.size()},
                                           {"alive", alive.size()},
                                           {"alive_overlap", overlap},
                                           {"orphans", orphans.size()}});
  res.AliveBlobs = static_cast<int64_t>(alive.size());
  res.TotalBlobs = static_cast<int64_t>(alive.size() + orphans.size());

  // The entries that go at the end: every loaded one except those naming a
  // blob that only the trash still holds.
  std::vector<gcDirectiveEntry> done;
  for (const auto& e : directive.Entries) {
    if (std::none_of(e.Hashes.begin(), e.Hashes.end(),
                     [&](const std::string& h) { return global->trashOnly.count(h) > 0; })) {
      done.push_back(e);
    }
  }
  if (orphans.empty()) {
    log.Info("fast GC: no orphans found after global alive check",
             {{"candidates", candidates.size()}, {"alive", alive.size()}, {"alive_overlap", overlap}});
    if (!params.DryRun) clearLocalGCDirectives(directiveKey, done);
    writeCloudGCLog(parent, id, "fast", params,
                    base::Format("candidates=%d, alive=%d, overlap=%d", candidates.size(), alive.size(), overlap));
    return run;
  }

  log.Info("fast GC: deleting orphans",
           {{"candidates", candidates.size()}, {"alive", alive.size()}, {"orphans", orphans.size()}});
  if (!params.DryRun) {
    if (auto st = lease.CheckUploads(); !st.ok()) {
      run.err = st;
      return run;
    }
  }
  // The orphans are headed in a real run only.
  deleteCloudOrphans(parent, &run, *store, id, path, alive, &orphans, params, markStart, false);
  if (params.DryRun) {
    // Without the Head requests a dry run cannot tell ages: it reports
    // every orphan it would consider.
    res.OrphanBlobs = static_cast<int64_t>(orphans.size());
    res.BytesFreed = 0;
    for (const auto& o : orphans) res.BytesFreed += o.Size;
  }
  phaseBoundary(key, "finishing");
  // The entries stay when alive blobs went missing: the repository needs
  // attention, and a later collection must look at them again.
  if (!params.DryRun && run.err.ok()) clearLocalGCDirectives(directiveKey, done);

  writeCloudGCRunLog(parent, id, res, "fast", run.err.ok());
  auditCloudRun(parent, id, res, params.DryRun, "cloud_gc_fast",
                base::Format("{\"cloud_id\":%d,\"mode\":\"fast\",\"orphan_blobs\":%d}", id, res.OrphanBlobs));
  log.Info("fast GC: completed",
           {{"orphan_blobs", res.OrphanBlobs}, {"bytes_freed", res.BytesFreed}, {"errors", res.Errors.size()}});
  return run;
}

}  // namespace tarnel::retention
