// The oversight service's verification cache: results of the retention
// service's VerifyRepo per repository path, answered for 24 hours. A
// request that finds none queues the path; one background task verifies
// the queued paths one after the other, so that health pages and diagnoses
// never keep several repositories being read at once. The task runs under
// the service's own context, which Stop cancels.
#include <chrono>

#include "pkg/base/log.h"
#include "pkg/domain/backup/service.h"
#include "pkg/infra/services/oversight/oversight_internal.h"
#include "pkg/infra/services/oversight/oversight_service.h"

namespace tarnel::services {

using oversight_internal::OLog;

namespace {

bool finishedPhase(const std::string& phase) {
  return phase.empty() || phase == "complete" || phase == "error" || phase == "cancelled";
}

}  // namespace

std::optional<oversightService::verifyCacheEntry> oversightService::cachedVerifyRepo(const base::Context& ctx,
                                                                                     const std::string& repo) {
  if (auto fresh = freshVerification(repo)) return fresh;
  if (!verificationBlocked(ctx, repo)) queueVerification(repo);
  return std::nullopt;
}

std::optional<oversightService::verifyCacheEntry> oversightService::freshVerification(const std::string& repo) {
  std::shared_lock lock(verifyCacheMu_);
  auto it = verifyCache_.find(repo);
  if (it == verifyCache_.end() || d_.clock->Now().Sub(it->second.created) >= kVerifyFresh) return std::nullopt;
  return it->second;
}

bool oversightService::verificationBlocked(const base::Context& ctx, const std::string& repo) {
  if (auto backups = backupService()) {
    for (const auto& [id, p] : backups->GetAllProgress(ctx)) {
      if (finishedPhase(p.Phase)) continue;
      OLog().Info("skipping VerifyRepo, backup in progress", {{"phase", p.Phase}, {"source_id", id}, {"repo", repo}});
      return true;
    }
  }
  if (d_.retention && d_.retention->IsGCRunning()) {
    OLog().Debug("skipping VerifyRepo, GC/retention in progress", {{"repo", repo}});
    return true;
  }
  return false;
}

void oversightService::queueVerification(const std::string& repo) {
  if (!d_.retention) return;
  std::lock_guard lk(verifyMu_);
  if (stopped_ || verifyInProgress_.count(repo)) return;
  // A verification that ended since the caller looked has stored its
  // result before it left verifyInProgress_ (the worker takes the cache
  // lock alone; here it is taken inside verifyMu_, never the other way).
  if (freshVerification(repo)) return;
  verifyInProgress_.insert(repo);
  verifyQueue_.push_back(repo);
  if (workerRunning_) return;
  workerRunning_ = true;
  tasks_.Go(
      tasksCtx_, [this](const base::Context& ctx) { runVerifications(ctx); },
      [this](const std::string& what) {
        OLog().Error("background VerifyRepo panic recovered", {{"panic", what}});
        std::lock_guard lk(verifyMu_);
        verifyQueue_.clear();
        verifyInProgress_.clear();
        workerRunning_ = false;
      });
}

void oversightService::runVerifications(const base::Context& ctx) {
  for (;;) {
    std::string repo;
    {
      std::lock_guard lk(verifyMu_);
      if (verifyQueue_.empty() || ctx.Done()) {
        verifyQueue_.clear();
        verifyInProgress_.clear();
        workerRunning_ = false;
        return;
      }
      repo = verifyQueue_.front();
      verifyQueue_.pop_front();
    }
    // A path queued before a backup or a collection began waits for the
    // next request rather than compete with it for the disk.
    if (!verificationBlocked(ctx, repo)) verifyOne(ctx, repo);
    std::lock_guard lk(verifyMu_);
    verifyInProgress_.erase(repo);
  }
}

void oversightService::verifyOne(const base::Context& ctx, const std::string& repo) {
  const auto start = std::chrono::steady_clock::now();
  auto res = d_.retention->VerifyRepo(ctx, repo);
  // A verification cut short by Stop tells nothing: it is asked for again
  // by a later request.
  if (ctx.Done()) return;
  if (!res.ok()) {
    OLog().Error("background VerifyRepo for failed", {{"error", res.error()}, {"repo", repo}});
    return;
  }
  const bool healthy = res->MissingBlobs.empty() && res->CorruptBlobs.empty();
  const auto missing = static_cast<int64_t>(res->MissingBlobs.size());
  const auto total = res->TotalBlobs;
  {
    std::unique_lock lock(verifyCacheMu_);
    verifyCache_[repo] = verifyCacheEntry{std::move(*res), d_.clock->Now()};
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  base::Log().Info("verify repo complete", {{"component", "verification"},
                                            {"repo", repo},
                                            {"healthy", healthy},
                                            {"missing_blobs", missing},
                                            {"total_blobs", total},
                                            {"duration_ms", static_cast<int64_t>(elapsed.count())}});
}

void oversightService::dropVerification(const std::string& repo) {
  std::unique_lock lock(verifyCacheMu_);
  verifyCache_.erase(repo);
}

void oversightService::Stop() {
  {
    std::lock_guard lk(verifyMu_);
    stopped_ = true;
  }
  cancelTasks_();
  tasks_.Wait();
}

}  // namespace tarnel::services
