// Pending-sync recovery: the loop every 5 minutes, the recovery pass that
// settles stuck, failed and superseded uploads and retries the due ones
// with a growing back-off, and the API's manual retries, which go to a
// queue worked by two tasks under the service's own context.
#include <algorithm>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/errkind/errkind.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/safety/patrol_internal.h"
#include "pkg/infra/services/safety/patrol_service.h"

namespace tarnel::safety {

using detail::plog;

namespace {

// Turns uploads that did not finish into pending entries and works those entries off until they
// are complete, superseded or abandoned. A pass runs in a fixed order: stuck targets are reset,
// failed targets get entries, stale entries go back to pending, and then the due ones are retried,
// so that work found early in a pass can be uploaded in the same pass. Manual retries skip the
// back-off and go through a queue, but end in the same recoverSinglePendingSync. Passes exclude
// one another through pendingRecoverMu, while queueMu guards the queue, its closed flag and the
// worker list.
constexpr const char* kStuckSyncingText = "syncing timed out (recovered on startup)";
constexpr const char* kRecoveredText = "recovered from failed cloud sync target";
constexpr const char* kManualRetryText = "manual retry from UI";
// Written on the pending entry, which is closed as "complete" with this text as the reason. The
// target row gets its own status below.
constexpr const char* kSupersededText = "superseded by a newer snapshot";
// The target status of a failed upload that a newer snapshot in the same
// repository made pointless: the repository never received it, so it is
// not "complete".
constexpr const char* kTargetSuperseded = "superseded";

// The first pass comes 30 s after the loop begins instead of waiting for the five-minute tick.
constexpr base::Duration kFirstRecovery = std::chrono::seconds(30);
constexpr base::Duration kRecoveryInterval = std::chrono::minutes(5);
// Applies from the second pass on. The first pass takes its age from firstPassStuckAge.
constexpr base::Duration kStuckAge = std::chrono::minutes(10);
// An abandoned entry keeps its failed target from being re-armed for an hour after the entry's
// last retry. Without this pause the next pass would start the whole series of retries again.
constexpr base::Duration kRearmGuard = std::chrono::hours(1);
// These limits bound how many rows one pass looks at. Rows beyond them wait for a later pass.
constexpr int64_t kSyncingExamined = 100;
constexpr int64_t kPendingExamined = 50;
// Counts per status, so RetryAllPendingSyncs can queue up to 100 pending and 100 abandoned entries
// in one call.
constexpr int64_t kManualAllMax = 100;

// A target's time as the entries carry it: RFC 3339 UTC, whole seconds.
std::string targetTimestamp(int64_t micros) { return base::Time::FromUnixMicro(micros).UTC().FormatRFC3339(); }

bool isRemoteRepo(const std::string& path) { return repository::IsCloudPath(path) || repository::IsPeerPath(path); }

}  // namespace

// Blanks around the text are trimmed; RFC 3339 to Unix microseconds.
base::Result<int64_t> snapshotTimestampToMicro(const std::string& text) {
  // The view points into text and is narrowed from both ends, so nothing is copied. An input of
  // blanks alone becomes empty and is left to the parser to judge.
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  auto t = base::ParseRFC3339(s);
  if (!t.ok()) return t.error();
  return t->UnixMicro();
}

// Waits 1, 5, 15 and 60 minutes for counts 1 to 4. Higher counts stay at 60: count 7 is cut to 4
// and reads index 3. Count 0 means no wait, so a fresh entry is tried in the next pass that sees
// it.
base::Duration PatrolService::backoffFor(int64_t retry_count) {
  static constexpr base::Duration kTable[] = {std::chrono::minutes(1), std::chrono::minutes(5),
                                              std::chrono::minutes(15), std::chrono::minutes(60)};
  if (retry_count <= 0) return base::Duration(0);
  return kTable[std::min<int64_t>(retry_count, 4) - 1];
}

// Keeps two deadlines: a one-time timer at 30 s and a tick every 5 minutes, both counted from the
// start of the loop. A pass runs on this same thread of control, so a long pass delays the next
// one and never overlaps it.
void PatrolService::pendingSyncRecoverLoop(const base::Context& ctx) {
  const base::Time begun = clock->Now();
  base::Time timer = begun.Add(kFirstRecovery);
  bool timerFired = false;
  base::Time tick = begun.Add(kRecoveryInterval);
  for (;;) {
    // Until the timer has fired the earlier deadline counts. With the constants above that is
    // 0:30, then 5:00, 10:00 and so on.
    const base::Time due = timerFired ? tick : std::min(timer, tick);
    const base::Time now = clock->Now();
    // A deadline already past skips the sleep and runs at once. Sleep answering false ends the
    // loop.
    if (now.Before(due) && !clock->Sleep(ctx, due.Sub(now))) return;
    if (ctx.Done()) return;
    if (!timerFired && !clock->Now().Before(timer)) {
      timerFired = true;
    } else {
      // Ticks missed while a pass ran are not queued beyond one.
      const base::Time after = clock->Now();
      // Ticks stay on the five-minute grid. If the pass of 5:00 lasts until 27:00, tick stands at
      // 10:00; this step moves it to 15:00 and the loop below on to 25:00, stopping there because
      // 30:00 is not yet past.
      tick = tick.Add(kRecoveryInterval);
      while (tick.Add(kRecoveryInterval).Before(after)) tick = tick.Add(kRecoveryInterval);
    }
    safeRun("pendingSyncRecover", [&] { recoverPendingSyncs(ctx); });
  }
}

// Runs one whole pass. Either store may be absent: without the target store the pass begins at the
// stale entries, and without the entry store it resets stuck targets and stops there.
void PatrolService::recoverPendingSyncs(const base::Context& ctx) {
  // A pass uploads inline and can hold the lock for a long time, so a second caller gives up at
  // once instead of queueing behind it.
  std::unique_lock lk(pendingRecoverMu, std::try_to_lock);
  if (!lk.owns_lock()) return;

  if (d.snapshotTargetRepo) {
    // The first pass resets only the uploads begun before this process
    // started: this process's own may be running.
    const bool first = isFirstRun.exchange(false);
    // The first-run flag is cleared before the reset is tried. If that reset fails, the next pass
    // already works with the ten-minute age.
    base::Duration age = kStuckAge;
    if (first) age = d.firstPassStuckAge ? d.firstPassStuckAge() : base::Duration(0);
    auto reset = d.snapshotTargetRepo->ResetStuckSyncing(ctx, age);
    if (!reset.ok()) {
      plog().Error("recoverPendingSyncs: failed to reset stuck syncing targets", {{"error", reset.error()}});
    } else if (!reset->empty()) {
      plog().Info("recoverPendingSyncs: reset stuck syncing targets to error",
                  {{"count", static_cast<int64_t>(reset->size())}});
      if (d.pendingSyncRepo) {
        for (const auto& t : *reset) {
          // Stuck targets in local repositories are reset too but get no entry, because entries
          // are worked by the cloud and peer retry function.
          if (!isRemoteRepo(t.RepoPath)) continue;
          auto up = d.pendingSyncRepo->UpsertForRetry(ctx, t.SourceID, t.RepoPath, targetTimestamp(t.SnapshotTime),
                                                      kStuckSyncingText);
          if (!up.ok()) {
            base::Log().Warn("recoverPendingSyncs: failed to upsert pending sync for reset target",
                             {{"source_id", t.SourceID}, {"snapshot_time", t.SnapshotTime}, {"error", up.error()}});
          }
        }
      }
    }
    if (d.pendingSyncRepo) recoverFailedTargets(ctx);
  }
  if (!d.pendingSyncRepo) return;
  // Must come before retryDueEntries, which reads the pending entries: an entry set back to
  // pending here can then be retried in this same pass.
  resetStaleSyncing(ctx);
  retryDueEntries(ctx);
}

// Sorts each failed target into one of three outcomes: closed as superseded, left alone because an
// entry covers it or was abandoned recently, or given a pending entry. It uploads nothing itself;
// retryDueEntries picks up the new entries later in the pass.
void PatrolService::recoverFailedTargets(const base::Context& ctx) {
  auto failed = d.snapshotTargetRepo->ListFailedCloud(ctx);
  if (!failed.ok()) {
    plog().Error("recoverPendingSyncs: failed to list failed cloud targets", {{"error", failed.error()}});
    return;
  }
  if (failed->empty()) return;
  plog().Info("recoverPendingSyncs: found failed cloud targets", {{"count", static_cast<int64_t>(failed->size())}});
  LatestCache cache;
  const int64_t now = clock->Now().UnixMicro();
  int64_t closed = 0;
  for (const auto& t : *failed) {
    // (Without a snapshot store nothing is superseded.)
    if (supersededBySnapshot(ctx, t.SourceID, t.RepoPath, t.SnapshotTime, cache)) {
      // snapshotRepo needs no check here, because supersededBySnapshot answers false without it.
      // If the update fails, the target stays failed and a later pass tries again; either way it
      // gets no entry now.
      auto st = d.snapshotRepo->UpdateTargetStatus(ctx, t.SourceID, t.RepoPath, t.SnapshotTime, kTargetSuperseded);
      if (st.ok()) {
        ++closed;
      } else {
        base::Log().Warn("recoverPendingSyncs: failed to mark superseded target", {{"source_id", t.SourceID},
                                                                                   {"repo", t.RepoPath},
                                                                                   {"snapshot_time", t.SnapshotTime},
                                                                                   {"error", st.error()}});
      }
      continue;
    }
    // Entries are matched by this text, not by instant, so it has to be formatted the same way as
    // when the entry was written.
    const std::string ts = targetTimestamp(t.SnapshotTime);
    auto entries = d.pendingSyncRepo->ListBySource(ctx, t.SourceID);
    bool covered = false;
    int64_t lastAbandonedRetry = 0;
    // A failed lookup counts as no entry found, so the target goes on to the upsert below.
    if (entries.ok()) {
      for (const auto& e : *entries) {
        if (e.RepoPath != t.RepoPath || e.SnapshotTimestamp != ts) continue;
        // A complete entry covers the target as well, even though the target still reads failed.
        // Otherwise a finished upload would be queued again on each pass.
        if (e.Status == sync::kPendingSyncPending || e.Status == sync::kPendingSyncSyncing ||
            e.Status == sync::kPendingSyncComplete) {
          covered = true;
          break;
        }
        if (e.Status == sync::kPendingSyncAbandoned && e.LastRetryAt) {
          lastAbandonedRetry = std::max(lastAbandonedRetry, *e.LastRetryAt);
        }
      }
    }
    if (covered) continue;
    const int64_t guard = std::chrono::duration_cast<std::chrono::microseconds>(kRearmGuard).count();
    // An entry last tried 59 minutes ago holds the target back, one tried 61 minutes ago does not.
    // Zero means no abandoned entry with a retry time was found, and then nothing is held back.
    if (lastAbandonedRetry > 0 && now - lastAbandonedRetry < guard) continue;
    auto up = d.pendingSyncRepo->UpsertForRetry(ctx, t.SourceID, t.RepoPath, ts, kRecoveredText);
    if (!up.ok()) {
      base::Log().Warn("recoverPendingSyncs: failed to upsert pending sync for failed target",
                       {{"source_id", t.SourceID}, {"snapshot_time", t.SnapshotTime}, {"error", up.error()}});
    }
  }
  if (closed > 0) {
    plog().Info("recoverPendingSyncs: marked failed targets superseded",
                {{"count", closed}, {"failed_total", static_cast<int64_t>(failed->size())}});
  }
}

// Sets entries back to pending that were marked syncing but whose result was never written, as
// when the process ended in the middle of a retry. The retry count is not raised, since the
// outcome of that try is unknown.
void PatrolService::resetStaleSyncing(const base::Context& ctx) {
  auto syncing = d.pendingSyncRepo->ListByStatus(ctx, sync::kPendingSyncSyncing, kSyncingExamined);
  if (!syncing.ok() || syncing->empty()) return;
  const base::Time now = clock->Now();
  int64_t reset = 0;
  for (const auto& e : *syncing) {
    if (!sync::IsStaleSyncing(e, now)) continue;
    auto st = d.pendingSyncRepo->UpdateStatus(ctx, e.ID, sync::kPendingSyncPending, "reset from stale syncing state");
    if (!st.ok()) {
      base::Log().Warn("recoverPendingSyncs: reset stuck syncing failed", {{"id", e.ID}, {"error", st.error()}});
    } else {
      ++reset;
    }
  }
  plog().Info("recoverPendingSyncs: reset stale syncing entries",
              {{"reset", reset}, {"total", static_cast<int64_t>(syncing->size())}});
}

// Works through the pending entries one after another, so one pass makes at most one upload at a
// time. Supersession is tested before back-off, which closes an outdated entry at once even if its
// wait has not passed.
void PatrolService::retryDueEntries(const base::Context& ctx) {
  auto pending = d.pendingSyncRepo->ListByStatus(ctx, sync::kPendingSyncPending, kPendingExamined);
  if (!pending.ok()) {
    plog().Error("recoverPendingSyncs: list failed", {{"error", pending.error()}});
    return;
  }
  if (pending->empty()) return;
  plog().Info("recoverPendingSyncs: found pending sync(s)", {{"count", static_cast<int64_t>(pending->size())}});
  LatestCache cache;
  int64_t superseded = 0, backingOff = 0;
  for (const auto& e : *pending) {
    // Checked between entries: those not reached stay pending for a later pass.
    if (ctx.Done()) break;
    auto micros = snapshotTimestampToMicro(e.SnapshotTimestamp);
    // Without a readable time the entry cannot be compared with newer snapshots, so it skips that
    // test and follows the normal back-off.
    if (!micros.ok()) {
      base::Log().Warn(
          "recoverPendingSyncs: unparsable snapshot timestamp, retrying anyway",
          {{"pending_sync_id", e.ID}, {"snapshot_timestamp", e.SnapshotTimestamp}, {"error", micros.error()}});
    } else if (supersededBySnapshot(ctx, e.SourceID, e.RepoPath, *micros, cache)) {
      // Complete here means that no further retry is due, not that the snapshot arrived; the text
      // keeps the two apart.
      auto st = d.pendingSyncRepo->UpdateStatus(ctx, e.ID, sync::kPendingSyncComplete, kSupersededText);
      if (st.ok()) {
        ++superseded;
      } else {
        base::Log().Warn("recoverPendingSyncs: failed to close superseded pending sync",
                         {{"pending_sync_id", e.ID}, {"error", st.error()}});
      }
      continue;
    }
    // The end of the wait counts as due: with count 1 and a last try at 12:00:00, the entry runs
    // from 12:01:00 on. An entry without a last try runs at once whatever its count.
    const base::Duration wait = backoffFor(e.RetryCount);
    if (wait == base::Duration(0) || !e.LastRetryAt ||
        !clock->Now().Before(base::Time::FromUnixMicro(*e.LastRetryAt).Add(wait))) {
      recoverSinglePendingSync(ctx, e);
    } else {
      ++backingOff;
    }
  }
  if (superseded > 0 || backingOff > 0) {
    plog().Info(
        "recoverPendingSyncs: deferred pending syncs",
        {{"superseded", superseded}, {"backing_off", backingOff}, {"total", static_cast<int64_t>(pending->size())}});
  }
}

// Answers the time of the newest snapshot the store lists for this source and repository, or
// nothing. The cache belongs to one caller's loop, so many entries of one repository cost a single
// query, and a later pass sees new snapshots.
std::optional<int64_t> PatrolService::latestSnapshotTimeForRepo(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo, LatestCache& cache) {
  const auto key = std::make_pair(source_id, repo);
  if (auto it = cache.find(key); it != cache.end()) {
    if (it->second > 0) return it->second;
    return std::nullopt;
  }
  // Zero stands for "no answer" and is stored before the query. The early returns below thus leave
  // it behind, and a failing query is not repeated for the next entry of the same repository.
  cache[key] = 0;
  if (!d.snapshotRepo) return std::nullopt;
  // One item is enough, as long as the store lists the newest snapshot first; the code below
  // relies on that order.
  auto page = d.snapshotRepo->ListForRepo(ctx, source_id, repo, {1, 0});
  if (!page.ok()) {
    base::Log().Warn("patrol: cannot determine latest snapshot for repo, keeping legacy retry behaviour",
                     {{"source_id", source_id}, {"repo", repo}, {"error", page.error()}});
    return std::nullopt;
  }
  if (page->Items.empty()) return std::nullopt;
  cache[key] = page->Items.front().Timestamp;
  if (page->Items.front().Timestamp <= 0) return std::nullopt;
  return page->Items.front().Timestamp;
}

// Compares whole seconds because entries carry no fraction. A snapshot taken at second 100.5 has
// an entry reading 100.0; compared in microseconds it would look older than itself and be closed
// without an upload. With no known latest snapshot the answer is false, so the retry goes ahead.
bool PatrolService::supersededBySnapshot(const base::Context& ctx, int64_t source_id, const std::string& repo,
                                         int64_t micros, LatestCache& cache) {
  auto latest = latestSnapshotTimeForRepo(ctx, source_id, repo, cache);
  return latest && *latest > 0 && micros / 1000000 < *latest / 1000000;
}

// Answers a context that ends with the service context, at the time limit, or when the caller
// invokes the returned function. The caller must invoke it after the retry, or the sleeper stays
// around until one of the other two happens.
std::pair<base::Context, base::CancelFunc> PatrolService::retryContext() {
  auto pair = base::WithCancel(serviceCtx);
  // The limit runs on the clock: a sleeper ends the retry when it passes,
  // and ends itself with the retry.
  base::Go(pair.first, [c = clock, stop = pair.second](const base::Context& wait) {
    // Sleep answers true when the full limit has passed and false when the retry ended first, so a
    // finished retry is not cancelled again from here. The clock is captured by value, which keeps
    // the task independent of this object.
    if (c->Sleep(wait, kRetryLimit)) stop();
  });
  return pair;
}

// Takes one entry through its checks, the upload and the recording of the result. Both the
// recovery pass and the manual workers come here; neither the back-off nor the supersession test
// is repeated, so manual retries run without them.
void PatrolService::recoverSinglePendingSync(const base::Context& ctx, const sync::PendingSync& entry) {
  if (d.syncService) {
    auto paused = d.syncService->IsRepoPaused(ctx, entry.SourceID, entry.RepoPath);
    // Returns before anything is written, so a paused entry keeps its status and count and is
    // looked at again after the pause. If the pause lookup fails, the retry goes ahead.
    if (paused.ok() && *paused) return;
  }
  auto src = d.sourceRepo->GetByID(ctx, entry.SourceID);
  if (!src.ok() || !*src) {
    (void)d.pendingSyncRepo->UpdateStatus(ctx, entry.ID, sync::kPendingSyncAbandoned, "source not found");
    return;
  }
  // Tested before the upload, so an entry that has used up its tries is closed without another
  // one. In the tests count 4 is still retried and count 5 is abandoned.
  if (entry.RetryCount >= kMaxRetries) {
    (void)d.pendingSyncRepo->UpdateStatus(ctx, entry.ID, sync::kPendingSyncAbandoned, "max retries exceeded");
    base::Log().Warn("recoverSinglePendingSync: abandoned after max retries", {{"pending_sync_id", entry.ID},
                                                                               {"source_id", entry.SourceID},
                                                                               {"repo", entry.RepoPath},
                                                                               {"retries", entry.RetryCount}});
    return;
  }
  // Comes before the entry is marked syncing, so without a retry function it simply stays pending.
  if (!d.cloudSyncRetryFn) {
    base::Log().Warn("recoverSinglePendingSync: no cloud sync retry function configured",
                     {{"pending_sync_id", entry.ID}});
    return;
  }
  (void)d.pendingSyncRepo->UpdateStatus(ctx, entry.ID, sync::kPendingSyncSyncing, "");
  // Not derived from ctx: a pass that ends does not cut its retry short;
  // Stop does.
  auto [rctx, done] = retryContext();
  base::Status st = d.cloudSyncRetryFn(rctx, entry.SourceID, entry.RepoPath, entry.SnapshotTimestamp);
  done();
  // The result is written under a fresh context because ctx may have been cancelled while the
  // upload ran, for a manual retry by Stop. Writing with the cancelled one could lose the outcome
  // and leave the entry in syncing.
  const auto bg = base::Context::Background();
  if (!st.ok()) {
    base::Log().Error("recoverSinglePendingSync: retry failed", {{"pending_sync_id", entry.ID},
                                                                 {"source_id", entry.SourceID},
                                                                 {"repo", entry.RepoPath},
                                                                 {"error", st.error()}});
    (void)d.pendingSyncRepo->IncrementRetry(bg, entry.ID, st.message(), errkind::Of(st));
    return;
  }
  (void)d.pendingSyncRepo->UpdateStatus(bg, entry.ID, sync::kPendingSyncComplete, "");
  base::Log().Info("recoverSinglePendingSync: retry succeeded",
                   {{"pending_sync_id", entry.ID}, {"source_id", entry.SourceID}, {"repo", entry.RepoPath}});
}

// Starts the workers on the first manual retry, under the same lock that guards the closed flag,
// so none are started after closing. After closing, the entry is dropped from the queue without an
// error, but its row in the store remains.
void PatrolService::enqueueManualRetry(const sync::PendingSync& entry) {
  std::lock_guard lk(queueMu);
  if (queueClosed) return;
  if (workers.empty()) {
    for (int i = 0; i < kManualRetryWorkers; ++i) workers.emplace_back([this] { manualRetryWorker(); });
  }
  queue.push_back(entry);
  queueCv.notify_one();
}

// Takes entries in the order they were queued and retries them under the service's context. The
// fixed number of workers is what bounds how many manual uploads run at once.
void PatrolService::manualRetryWorker() {
  for (;;) {
    sync::PendingSync entry;
    {
      // The lock covers just the wait and the pop. Holding it during the upload would block the
      // other worker and the callers that queue entries.
      std::unique_lock lk(queueMu);
      queueCv.wait(lk, [&] { return queueClosed || !queue.empty(); });
      // Closing wins over a filled queue: entries still queued are not tried, and their rows stay
      // as they were armed.
      if (queueClosed) return;
      entry = std::move(queue.front());
      queue.pop_front();
    }
    // A panic in one retry is caught here so that the worker goes on to the next entry instead of
    // ending.
    if (auto what = base::CatchPanic([&] { recoverSinglePendingSync(serviceCtx, entry); })) {
      plog().Error("patrol background task panic recovered", {{"task", "manualRetry"}, {"panic", *what}});
    }
  }
}

// Re-arms an existing entry by id and queues it. OK means that the retry was queued; the upload's
// own result appears later in the entry. Complete and syncing entries are refused.
base::Status PatrolService::RetryPendingSync(const base::Context& ctx, int64_t id) {
  if (!d.pendingSyncRepo) return base::Error("pending sync repo not available");
  auto e = d.pendingSyncRepo->GetByID(ctx, id);
  if (!e.ok()) return base::Errorf("get pending sync %d: %w", id, e.error());
  if (e->Status != sync::kPendingSyncPending && e->Status != sync::kPendingSyncAbandoned) {
    return base::Errorf("pending sync %d is in status %s, cannot retry (only pending/abandoned allowed)", id,
                        e->Status);
  }
  auto armed = d.pendingSyncRepo->UpsertForRetry(ctx, e->SourceID, e->RepoPath, e->SnapshotTimestamp, kManualRetryText);
  if (!armed.ok()) return base::Errorf("upsert pending sync for retry: %w", armed.error());
  // Queues the re-armed row, not the one read above. An abandoned entry read with count 5 would
  // fail the retry limit again, while the re-armed one starts from 0.
  enqueueManualRetry(*armed);
  return base::OkStatus();
}

// Arms and queues one snapshot of one repository, whether or not an entry for it exists, and
// answers the stored row. The checks run before the upsert, so a refused request leaves no row
// behind.
base::Result<sync::PendingSync> PatrolService::RetrySnapshotSync(const base::Context& ctx, int64_t source_id,
                                                                 const std::string& repo_path,
                                                                 const std::string& snapshot_timestamp) {
  if (!d.pendingSyncRepo) return base::Error("pending sync repo not available");
  if (!d.cloudSyncRetryFn) return base::Error("cloud sync retry function not configured");
  // Only a remote repository of that very source, and a real snapshot time:
  // anything else would queue uploads nobody can make.
  bool ofSource = false;
  if (isRemoteRepo(repo_path)) {
    auto paths = d.sourceRepo->GetRepoPaths(ctx, source_id);
    // A failed path lookup also counts as not belonging to the source, and the caller gets the
    // same error as for a foreign repository.
    ofSource = paths.ok() && std::find(paths->begin(), paths->end(), repo_path) != paths->end();
  }
  if (!ofSource) return base::Errorf("repository %s is not a remote repository of source %d", repo_path, source_id);
  if (!base::ParseRFC3339(snapshot_timestamp).ok()) {
    return base::Errorf("invalid snapshot timestamp %q", snapshot_timestamp);
  }
  auto armed = d.pendingSyncRepo->UpsertForRetry(ctx, source_id, repo_path, snapshot_timestamp, kManualRetryText);
  if (!armed.ok()) return base::Errorf("upsert pending sync for retry: %w", armed.error());
  // This row's upload is already under way, so it is returned as it is; queueing it would start a
  // second upload of the same snapshot.
  if (armed->Status == sync::kPendingSyncSyncing) return armed;
  enqueueManualRetry(*armed);
  return armed;
}

// Queues pending and abandoned entries together, ignoring back-off. Both lists are read before the
// first upsert, because re-arming turns abandoned entries into pending ones and a later read could
// return them twice.
base::Result<int64_t> PatrolService::RetryAllPendingSyncs(const base::Context& ctx) {
  if (!d.pendingSyncRepo) return base::Error("pending sync repo not available");
  auto pending = d.pendingSyncRepo->ListByStatus(ctx, sync::kPendingSyncPending, kManualAllMax);
  if (!pending.ok()) return base::Errorf("list pending syncs: %w", pending.error());
  auto abandoned = d.pendingSyncRepo->ListByStatus(ctx, sync::kPendingSyncAbandoned, kManualAllMax);
  if (!abandoned.ok()) return base::Errorf("list abandoned syncs: %w", abandoned.error());
  std::vector<sync::PendingSync> all = std::move(*pending);
  all.insert(all.end(), abandoned->begin(), abandoned->end());
  int64_t started = 0;
  for (const auto& e : all) {
    auto armed = d.pendingSyncRepo->UpsertForRetry(ctx, e.SourceID, e.RepoPath, e.SnapshotTimestamp, kManualRetryText);
    if (!armed.ok()) {
      base::Log().Warn("RetryAllPendingSyncs: upsert for retry failed, skipping",
                       {{"pending_sync_id", e.ID}, {"error", armed.error()}});
      continue;
    }
    // The result counts entries handed to the queue, not finished uploads. With 150 pending and 20
    // abandoned it is 100 + 20 = 120.
    enqueueManualRetry(*armed);
    ++started;
  }
  return started;
}

}  // namespace tarnel::safety
