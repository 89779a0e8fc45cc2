// The staging_sessions table.
#include "pkg/infra/sqlite/staging_session_repo.h"

#include "pkg/base/format.h"
#include "pkg/infra/sqlite/rows.h"

namespace tarnel::sqlite {

namespace {

// ReadSession picks columns by position, so the order of this list and its indexes must change
// together. It is a macro because callers join it to a WHERE literal at compile time, and the
// trailing space keeps the table name apart from that clause.
#define STAGING_COLUMNS                                                                                \
  "SELECT id, source_id, source_name, status, trigger, message, staged_at, started_at, finished_at, "  \
  "file_count, total_bytes, retry_count, max_retries, next_retry_at, error_message, staging_dir FROM " \
  "staging_sessions "

// Indexes 0 to 15 follow STAGING_COLUMNS. A column inserted in the middle of that list shifts
// those after it, so new ones are simplest to append at the end of both.
StagingSession ReadSession(const Row& r) {
  StagingSession s;
  s.ID = r.Text(0);
  s.SourceID = r.Int(1);
  s.SourceName = r.Text(2);
  s.Status = r.Text(3);
  s.Trigger = r.Text(4);
  s.Message = r.Text(5);
  s.StagedAt = r.Int(6);
  s.StartedAt = r.Int(7);  // NULL reads as 0
  s.FinishedAt = r.Int(8);
  s.FileCount = r.Int(9);
  s.TotalBytes = r.Int(10);
  s.RetryCount = r.Int(11);
  s.MaxRetries = r.Int(12);
  s.NextRetryAt = r.Int(13);
  s.ErrorMessage = r.Text(14);
  s.StagingDir = r.Text(15);
  return s;
}

// Shared by the three list methods, which differ only in their WHERE and ORDER BY text. The SQL
// must start with STAGING_COLUMNS for ReadSession to fit, and args fill the placeholders in order.
base::Result<std::vector<StagingSession>> scanStagingSessions(DB& db, const base::Context& ctx, std::string_view sql,
                                                              Args args) {
  return QueryAll(db, ctx, sql, args, ReadSession);
}

}  // namespace

std::shared_ptr<StagingSessionRepo> NewStagingSessionRepo(std::shared_ptr<DB> db) {
  return std::make_shared<StagingSessionRepo>(std::move(db));
}

// started_at and finished_at are left out of the insert, so values set in s are ignored here and
// reach the row only through UpdateSession.
base::Status StagingSessionRepo::CreateSession(const base::Context& ctx, const StagingSession& s) {
  auto r = db_->Exec(ctx,
                     "INSERT INTO staging_sessions (id, source_id, source_name, status, trigger, message, staged_at, "
                     "file_count, total_bytes, retry_count, max_retries, next_retry_at, error_message, staging_dir) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {s.ID, s.SourceID, s.SourceName, s.Status, s.Trigger, s.Message, s.StagedAt, s.FileCount,
                      s.TotalBytes, s.RetryCount, s.MaxRetries, s.NextRetryAt, s.ErrorMessage, s.StagingDir});
  if (!r.ok()) return r.error();
  return base::Status();
}

// Counters are replaced with the values in s, whereas AppendFiles adds to them, so s must carry
// the full current totals. The id is bound last because its placeholder stands last, in the WHERE
// clause.
base::Status StagingSessionRepo::UpdateSession(const base::Context& ctx, const StagingSession& s) {
  auto r = db_->Exec(ctx,
                     "UPDATE staging_sessions SET status = ?, started_at = ?, finished_at = ?, file_count = ?, "
                     "total_bytes = ?, retry_count = ?, max_retries = ?, next_retry_at = ?, error_message = ?, "
                     "staging_dir = ? WHERE id = ?",
                     {s.Status, s.StartedAt, s.FinishedAt, s.FileCount, s.TotalBytes, s.RetryCount, s.MaxRetries,
                      s.NextRetryAt, s.ErrorMessage, s.StagingDir, s.ID});
  if (!r.ok()) return r.error();
  return base::Status();
}

base::Result<StagingSession> StagingSessionRepo::GetSession(const base::Context& ctx, const std::string& id) {
  StagingSession s;
  base::Status st = db_->QueryRow(ctx, STAGING_COLUMNS "WHERE id = ?", {id}, [&](const Row& r) -> base::Status {
    s = ReadSession(r);
    return base::Status();
  });
  // A missing row is also a failed status, so it must be tested before the general check to get
  // its own message.
  if (base::Is(st, ErrNoRows)) return base::Errorf("staging session %s not found", id);
  if (!st.ok()) return st.error();
  return s;
}

// Both 0 and NULL mean no retry time, so such rows qualify at once. With now = 300, a retry time
// of 200 qualifies and 500 does not. Retry counts play no part here.
base::Result<std::vector<StagingSession>> StagingSessionRepo::ListPendingSessions(const base::Context& ctx, int64_t now,
                                                                                  int64_t limit) {
  return scanStagingSessions(*db_, ctx,
                             STAGING_COLUMNS
                             "WHERE status IN ('staged', 'pending') AND (next_retry_at = 0 OR next_retry_at IS NULL "
                             "OR next_retry_at <= ?) ORDER BY staged_at ASC LIMIT ?",
                             {now, limit});
}

// Needs at least one counted retry and one left: with max_retries 3, counts 1 and 2 qualify, 0 and
// 3 do not. For the same now, these rows also meet the ListPendingSessions condition.
base::Result<std::vector<StagingSession>> StagingSessionRepo::ListRetryableSessions(const base::Context& ctx,
                                                                                    int64_t now, int64_t limit) {
  return scanStagingSessions(*db_, ctx,
                             STAGING_COLUMNS
                             "WHERE status = 'staged' AND retry_count > 0 AND retry_count < max_retries AND "
                             "next_retry_at > 0 AND next_retry_at <= ? ORDER BY next_retry_at ASC LIMIT ?",
                             {now, limit});
}

// The finished_at > 0 test keeps out rows without a finish time, since 0 would otherwise lie
// before any positive cut-off. The cut-off itself is excluded.
base::Result<std::vector<StagingSession>> StagingSessionRepo::ListFinishedSessions(const base::Context& ctx,
                                                                                   int64_t cutoff, int64_t limit) {
  return scanStagingSessions(*db_, ctx,
                             STAGING_COLUMNS
                             "WHERE status IN ('completed', 'failed') AND finished_at > 0 AND finished_at < ? "
                             "ORDER BY finished_at ASC LIMIT ?",
                             {cutoff, limit});
}

// The number of deleted rows is not checked, so an unknown id succeeds. Only the row goes; the
// folder named in staging_dir is not touched here.
base::Status StagingSessionRepo::DeleteSession(const base::Context& ctx, const std::string& id) {
  auto r = db_->Exec(ctx, "DELETE FROM staging_sessions WHERE id = ?", {id});
  if (!r.ok()) return r.error();
  return base::Status();
}

// SQLite computes the sums within one UPDATE, so concurrent calls cannot overwrite each other's
// additions as a separate read and write could. A caller cannot tell from the status whether a row
// matched.
base::Status StagingSessionRepo::AppendFiles(const base::Context& ctx, const std::string& id, int64_t files,
                                             int64_t bytes) {
  auto r = db_->Exec(ctx,
                     "UPDATE staging_sessions SET file_count = file_count + ?, total_bytes = total_bytes + ? "
                     "WHERE id = ? AND status = 'staged'",
                     {files, bytes, id});
  if (!r.ok()) return base::Errorf("append files to session %s: %w", id, r.error());
  return base::Status();
}

}  // namespace tarnel::sqlite
