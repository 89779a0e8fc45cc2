// The pending_syncs table.
#include "pkg/infra/sqlite/pending_sync_repo.h"

#include "pkg/base/time.h"
#include "pkg/infra/sqlite/rows.h"

namespace tarnel::sqlite {

namespace {

// ReadRow picks columns by position, so this order and its indexes must change together. The
// trailing space lets a WHERE or ORDER BY literal follow directly, since adjacent string literals
// join into one statement.
#define PENDING_SYNC_COLUMNS                                                                                  \
  "SELECT id, source_id, repo_path, snapshot_id, status, retry_count, last_retry_at, error_msg, created_at, " \
  "error_kind FROM pending_syncs "

// Column 3, snapshot_id, lands in SnapshotTimestamp. Queries that use this mapper must start from
// PENDING_SYNC_COLUMNS.
sync::PendingSync ReadRow(const Row& r) {
  sync::PendingSync p;
  p.ID = r.Int(0);
  p.SourceID = r.Int(1);
  p.RepoPath = r.Text(2);
  p.SnapshotTimestamp = r.Text(3);
  p.Status = r.Text(4);
  p.RetryCount = r.Int(5);
  // A NULL time leaves LastRetryAt unset, which keeps a row without a recorded retry apart from
  // one retried at time 0.
  if (!r.IsNull(6)) p.LastRetryAt = r.Int(6);
  p.ErrorMsg = r.Text(7);  // NULL reads as empty
  p.CreatedAt = r.Int(8);
  p.ErrorKind = r.Text(9);
  return p;
}

// Runs a list query; its failure is wrapped with the operation's text.
base::Result<std::vector<sync::PendingSync>> scanPendingSyncs(DB& db, const base::Context& ctx, std::string_view sql,
                                                              Args args, std::string_view op) {
  auto rows = QueryAll(db, ctx, sql, args, ReadRow);
  // The operation's text goes in front of the database error, so callers can tell which list
  // failed.
  if (!rows.ok()) return base::Error::Wrap(op, rows.error());
  return rows;
}

}  // namespace

// The repository shares ownership of the database handle, so the handle lives at least as long as
// the repository.
std::shared_ptr<PendingSyncRepo> NewPendingSyncRepo(std::shared_ptr<DB> db) {
  return std::make_shared<PendingSyncRepo>(std::move(db));
}

// A conflict on the three key columns counts as success, and the row already there keeps its
// status, error and creation time. RetryCount and LastRetryAt of the record are not written; a new
// row gets the table's defaults for them.
base::Status PendingSyncRepo::Create(const base::Context& ctx, sync::PendingSync* p) {
  auto r =
      db_->Exec(ctx,
                "INSERT INTO pending_syncs (source_id, repo_path, snapshot_id, status, error_msg, created_at, "
                "error_kind) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(source_id, repo_path, snapshot_id) DO "
                "NOTHING",
                {p->SourceID, p->RepoPath, p->SnapshotTimestamp, p->Status, p->ErrorMsg, p->CreatedAt, p->ErrorKind});
  if (!r.ok()) return base::Errorf("pending_sync create: %w", r.error());
  return base::Status();
}

// The row callback copies the mapped record into p before the query returns.
base::Result<sync::PendingSync> PendingSyncRepo::GetByID(const base::Context& ctx, int64_t id) {
  sync::PendingSync p;
  base::Status st = db_->QueryRow(ctx, PENDING_SYNC_COLUMNS "WHERE id = ?", {id}, [&](const Row& r) -> base::Status {
    p = ReadRow(r);
    return base::Status();
  });
  // This check must come before the general one, because a missing row is also a failed status. It
  // gives the caller a message with the id, such as "pending sync 42 not found".
  if (base::Is(st, ErrNoRows)) return base::Error(base::Format("pending sync %d not found", id));
  if (!st.ok()) return base::Errorf("pending_sync get by id: %w", st.error());
  return p;
}

// Status is matched exactly and spans all sources. The limit goes straight to SQLite, where 0
// gives no rows and a negative number means no limit.
base::Result<std::vector<sync::PendingSync>> PendingSyncRepo::ListByStatus(const base::Context& ctx,
                                                                           const sync::PendingSyncStatus& status,
                                                                           int64_t limit) {
  return scanPendingSyncs(*db_, ctx, PENDING_SYNC_COLUMNS "WHERE status = ? ORDER BY created_at ASC LIMIT ?",
                          {status, limit}, "pending_sync list by status");
}

base::Result<std::vector<sync::PendingSync>> PendingSyncRepo::ListBySource(const base::Context& ctx,
                                                                           int64_t source_id) {
  return scanPendingSyncs(*db_, ctx, PENDING_SYNC_COLUMNS "WHERE source_id = ? ORDER BY created_at DESC", {source_id},
                          "pending_sync list by source");
}

// Only 'complete' is left out, so abandoned rows are listed too, and rows of all sources that use
// the path are mixed.
base::Result<std::vector<sync::PendingSync>> PendingSyncRepo::ListByRepo(const base::Context& ctx,
                                                                         const std::string& repo_path) {
  return scanPendingSyncs(*db_, ctx,
                          PENDING_SYNC_COLUMNS "WHERE repo_path = ? AND status != 'complete' ORDER BY created_at ASC",
                          {repo_path}, "pending_sync list by repo");
}

// The id breaks ties between equal creation times. Without it the order of such rows would be
// open, and neighbouring pages could repeat or skip one. For six rows f, a, c, b, d, e, limit 2
// with offset 1 gives a and c.
base::Result<std::vector<sync::PendingSync>> PendingSyncRepo::ListAll(const base::Context& ctx, int64_t limit,
                                                                      int64_t offset) {
  return scanPendingSyncs(*db_, ctx, PENDING_SYNC_COLUMNS "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                          {limit, offset}, "pending_sync list all");
}

// Error text and kind are overwritten on each call, so empty arguments clear an earlier failure.
// The retry count and last retry time stay as they are. An unknown id matches no row and still
// returns success.
base::Status PendingSyncRepo::UpdateStatus(const base::Context& ctx, int64_t id, const sync::PendingSyncStatus& status,
                                           const std::string& error_text, const std::string& error_kind) {
  auto r = db_->Exec(ctx, "UPDATE pending_syncs SET status = ?, error_msg = ?, error_kind = ? WHERE id = ?",
                     {status, error_text, error_kind, id});
  if (!r.ok()) return base::Errorf("pending_sync update status: %w", r.error());
  return base::Status();
}

base::Status PendingSyncRepo::IncrementRetry(const base::Context& ctx, int64_t id, const std::string& error_text,
                                             const std::string& error_kind) {
  // Retry times are stored in microseconds since the Unix epoch.
  const int64_t now = base::Now().UnixMicro();
  // The database adds the 1 within the UPDATE, so two callers cannot both read the same old count
  // and lose an attempt. The status becomes 'pending' whatever it was before.
  auto r = db_->Exec(ctx,
                     "UPDATE pending_syncs SET retry_count = retry_count + 1, last_retry_at = ?, error_msg = ?, "
                     "error_kind = ?, status = 'pending' WHERE id = ?",
                     {now, error_text, error_kind, id});
  if (!r.ok()) return base::Errorf("pending_sync increment retry: %w", r.error());
  return base::Status();
}

base::Result<sync::PendingSync> PendingSyncRepo::UpsertForRetry(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo_path,
                                                                const std::string& snapshot_timestamp,
                                                                const std::string& error_text) {
  // On a conflict the row keeps its id and created_at, while its retry history and error kind are
  // cleared: an abandoned row with 5 retries becomes pending with 0. The name excluded stands for
  // the values the INSERT tried to write. A new row takes the table's defaults for the columns not
  // named here.
  auto r =
      db_->Exec(ctx,
                "INSERT INTO pending_syncs (source_id, repo_path, snapshot_id, status, error_msg) VALUES (?, ?, ?, "
                "'pending', ?) ON CONFLICT(source_id, repo_path, snapshot_id) DO UPDATE SET status = 'pending', "
                "retry_count = 0, last_retry_at = NULL, error_msg = excluded.error_msg, error_kind = ''",
                {source_id, repo_path, snapshot_timestamp, error_text});
  if (!r.ok()) return base::Errorf("pending_sync upsert for retry: %w", r.error());
  sync::PendingSync p;
  // The key columns find the row in both cases; the last inserted id would not help when the
  // statement updated an existing row.
  base::Status st = db_->QueryRow(ctx, PENDING_SYNC_COLUMNS "WHERE source_id = ? AND repo_path = ? AND snapshot_id = ?",
                                  {source_id, repo_path, snapshot_timestamp}, [&](const Row& row) -> base::Status {
                                    p = ReadRow(row);
                                    return base::Status();
                                  });
  if (!st.ok()) return base::Errorf("pending_sync upsert re-read: %w", st.error());
  return p;
}

// Success does not prove that a row existed, since deleting an unknown id is no error.
base::Status PendingSyncRepo::Delete(const base::Context& ctx, int64_t id) {
  auto r = db_->Exec(ctx, "DELETE FROM pending_syncs WHERE id = ?", {id});
  if (!r.ok()) return base::Errorf("pending_sync delete: %w", r.error());
  return base::Status();
}

// The comparison is case-sensitive: "Pending" does not count rows stored as "pending".
base::Result<int64_t> PendingSyncRepo::CountByStatus(const base::Context& ctx, const sync::PendingSyncStatus& status) {
  return CountOf(*db_, ctx, "SELECT COUNT(*) FROM pending_syncs WHERE status = ?", {status},
                 "pending_sync count by status");
}

base::Result<int64_t> PendingSyncRepo::Count(const base::Context& ctx) {
  return CountOf(*db_, ctx, "SELECT COUNT(*) FROM pending_syncs", {}, "pending_sync count");
}

}  // namespace tarnel::sqlite
