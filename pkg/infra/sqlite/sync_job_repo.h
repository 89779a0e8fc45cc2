// The sync_jobs table: a queue of sync work per source and repository. Any
// number of tasks, connections and processes may claim from it at once;
// each waiting job goes to one claimer only.
//
// Status and phase are stored as integers in columns declared as text; the
// repository always binds and reads them as numbers. Repository paths are
// stored exactly as passed.
#pragma once

#include <memory>

#include "pkg/domain/sync/sync.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class SyncJobRepo final : public sync::SyncJobRepo {
 public:
  explicit SyncJobRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  base::Result<std::vector<sync::SyncJob>> List(const base::Context& ctx, int64_t source_id) override;
  base::Result<sync::SyncJob> GetByID(const base::Context& ctx, int64_t id) override;
  // Stores every column as the record holds it (absent times as NULL, a
  // zero creation time unchanged).
  base::Status Create(const base::Context& ctx, sync::SyncJob* job) override;
  // An empty error text clears the error. Other statuses than 1..4 keep both
  // times. An unknown id changes nothing.
  base::Status UpdateStatus(const base::Context& ctx, int64_t id, sync::SyncStatus status, sync::SyncPhase phase,
                            const std::string& error_text) override;
  base::Result<std::vector<sync::SyncJob>> ListByStatus(const base::Context& ctx, sync::SyncStatus status,
                                                        int64_t limit) override;
  // The oldest waiting job by creation time, in one write transaction: the
  // transaction holds the write lock before it reads, so two claimers never
  // read the same job as waiting.
  base::Result<std::optional<sync::SyncJob>> ClaimNext(const base::Context& ctx, int64_t worker_id) override;
  // Also resets jobs that a live claimer still holds.
  base::Result<int64_t> RecoverStalled(const base::Context& ctx) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<SyncJobRepo> NewSyncJobRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
