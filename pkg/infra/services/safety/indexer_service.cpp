// The indexer: hand-off files into snapshot records, in the background.
#include "pkg/infra/services/safety/indexer_service.h"

#include <iostream>
#include <set>

#include "pkg/base/log.h"

namespace tarnel::safety {

namespace {

// Built at each call instead of kept in a static, so it derives from whatever base::Log() returns
// at that moment.
base::Logger indexerLog() { return base::Log().With({{"component", "indexerservice"}}); }

// Notify() normally starts a pass sooner; this interval picks up files whose signal was not sent
// and retries those left pending.
constexpr base::Duration kPassInterval = std::chrono::seconds(30);
constexpr base::Duration kCleanupInterval = std::chrono::minutes(10);
constexpr base::Duration kIndexedMaxAge = std::chrono::hours(1);
constexpr base::Duration kCacheMaxAge = std::chrono::hours(24);

// The next tick of a ticker that fell due: ticks missed meanwhile merge.
base::Time nextTick(base::Time due, base::Time now, base::Duration every) {
  while (!due.After(now)) due = due.Add(every);
  // Strictly after now: due at 30 s, now 95 s and a step of 30 s go through 60 and 90 to 120, so
  // the missed ticks cost one run, not three.
  return due;
}

}  // namespace

// The initialisers read d_, not the moved-from deps, so d_ must be declared before clock_ and
// notify_ in the class. A capacity of 0 becomes 1, which leaves room for one request while the
// loop is busy.
indexerService::indexerService(IndexerServiceDeps deps)
    : d_(std::move(deps)),
      clock_(d_.Clock ? d_.Clock : base::SystemClock()),
      notify_(d_.NotifyCapacity > 0 ? d_.NotifyCapacity : 1) {}

// The loop captures `this`, so it has to end before the members are destroyed.
indexerService::~indexerService() { Stop(); }

// A repeated call does nothing. Stop() leaves started_ set, so a call after it returns at once
// too: one object runs one loop.
void indexerService::Start(const base::Context& ctx) {
  std::lock_guard lk(stopMu_);
  if (started_) return;
  started_ = true;
  stopped_ = false;
  auto [c, cancel] = base::WithCancel(ctx);
  stopCancel_ = cancel;
  stopDone_ = std::make_shared<base::WaitGroup>();
  // Tasks run under safeRun(), so this handler sees only what escapes the loop's own code, and by
  // then the loop has ended.
  stopDone_->Go(
      c, [this](const base::Context& lc) { loop(lc); },
      [](const std::string& what) {
        indexerLog().Error("indexer service panic recovered", {{"panic", what}});
      });
}

// Waits for the file being indexed to finish, since indexOne() ignores cancellation. It must not
// be called from the loop's own thread, for example inside OnDone, because Wait() would then wait
// for itself.
void indexerService::Stop() {
  std::shared_ptr<base::WaitGroup> done;
  {
    std::lock_guard lk(stopMu_);
    if (stopped_ || !started_) return;
    stopped_ = true;
    done = stopDone_;
  }
  // Outside the lock, so other callers are not held up during the wait; a second Stop() returns
  // immediately, possibly before the loop has ended.
  stopCancel_();
  done->Wait();
  indexerLog().Info("indexer service stopped");
}

// A full queue drops the signal without loss, as the pass already queued lists the whole pending
// folder. The signal is queued before the hook is called, while waitUntil() sets the hook before
// checking the queue; in either interleaving one side sees the other.
void indexerService::Notify() {
  (void)notify_.TrySend(true);
  std::lock_guard lk(wakeMu_);
  if (wake_) (*wake_)();
}

// Returns at the due time, on Notify() or when ctx is cancelled. The caller cannot tell which and
// has to check again.
void indexerService::waitUntil(const base::Context& ctx, base::Time until) {
  auto [waitCtx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lk(wakeMu_);
    wake_ = cancel;
  }
  // A wake-up queued before the hook was in place is not lost.
  if (notify_.Len() == 0) {
    base::Duration d = until.Sub(clock_->Now());
    if (d > base::Duration::zero()) clock_->Sleep(waitCtx, d);
  }
  // The hook is removed under the lock, so a later Notify() does not call the cancel of a finished
  // wait.
  std::lock_guard lk(wakeMu_);
  wake_.reset();
  cancel();
}

// A crash in one task is logged and the loop carries on; the caller still advances its deadline,
// so a crashing task is not repeated without pause.
void indexerService::safeRun(const char* task, const std::function<void()>& fn) {
  if (auto crash = base::CatchPanic(fn)) {
    indexerLog().Error("indexer background task panic recovered", {{"task", task}, {"panic", *crash}});
    std::cerr << "indexer task " << task << " crashed: " << *crash << std::endl;
  }
}

// Each turn does at most one job and then starts over, so cancellation and fresh signals are
// looked at between jobs. Signals go first, then the clean-up, then the timed pass.
void indexerService::loop(const base::Context& ctx) {
  processCrashRecovery(ctx);
  base::Time now = clock_->Now();
  base::Time nextPass = now.Add(kPassInterval);
  base::Time nextCleanup = now.Add(kCleanupInterval);
  while (!ctx.Done()) {
    if (notify_.TryReceive()) {
      safeRun("processAllPending", [&] { processAllPending(ctx); });
      // Counted from the end of the pass, since the folder has just been worked through; the timed
      // branches keep their rhythm through nextTick() instead.
      nextPass = clock_->Now().Add(kPassInterval);
      continue;
    }
    now = clock_->Now();
    if (!now.Before(nextCleanup)) {
      safeRun("cleanupIndexed", [&] { cleanupIndexed(ctx); });
      nextCleanup = nextTick(nextCleanup, clock_->Now(), kCleanupInterval);
      continue;
    }
    if (!now.Before(nextPass)) {
      safeRun("processAllPending", [&] { processAllPending(ctx); });
      nextPass = nextTick(nextPass, clock_->Now(), kPassInterval);
      continue;
    }
    waitUntil(ctx, nextPass.Before(nextCleanup) ? nextPass : nextCleanup);
  }
}

// Takes up files left by an earlier process without waiting for the first 30 s tick. A failed scan
// is only logged, and the regular passes try again.
void indexerService::processCrashRecovery(const base::Context& ctx) {
  auto files = ListPendingManifests(d_.DataDir);
  if (!files.ok()) {
    indexerLog().Error("crash recovery scan failed", {{"error", files.error()}});
    return;
  }
  if (files->empty()) return;
  indexerLog().Info("crash recovery: found pending manifests", {{"count", static_cast<int64_t>(files->size())}});
  safeRun("processAllPending", [&] { processAllPending(ctx); });
}

void indexerService::processAllPending(const base::Context& ctx) {
  // A caller that finds a pass under way returns instead of queueing behind it, so a file is not
  // indexed by two passes at once.
  std::unique_lock pass(processMu_, std::try_to_lock);
  if (!pass.owns_lock()) return;
  ++passes_;
  auto files = ListPendingManifests(d_.DataDir);
  if (!files.ok() || files->empty()) return;
  for (const auto& f : *files) {
    // Cancellation takes effect between files; the remaining ones stay pending for the next start.
    if (ctx.Done()) return;
    indexOne(ctx, f);
  }
}

// A file leaves pending/ only when its records are stored or its source no longer exists. One that
// cannot be read stays there and is tried again on each pass.
void indexerService::indexOne(const base::Context& ctx, const std::string& file) {
  auto m = ReadManifest(file);
  if (!m.ok()) {
    indexerLog().Error("failed to read", {{"error", m.error()}, {"path", file}});
    return;
  }
  const int64_t id = m->SourceID;
  if (d_.Preview) d_.Preview->SetPreview(*m, clock_->Now());
  auto done = std::make_shared<base::Channel<bool>>(1);
  {
    // Published before the repository work starts, so WaitRunning() and IsRunning() see the source
    // for as long as its records are being written.
    std::lock_guard lk(mu_);
    running_[id] = true;
    doneChans_[id] = done;
  }
  // Stopping the service must not cut off between the snapshot and its targets.
  auto bg = base::WithoutCancel(ctx);
  bool move = false;
  if (auto st = processPhase0(bg, *m); st.ok()) {
    notifyDone(id);
    move = true;
  } else if (sourceIsGone(bg, id)) {
    // A source deleted after its run: no pass can ever record it.
    indexerLog().Warn("hand-off of a deleted source, set aside", {{"source_id", id}, {"file", file}});
    if (d_.Preview) d_.Preview->ClearPreview(id);
    move = true;
  } else {
    indexerLog().Error("phase0 failed, manifest left pending for retry",
                       {{"error", st.error()}, {"source_id", id}, {"file", file}});
  }
  if (move) {
    // Moved only after the records are stored: a crash in between means the file is processed
    // again, not lost.
    if (auto st = MoveManifestToDone(d_.DataDir, file); !st.ok()) {
      indexerLog().Error("move manifest to done failed", {{"error", st.error()}, {"source_id", id}});
    }
  }
  {
    std::lock_guard lk(mu_);
    running_.erase(id);
    // The entry goes only if it still holds this call's channel, so another call's channel for the
    // same source is not taken away.
    if (auto it = doneChans_.find(id); it != doneChans_.end() && it->second == done) doneChans_.erase(it);
  }
  // Closed after the maps are updated, so a waiter that wakes up no longer finds this run listed.
  done->Close();
}

// Only the not-found error counts. With any other failure, such as an unreachable database, the
// answer is false and the hand-off file stays for a retry.
bool indexerService::sourceIsGone(const base::Context& ctx, int64_t source_id) {
  if (!d_.SourceRepo) return false;
  auto src = d_.SourceRepo->GetByID(ctx, source_id);
  return !src.ok() && base::Is(src.error(), source::ErrSourceNotFound);
}

base::Status indexerService::processPhase0(const base::Context& ctx, const IndexerManifest& m) {
  // Without a repository there is nothing to record; the success lets the file move on to
  // indexed/.
  if (!d_.SnapshotRepo) return base::OkStatus();
  auto snap = m.ToSnapshotRecord(clock_->Now());
  if (auto st = d_.SnapshotRepo->Create(ctx, &snap); !st.ok()) {
    indexerLog().Error("create snapshot record failed", {{"error", st.error()}, {"source_id", m.SourceID}});
    return base::Error::Wrap("create snapshot record", st.error());
  }
  // One failing target does not hold back the others: if the second of three fails, the third is
  // still created and the second's error is returned. The retry then sends the snapshot and all
  // targets again, including those already stored.
  std::optional<base::Error> first;
  for (const auto& t : m.ToSnapshotTargets(clock_->Now())) {
    if (auto st = d_.SnapshotRepo->CreateTarget(ctx, t); !st.ok()) {
      indexerLog().Error("create snapshot target failed", {{"error", st.error()}, {"source_id", m.SourceID}});
      if (!first) first = st.error();
    }
  }
  if (first) return base::Error::Wrap("create snapshot target", *first);
  return base::OkStatus();
}

// The preview is cleared first, so listeners do not meet it when they look up the source. The id
// is still in running_ at this point, so Status() answers "indexing" to them; mu_ is not held, so
// they may ask.
void indexerService::notifyDone(int64_t source_id) {
  if (d_.Preview) d_.Preview->ClearPreview(source_id);
  if (OnDone) OnDone(source_id);
  if (d_.Events) d_.Events->Publish(event::kSourceChanged, event::SourceChangedEvent{source_id});
}

// The steps are independent: a failure is logged and the next folder is still cleaned.
void indexerService::cleanupIndexed(const base::Context& ctx) {
  ++cleanups_;
  const base::Time now = clock_->Now();
  if (auto n = CleanupIndexedDir(d_.DataDir, kIndexedMaxAge, now); !n.ok()) {
    indexerLog().Warn("indexed dir cleanup failed", {{"error", n.error()}});
  } else if (*n > 0) {
    indexerLog().Info("indexed dir cleanup", {{"removed", *n}});
  }
  if (auto n = CleanupCacheDir(d_.DataDir, kCacheMaxAge, now); !n.ok()) {
    indexerLog().Warn("cache dir cleanup failed", {{"error", n.error()}});
  } else if (*n > 0) {
    indexerLog().Info("cache dir cleanup", {{"removed", *n}});
  }
  if (!d_.SourceRepo) return;
  auto all = d_.SourceRepo->List(ctx);
  // Without the full list of sources, folders of existing ones would look orphaned and be deleted,
  // so this step is skipped.
  if (!all.ok()) return;
  std::set<int64_t> ids;
  std::set<std::string> cloudIDs;
  for (const auto& s : *all) {
    ids.insert(s.ID);
    if (!s.CloudID.empty()) cloudIDs.insert(s.CloudID);
  }
  if (auto n = CleanupOrphanCloudManifests(d_.DataDir, ids, cloudIDs); !n.ok()) {
    indexerLog().Warn("cloud-manifests cleanup failed", {{"error", n.error()}});
  } else if (*n > 0) {
    indexerLog().Info("cloud-manifests cleanup", {{"removed", *n}});
  }
}

// Null when the source is not being indexed. No value is ever sent: the end shows as the channel
// closing, and the shared pointer keeps it usable after its map entry is gone.
std::shared_ptr<base::Channel<bool>> indexerService::WaitRunning(int64_t source_id) {
  std::lock_guard lk(mu_);
  auto it = doneChans_.find(source_id);
  return it == doneChans_.end() ? nullptr : it->second;
}

bool indexerService::IsRunning(int64_t source_id) {
  std::lock_guard lk(mu_);
  return running_.count(source_id) > 0;
}

// "complete" means only that no indexing is under way; an unknown id or a failed attempt gives the
// same answer.
std::string indexerService::Status(int64_t source_id) { return IsRunning(source_id) ? "indexing" : "complete"; }

std::vector<int64_t> indexerService::GetIndexingSources() {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  // Entries are erased at the end, not set to false, so the presence of the key is enough.
  for (const auto& [id, on] : running_) out.push_back(id);
  return out;
}

bool indexerService::IsAnyRunning() {
  std::lock_guard lk(mu_);
  return !running_.empty();
}

std::shared_ptr<indexerService> NewIndexerService(IndexerServiceDeps deps) {
  return std::make_shared<indexerService>(std::move(deps));
}

}  // namespace tarnel::safety
