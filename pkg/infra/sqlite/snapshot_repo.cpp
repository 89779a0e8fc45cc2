// The snapshots table and the writing side of snapshot_targets.
#include "pkg/infra/sqlite/snapshot_repo.h"

#include "pkg/base/format.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/int_list.h"
#include "pkg/infra/sqlite/rows.h"

namespace tarnel::sqlite {

namespace {

using snapshot::ListOptions;
using snapshot::Snapshot;
using snapshot::SnapshotPage;
using snapshot::SnapshotTarget;
using snapshot::SubSnapshot;

constexpr int64_t kDefaultPageLimit = 50;

// A macro, so the text joins neighbouring string literals at compile time. Queries using it must
// alias snapshots as s, and the column order must match the indexes in ReadSnapshot.
#define SNAPSHOT_COLUMNS                                                                                        \
  "s.id, s.source_id, s.snapshot_time, s.file_count, s.dir_count, s.deleted_count, s.total_size, s.new_files, " \
  "s.changed_files, s.new_bytes, s.duration_ms, s.status, s.trigger, s.created_at"
// Doubles as the index of the first column after the list: the snapshot fills columns 0 to 13, and
// QueryPage reads the total from column 14. Adding a column to the macro means raising this too.
constexpr int kSnapshotColumnCount = 14;

// Reads by position, so it fits only rows whose select list starts with SNAPSHOT_COLUMNS.
Snapshot ReadSnapshot(const Row& r) {
  Snapshot s;
  s.ID = r.Int(0);
  s.SourceID = r.Int(1);
  s.Timestamp = r.Int(2);
  s.FileCount = r.Int(3);
  s.DirCount = r.Int(4);
  s.DeletedCount = r.Int(5);
  s.TotalSize = r.Int(6);
  s.NewFiles = r.Int(7);
  s.ChangedFiles = r.Int(8);
  s.NewBytes = r.Int(9);
  s.DurationMs = r.Int(10);
  s.Status = r.Text(11);
  s.Trigger = r.Text(12);
  s.CreatedAt = r.Int(13);
  return s;
}

// Replacing such limits matters because SQLite treats a negative LIMIT as no limit at all and a
// LIMIT of 0 as no rows.
int64_t PageLimit(const ListOptions& o) { return o.Limit <= 0 ? kDefaultPageLimit : o.Limit; }

// One page and the filtered total, carried on every row by an uncorrelated
// count that SQLite evaluates once per statement (a window count would read
// every matching row before the first one is returned). The page and its
// total come from one statement, so they always agree.
base::Result<SnapshotPage> QueryPage(DB& db, const base::Context& ctx, std::string_view sql, Args args,
                                     const ListOptions& opts, std::string_view op) {
  SnapshotPage page;
  base::Status st = db.Query(ctx, sql, args, [&](const Row& r) -> base::Status {
    page.Items.push_back(ReadSnapshot(r));
    page.Total = r.Int(kSnapshotColumnCount);
    return base::Status();
  });
  if (!st.ok()) return base::Error::Wrap(op, st.error());
  // With a total of 120, offset 50 and 50 items give 100 < 120, so more follow; offset 100 and 20
  // items give 120 < 120, so this is the last page. The cast keeps the sum signed.
  page.HasMore = opts.Offset + static_cast<int64_t>(page.Items.size()) < page.Total;
  return page;
}

// A write through withRetry. The statement's failure is wrapped with op; so
// is the context's error when it ends while waiting between attempts, unless
// bare_ctx_error is set.
base::Result<ExecResult> Write(DB& db, const base::Context& ctx, std::string_view sql, Args args, std::string_view op,
                               bool bare_ctx_error = false) {
  // Lives outside the lambda because the lambda may run several times; only a successful attempt
  // fills it.
  ExecResult res;
  bool statement_failed = false;
  base::Status st = withRetry(ctx, [&]() -> base::Status {
    // args is passed without being moved from, since a further attempt has to bind the same
    // values.
    auto r = db.Exec(ctx, sql, args);
    if (!r.ok()) {
      statement_failed = true;
      return r.error();
    }
    statement_failed = false;
    res = *r;
    return base::Status();
  });
  if (!st.ok()) {
    if (bare_ctx_error && !statement_failed) return st.error();
    return base::Error::Wrap(op, st.error());
  }
  return res;
}

}  // namespace

std::shared_ptr<SnapshotRepo> NewSnapshotRepo(std::shared_ptr<DB> db) {
  return std::make_shared<SnapshotRepo>(std::move(db));
}

// source_id binds twice because the count subquery, in the select list, has its own placeholder
// ahead of the outer WHERE. Snapshot times are unique within a source, so the order leaves no
// ties, and successive offsets neither repeat nor skip rows while the table is unchanged.
base::Result<SnapshotPage> SnapshotRepo::List(const base::Context& ctx, int64_t source_id, const ListOptions& opts) {
  return QueryPage(*db_, ctx,
                   "SELECT " SNAPSHOT_COLUMNS
                   ", (SELECT COUNT(*) FROM snapshots c WHERE c.source_id = ?) FROM snapshots s "
                   "WHERE s.source_id = ? ORDER BY s.snapshot_time DESC LIMIT ? OFFSET ?",
                   {source_id, source_id, PageLimit(opts), opts.Offset}, opts, "query snapshots");
}

// EXISTS filters without joining, so a snapshot cannot appear more than once. The filter is
// written twice, on alias c for the count and on s for the page; the two must stay alike, or Total
// and HasMore would describe a different set from Items. Source and path are bound once for each
// copy, count first.
base::Result<SnapshotPage> SnapshotRepo::ListForRepo(const base::Context& ctx, int64_t source_id,
                                                     const std::string& repo_path, const ListOptions& opts) {
  // CreateTarget and UpsertTarget store the normalized path, so the lookup has to normalize too or
  // a differently spelled path would find nothing.
  const std::string path = repository::normalizeRepoPath(repo_path);
  return QueryPage(*db_, ctx,
                   "SELECT " SNAPSHOT_COLUMNS
                   ", (SELECT COUNT(*) FROM snapshots c WHERE c.source_id = ? AND EXISTS (SELECT 1 FROM "
                   "snapshot_targets t WHERE t.source_id = c.source_id AND t.snapshot_time = c.snapshot_time AND "
                   "t.repo_path = ?)) FROM snapshots s WHERE s.source_id = ? AND EXISTS (SELECT 1 FROM "
                   "snapshot_targets t WHERE t.source_id = s.source_id AND t.snapshot_time = s.snapshot_time AND "
                   "t.repo_path = ?) ORDER BY s.snapshot_time DESC LIMIT ? OFFSET ?",
                   {source_id, path, source_id, path, PageLimit(opts), opts.Offset}, opts, "query snapshots for repo");
}

base::Result<std::vector<Snapshot>> SnapshotRepo::ListAll(const base::Context& ctx) {
  std::vector<Snapshot> out;
  // There is no source filter, so runs of different sources interleave by time, and two sources
  // with the same time come in no set order. The whole table is loaded into memory.
  base::Status st = db_->Query(ctx, "SELECT " SNAPSHOT_COLUMNS " FROM snapshots s ORDER BY s.snapshot_time ASC", {},
                               [&](const Row& r) -> base::Status {
                                 out.push_back(ReadSnapshot(r));
                                 return base::Status();
                               });
  if (!st.ok()) return base::Errorf("query all snapshots: %w", st.error());
  return out;
}

base::Result<int64_t> SnapshotRepo::Count(const base::Context& ctx, int64_t source_id) {
  return CountOf(*db_, ctx, "SELECT COUNT(*) FROM snapshots WHERE source_id = ?", {source_id}, "count snapshots");
}

base::Result<int64_t> SnapshotRepo::CountAll(const base::Context& ctx) {
  return CountOf(*db_, ctx, "SELECT COUNT(*) FROM snapshots", {}, "count all snapshots");
}

base::Result<bool> SnapshotRepo::ExistsByTime(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) {
  // SELECT EXISTS yields exactly one row holding 0 or 1, which lets the counting helper read it,
  // and SQLite can stop at the first match instead of counting.
  auto n = CountOf(*db_, ctx, "SELECT EXISTS (SELECT 1 FROM snapshots WHERE source_id = ? AND snapshot_time = ?)",
                   {source_id, snapshot_time}, "check snapshot exists");
  if (!n.ok()) return n.error();
  return *n != 0;
}

// A snapshot without target rows and one that does not exist both give an empty list, not an
// error; ExistsByTime tells them apart.
base::Result<std::vector<SubSnapshot>> SnapshotRepo::GetDetails(const base::Context& ctx, int64_t source_id,
                                                                int64_t snapshot_time) {
  std::vector<SubSnapshot> out;
  base::Status st = db_->Query(
      ctx,
      "SELECT repo_path, snapshot_time, status, file_count, total_size, duration_ms, deleted_count, new_files, "
      "changed_files, new_bytes, manifest_path, error FROM snapshot_targets WHERE source_id = ? AND snapshot_time = ?",
      {source_id, snapshot_time}, [&](const Row& r) -> base::Status {
        // Indexes follow the SELECT list above, whose order differs from that of the insert
        // statements in CreateTarget and UpsertTarget.
        SubSnapshot s;
        s.RepoPath = r.Text(0);
        s.SnapshotTime = r.Int(1);
        s.Status = r.Text(2);
        s.FileCount = r.Int(3);
        s.TotalSize = r.Int(4);
        s.DurationMs = r.Int(5);
        s.DeletedCount = r.Int(6);
        s.NewFiles = r.Int(7);
        s.ChangedFiles = r.Int(8);
        s.NewBytes = r.Int(9);
        s.ManifestPath = r.Text(10);  // NULL reads as empty
        s.Error = r.Text(11);
        out.push_back(std::move(s));
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("query snapshot targets: %w", st.error());
  return out;
}

// Relies on the affected row count to tell a fresh insert from an ignored one, then uses
// ExistsByTime to decide whether the ignored case was a harmless repeat.
base::Status SnapshotRepo::Create(const base::Context& ctx, Snapshot* s) {
  auto r = Write(*db_, ctx,
                 "INSERT OR IGNORE INTO snapshots (source_id, snapshot_time, file_count, dir_count, deleted_count, "
                 "total_size, new_files, changed_files, new_bytes, duration_ms, status, trigger, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {s->SourceID, s->Timestamp, s->FileCount, s->DirCount, s->DeletedCount, s->TotalSize, s->NewFiles,
                  s->ChangedFiles, s->NewBytes, s->DurationMs, s->Status, s->Trigger, s->CreatedAt},
                 "insert snapshot");
  if (!r.ok()) return r.error();
  // The count must be checked before the id is used: an ignored insert leaves SQLite's last insert
  // id at the value of some earlier insert.
  if (r->RowsAffected > 0) {
    s->ID = r->LastInsertID;
    return base::Status();
  }
  // Nothing inserted: either the run is already recorded, or the row was
  // refused for another reason that the ignore clause swallowed.
  auto exists = ExistsByTime(ctx, s->SourceID, s->Timestamp);
  if (!exists.ok()) return base::Errorf("insert snapshot: %w", exists.error());
  // On a repeat, s->ID is left as the caller had it; the id of the stored row is not loaded, and
  // differing counters in s are not saved.
  if (*exists) return base::Status();
  return base::Errorf("insert snapshot: source %d not found (foreign key violation)", s->SourceID);
}

// Touches only the file count and total size; the other counters and the status stay. The affected
// row count is dropped, so updating a snapshot that does not exist also succeeds.
base::Status SnapshotRepo::UpdateStats(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                       int64_t file_count, int64_t total_size) {
  auto r =
      Write(*db_, ctx, "UPDATE snapshots SET file_count = ?, total_size = ? WHERE source_id = ? AND snapshot_time = ?",
            {file_count, total_size, source_id, snapshot_time}, "update snapshot stats");
  // Both branches of the conditional need one type, hence the explicit Status around the error.
  return r.ok() ? base::Status() : base::Status(r.error());
}

// Returns the number of rows removed, which can be less than the length of times. IN tests each
// row once, so a repeated time does not count twice: times 5 and 5 remove one row and return 1.
base::Result<int64_t> SnapshotRepo::DeleteBySourceAndTimestamps(const base::Context& ctx, int64_t source_id,
                                                                const std::vector<int64_t>& times) {
  if (times.empty()) return int64_t{0};
  // One JSON array stands for the whole list, which keeps the statement text constant for lists of
  // differing length.
  const std::string list = IntListJSON(times);
  auto r = Write(*db_, ctx,
                 "DELETE FROM snapshots WHERE source_id = ? AND snapshot_time IN (SELECT value FROM json_each(?))",
                 {source_id, list}, "delete snapshots", /*bare_ctx_error=*/true);
  if (!r.ok()) return r.error();
  return r->RowsAffected;
}

// DO NOTHING covers only a clash on the named key; other constraint failures still come back as
// errors, unlike the broader OR IGNORE in Create. Success does not reveal whether a row was added.
// An empty manifest path or error goes through NullIfEmpty, and GetDetails reads a NULL back as
// empty.
base::Status SnapshotRepo::CreateTarget(const base::Context& ctx, const SnapshotTarget& t) {
  const std::string path = repository::normalizeRepoPath(t.RepoPath);
  auto r = Write(
      *db_, ctx,
      "INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status, file_count, total_size, "
      "duration_ms, deleted_count, new_files, changed_files, new_bytes, manifest_path, error, created_at, "
      "backfilled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(source_id, repo_path, snapshot_time) DO NOTHING",
      {t.SourceID, path, t.SnapshotTime, t.Status, t.FileCount, t.TotalSize, t.DurationMs, t.DeletedCount, t.NewFiles,
       t.ChangedFiles, t.NewBytes, NullIfEmpty(t.ManifestPath), NullIfEmpty(t.Error), t.CreatedAt, t.Backfilled},
      "insert snapshot target");
  return r.ok() ? base::Status() : base::Status(r.error());
}

// The statement writes backfilled as a literal 0 on insert and update, so t.Backfilled is ignored
// and 14 values serve 15 columns. On an update t.Error and t.CreatedAt have no effect, being
// absent from the SET list, whereas an empty manifest path does replace a stored one.
base::Status SnapshotRepo::UpsertTarget(const base::Context& ctx, const SnapshotTarget& t) {
  const std::string path = repository::normalizeRepoPath(t.RepoPath);
  auto r =
      Write(*db_, ctx,
            "INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status, file_count, total_size, "
            "duration_ms, deleted_count, new_files, changed_files, new_bytes, manifest_path, error, created_at, "
            "backfilled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
            "ON CONFLICT(source_id, repo_path, snapshot_time) DO UPDATE SET backfilled = 0, "
            "status = excluded.status, file_count = excluded.file_count, total_size = excluded.total_size, "
            "duration_ms = excluded.duration_ms, manifest_path = excluded.manifest_path, "
            "deleted_count = excluded.deleted_count, new_files = excluded.new_files, "
            "changed_files = excluded.changed_files, new_bytes = excluded.new_bytes",
            {t.SourceID, path, t.SnapshotTime, t.Status, t.FileCount, t.TotalSize, t.DurationMs, t.DeletedCount,
             t.NewFiles, t.ChangedFiles, t.NewBytes, NullIfEmpty(t.ManifestPath), NullIfEmpty(t.Error), t.CreatedAt},
            "upsert snapshot target");
  return r.ok() ? base::Status() : base::Status(r.error());
}

// Changes the status alone and, unlike UpsertTarget, leaves the back-filled mark as it is. The
// status text is stored without being checked here, and a key that matches no row still succeeds.
base::Status SnapshotRepo::UpdateTargetStatus(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                              int64_t snapshot_time, const std::string& status) {
  const std::string path = repository::normalizeRepoPath(repo_path);
  auto r = Write(*db_, ctx,
                 "UPDATE snapshot_targets SET status = ? WHERE source_id = ? AND repo_path = ? AND snapshot_time = ?",
                 {status, source_id, path, snapshot_time}, "update snapshot target status");
  return r.ok() ? base::Status() : base::Status(r.error());
}

// Once a target row is gone, ListForRepo stops returning that snapshot for this repository, while
// List and Count still include it because the snapshots row remains.
base::Result<int64_t> SnapshotRepo::DeleteByTime(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path, const std::vector<int64_t>& times) {
  // Returns before normalizing the path or reaching the database, since an empty list can match no
  // row.
  if (times.empty()) return int64_t{0};
  const std::string path = repository::normalizeRepoPath(repo_path);
  const std::string list = IntListJSON(times);
  auto r = Write(*db_, ctx,
                 "DELETE FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND snapshot_time IN "
                 "(SELECT value FROM json_each(?))",
                 {source_id, path, list}, "delete snapshot targets by time", /*bare_ctx_error=*/true);
  if (!r.ok()) return r.error();
  return r->RowsAffected;
}

}  // namespace tarnel::sqlite
