// Recovery of lost manifests from the copies that a source's other
// repositories keep: on request (RecoverAll) and automatically within a
// threshold (RecoverMissing), with alerts above it.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"
#include "pkg/infra/services/safety/cross_repo_guard_internal.h"
#include "pkg/infra/services/safety/cross_repo_guard_store.h"
#include "pkg/platform/host.h"

namespace tarnel::safety {

namespace simple = ombrel::simple;

namespace {

// What a copy must be before it may become a manifest: the engine's
// envelope with a matching digest around a zstd frame or a sealed record.
// Nothing is decrypted. Side files are not authenticated, so this keeps a
// copy of other bytes from being planted as a manifest that does not
// decode.
bool manifestContentOK(base::ByteView data) {
  // The size check comes first because the next line takes the first four bytes of the data, and
  // shorter input must not reach it.
  if (data.size() < simple::kManifestEnvelopeHeader) return false;
  if (base::AsString(data.first(4)) != simple::kManifestMagic) return false;
  auto payload = simple::stripQZREnvelope(data);
  // A payload under four bytes is refused here, so both comparisons below stay in range.
  if (!payload.ok() || payload->size() < 4) return false;
  static constexpr uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  // Four bytes decide: a plain zstd frame or the sealed record's magic. The payload is not
  // decompressed, so a frame damaged further in has to be caught by the digests.
  return std::equal(kZstdMagic, kZstdMagic + 4, payload->begin()) ||
         base::AsString(payload->first(4)) == simple::kQVM1Magic;
}

// The repository's operation lock and a backup lease in it, held while
// recovery writes into its manifest folder: collections read that folder.
struct recoveryHold {
  retention::ReleaseFunc release;
  std::unique_ptr<maintenance::RenewedLease> lease;
  ~recoveryHold() {
    // The lease goes first, while the lock is still held. It is null when holdForRecovery gave up
    // between lock and lease; then just the lock is released.
    if (lease) {
      if (auto st = lease->Release(); !st.ok()) {
        guardLog().Warn("cross-repo recover: lease not removed", {{"lease", lease->name()}, {"error", st.error()}});
      }
    }
    if (release) release();
  }
};

}  // namespace

namespace {

// Takes the lock, then the lease, then looks for a running collection. Each later step stores what
// it got in hold, so an early return lets the destructor undo exactly the steps that succeeded.
base::Result<std::unique_ptr<recoveryHold>> holdForRecovery(const base::Context& ctx, repoStore& dest,
                                                            const CrossRepoGuardDeps& d) {
  if (!d.Retention) return base::Error("retention service not available");
  // One deadline covers both the wait for the lock and the wait for a collection further down. The
  // lease is taken with ctx instead, so cancel() at the end does not cancel the context the lease
  // was given.
  auto [waitCtx, cancel] = base::WithTimeout(ctx, d.LockWait);
  auto hold = std::make_unique<recoveryHold>();
  auto release = d.Retention->AcquireRepoOpLockWait(waitCtx, dest.lockKey(), "cross_repo_recover");
  if (!release.ok()) {
    cancel();
    return release.error();
  }
  // Stored before the lease is tried, so that a failing Take still gives the lock back.
  hold->release = std::move(*release);
  maintenance::LeaseCheck check;
  check.files = dest.leaseFiles();
  check.repoPath = dest.lockKey();
  check.self = maintenance::SelfLeaseIdentity(d.DeviceID, platform::Hostname());
  check.clock = d.Clock;
  auto lease = maintenance::RenewedLease::Take(ctx, check.files, check.self, "backup", d.Clock);
  if (!lease.ok()) {
    cancel();
    return base::Error::Wrap("take lease", lease.error());
  }
  hold->lease = std::move(*lease);
  check.ownName = hold->lease->name();
  // Written first, read second, as backups do: a collection starting now
  // sees this lease, or this recovery sees the collection's.
  if (!maintenance::RefuseWhileLive(check, "gc").ok()) {
    // Reached when a collection is live: it waits for what is left of LockWait. On failure hold is
    // destroyed, which removes the lease just written and frees the lock.
    if (auto st = maintenance::WaitWhileLive(waitCtx, check, "gc"); !st.ok()) {
      cancel();
      return st.error();
    }
  }
  cancel();
  return hold;
}

}  // namespace

// Offers every other repository of the source as an origin, in path order. A disabled guard, a
// failed path lookup or a source with fewer than two repositories gives a zero result without an
// error.
crossrepo::GuardResult CrossRepoGuard::RecoverAll(const base::Context& ctx, int64_t source_id,
                                                  const std::string& repo_path, const std::vector<std::string>& names) {
  crossrepo::GuardResult res;
  if (!GetConfig().Enabled) return res;
  auto paths = d_.SourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok() || paths->size() < 2) return res;
  // Plain string equality: the caller has to pass the path exactly as the source lists it, or the
  // request is refused.
  if (std::find(paths->begin(), paths->end(), repo_path) == paths->end()) {
    guardLog().Warn("cross-repo recover: destination repo is not attached to the source, refusing",
                    {{"source_id", source_id}, {"repo", repo_path}});
    return res;
  }
  std::vector<std::string> origins;
  for (const auto& p : *paths) {
    if (p != repo_path) origins.push_back(p);
  }
  res.Recovered = recoverFromOrigins(ctx, source_id, repo_path, origins, names);
  return res;
}

// Compares the number of missing manifests with a threshold. Above it nothing is written and an
// alert is stored; at or below it the first other repository in path order serves as the one
// origin, where RecoverAll tries them all.
crossrepo::GuardResult CrossRepoGuard::RecoverMissing(const base::Context& ctx, int64_t source_id,
                                                      const std::string& repo_path,
                                                      const std::vector<std::string>& missing, int64_t total) {
  crossrepo::GuardResult res;
  const auto c = GetConfig();
  if (!c.Enabled) return res;
  auto paths = d_.SourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok() || paths->size() < 2) return res;
  // It writes into the destination as RecoverAll does: only into one of the
  // source's own repositories.
  if (std::find(paths->begin(), paths->end(), repo_path) == paths->end()) {
    guardLog().Warn("cross-repo recover: destination repo is not attached to the source, refusing",
                    {{"source_id", source_id}, {"repo", repo_path}});
    return res;
  }
  // Zero or negative settings fall back to 50 percent and 10 manifests.
  const int64_t pct = c.AutoRecoverPct <= 0 ? 50 : c.AutoRecoverPct;
  const int64_t max = c.AutoRecoverMax <= 0 ? 10 : c.AutoRecoverMax;
  // Integer division rounds down. With 50 percent and at most 10, a total of 10 gives 5, so 5
  // missing are recovered and 6 raise an alert; a total of 30 gives 15, capped to 10; a total of 1
  // gives 0, so its single loss raises an alert.
  const int64_t threshold = std::min(total * pct / 100, max);
  const int64_t count = static_cast<int64_t>(missing.size());
  if (count > threshold) {
    crossrepo::Alert a;
    a.SourceID = source_id;
    // The alert is raised even when the source cannot be read; its name then stays empty.
    if (auto s = d_.SourceRepo->GetByID(ctx, source_id); s.ok() && *s) a.SourceName = (*s)->Name;
    a.RepoPath = repo_path;
    a.RepoTag = repoTag(repo_path);
    a.MissingCount = count;
    a.TotalCount = total;
    a.MissingList = missing;
    a.DetectedAt = d_.Clock->Now().UnixMicro();
    std::vector<crossrepo::Alert> copy;
    {
      // The list is copied under mu_ and saved after the lock is dropped, so readers of the alerts
      // do not wait for the file write.
      std::unique_lock lock(mu_);
      alerts_.push_back(a);
      copy = alerts_;
    }
    saveAlerts(copy);
    guardLog().Info("ALERT: exceeds , requires manual recovery", {{"source_id", source_id},
                                                                  {"repo", a.RepoTag},
                                                                  {"missing", count},
                                                                  {"total", total},
                                                                  {"threshold", threshold}});
    res.Alerts = 1;
    return res;
  }
  // Two listed paths do not prove a second repository: if both equal repo_path, there is no origin
  // and the result stays zero.
  auto origin = std::find_if(paths->begin(), paths->end(), [&](const std::string& p) { return p != repo_path; });
  if (origin == paths->end() || ctx.Done()) return res;
  res.Recovered = recoverFromOrigins(ctx, source_id, repo_path, {*origin}, missing);
  return res;
}

// Tries the origins in order for each name; a name written once is not
// tried again. Nothing is written unless the destination's lock and lease
// are held.
int64_t CrossRepoGuard::recoverFromOrigins(const base::Context& ctx, int64_t source_id, const std::string& dest,
                                           const std::vector<std::string>& origins,
                                           const std::vector<std::string>& names) {
  // The cloud id becomes a folder name in the destination's key, so an unusable one ends the
  // recovery before any store is opened.
  const auto cloudID = checkedCloudID(source::ResolveCloudID(*d_.SourceRepo, ctx, source_id));
  if (!cloudID) return 0;
  auto destStore = openStore(dest);
  if (!destStore) return 0;
  // Declared after destStore and therefore destroyed before it: the lease is removed while the
  // store, and a cloud backend behind it, is still open.
  auto hold = holdForRecovery(ctx, *destStore, d_);
  if (!hold.ok()) {
    guardLog().Warn("cross-repo recover: repository busy",
                    {{"source_id", source_id}, {"repo", dest}, {"error", hold.error()}});
    return 0;
  }
  // Origins file their copies under the tag of the repository the manifests came from, which here
  // is the destination.
  const std::string tag = repoTag(dest);
  std::set<std::string> recovered;
  for (const auto& origin : origins) {
    if (ctx.Done()) break;
    std::unique_ptr<repoStore> originStore;
    // Kept apart from originStore so that a failed open is tried once per origin, not again for
    // each name. Opening waits for the first name still needed, so an origin with nothing left to
    // give is not contacted.
    bool opened = false;
    for (const auto& name : names) {
      if (!isSafeManifestName(name)) {
        guardLog().Warn("cross-repo recover: unsafe manifest name, skipping",
                        {{"source_id", source_id}, {"name", name}});
        continue;
      }
      if (recovered.count(name)) continue;
      if (!opened) {
        originStore = openStore(origin);
        opened = true;
      }
      if (!originStore) continue;
      if (recoverSingleFromRepo(ctx, *originStore, *destStore, source_id, *cloudID, tag, name) > 0) {
        recovered.insert(name);
      }
    }
  }
  // Counts distinct names, so a name listed twice counts once.
  return static_cast<int64_t>(recovered.size());
}

// Returns 1 when the manifest was written and 0 otherwise. Each check needs the whole copy in
// memory and runs before the destination is touched.
int64_t CrossRepoGuard::recoverSingleFromRepo(const base::Context& ctx, repoStore& origin, repoStore& dest,
                                              int64_t source_id, const std::string& cloud_id,
                                              const std::string& dest_tag, const std::string& name) {
  const std::string key = tagFolderKey(source_id, dest_tag) + name;
  auto copy = origin.read(ctx, key);
  // A missing copy is an ordinary case, as another origin may have it, so it is not logged.
  if (!copy.ok()) return 0;
  std::string expected;
  if (auto side = origin.read(ctx, key + ".sha256"); side.ok()) {
    // Trimming accepts a side file that ends in a newline. The comparison below is exact, so
    // upper-case hex digits do not match.
    expected = std::string(base::TrimSpace(base::AsString(*side)));
  } else {
    // A failed read is just logged here; expected stays empty and the copy is refused further
    // down.
    guardLog().Error(origin.cloud() ? "get sha256 from cloud" : "read sha256 file",
                     {{"source_id", source_id}, {"error", side.error()}});
  }
  if (!manifestContentOK(*copy)) {
    guardLog().Info("remote manifest data invalid JSON for , skipping",
                    {{"source_id", source_id}, {"tag", dest_tag}, {"name", name}});
    return 0;
  }
  if (expected.empty()) {
    guardLog().Error("remote manifest has no SHA-256 checksum, refusing to import unverified manifest",
                     {{"source_id", source_id}, {"tag", dest_tag}, {"name", name}});
    return 0;
  }
  // The digest covers the whole file with its envelope, and these same bytes are what gets
  // written.
  const std::string actual = base::Sha256Hex(*copy);
  if (expected != actual) {
    guardLog().Info("remote manifest SHA-256 mismatch, skipping", {{"source_id", source_id},
                                                                   {"tag", dest_tag},
                                                                   {"name", name},
                                                                   {"expected", expected.substr(0, 16)},
                                                                   {"actual", actual.substr(0, 16)}});
    return 0;
  }
  return writeManifestToDestRepo(ctx, dest, cloud_id, name, source_id, *copy, dest_tag);
}

// Commits the manifest as the engine commits its own: under its name only
// when that is free, never over an existing manifest.
int64_t CrossRepoGuard::writeManifestToDestRepo(const base::Context& ctx, repoStore& dest, const std::string& cloud_id,
                                                const std::string& name, int64_t source_id, base::ByteView data,
                                                const std::string& dest_tag) {
  if (!isSafeManifestName(name)) {
    guardLog().Warn("cross-repo: refusing unsafe manifest name", {{"name", name}});
    return 0;
  }
  // A taken name and a failed write both count as not recovered.
  if (!dest.createNoReplace(ctx, simple::ManifestDirKey(cloud_id) + name, data).ok()) return 0;
  guardLog().Info(dest.cloud() ? "recovered cloud manifest" : "recovered local manifest",
                  {{"source_id", source_id}, {"tag", dest_tag}, {"name", name}});
  return 1;
}

}  // namespace tarnel::safety
