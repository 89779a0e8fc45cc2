// The snapshots table (one row per backup run of a source, keyed by source
// and snapshot time) and the writing side of snapshot_targets. Repository
// paths of target rows are stored and looked up in their normal form.
#pragma once

#include <memory>

#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class SnapshotRepo final : public snapshot::SnapshotRepo {
 public:
  explicit SnapshotRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Result<int64_t> Count(const base::Context& ctx, int64_t source_id) override;
  base::Result<int64_t> CountAll(const base::Context& ctx) override;
  // Inserts the row unless the source already has one at that time, in which
  // case the stored row is kept and the call succeeds. Sets the record's ID
  // when a row was inserted.
  base::Status Create(const base::Context& ctx, snapshot::Snapshot* s) override;
  // Inserts a target row; an existing row with the same key is kept.
  base::Status CreateTarget(const base::Context& ctx, const snapshot::SnapshotTarget& t) override;
  // Snapshot rows only; target rows are left alone.
  base::Result<int64_t> DeleteBySourceAndTimestamps(const base::Context& ctx, int64_t source_id,
                                                    const std::vector<int64_t>& times) override;
  // Target rows only; snapshot rows are left alone.
  base::Result<int64_t> DeleteByTime(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                     const std::vector<int64_t>& times) override;
  base::Result<bool> ExistsByTime(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) override;
  // The target rows of one snapshot, in no defined order.
  base::Result<std::vector<snapshot::SubSnapshot>> GetDetails(const base::Context& ctx, int64_t source_id,
                                                              int64_t snapshot_time) override;
  // Newest first; a limit of zero or less means 50.
  base::Result<snapshot::SnapshotPage> List(const base::Context& ctx, int64_t source_id,
                                            const snapshot::ListOptions& opts) override;
  // Every snapshot of every source, oldest first.
  base::Result<std::vector<snapshot::Snapshot>> ListAll(const base::Context& ctx) override;
  // Like List, restricted to snapshots with a target row in that repository.
  base::Result<snapshot::SnapshotPage> ListForRepo(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path,
                                                   const snapshot::ListOptions& opts) override;
  base::Status UpdateStats(const base::Context& ctx, int64_t source_id, int64_t snapshot_time, int64_t file_count,
                           int64_t total_size) override;
  base::Status UpdateTargetStatus(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                  int64_t snapshot_time, const std::string& status) override;
  // Inserts or updates a target row. An update clears the back-filled mark
  // and replaces status, counters and manifest path, keeping the stored
  // error text and creation time.
  base::Status UpsertTarget(const base::Context& ctx, const snapshot::SnapshotTarget& t) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<SnapshotRepo> NewSnapshotRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
