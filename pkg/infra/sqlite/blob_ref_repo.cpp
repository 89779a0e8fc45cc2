// The snapshot blob reference table.
#include "pkg/infra/sqlite/blob_ref_repo.h"

#include "pkg/base/format.h"
#include "pkg/infra/sqlite/int_list.h"

namespace tarnel::sqlite {

// The repository shares ownership of the handle, so the DB object lives at least as long as the
// repository does.
std::shared_ptr<SnapshotBlobRefRepo> NewSnapshotBlobRefRepo(std::shared_ptr<DB> db) {
  return std::make_shared<SnapshotBlobRefRepo>(std::move(db));
}

base::Status SnapshotBlobRefRepo::InsertBatch(const base::Context& ctx, const std::vector<SnapshotBlobRef>& refs) {
  // An empty batch succeeds without opening a transaction, so it does not touch the database at
  // all.
  if (refs.empty()) return base::Status();
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return base::Errorf("begin tx: %w", tx.error());
  for (const auto& ref : refs) {
    // OR IGNORE passes over a row that breaks a uniqueness rule and the loop goes on; other
    // failures, such as a trigger that raises ABORT, still end the batch.
    auto r = (*tx)->Exec(ctx,
                         "INSERT OR IGNORE INTO snapshot_blob_refs (source_id, snapshot_time, repo_path, blob_hash, "
                         "blob_size) VALUES (?, ?, ?, ?, ?)",
                         {ref.SourceID, ref.SnapshotTime, ref.RepoPath, ref.BlobHash, ref.BlobSize});
    // Leaving the scope rolls the transaction back: no row of the batch stays.
    if (!r.ok()) return base::Errorf("insert ref: %w", r.error());
  }
  // Rows become permanent only here, and a failed commit is returned to the caller as it is,
  // without a prefix.
  return (*tx)->Commit();
}

base::Result<int64_t> SnapshotBlobRefRepo::DeleteBySnapshot(const base::Context& ctx, int64_t source_id,
                                                            int64_t snapshot_time, const std::string& repo_path) {
  // One statement, so the rows go together or not at all. Matching nothing is a success that
  // returns 0.
  auto r = db_->Exec(ctx, "DELETE FROM snapshot_blob_refs WHERE source_id = ? AND snapshot_time = ? AND repo_path = ?",
                     {source_id, snapshot_time, repo_path});
  if (!r.ok()) return base::Errorf("delete refs: %w", r.error());
  return r->RowsAffected;
}

base::Result<int64_t> SnapshotBlobRefRepo::GetBlobCountForSnapshot(const base::Context& ctx, int64_t source_id,
                                                                   int64_t snapshot_time,
                                                                   const std::string& repo_path) {
  int64_t n = 0;
  // COUNT without GROUP BY yields one row even when nothing matches, so an unknown snapshot gives
  // 0 and not a no-rows error.
  base::Status st = db_->QueryRow(
      ctx, "SELECT COUNT(*) FROM snapshot_blob_refs WHERE source_id = ? AND snapshot_time = ? AND repo_path = ?",
      {source_id, snapshot_time, repo_path}, [&](const Row& r) -> base::Status {
        n = r.Int(0);
        return base::Status();
      });
  if (!st.ok()) return st.error();
  return n;
}

base::Result<snapshot::SpaceEstimate> SnapshotBlobRefRepo::EstimateSpaceForDeletion(const base::Context& ctx,
                                                                                    int64_t source_id,
                                                                                    const std::vector<int64_t>& times,
                                                                                    const std::string& repo_path) {
  snapshot::SpaceEstimate e;
  // With no times there is nothing to select: all figures stay zero and no query runs.
  if (times.empty()) return e;
  // Carries the fourth result column out of the callback; it is needed only to derive
  // ReclaimableBytes below.
  int64_t shared_bytes = 0;
  // sel: each hash of the selection with its largest size, read through the
  // key (the "+" keeps the planner off the hash index, which would scan the
  // whole repository); shared: whether a row of the repository outside the
  // selection references the hash too, found through the (repo_path,
  // blob_hash) index and materialised so that it runs once per hash.
  base::Status st = db_->QueryRow(
      ctx,
      "WITH sel AS (SELECT blob_hash, MAX(blob_size) AS sz FROM snapshot_blob_refs WHERE source_id = ?1 AND "
      "+repo_path = ?2 AND snapshot_time IN (SELECT value FROM json_each(?3)) GROUP BY blob_hash), "
      "flagged AS MATERIALIZED (SELECT sz, EXISTS (SELECT 1 FROM snapshot_blob_refs o WHERE o.repo_path = ?2 AND "
      "o.blob_hash = sel.blob_hash AND NOT (o.source_id = ?1 AND o.snapshot_time IN (SELECT value FROM "
      "json_each(?3)))) AS shared FROM sel) "
      "SELECT COUNT(*), COALESCE(SUM(sz), 0), COALESCE(SUM(shared), 0), "
      "COALESCE(SUM(CASE WHEN shared THEN sz ELSE 0 END), 0) FROM flagged",
      {source_id, repo_path, IntListJSON(times)}, [&](const Row& r) -> base::Status {
        // The indexes follow the final SELECT: blobs, their bytes, shared blobs, shared bytes. SUM
        // over no rows is NULL, which COALESCE turns into 0 for a selection without rows.
        e.TotalBlobCount = r.Int(0);
        e.TotalBytes = r.Int(1);
        e.SharedBlobCount = r.Int(2);
        shared_bytes = r.Int(3);
        return base::Status();
      });
  if (!st.ok()) return base::Errorf("estimate space: %w", st.error());
  // Unique and reclaimable figures are differences of one result row, so they cannot disagree with
  // the totals. Example: blobs of 15, 20, 30, 40 and 50 bytes, of which those of 20, 30 and 50 are
  // shared, give 5 - 3 = 2 unique blobs and 155 - 100 = 55 reclaimable bytes.
  e.UniqueBlobCount = e.TotalBlobCount - e.SharedBlobCount;
  e.ReclaimableBytes = e.TotalBytes - shared_bytes;
  return e;
}

base::Result<snapshot::BlobStats> SnapshotBlobRefRepo::UniqueBlobStatsForSnapshots(const base::Context& ctx,
                                                                                   const std::vector<int64_t>& times) {
  snapshot::BlobStats s;
  if (times.empty()) return s;
  // The inner query reduces the rows to one per hash, the outer one counts and sums them. A hash
  // stored with size 10 at one time and 15 at another therefore adds one to the count and 15 to
  // the bytes.
  base::Status st = db_->QueryRow(ctx,
                                  "SELECT COUNT(*), COALESCE(SUM(sz), 0) FROM (SELECT MAX(blob_size) AS sz FROM "
                                  "snapshot_blob_refs WHERE snapshot_time IN (SELECT value FROM json_each(?)) "
                                  "GROUP BY blob_hash)",
                                  {IntListJSON(times)}, [&](const Row& r) -> base::Status {
                                    s.Count = r.Int(0);
                                    s.TotalBytes = r.Int(1);
                                    return base::Status();
                                  });
  if (!st.ok()) return base::Errorf("unique blob stats: %w", st.error());
  return s;
}

base::Result<std::map<std::string, int64_t>> SnapshotBlobRefRepo::BlobSizesOfRepo(const base::Context& ctx,
                                                                                  const std::string& repo_path) {
  std::map<std::string, int64_t> out;
  auto st = db_->Query(ctx,
                       "SELECT blob_hash, MAX(blob_size) FROM snapshot_blob_refs WHERE repo_path = ? "
                       "GROUP BY blob_hash",
                       {repo_path}, [&](const Row& row) -> base::Status {
                         // GROUP BY yields each hash once, so no entry is overwritten here.
                         out[row.Text(0)] = row.Int(1);
                         return base::OkStatus();
                       });
  // A failure part way through the rows returns the error and drops what was collected, so a
  // caller does not receive a partial map.
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace tarnel::sqlite
