// The pins table: one row per pinned snapshot of a source in a repository.
// Repository paths are stored and compared exactly as passed.
#pragma once

#include <memory>

#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class PinRepoImpl final : public snapshot::PinRepo {
 public:
  explicit PinRepoImpl(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // Fails when the snapshot is already pinned in that repository.
  base::Status Create(const base::Context& ctx, const snapshot::Pin& p) override;
  base::Status Delete(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                      int64_t snapshot_time) override;
  // Removes the source's pins at those times in every repository.
  base::Status DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                     const std::vector<int64_t>& times) override;
  // Newest snapshot first; an empty path lists every repository of the source.
  base::Result<std::vector<snapshot::Pin>> List(const base::Context& ctx, int64_t source_id,
                                                const std::string& repo_path) override;
  base::Status UpdateNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                          int64_t snapshot_time, const std::string& note) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<PinRepoImpl> NewPinRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
