// The snapshot_notes table: one note per snapshot of a source in a
// repository. Repository paths are stored and compared exactly as passed.
#pragma once

#include <memory>

#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class SnapshotNoteRepoImpl final : public snapshot::SnapshotNoteRepo {
 public:
  explicit SnapshotNoteRepoImpl(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // Fails when the snapshot already has a note in that repository.
  base::Status Create(const base::Context& ctx, snapshot::SnapshotNote* n) override;
  // Deletes by row id; a missing row is no error.
  base::Status Delete(const base::Context& ctx, int64_t note_id) override;
  // Removes the source's notes at those times in every repository, except
  // generated ("ai") ones.
  base::Status DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                     const std::vector<int64_t>& times) override;
  base::Status DeleteInRepository(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                  const std::vector<int64_t>& times) override;
  // Removes notes of every source and origin created before the cutoff.
  base::Result<int64_t> DeleteOldNotes(const base::Context& ctx, int64_t cutoff) override;
  // Every note of the source, newest snapshot first; the row id is not read.
  base::Result<std::vector<snapshot::SnapshotNote>> List(const base::Context& ctx, int64_t source_id) override;
  base::Result<int64_t> UpdateSource(const base::Context& ctx, int64_t source_id, const std::string& old_origin,
                                     const std::string& new_origin) override;
  // Inserts, or replaces the text, files, origin and author of the existing
  // note while keeping its creation time.
  base::Status Upsert(const base::Context& ctx, const snapshot::SnapshotNote& n) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<SnapshotNoteRepoImpl> NewSnapshotNoteRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
