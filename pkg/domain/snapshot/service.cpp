// JSON forms of the records the snapshot service answers.
#include "pkg/domain/snapshot/service.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::snapshot {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// Turns the gap, health, index, compaction and dedup records into JSON objects, one overload for
// each record. Each starts from an empty object and adds its keys in the order written, reading
// its argument without changing it. The overloads share no state, and just the health report nests
// another record: it calls the gap overload for every incomplete snapshot.
Json ToJson(const SnapshotGap& g) {
  Json j = Json::object();
  Put(j, "source_id", g.SourceID);
  Put(j, "repo_path", g.RepoPath);
  Put(j, "snapshot_time", g.SnapshotTime);
  Put(j, "expected_count", g.ExpectedCount);
  Put(j, "actual_count", g.ActualCount);
  Put(j, "status", g.Status);
  return j;
}

Json ToJson(const IndexHealthReport& r) {
  Json j = Json::object();
  Put(j, "healthy", r.Healthy);
  Put(j, "db_integrity_ok", r.DBIntegrityOK);
  PutOmit(j, "missing_indexes", r.MissingIndexes);
  // An empty gap list leaves the key out instead of writing [], so a reader must take a missing
  // incomplete_snapshots as no gaps.
  if (!r.IncompleteSnapshots.empty()) {
    Json gaps = Json::array();
    for (const auto& g : r.IncompleteSnapshots) gaps.push_back(ToJson(g));
    // The array is not used again, so it is moved in, which spares a deep copy of every gap
    // object.
    j["incomplete_snapshots"] = std::move(gaps);
  }
  Put(j, "total_sources", r.TotalSources);
  Put(j, "total_snapshots", r.TotalSnapshots);
  Put(j, "checked_at", r.CheckedAt);
  return j;
}

Json ToJson(const IndexStats& s) {
  Json j = Json::object();
  Put(j, "total_rows", s.TotalRows);
  Put(j, "snapshot_count", s.SnapshotCount);
  Put(j, "oldest_snapshot", s.OldestSnapshot);
  return j;
}

Json ToJson(const CompactResult& r) {
  Json j = Json::object();
  Put(j, "rows_removed", r.RowsRemoved);
  Put(j, "rows_remaining", r.RowsRemaining);
  Put(j, "snapshots_before", r.SnapshotsBefore);
  Put(j, "snapshots_after", r.SnapshotsAfter);
  Put(j, "vacuumed", r.Vacuumed);
  Put(j, "dry_run", r.DryRun);
  return j;
}

Json ToJson(const DedupStatsReport& r) {
  Json j = Json::object();
  Put(j, "total_files", r.TotalFiles);
  Put(j, "unique_hashes", r.UniqueHashes);
  Put(j, "unique_blobs", r.UniqueBlobs);
  Put(j, "total_logical_size", r.TotalLogicalSize);
  Put(j, "unique_data_size", r.UniqueDataSize);
  Put(j, "dedup_ratio", r.DedupRatio);
  Put(j, "savings_bytes", r.SavingsBytes);
  Put(j, "savings_percent", r.SavingsPercent);
  return j;
}

}  // namespace tarnel::snapshot
