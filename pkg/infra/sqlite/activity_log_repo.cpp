// The activity and clean-up log tables. Every statement is fixed text; a
// listing picks, per filter, one of two fixed fragments with the same
// numbered parameter, so values are only ever bound.
#include "pkg/infra/sqlite/activity_log_repo.h"

#include "pkg/base/format.h"

namespace tarnel::sqlite {

namespace cfg = tarnel::config;

namespace {

// Reads and writes two log tables over one shared DB handle. Activity rows go in singly or as a
// batch through the same insert helper, which stamps them with the database clock in microseconds.
// A row written with snapshot_time 0 is not yet tied to a snapshot; it can be tied later, and
// until then a snapshot listing finds it by closeness in time. Listings count with the same filter
// they page with, and map result columns by position, so each SELECT list and its reader must
// change together.
constexpr const char* kInsertActivity =
    "INSERT INTO activity_logs (source_id, source_name, level, stage, message_key, message, file_path, "
    "bytes_processed, snapshot_time, duration_ms, files_new, files_changed, files_deleted, uploaded_bytes, trace_id, "
    "session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, strftime('%s','now') * 1000000)";

// Takes a Querier so that the same statement runs on the plain handle in Insert and inside the
// transaction in InsertBatch. The sixteen values are bound by position and must keep the column
// order of kInsertActivity; created_at has no parameter, since SQL computes it.
base::Result<ExecResult> insertEntry(Querier& q, const base::Context& ctx, const cfg::LogWriteEntry& e) {
  return q.Exec(ctx, kInsertActivity,
                {e.SourceID, e.SourceName, e.Level, e.Stage, e.MessageKey, e.Message, e.FilePath, e.BytesProcessed,
                 e.SnapshotTime, e.DurationMs, e.FilesNew, e.FilesChanged, e.FilesDeleted, e.UploadedBytes, e.TraceID,
                 e.SessionID});
}

// The filter of an activity-log listing. A filter that is off keeps its
// parameter with a condition that is always true, so the argument list is
// the same for every combination.
std::string activityWhere(const cfg::ListLogOptions& o) {
  // The constant condition gives the WHERE something to start with, so every fragment below can
  // begin with AND.
  std::string w = " WHERE 1=1";
  w += o.SourceID > 0 ? " AND source_id = ?1" : " AND ?1 IS NOT NULL";
  // An exact match, or an untied row written within ten minutes either side: 600000000
  // microseconds is 600 seconds. For a snapshot at 1700000000000000, untied rows from
  // 1699999400000000 to 1700000600000000 also match. The outer parentheses are needed because AND
  // binds tighter than OR; without them the other filters would not apply to both halves.
  w += o.SnapshotTime > 0
           ? " AND (snapshot_time = ?2 OR (snapshot_time = 0 AND created_at BETWEEN ?2 - 600000000 AND ?2 + 600000000))"
           : " AND ?2 IS NOT NULL";
  w += !o.Level.empty() ? " AND level = ?3" : " AND ?3 IS NOT NULL";
  w += !o.Stage.empty() ? " AND stage = ?4" : " AND ?4 IS NOT NULL";
  // ?5 arrives already wrapped in percent signs by List. With an empty search it is "%%", which is
  // still not null, so the switched-off condition holds.
  w += !o.Search.empty() ? " AND (message LIKE ?5 OR file_path LIKE ?5)" : " AND ?5 IS NOT NULL";
  w += o.StartTime > 0 ? " AND created_at >= ?6" : " AND ?6 IS NOT NULL";
  w += o.EndTime > 0 ? " AND created_at <= ?7" : " AND ?7 IS NOT NULL";
  return w;
}

// Indexes follow the column order of kCleanupColumns; RecentCleanups and ListCleanups both read
// their rows through here.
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

// Stops before any WHERE or ORDER BY, so callers append their own clause with a leading space.
// They wrap it in std::string first, as two C strings cannot be joined with +.
constexpr const char* kCleanupColumns =
    "SELECT id, repo_path, action, blobs_removed, bytes_freed, dry_run, error, created_at FROM cleanup_logs";

class ActivityLogRepoImpl final : public cfg::ActivityLogRepo {
 public:
  explicit ActivityLogRepoImpl(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  base::Status Insert(const base::Context& ctx, const cfg::LogWriteEntry& e) override {
    auto r = insertEntry(*db_, ctx, e);
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

  // One failed insert does not stop the batch: its error is collected, the loop goes on, and the
  // commit keeps the rows that succeeded. Rows holds only the errors, so an index in it is not an
  // index into the batch. If the transaction cannot start, only Begin is set and nothing is
  // written.
  BatchResult InsertBatch(const base::Context& ctx, const std::vector<cfg::LogWriteEntry>& batch) override {
    BatchResult out;
    auto tx = db_->Begin(ctx);
    if (!tx.ok()) {
      out.Begin = tx.error();
      return out;
    }
    for (const auto& e : batch) {
      auto r = insertEntry(**tx, ctx, e);
      if (!r.ok()) out.Rows.push_back(r.error());
    }
    // The transaction rolls back on destruction unless it was committed.
    out.Commit = (*tx)->Commit();
    return out;
  }

  base::Status TieToSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                             int64_t since) override {
    // Touches only rows whose snapshot_time is still 0, so entries tied earlier keep their
    // snapshot. The lower bound is inclusive and in microseconds, like created_at. Matching no row
    // still returns OK, as the affected count is not examined.
    auto r = db_->Exec(ctx,
                       "UPDATE activity_logs SET snapshot_time = ? WHERE source_id = ? AND snapshot_time = 0 AND "
                       "created_at >= ?",
                       {snapshot_time, source_id, since});
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

  base::Result<cfg::LogPage> List(const base::Context& ctx, const cfg::ListLogOptions& o, int limit,
                                  int offset) override {
    const std::string where = activityWhere(o);
    const std::string pattern = "%" + o.Search + "%";
    cfg::LogPage page;
    // Runs before the page query because HasMore needs the total over all pages. The seven
    // arguments stand in the order of ?1 to ?7 in activityWhere.
    base::Status st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM activity_logs" + where,
                                    {o.SourceID, o.SnapshotTime, o.Level, o.Stage, pattern, o.StartTime, o.EndTime},
                                    [&](const Row& r) -> base::Status {
                                      page.Total = r.Int(0);
                                      return base::OkStatus();
                                    });
    if (!st.ok()) return base::Errorf("count logs: %w", st.error());
    // The same seven arguments come first, so limit and offset become ?8 and ?9. Stamps are whole
    // seconds, so many rows can share one; the id as second sort key gives them a fixed order,
    // without which neighbouring pages could repeat or skip rows.
    st = db_->Query(
        ctx,
        "SELECT id, source_id, source_name, snapshot_time, level, stage, message_key, message, file_path, "
        "bytes_processed, duration_ms, files_new, files_changed, files_deleted, uploaded_bytes, trace_id, session_id, "
        "created_at FROM activity_logs" +
            where + " ORDER BY created_at DESC, id DESC LIMIT ?8 OFFSET ?9",
        {o.SourceID, o.SnapshotTime, o.Level, o.Stage, pattern, o.StartTime, o.EndTime, limit, offset},
        [&](const Row& r) -> base::Status {
          cfg::LogEntry e;
          // Positions follow the SELECT list above, which differs from the insert order:
          // snapshot_time is fourth here but ninth there.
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
          return base::OkStatus();
        });
    // Rows already collected mean the failure came midway through reading; an empty list means it
    // came before the first row was stored. Either way the partial page is dropped.
    if (!st.ok()) return base::Errorf(page.Items.empty() ? "query logs: %w" : "iterate logs: %w", st.error());
    // With a total of 45, offset 20 and 10 rows give 30 < 45, so more remain; offset 40 and 5 rows
    // give 45 < 45, so none do. The sum is widened to 64 bits so that a large offset cannot
    // overflow int.
    page.HasMore = static_cast<int64_t>(offset) + static_cast<int64_t>(page.Items.size()) < page.Total;
    return page;
  }

  base::Result<cfg::LogStatsResult> Stats(const base::Context& ctx, int64_t source_id, int64_t since24h,
                                          int64_t since7d) override {
    // Both variants use ?1 and already open a WHERE, which lets the statements below bind
    // source_id alike and add a further AND. A source_id of 0 or less counts across all sources.
    const std::string where = source_id > 0 ? " WHERE source_id = ?1" : " WHERE ?1 IS NOT NULL";
    cfg::LogStatsResult s;
    BASE_RETURN_IF_ERROR(db_->QueryRow(ctx, "SELECT COUNT(*) FROM activity_logs" + where, {source_id},
                                       [&](const Row& r) -> base::Status {
                                         s.Total = r.Int(0);
                                         return base::OkStatus();
                                       }));
    // Tells a failure during reading, which gets a prefix, from one before the first row, which is
    // returned as it came.
    bool any = false;
    base::Status st = db_->Query(ctx, "SELECT level, COUNT(*) FROM activity_logs" + where + " GROUP BY level",
                                 {source_id}, [&](const Row& r) -> base::Status {
                                   any = true;
                                   s.ByLevel[r.Text(0)] = r.Int(1);
                                   return base::OkStatus();
                                 });
    if (!st.ok()) {
      if (any) return base::Errorf("iterate log stats: %w", st.error());
      return st.error();
    }
    const std::string recent = "SELECT COUNT(*) FROM activity_logs" + where + " AND created_at >= ?2";
    // The same text serves both windows, with only the lower bound ?2 changing. No status is
    // checked here, so these two counts cannot make Stats fail.
    s.Last24h = db_->CountOrZero(ctx, recent, {source_id, since24h});
    s.Last7d = db_->CountOrZero(ctx, recent, {source_id, since7d});
    return s;
  }

  base::Result<int64_t> DeleteBefore(const base::Context& ctx, int64_t cutoff) override {
    // The comparison is strict: a row stamped exactly at the cutoff stays. Cleanup rows are not
    // touched.
    auto r = db_->Exec(ctx, "DELETE FROM activity_logs WHERE created_at < ?", {cutoff});
    if (!r.ok()) return r.error();
    return r->RowsAffected;
  }

  base::Status InsertCleanup(const base::Context& ctx, const std::string& repo_path, const std::string& action,
                             int64_t blobs_removed, int64_t bytes_freed, bool dry_run,
                             const std::string& error_text) override {
    auto r = db_->Exec(ctx,
                       "INSERT INTO cleanup_logs (repo_path, action, blobs_removed, bytes_freed, dry_run, error, "
                       "created_at) VALUES (?, ?, ?, ?, ?, ?, strftime('%s','now') * 1000000)",
                       {repo_path, action, blobs_removed, bytes_freed, dry_run ? 1 : 0, error_text});
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

  base::Result<std::vector<cfg::CleanupLogEntry>> RecentCleanups(const base::Context& ctx, int limit) override {
    std::vector<cfg::CleanupLogEntry> out;
    // The id settles the order of runs stamped in the same second, newest first.
    base::Status st = db_->Query(ctx, std::string(kCleanupColumns) + " ORDER BY created_at DESC, id DESC LIMIT ?",
                                 {limit}, [&](const Row& r) -> base::Status {
                                   out.push_back(readCleanup(r));
                                   return base::OkStatus();
                                 });
    if (!st.ok()) {
      if (!out.empty()) return base::Errorf("iterate cleanup logs: %w", st.error());
      return st.error();
    }
    return out;
  }

  base::Result<cfg::CleanupLogPage> ListCleanups(const base::Context& ctx, const std::string& repo_path,
                                                 const std::string& action, int limit, int offset) override {
    // Works like activityWhere: an empty filter keeps its parameter, so the count and the page
    // query both bind repo_path as ?1 and action as ?2.
    std::string where = " WHERE 1=1";
    where += !repo_path.empty() ? " AND repo_path = ?1" : " AND ?1 IS NOT NULL";
    where += !action.empty() ? " AND action = ?2" : " AND ?2 IS NOT NULL";
    cfg::CleanupLogPage page;
    BASE_RETURN_IF_ERROR(db_->QueryRow(ctx, "SELECT COUNT(*) FROM cleanup_logs" + where, {repo_path, action},
                                       [&](const Row& r) -> base::Status {
                                         page.Total = r.Int(0);
                                         return base::OkStatus();
                                       }));
    base::Status st =
        db_->Query(ctx, std::string(kCleanupColumns) + where + " ORDER BY created_at DESC, id DESC LIMIT ?3 OFFSET ?4",
                   {repo_path, action, limit, offset}, [&](const Row& r) -> base::Status {
                     page.Items.push_back(readCleanup(r));
                     return base::OkStatus();
                   });
    if (!st.ok()) {
      if (!page.Items.empty()) return base::Errorf("iterate cleanup logs: %w", st.error());
      return st.error();
    }
    page.HasMore = static_cast<int64_t>(offset) + static_cast<int64_t>(page.Items.size()) < page.Total;
    return page;
  }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace

std::shared_ptr<cfg::ActivityLogRepo> NewActivityLogRepo(std::shared_ptr<DB> db) {
  return std::make_shared<ActivityLogRepoImpl>(std::move(db));
}

}  // namespace tarnel::sqlite
