// Verification of a local repository: every blob that its manifests still
// reference is present and, with a verification service, intact. Nothing
// in the repository is changed; a clean result lifts a collection halt.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/vault/locked.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::RLog;
using internal::ShortHash;

namespace {

// Longest wait for the repository's operation lock; after it VerifyRepo fails with a "busy" error.
constexpr base::Duration kVerifyLockWait = std::chrono::seconds(300);
// Upper limit of threads for one verification; fewer blobs start fewer threads.
constexpr int kVerifyWorkers = 8;

}  // namespace

// Checks the hashes on several threads and sorts them into verified, corrupt and missing. The
// lists are in order of completion, not of the input. After a cancelled context the outcome covers
// only part of the hashes, so the caller must test the context before using it.
verifyHashOutcome RetentionService::verifyRepoBlobsHash(const base::Context& ctx, const std::string& repo,
                                                        const std::vector<std::string>& hashes) {
  std::shared_ptr<verification::Service> svc;
  {
    // The lock covers only the copy of the pointer. The copy keeps the service alive through the
    // run even if the member is replaced meanwhile.
    std::lock_guard lk(setterMu_);
    svc = verificationSvc_;
  }
  verifyHashOutcome out;
  if (!svc) return out;
  std::mutex mu;
  // Shared position in hashes: fetch_add hands each index to exactly one worker, so no blob is
  // checked twice.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (ctx.Done()) return;
      const size_t i = next.fetch_add(1);
      if (i >= hashes.size()) return;
      const std::string& h = hashes[i];
      auto check = svc->VerifyBlob(ctx, repo, h);
      // Taken after VerifyBlob has returned, so the checks run side by side and only the recording
      // is serialised. The service must therefore accept concurrent calls.
      std::lock_guard lk(mu);
      // An error of the check itself counts as missing, so a blob that could not be read never
      // passes as verified.
      if (!check.ok()) {
        out.missing.push_back(h);
        RLog().Error("VerifyRepo: blob missing or unreadable", {{"blob", ShortHash(h)}, {"error", check.error()}});
      } else if (!check->Verified) {
        out.corrupt.push_back(h);
        RLog().Error("VerifyRepo: CORRUPT blob", {{"blob", ShortHash(h)}});
      } else {
        ++out.verified;
      }
    }
  };
  std::vector<std::thread> workers;
  // 20 hashes give 8 threads, 3 give 3, and an empty list none, in which case the outcome stays
  // empty.
  const int n = static_cast<int>(std::min<size_t>(kVerifyWorkers, hashes.size()));
  workers.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) workers.emplace_back(worker);
  // The workers hold references to the locals of this function, so all of them must end before it
  // returns.
  for (auto& t : workers) t.join();
  return out;
}

// Takes the operation lock, collects the referenced blobs, checks each one, then logs and, on a
// clean result, lifts the halt. Missing or corrupt blobs are part of a successful result; an error
// means that the verification itself could not be carried out.
base::Result<VerifyRepoResult> RetentionService::VerifyRepo(const base::Context& ctx, const std::string& repo) {
  // The empty result of a peer path says nothing about its blobs; no log is written and no halt is
  // lifted for it.
  if (isPeerRepoPath(repo)) return VerifyRepoResult{};
  if (internal::IsCloudCollectionPath(repo)) return verifyRepoCloud(ctx, repo);
  // Without its key an encrypted repository would report every blob
  // corrupt: refuse before anything is read.
  if (auto st = vault::CheckUnlockedForVerify(ctx, d_.keyStore.get(), repo); !st.ok()) return st.error();

  RLog().Info("VerifyRepo: starting hash-level verification for repo", {{"repo", repo}});
  // Taken before the wait for the lock, so the reported duration includes that wait.
  const auto start = std::chrono::steady_clock::now();

  // The bound applies to the wait only; the checks run under the caller's
  // context.
  base::Result<ReleaseFunc> release = [&] {
    auto [waitCtx, cancel] = base::WithTimeout(ctx, kVerifyLockWait);
    auto r = AcquireRepoOpLockWait(waitCtx, repo, "verify");
    cancel();
    return r;
  }();
  if (!release.ok()) {
    return base::Errorf("repo %s busy, cannot verify: %w", internal::LastPathElement(repo), release.error());
  }
  // Holds the lock until the function returns, on the error paths too, so the list of blobs and
  // the checks fall under one hold of it.
  internal::LockReleaser releaser(*release);

  auto alive = ComputeAliveBlobs(ctx, repo);
  if (!alive.ok()) return base::Errorf("compute alive blobs: %w", alive.error());
  VerifyRepoResult res;
  res.TotalBlobs = static_cast<int64_t>(alive->size());
  // Copied into a vector because the workers claim blobs by index.
  std::vector<std::string> hashes(alive->begin(), alive->end());

  bool withService;
  {
    std::lock_guard lk(setterMu_);
    withService = verificationSvc_ != nullptr;
  }
  if (withService) {
    auto out = verifyRepoBlobsHash(ctx, repo, hashes);
    res.CorruptBlobs = std::move(out.corrupt);
    res.MissingBlobs = std::move(out.missing);
    res.VerifiedBlobs = out.verified;
  } else {
    // Without a service only presence is tested: VerifiedBlobs then means "present" and
    // CorruptBlobs stays empty.
    auto store = ombrel::simple::NewLocalBlobStore(repo, blobEnv_);
    for (const auto& h : hashes) {
      if (ctx.Done()) return base::Errorf("verify aborted: %w", ctx.Err().error());
      auto exists = store->Exists(ctx, h);
      // A failed lookup is listed as missing as well, which keeps a halt in place.
      if (!exists.ok()) {
        res.MissingBlobs.push_back(h);
        RLog().Error("VerifyRepo: blob check error", {{"error", exists.error()}, {"blob", ShortHash(h)}});
      } else if (!*exists) {
        res.MissingBlobs.push_back(h);
        RLog().Error("VerifyRepo: MISSING blob", {{"blob", ShortHash(h)}});
      } else {
        ++res.VerifiedBlobs;
      }
    }
  }
  // Checks cut short are never reported as a result.
  if (ctx.Done()) return base::Errorf("verify aborted: %w", ctx.Err().error());

  const auto elapsed = std::chrono::steady_clock::now() - start;
  res.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const auto missing = static_cast<int64_t>(res.MissingBlobs.size());
  const auto corrupt = static_cast<int64_t>(res.CorruptBlobs.size());
  RLog().Info("VerifyRepo: completed", {{"repo", repo},
                                        {"total", res.TotalBlobs},
                                        {"verified", res.VerifiedBlobs},
                                        {"missing", missing},
                                        {"corrupt", corrupt},
                                        {"duration", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)}});
  // Written for clean and failed verifications alike; a failure to write it is only logged and
  // does not change the result.
  writeVerifyLog(ctx, repo, missing, corrupt);
  if (missing == 0 && corrupt == 0) liftGCHalt(ctx, gcHaltKey(repo), repo);
  return res;
}

// Removes the halt entry stored under haltKey. Failures are logged and not returned, so the
// caller's result stands even when the halt remains.
void RetentionService::liftGCHalt(const base::Context& ctx, const std::string& haltKey, const std::string& repo) {
  if (!d_.configRepo) return;
  auto v = d_.configRepo->Get(ctx, haltKey);
  // An empty value means that no halt is set. A failed read does not stop here: the delete is
  // still tried, so that a halt is not left behind because of it.
  if (v.ok() && v->empty()) return;
  if (auto st = d_.configRepo->Delete(ctx, haltKey); !st.ok()) {
    RLog().Error("GC halt not lifted", {{"repo", repo}, {"error", st.error()}});
    return;
  }
  RLog().Info("GC halt lifted: the repository verified clean", {{"repo", repo}});
}

// Records the sum of both counts and spells them out in the text: 2 missing and 1 corrupt give 3
// and "missing=2 corrupt=1"; a clean run gives 0 and no text.
void RetentionService::writeVerifyLog(const base::Context& ctx, const std::string& repo, int64_t missing,
                                      int64_t corrupt) {
  if (!d_.logService) return;
  const std::string errText =
      (missing > 0 || corrupt > 0) ? base::Format("missing=%d corrupt=%d", missing, corrupt) : std::string();
  if (auto st = d_.logService->WriteCleanupLog(ctx, repo, "verify", missing + corrupt, 0, false, errText); !st.ok()) {
    RLog().Error("write cleanup log", {{"error", st.error()}});
  }
}

}  // namespace tarnel::retention
