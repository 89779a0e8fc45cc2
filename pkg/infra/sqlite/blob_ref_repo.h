// The snapshot_blob_refs table: per snapshot and repository, the blobs (by
// content hash, with size) that the snapshot references, so that the space
// a deletion would free can be told in advance. Repository paths are stored
// and compared exactly as passed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// One row to insert.
struct SnapshotBlobRef {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  std::string RepoPath;
  std::string BlobHash;
  int64_t BlobSize = 0;
};

class SnapshotBlobRefRepo final : public snapshot::BlobRefRepo {
 public:
  explicit SnapshotBlobRefRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // All rows or none, in one transaction. A row whose key exists already is
  // skipped and keeps its stored size.
  base::Status InsertBatch(const base::Context& ctx, const std::vector<SnapshotBlobRef>& refs);
  // Returns the number of rows deleted.
  base::Result<int64_t> DeleteBySnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                         const std::string& repo_path);
  base::Result<int64_t> GetBlobCountForSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                                const std::string& repo_path);

  // Over the rows of that source and repository at those times. A blob is
  // shared when a row of the same repository outside that selection (another
  // time, or another source) references its hash; only unshared blobs are
  // reclaimable. A hash counts once, with the largest size recorded for it
  // in the selection. One statement, so the figures always agree; a failure
  // fails the estimate.
  base::Result<snapshot::SpaceEstimate> EstimateSpaceForDeletion(const base::Context& ctx, int64_t source_id,
                                                                 const std::vector<int64_t>& times,
                                                                 const std::string& repo_path) override;
  // Distinct hashes among the rows at those times, of any source and
  // repository, and the sum of their sizes.
  base::Result<snapshot::BlobStats> UniqueBlobStatsForSnapshots(const base::Context& ctx,
                                                                const std::vector<int64_t>& times) override;
  // Every blob recorded for the repository path (exact), with the largest
  // size recorded for it; empty when none.
  base::Result<std::map<std::string, int64_t>> BlobSizesOfRepo(const base::Context& ctx, const std::string& repo_path);

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<SnapshotBlobRefRepo> NewSnapshotBlobRefRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
