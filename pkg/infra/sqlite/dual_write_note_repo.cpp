// DualWriteSnapshotNoteRepo: notes in the snapshot_notes table and one JSON
// file per note.
#include <sys/stat.h>

#include <filesystem>

#include "ombrel-core/fsutil/atomic.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/sqlite/dual_write_files.h"
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"

namespace tarnel::sqlite {
namespace {

base::Logger noteLogger() { return base::Log().With({{"component", "dualwritenoterepo"}}); }

// An unreadable file, malformed JSON and a record that is not a note all come back as nullopt.
// Callers differ in what they make of that: recovery and the age check skip the file, while
// removeFilesOf without a repository still deletes it.
std::optional<snapshot::SnapshotNote> readNote(const std::string& path) {
  auto text = readMirrorFile(path);
  if (!text.ok()) return std::nullopt;
  auto j = base::JsonParse(*text);
  if (!j.ok()) return std::nullopt;
  snapshot::SnapshotNote n;
  if (!snapshot::FromJson(*j, &n).ok()) return std::nullopt;
  return n;
}

}  // namespace

std::shared_ptr<DualWriteSnapshotNoteRepo> NewDualWriteSnapshotNoteRepo(
    std::shared_ptr<snapshot::SnapshotNoteRepo> inner, std::string dataDir, std::shared_ptr<DB> db) {
  return std::make_shared<DualWriteSnapshotNoteRepo>(std::move(inner), std::move(dataDir), std::move(db));
}

std::string DualWriteSnapshotNoteRepo::notesDir() const { return (std::filesystem::path(dataDir_) / "notes").string(); }

// Expects the caller to hold mu_. The folder is checked at every write, so one that vanished while
// running is made again. Failures end in the log, and the caller goes on to the database either
// way.
void DualWriteSnapshotNoteRepo::fileStep(const snapshot::SnapshotNote& n) {
  if (base::Status st = mkdirAll(notesDir()); !st.ok()) {
    noteLogger().Error("create notes dir failed", {{"error", st.message()}});
    return;
  }
  // The name depends only on source, repository and time, so writing the same note again replaces
  // its file.
  const std::string path = notesDir() + "/" + noteFileName(n.SourceID, n.RepoPath, n.SnapshotTime);
  base::Status st = ombrel::fsutil::WriteFileAtomic(path, base::AsBytes(base::JsonEncode(snapshot::ToJson(n))));
  if (!st.ok()) noteLogger().Error("write note JSON failed", {{"error", st.message()}});
}

base::Status DualWriteSnapshotNoteRepo::Create(const base::Context& ctx, snapshot::SnapshotNote* n) {
  std::lock_guard lk(mu_);
  // The lock spans the file and the insert, so no other file work of this wrapper comes between
  // them.
  fileStep(*n);
  return inner_->Create(ctx, n);
}

base::Status DualWriteSnapshotNoteRepo::Upsert(const base::Context& ctx, const snapshot::SnapshotNote& n) {
  {
    // The inner scope releases the lock before the database call.
    std::lock_guard lk(mu_);
    fileStep(n);
  }
  return inner_->Upsert(ctx, n);
}

base::Status DualWriteSnapshotNoteRepo::Delete(const base::Context& ctx, int64_t note_id) {
  // The key must be read before the deletion, since afterwards the id leads nowhere. Without db_,
  // or when the query finds nothing, row stays empty and only the database step runs.
  std::optional<snapshot::SnapshotNote> row;
  if (db_) {
    (void)db_->QueryRow(ctx, "SELECT source_id, repo_path, snapshot_time FROM snapshot_notes WHERE id = ?", {note_id},
                        [&](const Row& r) -> base::Status {
                          snapshot::SnapshotNote n;
                          n.SourceID = r.Int(0);
                          n.RepoPath = r.Text(1);
                          n.SnapshotTime = r.Int(2);
                          row = std::move(n);
                          return base::Status();
                        });
  }
  // When the database refuses, the function returns here and the file stays with its row.
  BASE_RETURN_IF_ERROR(inner_->Delete(ctx, note_id));
  if (row) {
    std::lock_guard lk(mu_);
    std::error_code ec;
    std::filesystem::remove(notesDir() + "/" + noteFileName(row->SourceID, row->RepoPath, row->SnapshotTime), ec);
    const std::string old = notesDir() + "/" + legacyNoteFileName(row->SourceID, row->SnapshotTime);
    // The older name lacks the repository, so the content decides. Without this check, deleting
    // the note of "/repo/a" could remove the file of "/repo/b" at the same time.
    auto n = readNote(old);
    if (n && n->RepoPath == row->RepoPath) std::filesystem::remove(old, ec);
  }
  return base::Status();
}

void DualWriteSnapshotNoteRepo::removeFilesOf(int64_t source_id, const std::vector<int64_t>& times,
                                              const std::string* repo_path) {
  // Taken here, so callers must not hold mu_ already: std::mutex cannot be locked twice by one
  // thread.
  std::lock_guard lk(mu_);
  auto entries = listDir(notesDir());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.isDir || !hasJSONExtension(e.name)) continue;
    bool match = false;
    // An empty list of times matches no file, so nothing is removed.
    for (int64_t t : times) match = match || isFileOfSnapshot(e.name, source_id, t);
    if (!match) continue;
    const std::string path = notesDir() + "/" + e.name;
    // Separates two failures that readNote would merge: a file that cannot be read is kept, while
    // one that reads but does not parse goes on to the checks below.
    auto text = readMirrorFile(path);
    if (!text.ok()) continue;
    auto n = readNote(path);
    if (n && n->Source == "ai") continue;  // generated notes outlive their snapshot's deletion
    // A damaged file cannot show which repository it belongs to, so it is kept when one is asked
    // for and removed when none is.
    if (repo_path && (!n || n->RepoPath != *repo_path)) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

base::Status DualWriteSnapshotNoteRepo::DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                              const std::vector<int64_t>& times) {
  // The null repository means every repository of the source. The files go first, and the returned
  // status speaks only of the rows.
  removeFilesOf(source_id, times, nullptr);
  return inner_->DeleteBySnapshotTimes(ctx, source_id, times);
}

base::Status DualWriteSnapshotNoteRepo::DeleteInRepository(const base::Context& ctx, int64_t source_id,
                                                           const std::string& repo_path,
                                                           const std::vector<int64_t>& times) {
  removeFilesOf(source_id, times, &repo_path);
  return inner_->DeleteInRepository(ctx, source_id, repo_path, times);
}

base::Result<int64_t> DualWriteSnapshotNoteRepo::DeleteOldNotes(const base::Context& ctx, int64_t cutoff) {
  // The rows go first; on failure no file is touched. The count returned at the end is the
  // database's, not the number of files removed.
  auto n = inner_->DeleteOldNotes(ctx, cutoff);
  if (!n.ok()) return n;
  std::lock_guard lk(mu_);
  if (auto entries = listDir(notesDir())) {
    for (const auto& e : *entries) {
      if (e.isDir || !hasJSONExtension(e.name)) continue;
      const std::string path = notesDir() + "/" + e.name;
      auto note = readNote(path);
      // The limit is exclusive: with cutoff 50, a note created at 49 goes and one created at 50
      // stays. Files that do not parse have no known age and are kept. Generated notes get no
      // exemption here.
      if (note && note->CreatedAt < cutoff) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    }
  }
  return n;
}

base::Result<std::vector<snapshot::SnapshotNote>> DualWriteSnapshotNoteRepo::List(const base::Context& ctx,
                                                                                  int64_t source_id) {
  return inner_->List(ctx, source_id);
}

base::Result<int64_t> DualWriteSnapshotNoteRepo::UpdateSource(const base::Context& ctx, int64_t source_id,
                                                              const std::string& old_origin,
                                                              const std::string& new_origin) {
  return inner_->UpdateSource(ctx, source_id, old_origin, new_origin);
}

int64_t DualWriteSnapshotNoteRepo::RecoverFromJSON(const base::Context& ctx) {
  auto entries = listDir(notesDir());
  if (!entries) return 0;
  int64_t count = 0;
  for (const auto& e : *entries) {
    if (e.isDir || !hasJSONExtension(e.name)) continue;
    auto n = readNote(notesDir() + "/" + e.name);
    // A zero source or time, or empty content, marks a record as incomplete even though it parsed.
    if (!n || n->SourceID == 0 || n->SnapshotTime == 0 || n->Content.empty()) continue;
    // Goes to the inner repository, so the files are only read and not written again. An insert
    // refused because the row exists is simply not counted, which makes a second run return 0.
    if (inner_->Create(ctx, &*n).ok()) ++count;
  }
  if (count > 0) noteLogger().Info("recovered notes from JSON", {{"recovered", count}});
  return count;
}

int64_t DualWriteSnapshotNoteRepo::CleanupOldJSONFiles(base::Duration maxAge) {
  auto entries = listDir(notesDir());
  if (!entries) return 0;
  // maxAge is subtracted as a count of nanoseconds, the same unit as the clock value and the file
  // times below.
  const int64_t cutoff_ns = clock_->Now().UnixNano() - maxAge.count();
  int64_t n = 0;
  for (const auto& e : *entries) {
    // There is no check of the extension here, so anything in the folder that is not a directory
    // is subject to the age limit.
    if (e.isDir) continue;
    const std::string path = notesDir() + "/" + e.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A file exactly at the cutoff is kept. With a limit of one hour, a file written two hours ago
    // falls below it and goes.
    if (mtime_ns >= cutoff_ns) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Counts attempts, since the outcome in ec is not looked at.
    ++n;
  }
  return n;
}

}  // namespace tarnel::sqlite
