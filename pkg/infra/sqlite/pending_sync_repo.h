// The pending_syncs table: snapshots that wait for a copy to a remote
// repository, or for a retry of a failed one. Repository paths and snapshot
// timestamps are stored and compared exactly as passed.
#pragma once

#include <memory>

#include "pkg/domain/sync/sync.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class PendingSyncRepo final : public sync::PendingSyncRepo {
 public:
  explicit PendingSyncRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Result<int64_t> Count(const base::Context& ctx) override;
  base::Result<int64_t> CountByStatus(const base::Context& ctx, const sync::PendingSyncStatus& status) override;
  // Writes nothing when the source, repository and snapshot already have a
  // row; the record's ID is not filled in.
  base::Status Create(const base::Context& ctx, sync::PendingSync* p) override;
  base::Status Delete(const base::Context& ctx, int64_t id) override;
  base::Result<sync::PendingSync> GetByID(const base::Context& ctx, int64_t id) override;
  // One more failed attempt: counts it, records its time and error, and puts
  // the row back to "pending".
  base::Status IncrementRetry(const base::Context& ctx, int64_t id, const std::string& error_text,
                              const std::string& error_kind = "") override;
  // Newest first.
  base::Result<std::vector<sync::PendingSync>> ListAll(const base::Context& ctx, int64_t limit,
                                                       int64_t offset) override;
  // Rows of that path not yet complete, oldest first.
  base::Result<std::vector<sync::PendingSync>> ListByRepo(const base::Context& ctx,
                                                          const std::string& repo_path) override;
  // Newest first.
  base::Result<std::vector<sync::PendingSync>> ListBySource(const base::Context& ctx, int64_t source_id) override;
  // Oldest first.
  base::Result<std::vector<sync::PendingSync>> ListByStatus(const base::Context& ctx,
                                                            const sync::PendingSyncStatus& status,
                                                            int64_t limit) override;
  base::Status UpdateStatus(const base::Context& ctx, int64_t id, const sync::PendingSyncStatus& status,
                            const std::string& error_text, const std::string& error_kind = "") override;
  // Inserts a "pending" row, or resets the existing one to "pending" with no
  // retries, then reads it back.
  base::Result<sync::PendingSync> UpsertForRetry(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path, const std::string& snapshot_timestamp,
                                                 const std::string& error_text) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<PendingSyncRepo> NewPendingSyncRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
