// The snapshot_targets table as read and maintained after a run: one row per
// snapshot of a source in one repository. Repository paths are looked up in
// their normal form, except by ListSnapshotTimes, which compares them as
// passed.
#pragma once

#include <memory>

#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// The error text given to uploads found unfinished at start-up.
inline constexpr const char* kStuckSyncingError = "syncing timed out (recovered on startup)";

class SnapshotTargetRepo final : public snapshot::SnapshotTargetRepo {
 public:
  explicit SnapshotTargetRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // Rows marked back-filled are not counted.
  base::Result<int64_t> CountByRepo(const base::Context& ctx, int64_t source_id, const std::string& repo_path) override;
  // An existing row with the same key is kept; the call succeeds.
  base::Status Create(const base::Context& ctx, const snapshot::SnapshotTarget& t) override;
  base::Result<int64_t> DeleteBySnapshot(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                         const std::vector<int64_t>& times) override;
  // Newest first; a limit of zero or less means 50.
  base::Result<snapshot::SnapshotTargetPage> ListByRepo(const base::Context& ctx, int64_t source_id,
                                                        const std::string& repo_path,
                                                        const snapshot::ListOptions& opts) override;
  base::Result<std::vector<snapshot::SnapshotTarget>> ListBySnapshot(const base::Context& ctx, int64_t source_id,
                                                                     int64_t snapshot_time) override;
  // Grouped by snapshot time.
  base::Result<std::map<int64_t, std::vector<snapshot::SnapshotTarget>>> ListBySource(
      const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& times) override;
  // Failed uploads to cloud and peer repositories; only the key is filled.
  base::Result<std::vector<snapshot::SnapshotTarget>> ListFailedCloud(const base::Context& ctx) override;
  // Ascending; the path is compared exactly as passed.
  base::Result<std::vector<int64_t>> ListSnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                       const std::string& repo_path) override;
  // Turns "syncing" rows created more than age ago into errors and returns
  // their keys.
  base::Result<std::vector<snapshot::SnapshotTarget>> ResetStuckSyncing(const base::Context& ctx,
                                                                        std::chrono::nanoseconds age) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<SnapshotTargetRepo> NewSnapshotTargetRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
