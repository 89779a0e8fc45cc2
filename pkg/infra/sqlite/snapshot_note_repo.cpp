// The snapshot_notes table.
#include "pkg/infra/sqlite/snapshot_note_repo.h"

#include "pkg/infra/sqlite/int_list.h"

namespace tarnel::sqlite {

namespace {

// Create runs this text as it stands, while Upsert appends its conflict clause to it. A column
// added here therefore needs a tenth placeholder and a value at the same position in both argument
// lists. The id column is not listed, so no caller value for it is stored.
constexpr std::string_view kInsert =
    "INSERT INTO snapshot_notes (source_id, repo_path, snapshot_time, content, pushed_files, source, created_at, "
    "author_device_id, author_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

std::shared_ptr<SnapshotNoteRepoImpl> NewSnapshotNoteRepo(std::shared_ptr<DB> db) {
  return std::make_shared<SnapshotNoteRepoImpl>(std::move(db));
}

// Has no conflict clause, so a second note with the same source, path and time comes back as a
// wrapped constraint error and the stored row stays as it was. n is only read; the new row id is
// not written back to it.
base::Status SnapshotNoteRepoImpl::Create(const base::Context& ctx, snapshot::SnapshotNote* n) {
  auto r = db_->Exec(ctx, kInsert,
                     {n->SourceID, n->RepoPath, n->SnapshotTime, n->Content, n->PushedFiles, n->Source, n->CreatedAt,
                      n->AuthorDeviceID, n->AuthorName});
  if (!r.ok()) return base::Errorf("insert snapshot note: %w", r.error());
  return base::Status();
}

base::Status SnapshotNoteRepoImpl::Upsert(const base::Context& ctx, const snapshot::SnapshotNote& n) {
  // Built once, on the first call, and reused afterwards. SQLite accepts the conflict target only
  // if a unique index covers exactly these three columns. created_at is absent from the SET list,
  // and that alone preserves the first creation time: a note stored with 1000 and upserted with
  // 9999 still reads 1000.
  static const std::string sql = std::string(kInsert) +
                                 " ON CONFLICT(source_id, repo_path, snapshot_time) DO UPDATE SET content = "
                                 "excluded.content, pushed_files = excluded.pushed_files, source = excluded.source, "
                                 "author_device_id = excluded.author_device_id, author_name = excluded.author_name";
  auto r = db_->Exec(ctx, sql,
                     {n.SourceID, n.RepoPath, n.SnapshotTime, n.Content, n.PushedFiles, n.Source, n.CreatedAt,
                      n.AuthorDeviceID, n.AuthorName});
  if (!r.ok()) return base::Errorf("upsert snapshot note: %w", r.error());
  return base::Status();
}

base::Result<std::vector<snapshot::SnapshotNote>> SnapshotNoteRepoImpl::List(const base::Context& ctx,
                                                                             int64_t source_id) {
  std::vector<snapshot::SnapshotNote> out;
  base::Status st = db_->Query(
      ctx,
      "SELECT source_id, repo_path, snapshot_time, content, pushed_files, source, created_at, author_device_id, "
      "author_name FROM snapshot_notes WHERE source_id = ? ORDER BY snapshot_time DESC",
      {source_id}, [&](const Row& r) -> base::Status {
        // The indexes follow the order of the SELECT list above, so a change to one needs the same
        // change in the other.
        snapshot::SnapshotNote n;
        n.SourceID = r.Int(0);
        n.RepoPath = r.Text(1);
        n.SnapshotTime = r.Int(2);
        n.Content = r.Text(3);
        n.PushedFiles = r.Text(4);
        n.Source = r.Text(5);
        n.CreatedAt = r.Int(6);
        n.AuthorDeviceID = r.Text(7);
        n.AuthorName = r.Text(8);
        out.push_back(std::move(n));
        return base::Status();
      });
  // A failure part of the way through discards the notes already collected; the caller gets the
  // error and no partial list.
  if (!st.ok()) return base::Errorf("query snapshot notes: %w", st.error());
  return out;
}

base::Status SnapshotNoteRepoImpl::Delete(const base::Context& ctx, int64_t note_id) {
  // The affected row count is ignored, which is why an id that matches nothing still succeeds.
  auto r = db_->Exec(ctx, "DELETE FROM snapshot_notes WHERE id = ?", {note_id});
  if (!r.ok()) return base::Errorf("delete snapshot note: %w", r.error());
  return base::Status();
}

base::Result<int64_t> SnapshotNoteRepoImpl::DeleteOldNotes(const base::Context& ctx, int64_t cutoff) {
  // The comparison is strict: with a cutoff of 200, a note created at 199 goes and one created at
  // 200 stays. Because Upsert keeps created_at, age counts from the first insert and not from the
  // last rewrite.
  auto r = db_->Exec(ctx, "DELETE FROM snapshot_notes WHERE created_at < ?", {cutoff});
  if (!r.ok()) return base::Errorf("delete old snapshot notes: %w", r.error());
  return r->RowsAffected;
}

base::Status SnapshotNoteRepoImpl::DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                         const std::vector<int64_t>& times) {
  if (times.empty()) return base::Status();
  // The times travel as one JSON text that json_each expands into rows, so the statement keeps two
  // placeholders however long the list is. With times 100 and 300, a 'push' note at 100 is removed
  // while 'ai' notes at 100 and 300 remain.
  auto r = db_->Exec(ctx,
                     "DELETE FROM snapshot_notes WHERE source_id = ? AND snapshot_time IN (SELECT value FROM "
                     "json_each(?)) AND source != 'ai'",
                     {source_id, IntListJSON(times)});
  if (!r.ok()) return base::Errorf("delete notes by snapshot times: %w", r.error());
  return base::Status();
}

base::Status SnapshotNoteRepoImpl::DeleteInRepository(const base::Context& ctx, int64_t source_id,
                                                      const std::string& repo_path, const std::vector<int64_t>& times) {
  if (times.empty()) return base::Status();
  // repo_path is compared without normalizing it here, so it must be spelled as it was when the
  // note was stored.
  auto r = db_->Exec(ctx,
                     "DELETE FROM snapshot_notes WHERE source_id = ? AND repo_path = ? AND snapshot_time IN (SELECT "
                     "value FROM json_each(?)) AND source != 'ai'",
                     {source_id, repo_path, IntListJSON(times)});
  if (!r.ok()) return base::Errorf("delete notes in repository by snapshot times: %w", r.error());
  return base::Status();
}

base::Result<int64_t> SnapshotNoteRepoImpl::UpdateSource(const base::Context& ctx, int64_t source_id,
                                                         const std::string& old_origin, const std::string& new_origin) {
  // The new origin binds first, because SET precedes WHERE. Both origins are strings, so swapping
  // them would compile and rename in the wrong direction.
  auto r = db_->Exec(ctx, "UPDATE snapshot_notes SET source = ? WHERE source_id = ? AND source = ?",
                     {new_origin, source_id, old_origin});
  if (!r.ok()) return base::Errorf("update note source: %w", r.error());
  return r->RowsAffected;
}

}  // namespace tarnel::sqlite
