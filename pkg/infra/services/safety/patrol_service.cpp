// The patrol's lifecycle, its loop and pass, the newest-manifest blob check
// of each source and the stored history (see patrol_service.h).
#include "pkg/infra/services/safety/patrol_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/safety/patrol_internal.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::safety {

using detail::plog;

// Checks, on a timer or on request, that the blobs named by the newest local manifest of each
// enabled source are present, and keeps the outcome in memory and in patrol_results. Start
// launches two loops; patrolLoop waits for a trigger or a deadline and calls runPatrolOnce, which
// runs the recovery, replication, registry and verify steps before patrolSource handles the
// sources one by one. isRunning admits one pass at a time, and mu guards the last results that
// GetStatus copies. Stop is final: it ends the worker threads and the loops, and a later Start
// does nothing.
PatrolService::PatrolService(PatrolServiceDeps deps)
    : d(std::move(deps)), clock(d.clock ? d.clock : base::SystemClock()), serviceCtx(base::Context::Background()) {
  // This context does not descend from the one given to Start, so it is usable before Start and
  // ends only through cancelService.
  auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
  serviceCtx = ctx;
  cancelService = cancelFn;
}

// Repeats the queue shutdown after Stop, which does no harm. Stop has already moved the worker
// threads out, so the join loop only meets threads added since. Destroying a std::thread that is
// still joinable would terminate the process.
PatrolService::~PatrolService() {
  Stop();
  // A service never started still ends its manual retries.
  cancelService();
  {
    std::lock_guard lk(queueMu);
    queueClosed = true;
  }
  queueCv.notify_all();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

std::shared_ptr<PatrolService> NewPatrolService(PatrolServiceDeps deps) {
  return std::make_shared<PatrolService>(std::move(deps));
}

// The exchange on started lets one caller launch the loops; further calls return. The loops run
// under a child of ctx, so they end when the caller cancels it or when Stop does.
void PatrolService::Start(const base::Context& ctx) {
  if (stopped.load()) return;
  bool expected = false;
  if (!started.compare_exchange_strong(expected, true)) return;
  auto [loopCtx, cancelFn] = base::WithCancel(ctx);
  cancel = cancelFn;
  loops.Go(
      loopCtx, [this](const base::Context& c) { patrolLoop(c); },
      [](const std::string& what) {
        plog().Error("patrolLoop panic recovered", {{"panic", what}});
      });
  loops.Go(
      loopCtx, [this](const base::Context& c) { pendingSyncRecoverLoop(c); },
      [](const std::string& what) {
        plog().Error("pendingSyncRecoverLoop panic recovered", {{"panic", what}});
      });
}

// Sets stopped first so that a later Start is refused, then clears started to learn whether there
// are loops to end. A second call finds started already false and returns before the loop
// shutdown.
void PatrolService::Stop() {
  stopped.store(true);
  bool expected = true;
  const bool wasStarted = started.compare_exchange_strong(expected, false);
  // The manual retries end with the service whether or not it was started.
  cancelService();
  {
    // The flag changes under the mutex so that a thread testing it before waiting on queueCv
    // cannot miss the notification.
    std::lock_guard lk(queueMu);
    queueClosed = true;
  }
  queueCv.notify_all();
  std::vector<std::thread> ws;
  {
    // The threads are taken out under the lock but joined without it, since a worker that needs
    // queueMu to finish would otherwise block the join for good.
    std::lock_guard lk(queueMu);
    ws.swap(workers);
  }
  for (auto& w : ws) {
    if (w.joinable()) w.join();
  }
  // cancel is assigned only in Start, so a service that never started must not reach the call
  // below.
  if (!wasStarted) return;
  cancel();
  loops.Wait();
}

// Keeps a panic in one task from ending the loop that called it: the panic is logged and the loop
// goes on to its next wait.
void PatrolService::safeRun(const char* task, const std::function<void()>& body) {
  if (auto what = base::CatchPanic(body)) {
    plog().Error("patrol background task panic recovered", {{"task", task}, {"panic", *what}});
  }
}

// The request stays in triggerPending until waitTriggerOr takes it, so one made during a pass
// leads to another pass straight afterwards. Further requests before that merge into it.
void PatrolService::Trigger() {
  std::lock_guard lk(triggerMu);
  if (triggerPending) return;  // the one slot is taken: dropped
  triggerPending = true;
  wakeLoop();
}

// Returns true for a trigger, false once the deadline is reached and nullopt when ctx has ended.
// The trigger is tested before the deadline, so it wins when both are due.
std::optional<bool> PatrolService::waitTriggerOr(const base::Context& ctx, base::Time deadline) {
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    // A cancelled context cannot be used again, so each round makes a new one for its sleep.
    auto [wait, wake] = base::WithCancel(ctx);
    {
      std::lock_guard lk(triggerMu);
      if (triggerPending) {
        triggerPending = false;
        return true;
      }
      // Stored under the same lock as the flag test. A trigger arriving just after the test
      // therefore cancels this round's sleep instead of an earlier one.
      wakeLoop = wake;
    }
    const base::Time now = clock->Now();
    if (!now.Before(deadline)) return false;
    // Why the sleep ended does not matter here: the next round tests the context, the trigger and
    // the deadline afresh.
    clock->Sleep(wait, deadline.Sub(now));
    wake();
  }
}

// Recovers pending syncs at once, then runs the first pass after StartupDelay or on an earlier
// trigger. Every pass goes through safeRun, so the schedule survives a panic.
void PatrolService::patrolLoop(const base::Context& ctx) {
  safeRun("recoverPendingSyncs", [&] { recoverPendingSyncs(ctx); });
  auto first = waitTriggerOr(ctx, clock->Now().Add(d.config.StartupDelay));
  if (!first) return;
  safeRun("patrol", [&] { runPatrolOnce(ctx); });
  // The ticker counts from the end of the first pass; a tick missed while a
  // pass ran comes once at once, the others are dropped.
  base::Time next = clock->Now().Add(d.config.Interval);
  for (;;) {
    auto woke = waitTriggerOr(ctx, next);
    if (!woke) return;
    // Only a timed pass moves the deadline on; a triggered pass leaves the schedule as it was.
    if (!*woke) {
      next = next.Add(d.config.Interval);
    }
    safeRun("patrol", [&] { runPatrolOnce(ctx); });
    // With an interval of 10 minutes, a next of 10 and a pass ending at minute 35, next moves to
    // 20 and then 30 and stops, since 40 is not before 35. The tick of minute 30 is then run at
    // once, and those of 10 and 20 are dropped.
    const base::Time now = clock->Now();
    while (!next.After(now) && next.Add(d.config.Interval).Before(now)) next = next.Add(d.config.Interval);
  }
}

// A call that finds a pass under way returns without doing anything. The Reset guard clears
// isRunning on every way out, including the early return after a failed source listing.
void PatrolService::runPatrolOnce(const base::Context& ctx) {
  bool expected = false;
  if (!isRunning.compare_exchange_strong(expected, true)) return;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{isRunning};

  const base::Time start = clock->Now();
  plog().Info("patrol run started");
  recoverPendingSyncs(ctx);
  if (d.crossRepoGuard) {
    auto r = d.crossRepoGuard->Replicate(ctx);
    if (r.Replicated > 0 || r.Cleaned > 0) {
      plog().Info("cross-repo guard", {{"replicated", r.Replicated}, {"cleaned", r.Cleaned}});
    }
  }
  syncSourceRegistries(ctx);
  runPeriodicVerify(ctx);

  auto sources = d.sourceRepo->ListEnabled(ctx);
  if (!sources.ok()) {
    plog().Error("failed to list sources", {{"error", sources.error()}});
    // The steps above have already run, but the last results, the run time and the stored history
    // stay those of the previous pass.
    return;
  }
  plog().Info("found enabled source(s)", {{"count", static_cast<int64_t>(sources->size())}});
  std::vector<SourceOutcome> outcomes;
  for (const auto& src : *sources) {
    // Cancellation stops the walk between sources; the outcomes gathered so far still go through
    // the steps below.
    if (ctx.Done()) break;
    outcomes.push_back(patrolSource(ctx, src));
  }
  std::vector<patrol::PatrolResult> results;
  results.reserve(outcomes.size());
  for (const auto& o : outcomes) results.push_back(o.result);
  {
    // The run time and the results change together under the exclusive lock, so GetStatus never
    // pairs one pass's time with another's results. The lock is released before the database work.
    std::unique_lock lk(mu);
    lastRunTime = start;
    lastResults = results;
  }
  persistResults(ctx, start, outcomes);
  if (d.logService) {
    const int days = d.settingsService ? d.settingsService->GetLogRetentionDays(ctx) : 90;
    auto purged = d.logService->PurgeOld(ctx, days);
    if (!purged.ok()) {
      plog().Warn("purge old logs failed", {{"error", purged.error()}});
    } else if (*purged > 0) {
      plog().Info("purged old activity logs", {{"count", *purged}, {"retention_days", days}});
    }
    // Called inside this branch because it uses logService without a check of its own.
    writeCleanupSummary(ctx, results);
  }
  if (d.events) d.events->Publish(event::kPatrolCompleted, results);
  plog().Info("patrol run completed", {{"duration", base::FormatDuration(clock->Now().Sub(start))}});
}

// Adds up the counters of all sources into one log entry and builds the detail text from those
// with counts or an error. A source can contribute two lines, one for its counts and one for its
// error.
void PatrolService::writeCleanupSummary(const base::Context& ctx, const std::vector<patrol::PatrolResult>& results) {
  std::vector<std::string> lines;
  int64_t synced = 0, bytes = 0, missing = 0, unrecoverable = 0;
  bool anyError = false;
  for (const auto& r : results) {
    synced += r.SyncedBlobs;
    bytes += r.SyncedBytes;
    missing += r.MissingBlobs;
    unrecoverable += r.Unrecoverable;
    if (r.MissingBlobs > 0 || r.SyncedBlobs > 0 || r.Unrecoverable > 0) {
      lines.push_back(base::Format("%s: missing=%d synced=%d unrecoverable=%d", r.SourceName, r.MissingBlobs,
                                   r.SyncedBlobs, r.Unrecoverable));
    }
    // A source's own failure is part of the entry even without counts.
    if (!r.Error.empty()) {
      anyError = true;
      lines.push_back(base::Format("%s: error=%s", r.SourceName, r.Error));
    }
  }
  std::string errorText;
  // A pass that only synced blobs leaves the text empty. A source "docs" missing 2 blobs gives
  // "docs: missing=2 synced=0 unrecoverable=2", and lines are joined with "; ".
  if (anyError || missing > 0 || unrecoverable > 0) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) errorText += "; ";
      errorText += lines[i];
    }
  }
  (void)d.logService->WriteCleanupLog(ctx, "all-repos", "patrol", synced, bytes, false, errorText);
}

// Names the manifest folder for both the blob check and discovery, so the two look in the same
// place.
std::string PatrolService::engineCloudID(const source::Source& src) const {
  return services::engineCloudID(src, d.deviceID);
}

// Reports failures as text in the outcome instead of returning an error, so one bad source does
// not end the pass. A failing repository does not stop the others; Error holds a single message,
// that of the last one to fail.
PatrolService::SourceOutcome PatrolService::patrolSource(const base::Context& ctx, const source::Source& src) {
  const base::Time began = clock->Now();
  SourceOutcome out;
  patrol::PatrolResult& r = out.result;
  r.SourceID = src.ID;
  r.SourceName = src.Name;
  auto finish = [&] {
    // Adding 500 microseconds before the cut to whole milliseconds rounds to the nearest: 1499
    // gives 1 ms and 1500 gives 2 ms. Every return path calls finish so that both duration fields
    // are set.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().Sub(began) + std::chrono::microseconds(500));
    r.Duration = base::FormatDuration(took);
    out.durationMs = took.count();
  };
  auto paths = d.sourceRepo->GetRepoPaths(ctx, src.ID);
  if (!paths.ok()) {
    r.Error = base::Format("get repo paths: %v", paths.error());
    finish();
    return out;
  }
  std::vector<std::string> repos = *paths;
  if (d.syncService) {
    // Paused repositories are left out of discovery, the blob check and the count. If the paused
    // list cannot be read, all repositories stay in.
    auto paused = d.syncService->ListPausedRepos(ctx, src.ID);
    if (paused.ok() && !paused->empty()) {
      std::erase_if(
          repos, [&](const std::string& p) { return std::find(paused->begin(), paused->end(), p) != paused->end(); });
    }
  }
  // Includes remote repositories, which discovery may search but the blob check below passes over.
  r.ReposChecked = static_cast<int64_t>(repos.size());
  discoverNewSnapshots(ctx, src, repos);

  const std::string cloudID = engineCloudID(src);
  for (const auto& repo : repos) {
    if (repository::IsRemotePath(repo)) continue;
    const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), cloudID);
    auto entries = ombrel::simple::ReadDirSorted(dir);
    std::vector<std::string> files;
    if (entries.ok()) {
      for (const auto& e : *entries) {
        if (!e.isDir) files.push_back(e.name);
      }
    }
    if (!entries.ok() || entries->empty()) {
      if (!entries.ok()) {
        plog().Warn("patrolSource: manifest dir not accessible",
                    {{"source_id", src.ID}, {"repo", repo}, {"error", entries.error()}});
      } else {
        plog().Warn("patrolSource: no manifests found", {{"source_id", src.ID}, {"repo", repo}});
      }
      // A repository that recorded snapshots of the source but holds no
      // manifest of it has lost them all: that is an error, not a
      // clean result.
      if (d.snapshotRepo) {
        // One row is enough to know that snapshots were recorded. A repository with none recorded
        // is only logged, since the source may not have been backed up there yet.
        auto recorded = d.snapshotRepo->ListForRepo(ctx, src.ID, repo, {1, 0});
        if (recorded.ok() && !recorded->Items.empty()) r.Error = base::Format("no manifests in %s", repo);
      }
      continue;
    }
    auto missing = checkLatestManifestBlobs(ctx, repo, dir, files);
    if (!missing.ok()) {
      r.Error = base::Format("verify latest manifest in %s: %v", repo, missing.error());
      plog().Warn("patrolSource: latest manifest verification failed",
                  {{"source_id", src.ID}, {"repo", repo}, {"error", missing.error()}});
      continue;
    }
    // This check only looks and copies nothing back, so each missing reference also counts as
    // unrecoverable.
    r.MissingBlobs += *missing;
    r.Unrecoverable += *missing;
  }
  plog().Info("patrol source completed", {{"repos", r.ReposChecked}, {"source_name", src.Name}, {"source_id", src.ID}});
  finish();
  return out;
}

// Finds the newest manifest by comparing names as text, loads it and counts its absent blobs. Text
// order is time order as long as the names start with Unix seconds of equal length:
// "1700000100_dev1.json.zst" sorts after "1700000000_dev1.json.zst". With no manifest name in the
// list, the result is 0.
base::Result<int64_t> PatrolService::checkLatestManifestBlobs(const base::Context& ctx, const std::string& repo,
                                                              const std::string& manifestDir,
                                                              const std::vector<std::string>& fileNames) {
  constexpr std::string_view kExt = ".json.zst";
  const std::string* newest = nullptr;
  for (const auto& name : fileNames) {
    if (name.size() < 9 || !name.ends_with(kExt)) continue;
    if (!newest || name > *newest) newest = &name;
  }
  if (!newest) return int64_t{0};
  auto m = ombrel::simple::LoadManifest(manifestDir + "/" + *newest);
  if (!m.ok()) return m.error();
  // Every reference counts: a hash referenced twice and absent counts twice.
  std::vector<const std::string*> refs;
  // The collected pointers refer to strings inside the loaded manifest, so m must outlive the
  // count.
  for (const auto& [key, dir] : (*m)->Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      // A chunked file is checked through its chunks alone, so one with three chunks adds three
      // references and its ContentHash none. A file with neither adds nothing.
      if (f.Chunks.empty()) {
        if (!f.ContentHash.empty()) refs.push_back(&f.ContentHash);
        continue;
      }
      for (const auto& c : f.Chunks) refs.push_back(&c.Hash);
    }
  }
  return countMissingBlobs(ctx, repo, refs);
}

namespace {

// A present blob: a regular file of non-zero size (its content is not read).
bool presentBlob(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size > 0; }

// Accepts lower-case digits only. The -1 for other characters would give a wrong index, so Present
// validates the hash before calling this.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The shard folders <repo>/qz/<ab> that exist, opened once, so that each
// presence test resolves one name below its shard instead of the whole path.
class ShardDirs {
 public:
  // All slots start at -1, so returning early when the blob folder cannot be opened leaves every
  // hash absent and nothing for the destructor to close.
  explicit ShardDirs(const std::string& repo) {
    fds_.fill(-1);
    const int qz = ::open(ombrel::simple::BlobDir(repo).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (qz < 0) return;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      // Slot 167 is 0xa7: 167 >> 4 is 10, giving 'a', and 167 & 15 is 7, so the folder is "a7".
      const char name[3] = {kHex[i >> 4], kHex[i & 15], 0};
      fds_[i] = ::openat(qz, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ::close(qz);
  }
  ~ShardDirs() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // A copy would hold the same descriptors and close them a second time.
  ShardDirs(const ShardDirs&) = delete;
  ShardDirs& operator=(const ShardDirs&) = delete;

  // As blobExists for a hash of the repository.
  bool Present(const std::string& hash) const {
    if (!ombrel::simple::IsValidBlobHash(hash)) return false;
    // Must match the constructor's numbering: a hash starting with "a7" gives 10 * 16 + 7 = 167.
    const int fd = fds_[hexValue(hash[0]) * 16 + hexValue(hash[1])];
    if (fd < 0) return false;
    // Holds the 64 digits, ".qz" and the terminating zero, which the four-byte copy brings along.
    char name[64 + 4];
    std::memcpy(name, hash.data(), 64);
    std::memcpy(name + 64, ".qz", 4);
    struct stat st {};
    // A symbolic link is not followed and so is not a regular file: it counts as absent, as it
    // does with lstat in blobExists.
    return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && presentBlob(st);
  }

 private:
  // Fixed once the constructor ends, which lets several threads call Present without a lock.
  std::array<int, 256> fds_;
};

}  // namespace

base::Result<int64_t> PatrolService::countMissingBlobs(const base::Context& ctx, const std::string& repo,
                                                       const std::vector<const std::string*>& refs) {
  const ShardDirs shards(repo);
  // Large manifests are tested by a few tasks at once, each over its own
  // stretch of the references; small ones in this task.
  constexpr size_t kPerTask = 16384;
  // 100,000 references give 6 tasks unless kBlobCheckTasks is lower, and fewer than 32,768 give
  // one. The lower bound of 1 also covers an empty list.
  const size_t tasks = std::clamp<size_t>(refs.size() / kPerTask, 1, kBlobCheckTasks);
  std::vector<int64_t> missing(tasks, 0);
  std::atomic<bool> cancelled{false};
  auto stretch = [&](size_t t) {
    // Neighbouring stretches share their bounds, so no reference is skipped or counted twice: 10
    // references over 3 tasks give 0-3, 3-6 and 6-10, each without its end.
    const size_t from = refs.size() * t / tasks, to = refs.size() * (t + 1) / tasks;
    for (size_t i = from; i < to; ++i) {
      // Cancellation is tested once per 1024 references to keep its cost out of the inner loop.
      if ((i & 1023) == 0 && ctx.Done()) {
        cancelled = true;
        return;
      }
      // Each task writes only its own slot, so no lock is needed; the slots are added up after the
      // joins.
      if (!shards.Present(*refs[i])) ++missing[t];
    }
  };
  // This local vector hides the member of the same name. Stretch 0 runs in the calling thread, so
  // a small manifest starts no thread.
  std::vector<std::thread> workers;
  for (size_t t = 1; t < tasks; ++t) workers.emplace_back(stretch, t);
  stretch(0);
  for (auto& w : workers) w.join();
  int64_t total = 0;
  for (int64_t n : missing) total += n;
  // A cancelled count is incomplete and would look too low, so the context's error is returned in
  // its place.
  if (cancelled) return ctx.Err().error();
  return total;
}

// The single lookup by full path. It has to agree with ShardDirs::Present on what counts as
// present, so change the two together.
bool PatrolService::blobExists(const std::string& repo, const std::string& hash) {
  if (!ombrel::simple::IsValidBlobHash(hash)) return false;
  struct stat st {};
  return ::lstat(ombrel::simple::BlobPath(repo, hash).c_str(), &st) == 0 && presentBlob(st);
}

// Writes one row per source, all with the pass's start as run_at in milliseconds. A failed insert
// is logged and the remaining rows are still tried.
void PatrolService::persistResults(const base::Context& ctx, base::Time start,
                                   const std::vector<SourceOutcome>& results) {
  if (!d.db) return;
  const int64_t runAt = start.UnixMilli();
  for (const auto& o : results) {
    const auto& r = o.result;
    auto ins = d.db->Exec(ctx,
                          "INSERT INTO patrol_results (run_at, source_id, source_name, repos_checked, missing_blobs, "
                          "synced_blobs, synced_bytes, unrecoverable, duration_ms, error) VALUES (?, ?, ?, ?, ?, ?, ?, "
                          "?, ?, ?)",
                          {runAt, r.SourceID, r.SourceName, r.ReposChecked, r.MissingBlobs, r.SyncedBlobs,
                           r.SyncedBytes, r.Unrecoverable, o.durationMs, r.Error});
    if (!ins.ok()) plog().Info("persist result for source", {{"error", ins.error()}, {"source_id", r.SourceID}});
  }
}

// A source_id of 0 or less selects all sources, a limit of 0 or less becomes 50 and a negative
// offset becomes 0. Without a database the page is empty and no error is returned.
base::Result<patrol::PatrolHistoryPage> PatrolService::ListPatrolHistory(const base::Context& ctx, int64_t source_id,
                                                                         int64_t limit, int64_t offset) {
  patrol::PatrolHistoryPage page;
  if (!d.db) return page;
  if (limit <= 0) limit = 50;
  if (offset < 0) offset = 0;
  const bool one = source_id > 0;
  const std::string where = one ? " WHERE source_id = ?" : "";
  int64_t total = 0;
  std::vector<sqlite::Arg> countArgs;
  if (one) countArgs.emplace_back(source_id);
  BASE_RETURN_IF_ERROR(d.db->QueryRow(ctx, "SELECT COUNT(*) FROM patrol_results" + where, countArgs,
                                      [&](const sqlite::Row& row) -> base::Status {
                                        total = row.Int(0);
                                        return base::OkStatus();
                                      }));
  // The arguments follow the order of the placeholders: the optional source id, then limit, then
  // offset.
  std::vector<sqlite::Arg> args = countArgs;
  args.emplace_back(limit);
  args.emplace_back(offset);
  // Rows of one pass share run_at, so the id breaks the tie and keeps the order steady from page
  // to page. The column numbers in the callback follow the SELECT list.
  auto st = d.db->Query(ctx,
                        "SELECT id, source_id, source_name, repos_checked, missing_blobs, synced_blobs, synced_bytes, "
                        "unrecoverable, duration_ms, error, run_at FROM patrol_results" +
                            where + " ORDER BY run_at DESC, id DESC LIMIT ? OFFSET ?",
                        args, [&](const sqlite::Row& row) -> base::Status {
                          patrol::PatrolHistoryEntry e;
                          e.ID = row.Int(0);
                          e.SourceID = row.Int(1);
                          e.SourceName = row.Text(2);
                          e.ReposChecked = row.Int(3);
                          e.MissingBlobs = row.Int(4);
                          e.SyncedBlobs = row.Int(5);
                          e.SyncedBytes = row.Int(6);
                          e.Unrecoverable = row.Int(7);
                          e.DurationMs = row.Int(8);
                          e.Error = row.Text(9);
                          e.RunAt = row.Int(10);
                          page.Items.push_back(std::move(e));
                          return base::OkStatus();
                        });
  if (!st.ok()) return base::Errorf("iterate patrol history: %w", st.error());
  page.Total = total;
  // With 120 rows, offset 50 and 50 items, 100 < 120 means there are more; offset 100 with 20
  // items reaches 120 and ends the list.
  page.HasMore = offset + static_cast<int64_t>(page.Items.size()) < total;
  return page;
}

// Copies the state under the shared lock. NextRunTime is the start of the last recorded pass plus
// the interval, not the loop's own deadline, which counts from the end of the first pass. Both
// times stay unset until a pass has recorded results.
patrol::PatrolStatus PatrolService::GetStatus() {
  std::shared_lock lk(mu);
  patrol::PatrolStatus s;
  s.IsRunning = isRunning.load();
  s.LastResults = lastResults;
  if (!lastRunTime.IsZero()) {
    s.LastRunTime = lastRunTime;
    s.NextRunTime = lastRunTime.Add(d.config.Interval);
  }
  return s;
}

}  // namespace tarnel::safety
