// Pins and notes that survive the loss of the database: each pin and each
// note is also kept as one small JSON file in <data>/pins and <data>/notes,
// and RecoverFromJSON (run at start-up) inserts every file whose row the
// database lacks.
//
// A file failure is logged and never fails the operation: the database's
// result is what callers get. Each wrapper serialises its own file work with
// one lock; Create keeps it through the database insert, the other changes
// release it first. Safe to call from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class DualWritePinRepo final : public snapshot::PinRepo {
 public:
  DualWritePinRepo(std::shared_ptr<snapshot::PinRepo> inner, std::string dataDir)
      : inner_(std::move(inner)), dataDir_(std::move(dataDir)) {}

  base::Status Create(const base::Context& ctx, const snapshot::Pin& p) override;
  base::Status Delete(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                      int64_t snapshot_time) override;
  // Removes the source's pin files at those times in every repository.
  base::Status DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                     const std::vector<int64_t>& times) override;
  base::Result<std::vector<snapshot::Pin>> List(const base::Context& ctx, int64_t source_id,
                                                const std::string& repo_path) override;
  // Rewrites the pin's file when it has one; never creates a file.
  base::Status UpdateNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                          int64_t snapshot_time, const std::string& note) override;

  // Inserts every pin file whose row is missing; returns how many it added.
  int64_t RecoverFromJSON(const base::Context& ctx);

  std::string pinsDir() const;

 private:
  // The file of the pin: the current name, or the older one when only that
  // exists and holds this very pin; empty when there is none.
  std::string existingFile(int64_t source_id, const std::string& repo_path, int64_t snapshot_time);
  void writeFile(const snapshot::Pin& p, const std::string& path);

  std::shared_ptr<snapshot::PinRepo> inner_;
  std::string dataDir_;
  std::mutex mu_;
};

class DualWriteSnapshotNoteRepo final : public snapshot::SnapshotNoteRepo {
 public:
  // db, when given, lets Delete find the file of the row it deletes.
  DualWriteSnapshotNoteRepo(std::shared_ptr<snapshot::SnapshotNoteRepo> inner, std::string dataDir,
                            std::shared_ptr<DB> db = nullptr, std::shared_ptr<base::Clock> clock = base::SystemClock())
      : inner_(std::move(inner)), dataDir_(std::move(dataDir)), db_(std::move(db)), clock_(std::move(clock)) {}

  base::Status Create(const base::Context& ctx, snapshot::SnapshotNote* n) override;
  base::Status Upsert(const base::Context& ctx, const snapshot::SnapshotNote& n) override;
  // Also removes the note's file, so that the next start does not bring the
  // note back.
  base::Status Delete(const base::Context& ctx, int64_t note_id) override;
  // Removes the files of those times except generated ("ai") notes.
  base::Status DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                     const std::vector<int64_t>& times) override;
  // The same for the notes of that repository.
  base::Status DeleteInRepository(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                  const std::vector<int64_t>& times) override;
  // Also removes the files of the notes created before the cutoff.
  base::Result<int64_t> DeleteOldNotes(const base::Context& ctx, int64_t cutoff) override;
  base::Result<std::vector<snapshot::SnapshotNote>> List(const base::Context& ctx, int64_t source_id) override;
  base::Result<int64_t> UpdateSource(const base::Context& ctx, int64_t source_id, const std::string& old_origin,
                                     const std::string& new_origin) override;

  // Inserts every note file whose row is missing; returns how many it added.
  int64_t RecoverFromJSON(const base::Context& ctx);
  // Removes note files older than maxAge (by modification time); returns
  // how many it tried to remove.
  int64_t CleanupOldJSONFiles(base::Duration maxAge);

  std::string notesDir() const;

 private:
  void fileStep(const snapshot::SnapshotNote& n);
  // Removes the files of the source's notes at those times but generated
  // ones; of one repository's only when repo_path is given.
  void removeFilesOf(int64_t source_id, const std::vector<int64_t>& times, const std::string* repo_path);

  std::shared_ptr<snapshot::SnapshotNoteRepo> inner_;
  std::string dataDir_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
};

std::shared_ptr<DualWritePinRepo> NewDualWritePinRepo(std::shared_ptr<snapshot::PinRepo> inner, std::string dataDir);
std::shared_ptr<DualWriteSnapshotNoteRepo> NewDualWriteSnapshotNoteRepo(
    std::shared_ptr<snapshot::SnapshotNoteRepo> inner, std::string dataDir, std::shared_ptr<DB> db = nullptr);

}  // namespace tarnel::sqlite
