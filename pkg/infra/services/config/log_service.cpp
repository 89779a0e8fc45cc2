// The activity and clean-up log service.
#include "pkg/infra/services/config/log_service.h"

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/sqlite/activity_log_repo.h"

namespace tarnel::services {

namespace cfg = tarnel::config;

namespace {

constexpr int64_t kTenMinutesUs = 600000000;

base::Logger logLog() { return base::Log().With({{"component", "logservice"}}); }

int clampLimit(int limit) {
  if (limit < 1) return 50;
  return limit > 500 ? 500 : limit;
}

}  // namespace

// Goes by the message text alone. An error worded otherwise counts as permanent, and writeSingle
// then gives up on it.
bool isLogBusyError(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("SQLITE_BUSY") != std::string::npos || m.find("database is locked") != std::string::npos;
}

// Does not start the writer: entries queued before Start wait in the queue until Start or Close.
logService::logService(std::shared_ptr<sqlite::DB> db, std::shared_ptr<base::Clock> clock, size_t queue_size)
    : repo_(sqlite::NewActivityLogRepo(std::move(db))), clock_(std::move(clock)), queueSize_(queue_size) {
  if (!clock_) clock_ = base::SystemClock();
}

// The writer task uses this object through a bare pointer, so it has to finish before the members
// are destroyed.
logService::~logService() { Close(); }

std::shared_ptr<logService> NewLogService(std::shared_ptr<sqlite::DB> db, std::shared_ptr<base::Clock> clock) {
  auto svc = std::make_shared<logService>(std::move(db), std::move(clock));
  svc->Start();
  return svc;
}

// Does nothing when already started or closed, so there is at most one consumer.
void logService::Start() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (started_ || closed_) return;
    started_ = true;
  }
  done_.Go(
      base::Context::Background(), [this](const base::Context&) { consumeLoop(); },
      [](const std::string& what) {
        logLog().Error("activity log writer crashed", {{"error", what}});
      });
}

// --- Writing ---------------------------------------------------------------

bool logService::shouldSample(const cfg::LogWriteEntry& e) {
  // Errors, warnings, entries without a key and the three stages below are exempt from sampling.
  if (e.Level == "error" || e.Level == "warn") return false;
  if (e.MessageKey.empty()) return false;
  if (e.Stage == "backup" || e.Stage == "cloud_sync" || e.Stage == "gc") return false;
  // The source id is part of the key, so the same message from sources 3 and 4 is sampled
  // separately.
  std::string key = std::to_string(e.SourceID) + ":" + e.MessageKey;
  std::lock_guard<std::mutex> lk(seenMu_);
  base::Time now = clock_->Now();
  auto it = seenKeys_.find(key);
  if (it != seenKeys_.end() && now.Sub(it->second) < kLogSampleWindow) return true;
  // Only a kept entry moves the time. A steady stream of repeats therefore still lets one through
  // per window.
  seenKeys_[key] = now;
  return false;
}

size_t logService::seenKeyCount() {
  std::lock_guard<std::mutex> lk(seenMu_);
  return seenKeys_.size();
}

// Does not wait for room but reports a full queue, leaving the choice to the caller.
logService::Push logService::tryPush(const cfg::LogWriteEntry& e) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Push::Closed;
  if (entryCh_.size() >= queueSize_) return Push::Full;
  entryCh_.push_back(e);
  // Set only when the consumer has found the queue empty and is going to sleep; cancelling its
  // context ends that sleep early.
  if (wake_) {
    (*wake_)();
    wake_.reset();
  }
  return Push::Queued;
}

// Returns OK in every case, also for a sampled, dropped or unwritten entry, so logging cannot fail
// the caller's work.
base::Status logService::WriteEntry(const base::Context&, const cfg::LogWriteEntry& e) {
  if (shouldSample(e)) return base::Status();
  switch (tryPush(e)) {
    case Push::Queued: break;
    case Push::Full:
      logLog().Warn("activity_logs channel full, writing synchronously");
      // Runs on the caller's thread, so the caller bears the retry pauses, and this entry may
      // reach the table before older ones still queued.
      writeSingle(e);
      break;
    case Push::Closed: logLog().Warn("activity_logs write after close dropped"); break;
  }
  return base::Status();
}

base::Status logService::Write(const base::Context& ctx, int64_t source_id, const std::string& level,
                               const std::string& stage, const std::string& message_key, const std::string& message,
                               const std::string& file_path, int64_t bytes_processed, int64_t snapshot_time) {
  cfg::LogWriteEntry e;
  e.SourceID = source_id;
  e.Level = level;
  e.Stage = stage;
  e.MessageKey = message_key;
  e.Message = message;
  e.FilePath = file_path;
  e.BytesProcessed = bytes_processed;
  e.SnapshotTime = snapshot_time;
  return WriteEntry(ctx, e);
}

// One consumer: batches of 16 are written at once; whatever is in the batch
// is written when the 500 ms timer runs out, and the timer restarts after
// either. The timed wait is interrupted by every new entry and by Close.
void logService::consumeLoop() {
  std::vector<cfg::LogWriteEntry> batch;
  batch.reserve(32);
  base::Time deadline = clock_->Now().Add(kLogFlushInterval);
  for (;;) {
    base::Time now = clock_->Now();
    // Checked on every turn, not just after a sleep, so a trickle of entries cannot put off the
    // flush.
    if (!now.Before(deadline)) {
      if (!batch.empty()) {
        writeBatch(batch);
        batch.clear();
      }
      deadline = now.Add(kLogFlushInterval);
    }
    std::optional<cfg::LogWriteEntry> next;
    std::optional<base::Context> waitCtx;
    bool finished = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The queue is looked at before closed_, so entries accepted before Close are drained before
      // the loop ends.
      if (!entryCh_.empty()) {
        next = std::move(entryCh_.front());
        entryCh_.pop_front();
      } else if (closed_) {
        finished = true;
      } else {
        // Made under the same lock that found the queue empty. A push or Close coming later sees
        // wake_ and cancels it, so no wake-up is lost even before the sleep begins.
        auto [c, cancel] = base::WithCancel(base::Context::Background());
        waitCtx = c;
        wake_ = cancel;
      }
    }
    if (finished) break;
    if (next) {
      batch.push_back(std::move(*next));
      if (batch.size() >= kLogBatchSize) {
        writeBatch(batch);
        batch.clear();
        deadline = clock_->Now().Add(kLogFlushInterval);
      }
      continue;
    }
    // Sleeps without the lock so that writers can push, and no longer than the time left to the
    // deadline.
    clock_->Sleep(*waitCtx, deadline.Sub(now));
    std::lock_guard<std::mutex> lk(mu_);
    // After a sleep that ran its full time the old cancel is still set; it belongs to a finished
    // wait.
    wake_.reset();
  }
  // Writes the remainder, fewer than a full batch, that was in hand when Close ended the loop.
  if (!batch.empty()) writeBatch(batch);
}

void logService::writeBatch(const std::vector<cfg::LogWriteEntry>& batch) {
  auto res = repo_->InsertBatch(base::Context::Background(), batch);
  // When the transaction cannot begin, each entry is tried alone, with the busy retries of
  // writeSingle. Row and commit failures further down are only logged.
  if (!res.Begin.ok()) {
    logLog().Warn("activity_logs batch begin tx failed", {{"error", res.Begin.message()}});
    for (const auto& e : batch) writeSingle(e);
    return;
  }
  for (const auto& err : res.Rows) logLog().Warn("activity_logs batch exec failed", {{"error", err.message()}});
  if (!res.Commit.ok()) logLog().Warn("activity_logs batch commit failed", {{"error", res.Commit.message()}});
}

void logService::writeSingle(const cfg::LogWriteEntry& e) {
  const base::Context bg = base::Context::Background();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Three tries at most, with pauses of 100 ms before the second and 200 ms before the third.
    if (attempt > 1) clock_->Sleep(bg, std::chrono::milliseconds(attempt == 2 ? 100 : 200));
    auto st = repo_->Insert(bg, e);
    if (st.ok()) return;
    // Only a busy database is worth another try.
    if (!isLogBusyError(st.error())) return;
    logLog().Warn("activity_logs write SQLITE_BUSY, retrying", {{"attempt", attempt}, {"error", st.message()}});
  }
}

// Sets closed_ first, so nothing can join the queue while it drains. Later calls return at once.
void logService::Close() {
  bool wasStarted = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    wasStarted = started_;
    if (wake_) {
      (*wake_)();
      wake_.reset();
    }
  }
  if (wasStarted) {
    // Waits with mu_ released, because the consumer needs it to empty the queue.
    done_.Wait();
  } else {
    // Never started: what was queued is still written.
    std::vector<cfg::LogWriteEntry> left;
    {
      std::lock_guard<std::mutex> lk(mu_);
      left.assign(entryCh_.begin(), entryCh_.end());
      entryCh_.clear();
    }
    if (!left.empty()) writeBatch(left);
  }
  std::lock_guard<std::mutex> lk(seenMu_);
  base::Time now = clock_->Now();
  // Forgets the keys whose sampling window has passed; younger ones stay.
  for (auto it = seenKeys_.begin(); it != seenKeys_.end();) {
    it = now.Sub(it->second) > kLogSampleWindow ? seenKeys_.erase(it) : std::next(it);
  }
}

// --- Reading ---------------------------------------------------------------

base::Status logService::UpdateSnapshotTime(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) {
  // The range handed over starts ten minutes (600,000,000 µs) before the snapshot time.
  return repo_->TieToSnapshot(ctx, source_id, snapshot_time, snapshot_time - kTenMinutesUs);
}

base::Result<cfg::LogPage> logService::List(const base::Context& ctx, const cfg::ListLogOptions& o) {
  return repo_->List(ctx, o, clampLimit(o.Limit), o.Offset < 0 ? 0 : o.Offset);
}

base::Result<cfg::LogStatsResult> logService::GetLogStats(const base::Context& ctx, int64_t source_id) {
  const int64_t now = clock_->Now().UnixMicro();
  // Cut-offs for the last 24 hours and the last 7 days (168 h), taken from one reading of the
  // clock.
  return repo_->Stats(ctx, source_id, now - int64_t(24) * 3600 * 1000000, now - int64_t(168) * 3600 * 1000000);
}

base::Result<int64_t> logService::PurgeOld(const base::Context& ctx, int days) {
  // Counts back calendar days in local time.
  return repo_->DeleteBefore(ctx, clock_->Now().Local().AddDate(0, 0, -days).UnixMicro());
}

// --- Clean-up log ------------------------------------------------------------

base::Status logService::WriteCleanupLog(const base::Context& ctx, const std::string& repo_path,
                                         const std::string& action, int64_t blobs_removed, int64_t bytes_freed,
                                         bool dry_run, const std::string& error_text) {
  return repo_->InsertCleanup(ctx, repo_path, action, blobs_removed, bytes_freed, dry_run, error_text);
}

base::Result<std::vector<cfg::CleanupLogEntry>> logService::GetCleanupLogs(const base::Context& ctx, int limit) {
  // Zero or a negative limit means 50; a positive one passes unchanged, without the cap of 500
  // that List applies.
  return repo_->RecentCleanups(ctx, limit <= 0 ? 50 : limit);
}

base::Result<cfg::CleanupLogPage> logService::ListCleanupLogs(const base::Context& ctx, const std::string& repo_path,
                                                              const std::string& action, int limit, int offset) {
  return repo_->ListCleanups(ctx, repo_path, action, limit <= 0 ? 50 : limit, offset);
}

}  // namespace tarnel::services
