// The repository-path repairs of the tables (see repo_path_repairs.h).
#include "pkg/infra/sqlite/repo_path_repairs.h"

#include <string_view>

namespace tarnel::sqlite {

namespace {

// These ten characters come off before the key pass calls the mapping and go back on afterwards.
// The selection in that pass spells out the same text and the length 10 in its SQL, so a changed
// prefix has to change in both places.
constexpr std::string_view kVaultKeyPrefix = "vault_key:";

// The (source id, path) or (path) rows of the selection whose path the
// mapping changes.
base::Result<std::vector<AppliedPathRepair>> Select(const base::Context& ctx, DB& db, std::string_view sql,
                                                    bool with_source, const PathMapping& fix) {
  // The rows are gathered in full before the caller writes anything, so no repair alters the table
  // while this query is still reading it.
  std::vector<AppliedPathRepair> out;
  auto st = db.Query(ctx, sql, {}, [&](const Row& row) -> base::Status {
    AppliedPathRepair r;
    if (with_source) r.SourceID = row.Int(0);
    r.OldPath = row.Text(with_source ? 1 : 0);
    r.NewPath = fix(r.OldPath);
    // The SQL pattern just narrows the candidates; this comparison decides. A row that matches the
    // pattern but maps to itself is dropped and never reaches a transaction.
    if (r.NewPath != r.OldPath) out.push_back(std::move(r));
    return base::OkStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

// COUNT(*) yields one row even when nothing matches, so an absent path gives 0 and not a no-row
// error. Taking a Querier lets the same helper count inside a transaction or directly on the
// handle.
base::Result<int64_t> Count(const base::Context& ctx, Querier& q, std::string_view sql, Args args) {
  int64_t n = 0;
  BASE_RETURN_IF_ERROR(q.QueryRow(ctx, sql, args, [&](const Row& r) -> base::Status {
    n = r.Int(0);
    return base::OkStatus();
  }));
  return n;
}

// Runs the repair of one path in its own transaction; a failure rolls it
// back and is kept in the answer.
void InTx(const base::Context& ctx, DB& db, AppliedPathRepair& r,
          const std::function<base::Status(Tx&, AppliedPathRepair&)>& fn) {
  auto tx = db.Begin(ctx);
  // A transaction that cannot begin ends the repair of this path alone: the error stays in its
  // entry and the caller's loop goes on.
  if (!tx.ok()) {
    r.Error = tx.error();
    return;
  }
  // The work is done on a copy because fn may fill in counts before a later statement fails. If a
  // merge deletes 2 rows and its UPDATE then fails, r still says Deleted = 0, which matches the
  // rolled-back table.
  AppliedPathRepair attempt = r;
  if (auto st = fn(**tx, attempt); !st.ok()) {
    (void)(*tx)->Rollback();
    r.Error = st.error();
    return;
  }
  // A failed commit is treated like a failed statement: the counts of the attempt are not copied,
  // and the entry shows just the error.
  if (auto st = (*tx)->Commit(); !st.ok()) {
    r.Error = st.error();
    return;
  }
  // Duplicate, Deleted and Moved become visible to the caller only here, after the commit has
  // succeeded.
  r = std::move(attempt);
}

// Deletes the old row when the repaired one exists, else moves it.
base::Status DeleteOrMove(const base::Context& ctx, Tx& tx, AppliedPathRepair& r, std::string_view count_sql,
                          std::string_view delete_sql, std::string_view update_sql, bool with_source) {
  // The count runs in the same transaction as the write it decides. with_source must agree with
  // the placeholders of all three statements: with it, count and delete bind the source and then
  // the path, while the update binds the new path first.
  const int64_t n = with_source ? BASE_TRY(Count(ctx, tx, count_sql, {r.SourceID, r.NewPath}))
                                : BASE_TRY(Count(ctx, tx, count_sql, {r.NewPath}));
  // If source 3 holds both the old and the repaired path, n is 1, the old row is deleted and the
  // answer is Duplicate with Deleted = 1. If it holds just the old path, n is 0 and the update
  // below gives Moved = 1.
  if (n > 0) {
    r.Duplicate = true;
    auto d = with_source ? BASE_TRY(tx.Exec(ctx, delete_sql, {r.SourceID, r.OldPath}))
                         : BASE_TRY(tx.Exec(ctx, delete_sql, {r.OldPath}));
    r.Deleted = d.RowsAffected;
    return base::OkStatus();
  }
  auto u = with_source ? BASE_TRY(tx.Exec(ctx, update_sql, {r.NewPath, r.SourceID, r.OldPath}))
                       : BASE_TRY(tx.Exec(ctx, update_sql, {r.NewPath, r.OldPath}));
  r.Moved = u.RowsAffected;
  return base::OkStatus();
}

// Deletes the rows of `drop` at the times `keep` has, then moves the rows of
// the old path to the new one.
base::Status MergeTargets(const base::Context& ctx, Tx& tx, AppliedPathRepair& r, const std::string& drop,
                          const std::string& keep) {
  // The delete has to come before the move, since afterwards the rows of both paths could not be
  // told apart. With old times 10 and 20 and new times 20 and 30, one of the two rows at 20 goes,
  // and the new path ends with 10, 20 and 30. The source is bound twice so that another source's
  // times do not count.
  auto d = BASE_TRY(tx.Exec(ctx,
                            "DELETE FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND snapshot_time IN "
                            "(SELECT snapshot_time FROM snapshot_targets WHERE source_id = ? AND repo_path = ?)",
                            {r.SourceID, drop, r.SourceID, keep}));
  r.Deleted = d.RowsAffected;
  // This moves whatever the delete left under the old path. When the old path is the dropped side
  // and all its times were shared, nothing is left and Moved is 0.
  auto u = BASE_TRY(tx.Exec(ctx, "UPDATE snapshot_targets SET repo_path = ? WHERE source_id = ? AND repo_path = ?",
                            {r.NewPath, r.SourceID, r.OldPath}));
  r.Moved = u.RowsAffected;
  return base::OkStatus();
}

}  // namespace

base::Result<std::vector<AppliedPathRepair>> RepoPathRepairs::RepairSourcePeerPaths(const base::Context& ctx,
                                                                                    const PathMapping& fix) {
  // The doubled backslash is one character in the SQL, and LIKE has no escape character unless an
  // ESCAPE clause names one, so this matches "peer:\" anywhere in the path. DISTINCT gives one
  // entry for each source and path, which is the pair the repair statements address.
  auto rows = BASE_TRY(Select(ctx, *db_,
                              "SELECT DISTINCT source_id, repo_path FROM source_repositories "
                              "WHERE repo_path LIKE '%peer:\\%'",
                              true, fix));
  // The paths are repaired one after another, so each count sees the earlier commits. If two old
  // paths of one source map to the same new path, the first is moved and the second is then
  // deleted as a duplicate.
  for (auto& r : rows) {
    InTx(ctx, *db_, r, [&](Tx& tx, AppliedPathRepair& a) {
      return DeleteOrMove(ctx, tx, a, "SELECT COUNT(*) FROM source_repositories WHERE source_id = ? AND repo_path = ?",
                          "DELETE FROM source_repositories WHERE source_id = ? AND repo_path = ?",
                          "UPDATE source_repositories SET repo_path = ? WHERE source_id = ? AND repo_path = ?", true);
    });
  }
  return rows;
}

base::Result<std::vector<AppliedPathRepair>> RepoPathRepairs::RepairRepositoryPeerPaths(const base::Context& ctx,
                                                                                        const PathMapping& fix) {
  // This table is keyed by path alone, so the rows are read without a source, SourceID stays 0 and
  // the statements below bind one value less.
  auto rows = BASE_TRY(Select(ctx, *db_, "SELECT path FROM repositories WHERE path LIKE '%peer:\\%'", false, fix));
  for (auto& r : rows) {
    InTx(ctx, *db_, r, [&](Tx& tx, AppliedPathRepair& a) {
      return DeleteOrMove(ctx, tx, a, "SELECT COUNT(*) FROM repositories WHERE path = ?",
                          "DELETE FROM repositories WHERE path = ?", "UPDATE repositories SET path = ? WHERE path = ?",
                          false);
    });
  }
  return rows;
}

base::Result<std::vector<AppliedPathRepair>> RepoPathRepairs::RepairSnapshotTargetPeerPaths(const base::Context& ctx,
                                                                                            const PathMapping& fix) {
  auto rows = BASE_TRY(
      Select(ctx, *db_, "SELECT DISTINCT source_id, repo_path FROM snapshot_targets WHERE repo_path LIKE '%peer:\\%'",
             true, fix));
  for (auto& r : rows) {
    // The repaired path is passed as the side to drop, so at a shared snapshot time the row stored
    // under the old "peer:\" path survives and takes the new name.
    InTx(ctx, *db_, r, [&](Tx& tx, AppliedPathRepair& a) { return MergeTargets(ctx, tx, a, a.NewPath, a.OldPath); });
  }
  return rows;
}

base::Result<std::vector<AppliedPathRepair>> RepoPathRepairs::NormalizeSnapshotTargetPaths(const base::Context& ctx,
                                                                                           const PathMapping& fix) {
  // The lengths 8 and 7 are those of the two prefixes and must change with them. A path that
  // starts with "peer:\" is not excluded here, so it is handed to the mapping as well.
  auto rows = BASE_TRY(Select(ctx, *db_,
                              "SELECT DISTINCT source_id, repo_path FROM snapshot_targets "
                              "WHERE substr(repo_path, 1, 8) != 'cloud://' AND substr(repo_path, 1, 7) != 'peer://'",
                              true, fix));
  for (auto& r : rows) {
    // The sides are the reverse of the peer pass: at a shared snapshot time the row already stored
    // under the normal form stays and the old one goes.
    InTx(ctx, *db_, r, [&](Tx& tx, AppliedPathRepair& a) { return MergeTargets(ctx, tx, a, a.OldPath, a.NewPath); });
  }
  return rows;
}

base::Result<std::vector<AppliedPathRepair>> RepoPathRepairs::NormalizeVaultKeyPaths(const base::Context& ctx,
                                                                                     const PathMapping& fix) {
  // The mapping sees the bare path, so the prefix cannot disturb it: if it turns "/a/../b" into
  // "/b", the key "vault_key:/a/../b" becomes "vault_key:/b". substr throws on a key shorter than
  // the prefix; the selection below lets no such key through.
  auto keyFix = [&](const std::string& key) {
    const std::string repaired = fix(key.substr(kVaultKeyPrefix.size()));
    return std::string(kVaultKeyPrefix) + repaired;
  };
  // substr compares the prefix exactly, whereas in a LIKE pattern the underscore would match any
  // character.
  auto rows =
      BASE_TRY(Select(ctx, *db_, "SELECT key FROM app_config WHERE substr(key, 1, 10) = 'vault_key:'", false, keyFix));
  // One key is one row: its count and its write need no transaction.
  for (auto& r : rows) {
    auto n = Count(ctx, *db_, "SELECT COUNT(*) FROM app_config WHERE key = ?", {r.NewPath});
    if (!n.ok() || *n == 0) {
      auto u = db_->Exec(ctx, "UPDATE app_config SET key = ? WHERE key = ?", {r.NewPath, r.OldPath});
      if (!u.ok()) {
        r.Error = u.error();
      } else {
        r.Moved = u->RowsAffected;
      }
      continue;
    }
    // The entry already stored under the repaired key wins; the old row is deleted together with
    // its value.
    r.Duplicate = true;
    auto d = db_->Exec(ctx, "DELETE FROM app_config WHERE key = ?", {r.OldPath});
    if (!d.ok()) {
      r.Error = d.error();
    } else {
      r.Deleted = d->RowsAffected;
    }
  }
  return rows;
}

}  // namespace tarnel::sqlite
