// The repositories table.
#include "pkg/infra/sqlite/repository_repo.h"

namespace tarnel::sqlite {

using repository::Repository;

namespace {

// The order is a contract with scanRepository, which reads by position: id is column 0 and
// created_at is column 8. A column added in the middle shifts the later indexes there.
constexpr const char* kRepoColumns =
    "id, path, display_name, type, format, encrypted, unreachable_at, unreachable_msg, created_at";

// Turns one row selected with kRepoColumns into a record, for both GetByPath and List. CloudConfig
// has no column and keeps its default.
Repository scanRepository(const Row& r) {
  Repository out;
  out.ID = r.Int(0);
  out.Path = r.Text(1);
  out.DisplayName = r.Text(2);
  out.Type = r.Text(3);
  // A row without a format reads as the default one, the same value that Create stores for an
  // empty Format, so callers do not meet an empty format from a NULL column.
  out.Format = r.IsNull(4) ? repository::kFormatOMBREL : r.Text(4);
  out.Encrypted = r.Bool(5);
  out.UnreachableAt = r.Int(6);
  out.UnreachableMsg = r.Text(7);
  out.CreatedAt = r.Int(8);
  return out;
}

}  // namespace

// Builds the repository over an already opened handle; it runs no statement, so the table must
// exist before the first call and not before this one.
std::shared_ptr<RepositoryRepo> NewRepositoryRepo(std::shared_ptr<DB> db, std::shared_ptr<base::Clock> clock) {
  return std::make_shared<RepositoryRepo>(std::move(db), std::move(clock));
}

base::Status RepositoryRepo::Create(const base::Context& ctx, Repository* r) {
  // The default goes into the row only: a record passed with an empty Format still has it empty
  // after the call, while a later read returns the default.
  const std::string format = r->Format.empty() ? repository::kFormatOMBREL : r->Format;
  auto res = db_->Exec(ctx,
                       "INSERT INTO repositories (path, display_name, type, format, encrypted, unreachable_at, "
                       "unreachable_msg, created_at) VALUES (?, ?, ?, ?, ?, 0, '', ?)",
                       {r->Path, r->DisplayName, r->Type, format, r->Encrypted, r->CreatedAt});
  // The cause is wrapped, not replaced, so the database's error code, such as a constraint failure
  // for a path already stored, can still be read from the result.
  if (!res.ok()) return base::Errorf("repository create: %w", res.error());
  // The ID is set only after a successful insert; on failure the caller's record is left as it
  // was.
  r->ID = res->LastInsertID;
  return base::Status();
}

// The affected row count is not checked, so deleting an unknown path succeeds. The update methods
// below treat an unknown path the same way.
base::Status RepositoryRepo::Delete(const base::Context& ctx, const std::string& path) {
  auto res = db_->Exec(ctx, "DELETE FROM repositories WHERE path = ?", {path});
  if (!res.ok()) return base::Errorf("repository delete: %w", res.error());
  return base::Status();
}

base::Result<std::optional<Repository>> RepositoryRepo::GetByPath(const base::Context& ctx, const std::string& path) {
  std::optional<Repository> out;
  base::Status st = db_->QueryRow(ctx, std::string("SELECT ") + kRepoColumns + " FROM repositories WHERE path = ?",
                                  {path}, [&](const Row& r) -> base::Status {
                                    out = scanRepository(r);
                                    return base::Status();
                                  });
  // This check must come before the general one: a missing path is a normal answer and gives an
  // empty optional, while every other failure is returned as an error.
  if (base::Is(st, ErrNoRows)) return std::optional<Repository>();
  if (!st.ok()) return base::Errorf("repository get by path: %w", st.error());
  return out;
}

base::Result<std::vector<Repository>> RepositoryRepo::List(const base::Context& ctx) {
  std::vector<Repository> out;
  // Ordering by id gives a stable listing, independent of how the table is scanned.
  base::Status st = db_->Query(ctx, std::string("SELECT ") + kRepoColumns + " FROM repositories ORDER BY id ASC", {},
                               [&](const Row& r) -> base::Status {
                                 out.push_back(scanRepository(r));
                                 return base::Status();
                               });
  if (!st.ok()) return base::Errorf("repository list: %w", st.error());
  return out;
}

base::Status RepositoryRepo::MarkReachable(const base::Context& ctx, const std::string& path) {
  // Zero in unreachable_at stands for a reachable repository, as in a freshly created row. The
  // message is cleared in the same statement, so no old text stays beside a cleared time.
  auto res = db_->Exec(ctx, "UPDATE repositories SET unreachable_at = 0, unreachable_msg = '' WHERE path = ?", {path});
  if (!res.ok()) return base::Errorf("repository mark reachable: %w", res.error());
  return base::Status();
}

base::Status RepositoryRepo::MarkUnreachable(const base::Context& ctx, const std::string& path,
                                             const std::string& message) {
  // The time is taken from the injected clock in microseconds and overwritten on each call, so the
  // column holds the latest report and not the start of the outage.
  auto res = db_->Exec(ctx, "UPDATE repositories SET unreachable_at = ?, unreachable_msg = ? WHERE path = ?",
                       {clock_->Now().UnixMicro(), message, path});
  if (!res.ok()) return base::Errorf("repository mark unreachable: %w", res.error());
  return base::Status();
}

base::Status RepositoryRepo::UpdateDisplayName(const base::Context& ctx, const std::string& path,
                                               const std::string& name) {
  auto res = db_->Exec(ctx, "UPDATE repositories SET display_name = ? WHERE path = ?", {name, path});
  if (!res.ok()) return base::Errorf("repository update display name: %w", res.error());
  return base::Status();
}

base::Status RepositoryRepo::UpdateEncrypted(const base::Context& ctx, const std::string& path, bool encrypted) {
  auto res = db_->Exec(ctx, "UPDATE repositories SET encrypted = ? WHERE path = ?", {encrypted, path});
  if (!res.ok()) return base::Errorf("repository update encrypted: %w", res.error());
  return base::Status();
}

}  // namespace tarnel::sqlite
