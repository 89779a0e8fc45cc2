// The pins table.
#include "pkg/infra/sqlite/pin_repo.h"

#include "pkg/infra/sqlite/int_list.h"

namespace tarnel::sqlite {

std::shared_ptr<PinRepoImpl> NewPinRepo(std::shared_ptr<DB> db) { return std::make_shared<PinRepoImpl>(std::move(db)); }

// A plain INSERT with no conflict clause: pinning the same snapshot again fails and leaves the
// first pin with its note.
base::Status PinRepoImpl::Create(const base::Context& ctx, const snapshot::Pin& p) {
  auto r =
      db_->Exec(ctx, "INSERT INTO pins (source_id, repo_path, snapshot_time, note, created_at) VALUES (?, ?, ?, ?, ?)",
                {p.SourceID, p.RepoPath, p.SnapshotTime, p.Note, p.CreatedAt});
  if (!r.ok()) return base::Errorf("insert pin: %w", r.error());
  return base::Status();
}

// All three keys must match; when no row does, the call still succeeds.
base::Status PinRepoImpl::Delete(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                 int64_t snapshot_time) {
  auto r = db_->Exec(ctx, "DELETE FROM pins WHERE source_id = ? AND repo_path = ? AND snapshot_time = ?",
                     {source_id, repo_path, snapshot_time});
  if (!r.ok()) return base::Errorf("delete pin: %w", r.error());
  return base::Status();
}

base::Status PinRepoImpl::DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                const std::vector<int64_t>& times) {
  // Nothing to delete, so no statement is sent.
  if (times.empty()) return base::Status();
  // The times travel as one JSON array in a single bound parameter, and json_each turns it back
  // into rows. The length of the list therefore does not run into SQLite's limit on bound
  // parameters.
  auto r = db_->Exec(ctx, "DELETE FROM pins WHERE source_id = ? AND snapshot_time IN (SELECT value FROM json_each(?))",
                     {source_id, IntListJSON(times)});
  if (!r.ok()) return base::Errorf("delete pins by snapshot times: %w", r.error());
  return base::Status();
}

base::Result<std::vector<snapshot::Pin>> PinRepoImpl::List(const base::Context& ctx, int64_t source_id,
                                                           const std::string& repo_path) {
  std::vector<snapshot::Pin> out;
  // Shared by both queries below, which must select the same five columns in this order because
  // they are read by position.
  auto scan = [&](const Row& r) -> base::Status {
    snapshot::Pin p;
    p.SourceID = r.Int(0);
    p.RepoPath = r.Text(1);
    p.SnapshotTime = r.Int(2);
    p.Note = r.Text(3);
    p.CreatedAt = r.Int(4);
    out.push_back(std::move(p));
    return base::Status();
  };
  base::Status st;
  // Pins stored with an empty path cannot be listed on their own, since an empty argument drops
  // the path filter. They appear among the source's other pins.
  if (repo_path.empty()) {
    st = db_->Query(ctx,
                    "SELECT source_id, repo_path, snapshot_time, note, created_at FROM pins WHERE source_id = ? "
                    "ORDER BY snapshot_time DESC",
                    {source_id}, scan);
  } else {
    st = db_->Query(ctx,
                    "SELECT source_id, repo_path, snapshot_time, note, created_at FROM pins WHERE source_id = ? AND "
                    "repo_path = ? ORDER BY snapshot_time DESC",
                    {source_id, repo_path}, scan);
  }
  if (!st.ok()) return base::Errorf("query pins: %w", st.error());
  return out;
}

// Only the note changes, and created_at stays. A pin that does not exist is not created, and the
// call still succeeds.
base::Status PinRepoImpl::UpdateNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                     int64_t snapshot_time, const std::string& note) {
  auto r = db_->Exec(ctx, "UPDATE pins SET note = ? WHERE source_id = ? AND repo_path = ? AND snapshot_time = ?",
                     {note, source_id, repo_path, snapshot_time});
  if (!r.ok()) return base::Errorf("update pin note: %w", r.error());
  return base::Status();
}

}  // namespace tarnel::sqlite
