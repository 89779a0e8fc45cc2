// The activity and clean-up log service.
#include "pkg/infra/services/log_service.h"

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::services {

namespace cfg = tarnel::config;
using sqlite::Row;

namespace {

// 600 seconds in microseconds, the unit of created_at and snapshot_time. activityWhere has the
// same span written out in its SQL, so the two must change together.
constexpr int64_t kTenMinutesUs = 600000000;

// created_at is SQLite's own clock in whole seconds, scaled to microseconds, and is taken when the
// row is written, not when the entry was queued. Rows of one second therefore tie, which is why
// the listings also sort by id.
constexpr const char* kInsertActivity =
    "INSERT INTO activity_logs (source_id, source_name, level, stage, message_key, message, file_path, "
    "bytes_processed, snapshot_time, duration_ms, files_new, files_changed, files_deleted, uploaded_bytes, trace_id, "
    "session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, strftime('%s','now') * 1000000)";

// Takes a Querier so that writeBatch can pass its transaction and writeSingle the database. The 16
// values must stay in the column order of kInsertActivity; created_at is filled in by the SQL.
base::Result<sqlite::ExecResult> insertEntry(sqlite::Querier& q, const base::Context& ctx,
                                             const cfg::LogWriteEntry& e) {
  return q.Exec(ctx, kInsertActivity,
                {e.SourceID, e.SourceName, e.Level, e.Stage, e.MessageKey, e.Message, e.FilePath, e.BytesProcessed,
                 e.SnapshotTime, e.DurationMs, e.FilesNew, e.FilesChanged, e.FilesDeleted, e.UploadedBytes, e.TraceID,
                 e.SessionID});
}

base::Logger logLog() { return base::Log().With({{"component", "logservice"}}); }

// Zero and negative limits become 50, and 501 becomes 500.
int clampLimit(int limit) {
  if (limit < 1) return 50;
  return limit > 500 ? 500 : limit;
}

// The filter of an activity-log listing. Every condition is a fixed
// fragment with a numbered parameter; a filter that is off keeps its
// parameter with a condition that is always true, so the argument list is
// the same for every combination and values are only ever bound.
std::string activityWhere(const cfg::ListLogOptions& o) {
  // The condition that is always true lets every later fragment start with AND.
  std::string w = " WHERE 1=1";
  w += o.SourceID > 0 ? " AND source_id = ?1" : " AND ?1 IS NOT NULL";
  // Rows not yet tied to a snapshot have snapshot_time 0 and match by time instead, ten minutes
  // either side. For a snapshot at 1700000000000000 these are untagged rows from 1699999400000000
  // to 1700000600000000. Untagged rows of other sources match too unless SourceID is also set.
  w += o.SnapshotTime > 0
           ? " AND (snapshot_time = ?2 OR (snapshot_time = 0 AND created_at BETWEEN ?2 - 600000000 AND ?2 + 600000000))"
           : " AND ?2 IS NOT NULL";
  w += !o.Level.empty() ? " AND level = ?3" : " AND ?3 IS NOT NULL";
  w += !o.Stage.empty() ? " AND stage = ?4" : " AND ?4 IS NOT NULL";
  w += !o.Search.empty() ? " AND (message LIKE ?5 OR file_path LIKE ?5)" : " AND ?5 IS NOT NULL";
  // Both time bounds are inclusive, and zero or less turns a bound off.
  w += o.StartTime > 0 ? " AND created_at >= ?6" : " AND ?6 IS NOT NULL";
  w += o.EndTime > 0 ? " AND created_at <= ?7" : " AND ?7 IS NOT NULL";
  return w;
}

// Reads by position, so the indexes must follow the column order in kCleanupColumns.
cfg::CleanupLogEntry readCleanup(const Row& r) {
  cfg::CleanupLogEntry e;
  e.ID = r.Int(0);
  e.RepoPath = r.Text(1);
  e.Action = r.Text(2);
  e.BlobsRemoved = r.Int(3);
  e.BytesFreed = r.Int(4);
  e.DryRun = r.Bool(5);
  e.Error = r.Text(6);
  e.CreatedAt = r.Int(7);
  return e;
}

constexpr const char* kCleanupColumns =
    "SELECT id, repo_path, action, blobs_removed, bytes_freed, dry_run, error, created_at FROM cleanup_logs";

}  // namespace

// Recognises a busy database by the message text, either the result code's name or SQLite's
// wording for it. writeSingle retries only on such errors.
bool isLogBusyError(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("SQLITE_BUSY") != std::string::npos || m.find("database is locked") != std::string::npos;
}

// Starts no thread. Until Start is called, entries stay in the queue, and Close then writes them
// itself. A null clock means the system clock; passing one lets the sampling window, flush timer
// and retry pauses be controlled.
logService::logService(std::shared_ptr<sqlite::DB> db, std::shared_ptr<base::Clock> clock, size_t queue_size)
    : db_(std::move(db)), clock_(std::move(clock)), queueSize_(queue_size) {
  if (!clock_) clock_ = base::SystemClock();
}

// The consumer works on a plain this pointer, so it has to finish before the members are
// destroyed.
logService::~logService() { Close(); }

std::shared_ptr<logService> NewLogService(std::shared_ptr<sqlite::DB> db, std::shared_ptr<base::Clock> clock) {
  auto svc = std::make_shared<logService>(std::move(db), std::move(clock));
  svc->Start();
  return svc;
}

void logService::Start() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A second Start, or one after Close, does nothing, so there is at most one consumer.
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
  // Errors and warnings are never sampled away.
  if (e.Level == "error" || e.Level == "warn") return false;
  // Without a message key there is nothing to recognise a repeat by, so the entry is kept.
  if (e.MessageKey.empty()) return false;
  if (e.Stage == "backup" || e.Stage == "cloud_sync" || e.Stage == "gc") return false;
  // For source 4 and message key "scan.skip" the key is "4:scan.skip". Level, stage, text and file
  // path are not part of it, so entries that differ only in these count as repeats.
  std::string key = std::to_string(e.SourceID) + ":" + e.MessageKey;
  std::lock_guard<std::mutex> lk(seenMu_);
  base::Time now = clock_->Now();
  auto it = seenKeys_.find(key);
  // A suppressed entry does not renew the stored time, so a steady stream still lets one entry
  // through per window. An entry exactly one window after the last is let through.
  if (it != seenKeys_.end() && now.Sub(it->second) < kLogSampleWindow) return true;
  seenKeys_[key] = now;
  return false;
}

// Expired keys are counted too, as they stay in the map until they are seen again or Close removes
// them.
size_t logService::seenKeyCount() {
  std::lock_guard<std::mutex> lk(seenMu_);
  return seenKeys_.size();
}

// Checks and appends under the mutex that Close uses to set closed_, so nothing enters the queue
// once it is closed. It never waits for room; the caller decides what to do when the queue is
// full.
logService::Push logService::tryPush(const cfg::LogWriteEntry& e) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Push::Closed;
  if (entryCh_.size() >= queueSize_) return Push::Full;
  entryCh_.push_back(e);
  // wake_ is set only while the consumer is waiting or about to wait. If it is empty, the consumer
  // is busy and will look at the queue again by itself.
  if (wake_) {
    (*wake_)();
    wake_.reset();
  }
  return Push::Queued;
}

// Returns success in every case, including sampled and dropped entries, so logging cannot fail the
// caller's work. The context is ignored, so a cancelled operation can still log.
base::Status logService::WriteEntry(const base::Context&, const cfg::LogWriteEntry& e) {
  if (shouldSample(e)) return base::Status();
  switch (tryPush(e)) {
    case Push::Queued: break;
    case Push::Full:
      logLog().Warn("activity_logs channel full, writing synchronously");
      // Runs on the caller's thread, including any retry pauses, and the row may be stored ahead
      // of older entries still in the queue.
      writeSingle(e);
      break;
    case Push::Closed: logLog().Warn("activity_logs write after close dropped"); break;
  }
  return base::Status();
}

base::Status logService::Write(const base::Context& ctx, int64_t source_id, const std::string& level,
                               const std::string& stage, const std::string& message_key, const std::string& message,
                               const std::string& file_path, int64_t bytes_processed, int64_t snapshot_time) {
  // Fields without a parameter here, such as the source name, duration, file counts and trace ID,
  // keep their defaults. Callers that need them use WriteEntry.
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
    // Checked on every pass, before the next entry is taken, so a steady trickle of entries cannot
    // put off the flush of a batch that is not full.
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
      // The queue is looked at before closed_, so entries accepted before Close are all taken out
      // before the loop ends.
      if (!entryCh_.empty()) {
        next = std::move(entryCh_.front());
        entryCh_.pop_front();
      } else if (closed_) {
        finished = true;
      } else {
        // The cancel function is stored under the same lock under which the queue was seen empty.
        // An entry pushed right after the unlock therefore finds wake_ and ends the wait, even if
        // the sleep has not begun.
        auto [c, cancel] = base::WithCancel(base::Context::Background());
        waitCtx = c;
        wake_ = cancel;
      }
    }
    if (finished) break;
    if (next) {
      batch.push_back(std::move(*next));
      if (batch.size() >= kLogBatchSize) {
        // mu_ is not held here, so callers can go on queueing while the database is being written.
        writeBatch(batch);
        batch.clear();
        deadline = clock_->Now().Add(kLogFlushInterval);
      }
      // Goes back for the next entry without sleeping, so a backlog is drained at full speed.
      continue;
    }
    // The wait is above zero, because the check at the top of the loop moves a deadline that has
    // been reached past now.
    clock_->Sleep(*waitCtx, deadline.Sub(now));
    std::lock_guard<std::mutex> lk(mu_);
    // After a timeout wake_ still refers to the finished wait and would be of no use to the next
    // push.
    wake_.reset();
  }
  // Close can end the loop with up to 15 entries that never filled a batch.
  if (!batch.empty()) writeBatch(batch);
}

void logService::writeBatch(const std::vector<cfg::LogWriteEntry>& batch) {
  // A background context, so that no caller's cancellation can interrupt the write.
  const base::Context bg = base::Context::Background();
  auto tx = db_->Begin(bg);
  if (!tx.ok()) {
    logLog().Warn("activity_logs batch begin tx failed", {{"error", tx.error().message()}});
    // Without a transaction each entry is written on its own, with the retries of writeSingle.
    for (const auto& e : batch) writeSingle(e);
    return;
  }
  for (const auto& e : batch) {
    auto r = insertEntry(**tx, bg, e);
    // One failed insert does not stop the batch: the others are still tried and committed. Only a
    // failed Begin leads to single writes; failed inserts and commits are logged and not repeated.
    if (!r.ok()) logLog().Warn("activity_logs batch exec failed", {{"error", r.error().message()}});
  }
  if (auto st = (*tx)->Commit(); !st.ok()) {
    logLog().Warn("activity_logs batch commit failed", {{"error", st.message()}});
  }
  // The transaction rolls back on destruction unless it was committed.
}

void logService::writeSingle(const cfg::LogWriteEntry& e) {
  const base::Context bg = base::Context::Background();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Pauses 100 ms before the second attempt and 200 ms before the third, so a busy database adds
    // at most 300 ms of pauses.
    if (attempt > 1) clock_->Sleep(bg, std::chrono::milliseconds(attempt == 2 ? 100 : 200));
    auto r = insertEntry(*db_, bg, e);
    if (r.ok()) return;
    // Only a busy database is likely to recover within these pauses; with other errors a repeat
    // would gain nothing.
    if (!isLogBusyError(r.error())) return;
    logLog().Warn("activity_logs write SQLITE_BUSY, retrying", {{"attempt", attempt}, {"error", r.error().message()}});
  }
}

void logService::Close() {
  bool wasStarted = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Makes repeated calls harmless, such as an explicit Close followed by the destructor. A
    // second caller does not wait for the first to finish.
    if (closed_) return;
    closed_ = true;
    wasStarted = started_;
    // Ends the consumer's current wait, so that closing does not have to sit out the flush
    // interval.
    if (wake_) {
      (*wake_)();
      wake_.reset();
    }
  }
  if (wasStarted) {
    // Must run without mu_, which the consumer needs to drain the queue and see closed_.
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
  for (auto it = seenKeys_.begin(); it != seenKeys_.end();) {
    // erase returns the iterator after the removed key, which keeps the walk valid. Keys still
    // within the window stay.
    it = now.Sub(it->second) > kLogSampleWindow ? seenKeys_.erase(it) : std::next(it);
  }
}

// --- Reading ---------------------------------------------------------------

base::Status logService::UpdateSnapshotTime(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) {
  // Ties rows logged before the snapshot time was known to their snapshot. The window starts ten
  // minutes before the snapshot and has no end, so later untagged rows of the source are included;
  // rows that already have a snapshot time keep it. Matching no row is a success.
  auto r = db_->Exec(ctx,
                     "UPDATE activity_logs SET snapshot_time = ? WHERE source_id = ? AND snapshot_time = 0 AND "
                     "created_at >= ?",
                     {snapshot_time, source_id, snapshot_time - kTenMinutesUs});
  if (!r.ok()) return r.error();
  return base::Status();
}

base::Result<cfg::LogPage> logService::List(const base::Context& ctx, const cfg::ListLogOptions& o) {
  const std::string where = activityWhere(o);
  // The user's text may itself contain the LIKE wildcards % and _, which then act as wildcards. An
  // empty search gives a pattern that is bound but not compared.
  const std::string pattern = "%" + o.Search + "%";
  cfg::LogPage page;
  // The count uses the same filter and the same first seven arguments as the page query. They are
  // separate statements, so entries written in between can make Total differ slightly from what
  // the page shows.
  base::Status st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM activity_logs" + where,
                                  {o.SourceID, o.SnapshotTime, o.Level, o.Stage, pattern, o.StartTime, o.EndTime},
                                  [&](const Row& r) -> base::Status {
                                    page.Total = r.Int(0);
                                    return base::Status();
                                  });
  if (!st.ok()) return base::Errorf("count logs: %w", st.error());

  const int limit = clampLimit(o.Limit);
  const int offset = o.Offset < 0 ? 0 : o.Offset;
  st = db_->Query(
      ctx,
      "SELECT id, source_id, source_name, snapshot_time, level, stage, message_key, message, file_path, "
      "bytes_processed, duration_ms, files_new, files_changed, files_deleted, uploaded_bytes, trace_id, session_id, "
      "created_at FROM activity_logs" +
          where + " ORDER BY created_at DESC, id DESC LIMIT ?8 OFFSET ?9",
      {o.SourceID, o.SnapshotTime, o.Level, o.Stage, pattern, o.StartTime, o.EndTime, limit, offset},
      [&](const Row& r) -> base::Status {
        cfg::LogEntry e;
        // The indexes follow the column order of the SELECT above, which differs from that of the
        // insert.
        e.ID = r.Int(0);
        e.SourceID = r.Int(1);
        e.SourceName = r.Text(2);
        e.SnapshotTime = r.Int(3);
        e.Level = r.Text(4);
        e.Stage = r.Text(5);
        e.MessageKey = r.Text(6);
        e.Message = r.Text(7);
        e.FilePath = r.Text(8);
        e.BytesProcessed = r.Int(9);
        e.DurationMs = r.Int(10);
        e.FilesNew = r.Int(11);
        e.FilesChanged = r.Int(12);
        e.FilesDeleted = r.Int(13);
        e.UploadedBytes = r.Int(14);
        e.TraceID = r.Text(15);
        e.SessionID = r.Text(16);
        e.CreatedAt = r.Int(17);
        page.Items.push_back(std::move(e));
        return base::Status();
      });
  // The wording tells a query that failed before its first row from one that broke off partway.
  if (!st.ok()) return base::Errorf(page.Items.empty() ? "query logs: %w" : "iterate logs: %w", st.error());
  // With offset 50, 50 rows and a total of 120, 100 < 120 means there is more. The sum is made in
  // 64 bits, so a large offset cannot overflow.
  page.HasMore = static_cast<int64_t>(offset) + static_cast<int64_t>(page.Items.size()) < page.Total;
  return page;
}

base::Result<cfg::LogStatsResult> logService::GetLogStats(const base::Context& ctx, int64_t source_id) {
  const bool one = source_id > 0;
  // Zero or a negative source covers all sources. The parameter stays in use either way, so the
  // argument lists below fit both forms.
  const std::string where = one ? " WHERE source_id = ?1" : " WHERE ?1 IS NOT NULL";
  cfg::LogStatsResult s;
  BASE_RETURN_IF_ERROR(
      db_->QueryRow(ctx, "SELECT COUNT(*) FROM activity_logs" + where, {source_id}, [&](const Row& r) -> base::Status {
        s.Total = r.Int(0);
        return base::Status();
      }));
  bool any = false;
  base::Status st = db_->Query(ctx, "SELECT level, COUNT(*) FROM activity_logs" + where + " GROUP BY level",
                               {source_id}, [&](const Row& r) -> base::Status {
                                 any = true;
                                 // A level without rows has no entry in the map, rather than a
                                 // zero.
                                 s.ByLevel[r.Text(0)] = r.Int(1);
                                 return base::Status();
                               });
  if (!st.ok()) {
    if (any) return base::Errorf("iterate log stats: %w", st.error());
    return st.error();
  }
  const int64_t now = clock_->Now().UnixMicro();
  const std::string recent = "SELECT COUNT(*) FROM activity_logs" + where + " AND created_at >= ?2";
  // Rolling periods counted back from now, not calendar days. The product starts as int64_t
  // because 24 hours are 86400000000 microseconds, more than a 32-bit int holds.
  s.Last24h = db_->CountOrZero(ctx, recent, {source_id, now - int64_t(24) * 3600 * 1000000});
  s.Last7d = db_->CountOrZero(ctx, recent, {source_id, now - int64_t(168) * 3600 * 1000000});
  return s;
}

base::Result<int64_t> logService::PurgeOld(const base::Context& ctx, int days) {
  // Steps back in local calendar days, so across a clock change the cutoff keeps the same time of
  // day instead of moving by exact multiples of 24 hours. With days = 0, everything created before
  // now is deleted.
  const int64_t cutoff = clock_->Now().Local().AddDate(0, 0, -days).UnixMicro();
  auto r = db_->Exec(ctx, "DELETE FROM activity_logs WHERE created_at < ?", {cutoff});
  if (!r.ok()) return r.error();
  return r->RowsAffected;
}

// --- Clean-up log ------------------------------------------------------------

base::Status logService::WriteCleanupLog(const base::Context& ctx, const std::string& repo_path,
                                         const std::string& action, int64_t blobs_removed, int64_t bytes_freed,
                                         bool dry_run, const std::string& error_text) {
  // Written directly, without the queue or sampling, so the caller learns of a failure and the
  // call does not depend on Start or Close.
  auto r = db_->Exec(ctx,
                     "INSERT INTO cleanup_logs (repo_path, action, blobs_removed, bytes_freed, dry_run, error, "
                     "created_at) VALUES (?, ?, ?, ?, ?, ?, strftime('%s','now') * 1000000)",
                     {repo_path, action, blobs_removed, bytes_freed, dry_run ? 1 : 0, error_text});
  if (!r.ok()) return r.error();
  return base::Status();
}

base::Result<std::vector<cfg::CleanupLogEntry>> logService::GetCleanupLogs(const base::Context& ctx, int limit) {
  // Zero or less means 50. Unlike clampLimit there is no upper bound, so a larger limit is used as
  // given.
  if (limit <= 0) limit = 50;
  std::vector<cfg::CleanupLogEntry> out;
  base::Status st = db_->Query(ctx, std::string(kCleanupColumns) + " ORDER BY created_at DESC, id DESC LIMIT ?",
                               {limit}, [&](const Row& r) -> base::Status {
                                 out.push_back(readCleanup(r));
                                 return base::Status();
                               });
  if (!st.ok()) {
    if (!out.empty()) return base::Errorf("iterate cleanup logs: %w", st.error());
    return st.error();
  }
  return out;
}

base::Result<cfg::CleanupLogPage> logService::ListCleanupLogs(const base::Context& ctx, const std::string& repo_path,
                                                              const std::string& action, int limit, int offset) {
  // Follows the scheme of activityWhere: a filter that is off still uses its parameter, so ?3 and
  // ?4 are the limit and offset in every combination. Path and action must match exactly.
  std::string where = " WHERE 1=1";
  where += !repo_path.empty() ? " AND repo_path = ?1" : " AND ?1 IS NOT NULL";
  where += !action.empty() ? " AND action = ?2" : " AND ?2 IS NOT NULL";
  cfg::CleanupLogPage page;
  BASE_RETURN_IF_ERROR(db_->QueryRow(ctx, "SELECT COUNT(*) FROM cleanup_logs" + where, {repo_path, action},
                                     [&](const Row& r) -> base::Status {
                                       page.Total = r.Int(0);
                                       return base::Status();
                                     }));
  if (limit <= 0) limit = 50;
  base::Status st =
      db_->Query(ctx, std::string(kCleanupColumns) + where + " ORDER BY created_at DESC, id DESC LIMIT ?3 OFFSET ?4",
                 {repo_path, action, limit, offset}, [&](const Row& r) -> base::Status {
                   page.Items.push_back(readCleanup(r));
                   return base::Status();
                 });
  if (!st.ok()) {
    if (!page.Items.empty()) return base::Errorf("iterate cleanup logs: %w", st.error());
    return st.error();
  }
  // With offset 0, 50 rows and a total of 50 this is false, so a page that just reaches the end
  // does not announce an empty one.
  page.HasMore = static_cast<int64_t>(offset) + static_cast<int64_t>(page.Items.size()) < page.Total;
  return page;
}

}  // namespace tarnel::services
