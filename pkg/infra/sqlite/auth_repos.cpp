// The login's tables: revoked sessions and the login audit.
#include "pkg/infra/sqlite/auth_repos.h"

namespace tarnel::sqlite {

namespace {

// Stores revoked session hashes and login attempts, each table behind its own class over a shared
// DB handle. Revocations are added, walked in full through a callback, and removed once older than
// a cutoff; login attempts are only appended and listed newest first. Unlike the activity log,
// both tables take their times from the caller, so a cutoff must use the same unit as the stored
// values.
class RevokedSessionRepoImpl final : public auth::RevokedSessionRepo {
 public:
  explicit RevokedSessionRepoImpl(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  base::Status Add(const base::Context& ctx, const std::string& tokenHash, int64_t revokedAt) override {
    // A row that would break a uniqueness constraint is skipped without an error, leaving the
    // existing revoked_at as it was.
    auto r = db_->Exec(ctx, "INSERT OR IGNORE INTO revoked_sessions (token_hash, revoked_at) VALUES (?, ?)",
                       {tokenHash, revokedAt});
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

  base::Status Each(const base::Context& ctx, const std::function<void(const auth::RevokedSession&)>& fn) override {
    // Rows are handed over as they are read, in no set order. fn returns nothing and so cannot
    // stop the walk, and after an error it may already have seen some rows.
    return db_->Query(ctx, "SELECT token_hash, revoked_at FROM revoked_sessions", {},
                      [&](const Row& row) -> base::Status {
                        fn(auth::RevokedSession{row.Text(0), row.Int(1)});
                        return base::OkStatus();
                      });
  }

  base::Result<int64_t> DeleteBefore(const base::Context& ctx, int64_t cutoff) override {
    // Strictly older only: a row at the cutoff itself remains.
    auto r = db_->Exec(ctx, "DELETE FROM revoked_sessions WHERE revoked_at < ?", {cutoff});
    if (!r.ok()) return r.error();
    return r->RowsAffected;
  }

 private:
  std::shared_ptr<DB> db_;
};

class LoginAuditRepoImpl final : public auth::LoginAuditRepo {
 public:
  explicit LoginAuditRepoImpl(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  base::Status Add(const base::Context& ctx, const std::string& ip, bool success, std::string_view reason,
                   int64_t createdAt) override {
    auto r = db_->Exec(ctx, "INSERT INTO login_audit_logs (ip, success, reason, created_at) VALUES (?, ?, ?, ?)",
                       {ip, success ? 1 : 0, reason, createdAt});
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

  base::Result<std::vector<auth::LoginAuditRecord>> ListRecent(const base::Context& ctx, int limit) override {
    std::vector<auth::LoginAuditRecord> out;
    auto st = db_->Query(ctx,
                         "SELECT id, ip, success, reason, created_at FROM login_audit_logs ORDER BY created_at DESC "
                         "LIMIT ?",
                         {limit}, [&](const Row& row) -> base::Status {
                           // Add stores success as 1 or 0, so comparing with 1 restores the bool.
                           out.push_back({row.Int(0), row.Text(1), row.Int(2) == 1, row.Text(3), row.Int(4)});
                           return base::OkStatus();
                         });
    // Rows gathered before an error are discarded, not returned as a short list.
    if (!st.ok()) return st.error();
    return out;
  }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace

std::shared_ptr<auth::RevokedSessionRepo> NewRevokedSessionRepo(std::shared_ptr<DB> db) {
  return std::make_shared<RevokedSessionRepoImpl>(std::move(db));
}

std::shared_ptr<auth::LoginAuditRepo> NewLoginAuditRepo(std::shared_ptr<DB> db) {
  return std::make_shared<LoginAuditRepoImpl>(std::move(db));
}

}  // namespace tarnel::sqlite
