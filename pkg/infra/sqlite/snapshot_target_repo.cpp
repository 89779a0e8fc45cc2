// The snapshot_targets table, reading and maintenance side.
#include "pkg/infra/sqlite/snapshot_target_repo.h"

#include "pkg/base/format.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/int_list.h"
#include "pkg/infra/sqlite/rows.h"

namespace tarnel::sqlite {

namespace {

using snapshot::SnapshotTarget;

// Stands in for a limit of zero or less. SQLite reads a negative LIMIT as no limit at all, so
// passing one through would return the whole list.
constexpr int64_t kTargetPageLimit = 50;

// A macro, not a constant, so that it joins the neighbouring string literals at compile time. Its
// order is shared with the indexes in ReadTarget and the values bound in Create; a new column has
// to be added in those places, to the placeholders and to the count below.
#define TARGET_COLUMNS                                                                                           \
  "source_id, repo_path, snapshot_time, status, file_count, total_size, duration_ms, deleted_count, new_files, " \
  "changed_files, new_bytes, manifest_path, error, created_at, backfilled"
// Doubles as the index of a column selected after the list: the columns take 0 to 14, so the
// window count in ListByRepo is found at 15.
constexpr int kTargetColumnCount = 15;

// Reads by position, so it fits only queries whose select list begins with TARGET_COLUMNS.
SnapshotTarget ReadTarget(const Row& r) {
  SnapshotTarget t;
  t.SourceID = r.Int(0);
  t.RepoPath = r.Text(1);
  t.SnapshotTime = r.Int(2);
  t.Status = r.Text(3);
  t.FileCount = r.Int(4);
  t.TotalSize = r.Int(5);
  t.DurationMs = r.Int(6);
  t.DeletedCount = r.Int(7);
  t.NewFiles = r.Int(8);
  t.ChangedFiles = r.Int(9);
  t.NewBytes = r.Int(10);
  t.ManifestPath = r.Text(11);  // NULL reads as empty
  t.Error = r.Text(12);
  t.CreatedAt = r.Int(13);
  t.Backfilled = r.Int(14) == 1;
  return t;
}

// For queries that select just the three key columns, in this order. The other fields keep their
// defaults, so an empty status here means "not read", not a stored value.
SnapshotTarget ReadKey(const Row& r) {
  SnapshotTarget t;
  t.SourceID = r.Int(0);
  t.RepoPath = r.Text(1);
  t.SnapshotTime = r.Int(2);
  return t;
}

// Runs a query and turns each row into a target through the given reader, which must match the
// select list. A failure is wrapped with op, so callers pass its error on as it is; adding another
// prefix would name the operation twice.
base::Result<std::vector<SnapshotTarget>> QueryTargets(DB& db, const base::Context& ctx, std::string_view sql,
                                                       Args args, SnapshotTarget (*read)(const Row&),
                                                       std::string_view op) {
  auto rows = QueryAll(db, ctx, sql, args, read);
  if (!rows.ok()) return base::Error::Wrap(op, rows.error());
  return rows;
}

}  // namespace

std::shared_ptr<SnapshotTargetRepo> NewSnapshotTargetRepo(std::shared_ptr<DB> db) {
  return std::make_shared<SnapshotTargetRepo>(std::move(db));
}

// The path is normalised before it is bound, so two spellings of one path meet in the same key and
// the second is dropped as a duplicate. The conflict clause names that key alone: a violation of
// another constraint still comes back as an error. Since a skipped insert also returns success,
// the caller can't tell whether a row was written.
base::Status SnapshotTargetRepo::Create(const base::Context& ctx, const SnapshotTarget& t) {
  const std::string path = repository::normalizeRepoPath(t.RepoPath);
  auto r = db_->Exec(
      ctx,
      "INSERT INTO snapshot_targets (" TARGET_COLUMNS
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(source_id, repo_path, snapshot_time) DO NOTHING",
      {t.SourceID, path, t.SnapshotTime, t.Status, t.FileCount, t.TotalSize, t.DurationMs, t.DeletedCount, t.NewFiles,
       t.ChangedFiles, t.NewBytes, NullIfEmpty(t.ManifestPath), NullIfEmpty(t.Error), t.CreatedAt, t.Backfilled});
  if (!r.ok()) return base::Errorf("insert snapshot target: %w", r.error());
  return base::Status();
}

// Covers the repositories that hold this snapshot. The query sets no order, so a caller that needs
// one must sort.
base::Result<std::vector<SnapshotTarget>> SnapshotTargetRepo::ListBySnapshot(const base::Context& ctx,
                                                                             int64_t source_id, int64_t snapshot_time) {
  return QueryTargets(*db_, ctx,
                      "SELECT " TARGET_COLUMNS " FROM snapshot_targets WHERE source_id = ? AND snapshot_time = ?",
                      {source_id, snapshot_time}, ReadTarget, "query snapshot targets");
}

// The times travel as one JSON text that json_each expands into rows, so the statement keeps two
// parameters however many times are asked for. A time without targets gets no entry in the map:
// asking for 10, 30 and 99 with rows at 10 and 30 gives two keys. Order within a group is not
// defined.
base::Result<std::map<int64_t, std::vector<SnapshotTarget>>> SnapshotTargetRepo::ListBySource(
    const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& times) {
  std::map<int64_t, std::vector<SnapshotTarget>> out;
  if (times.empty()) return out;
  const std::string list = IntListJSON(times);
  auto rows = QueryTargets(*db_, ctx,
                           "SELECT " TARGET_COLUMNS
                           " FROM snapshot_targets WHERE source_id = ? AND snapshot_time IN (SELECT value FROM "
                           "json_each(?))",
                           {source_id, list}, ReadTarget, "query snapshot targets by source");
  if (!rows.ok()) return rows.error();
  for (auto& t : *rows) out[t.SnapshotTime].push_back(std::move(t));
  return out;
}

// The window count is worked out before LIMIT and OFFSET apply, so each returned row carries the
// full number of matches and one query serves both page and total. An offset at or past the end
// returns no row, and with it no total. Back-filled rows are listed and counted.
base::Result<snapshot::SnapshotTargetPage> SnapshotTargetRepo::ListByRepo(const base::Context& ctx, int64_t source_id,
                                                                          const std::string& repo_path,
                                                                          const snapshot::ListOptions& opts) {
  const std::string path = repository::normalizeRepoPath(repo_path);
  const int64_t limit = opts.Limit <= 0 ? kTargetPageLimit : opts.Limit;
  snapshot::SnapshotTargetPage page;
  base::Status st = db_->Query(ctx,
                               "SELECT " TARGET_COLUMNS
                               ", COUNT(*) OVER () FROM snapshot_targets WHERE source_id = ? AND repo_path = ? "
                               "ORDER BY snapshot_time DESC LIMIT ? OFFSET ?",
                               {source_id, path, limit, opts.Offset}, [&](const Row& r) -> base::Status {
                                 page.Items.push_back(ReadTarget(r));
                                 page.Total = r.Int(kTargetColumnCount);
                                 return base::Status();
                               });
  if (!st.ok()) return base::Errorf("query snapshot targets by repo: %w", st.error());
  // With six matches, offset 1 and two rows give 3 < 6, so more follow; offset 4 and two rows give
  // 6 < 6, which is false.
  page.HasMore = opts.Offset + static_cast<int64_t>(page.Items.size()) < page.Total;
  return page;
}

// Can be lower than the total of ListByRepo for the same path, which includes back-filled rows:
// five ordinary rows and one back-filled give 5 here and 6 there. COUNT yields a row even when
// nothing matches, so an unknown path gives 0 and no error.
base::Result<int64_t> SnapshotTargetRepo::CountByRepo(const base::Context& ctx, int64_t source_id,
                                                      const std::string& repo_path) {
  const std::string path = repository::normalizeRepoPath(repo_path);
  int64_t n = 0;
  base::Status st = db_->QueryRow(
      ctx, "SELECT COUNT(*) FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND backfilled = 0",
      {source_id, path}, [&](const Row& r) -> base::Status {
        n = r.Int(0);
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("count snapshot targets: %w", st.error());
  return n;
}

// Callers must pass the path as stored; another spelling gives an empty list, not an error.
// Back-filled rows are included.
base::Result<std::vector<int64_t>> SnapshotTargetRepo::ListSnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                                         const std::string& repo_path) {
  std::vector<int64_t> out;
  base::Status st = db_->Query(
      ctx, "SELECT snapshot_time FROM snapshot_targets WHERE source_id = ? AND repo_path = ? ORDER BY snapshot_time",
      {source_id, repo_path}, [&](const Row& r) -> base::Status {
        out.push_back(r.Int(0));
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("list snapshot times: %w", st.error());
  return out;
}

// Returns the number of rows removed, so times without a row don't count. An empty list ends
// before the database is touched and gives 0.
base::Result<int64_t> SnapshotTargetRepo::DeleteBySnapshot(const base::Context& ctx, int64_t source_id,
                                                           const std::string& repo_path,
                                                           const std::vector<int64_t>& times) {
  if (times.empty()) return int64_t{0};
  const std::string path = repository::normalizeRepoPath(repo_path);
  const std::string list = IntListJSON(times);
  auto r = db_->Exec(ctx,
                     "DELETE FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND snapshot_time IN "
                     "(SELECT value FROM json_each(?))",
                     {source_id, path, list});
  if (!r.ok()) return base::Errorf("delete snapshot targets: %w", r.error());
  return r->RowsAffected;
}

// The keys have to be read before the update, because afterwards the rows are no longer "syncing"
// and can't be told from other errors. The returned targets therefore describe rows as they were
// found, with no status filled in.
base::Result<std::vector<SnapshotTarget>> SnapshotTargetRepo::ResetStuckSyncing(const base::Context& ctx,
                                                                                std::chrono::nanoseconds age) {
  // Worked out once and bound to both statements, so they share one bound. Creation times are
  // compared in microseconds: an age of one hour takes 3,600,000,000 off the current time. The
  // comparison is strict, so a row created exactly at the cut-off stays as it is.
  const int64_t cutoff = base::Now().UnixMicro() - std::chrono::duration_cast<std::chrono::microseconds>(age).count();
  auto stuck = QueryTargets(*db_, ctx,
                            "SELECT source_id, repo_path, snapshot_time FROM snapshot_targets WHERE status = "
                            "'syncing' AND created_at < ?",
                            {cutoff}, ReadKey, "query stuck syncing targets");
  if (!stuck.ok()) return stuck.error();
  // Nothing was found, so the write is skipped.
  if (stuck->empty()) return stuck;
  // The update repeats the condition: a row that meets it between the two
  // statements is updated but not returned.
  auto r = db_->Exec(ctx,
                     "UPDATE snapshot_targets SET status = 'error', error = ? WHERE status = 'syncing' AND "
                     "created_at < ?",
                     {kStuckSyncingError, cutoff});
  if (!r.ok()) return base::Errorf("reset stuck syncing targets: %w", r.error());
  return stuck;
}

// Both failure words count as failed. ResetStuckSyncing writes 'error', so the cloud and peer
// uploads it recovers appear here afterwards. Paths with another scheme and local paths are left
// out.
base::Result<std::vector<SnapshotTarget>> SnapshotTargetRepo::ListFailedCloud(const base::Context& ctx) {
  // LIKE compares ASCII letters without regard to case.
  return QueryTargets(*db_, ctx,
                      "SELECT source_id, repo_path, snapshot_time FROM snapshot_targets WHERE status IN ('failed', "
                      "'error') AND (repo_path LIKE 'cloud://%' OR repo_path LIKE 'peer://%')",
                      {}, ReadKey, "query failed cloud targets");
}

}  // namespace tarnel::sqlite
