// The delete-audit table. Every statement is fixed text; a listing picks,
// per filter, one of two fixed fragments with the same numbered parameter,
// so values are only ever bound.
#include "pkg/infra/sqlite/delete_audit_repo.h"

#include "pkg/base/format.h"

namespace tarnel::sqlite {

namespace cfg = tarnel::config;

namespace {

// The statistics by action and by trigger: one fixed statement each, with
// the repository filter on or off.
constexpr const char* kByActionAll =
    "SELECT action, COUNT(*) FROM delete_audit_log WHERE ?1 IS NOT NULL GROUP BY action";
constexpr const char* kByActionOfRepo =
    "SELECT action, COUNT(*) FROM delete_audit_log WHERE repo_path = ?1 GROUP BY action";
constexpr const char* kByTriggerAll =
    "SELECT trigger, COUNT(*) FROM delete_audit_log WHERE ?1 IS NOT NULL GROUP BY trigger";
constexpr const char* kByTriggerOfRepo =
    "SELECT trigger, COUNT(*) FROM delete_audit_log WHERE repo_path = ?1 GROUP BY trigger";

// Turns two-column rows into a map from value to count. GROUP BY gives one row per value, so no
// entry overwrites another, and a table without matching rows gives an empty map, not an error.
base::Result<std::map<std::string, int64_t>> countBy(DB& db, const base::Context& ctx, const char* sql,
                                                     const std::string& repo, const char* iterateMsg) {
  std::map<std::string, int64_t> out;
  base::Status st = db.Query(ctx, sql, {repo}, [&](const Row& r) -> base::Status {
    out[r.Text(0)] = r.Int(1);
    return base::OkStatus();
  });
  if (!st.ok()) {
    // A failure after some rows were read gets the caller's message around it; one before the
    // first row is passed on unchanged. In neither case is the partial map returned.
    if (!out.empty()) return base::Errorf(iterateMsg, st.error());
    return st.error();
  }
  return out;
}

// Keeps no state but the database handle, so each call reads or changes the table as it is at that
// moment.
class DeleteAuditRepoImpl final : public cfg::DeleteAuditRepo {
 public:
  explicit DeleteAuditRepoImpl(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  base::Status Insert(const base::Context& ctx, const cfg::DeleteAuditEntry& e) override {
    // A source id that is not positive and an empty error text are stored as NULL; List turns them
    // back into 0 and an empty text. The database sets created_at as whole seconds times 1000000,
    // so second 1700000000 becomes 1700000000000000, and time bounds passed to the other methods
    // must be in microseconds too.
    auto r = db_->Exec(
        ctx,
        "INSERT INTO delete_audit_log (repo_path, action, reason, trigger, source_id, blobs_affected, "
        "bytes_freed, details, dry_run, error, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "strftime('%s','now') * 1000000)",
        {e.RepoPath, e.Action, e.Reason, e.Trigger, e.SourceID > 0 ? Arg(e.SourceID) : Arg(nullptr), e.BlobsAffected,
         e.BytesFreed, e.Details, e.DryRun ? 1 : 0, e.Error.empty() ? Arg(nullptr) : Arg(e.Error)});
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }

  base::Result<cfg::DeleteAuditPage> List(const base::Context& ctx, const cfg::DeleteAuditListOptions& o, int limit,
                                          int offset) override {
    // A filter that is off keeps its parameter in an always-true condition.
    std::string where = " WHERE 1=1";
    where += !o.RepoPath.empty() ? " AND repo_path = ?1" : " AND ?1 IS NOT NULL";
    where += !o.Action.empty() ? " AND action = ?2" : " AND ?2 IS NOT NULL";
    where += !o.Trigger.empty() ? " AND trigger = ?3" : " AND ?3 IS NOT NULL";
    where += o.SourceID > 0 ? " AND source_id = ?4" : " AND ?4 IS NOT NULL";
    where += o.StartTime > 0 ? " AND created_at >= ?5" : " AND ?5 IS NOT NULL";
    where += o.EndTime > 0 ? " AND created_at <= ?6" : " AND ?6 IS NOT NULL";

    cfg::DeleteAuditPage page;
    // Same conditions as the page query below but without LIMIT, so Total counts the matches of
    // all pages. The values are bound in the order ?1 to ?6, which is why a filter that is off
    // still has to mention its parameter.
    BASE_RETURN_IF_ERROR(db_->QueryRow(ctx, "SELECT COUNT(*) FROM delete_audit_log" + where,
                                       {o.RepoPath, o.Action, o.Trigger, o.SourceID, o.StartTime, o.EndTime},
                                       [&](const Row& r) -> base::Status {
                                         page.Total = r.Int(0);
                                         return base::OkStatus();
                                       }));
    // Rows inserted within one second share a created_at, so id breaks the tie and keeps the order
    // of pages stable. Limit and offset follow the six filter values as ?7 and ?8.
    base::Status st = db_->Query(
        ctx,
        "SELECT id, repo_path, action, reason, trigger, COALESCE(source_id, 0), blobs_affected, bytes_freed, details, "
        "dry_run, COALESCE(error, ''), created_at FROM delete_audit_log" +
            where + " ORDER BY created_at DESC, id DESC LIMIT ?7 OFFSET ?8",
        {o.RepoPath, o.Action, o.Trigger, o.SourceID, o.StartTime, o.EndTime, limit, offset},
        [&](const Row& r) -> base::Status {
          // The indexes below are positions in the SELECT list above; a column inserted there
          // shifts those after it.
          cfg::DeleteAuditRecord rec;
          rec.ID = r.Int(0);
          rec.RepoPath = r.Text(1);
          rec.Action = r.Text(2);
          rec.Reason = r.Text(3);
          rec.Trigger = r.Text(4);
          rec.SourceID = r.Int(5);
          rec.BlobsAffected = static_cast<int>(r.Int(6));
          rec.BytesFreed = r.Int(7);
          rec.Details = r.Text(8);
          rec.DryRun = r.Bool(9);
          rec.Error = r.Text(10);
          rec.CreatedAt = r.Int(11);
          page.Items.push_back(std::move(rec));
          return base::OkStatus();
        });
    if (!st.ok()) {
      if (!page.Items.empty()) return base::Errorf("iterate delete audit logs: %w", st.error());
      return st.error();
    }
    // With offset 40 and 20 items read, a Total of 61 gives true and a Total of 60 gives false.
    // The offset is widened first so that the sum cannot overflow an int.
    page.HasMore = static_cast<int64_t>(offset) + static_cast<int64_t>(page.Items.size()) < page.Total;
    return page;
  }

  base::Result<cfg::DeleteAuditStats> Stats(const base::Context& ctx, const std::string& repo_path, int64_t since24h,
                                            int64_t since7d) override {
    const bool all = repo_path.empty();
    const std::string where = all ? " WHERE ?1 IS NOT NULL" : " WHERE repo_path = ?1";
    cfg::DeleteAuditStats s;
    // SUM over no rows is NULL, hence the COALESCE: a repository without entries gives 0 deletions
    // and 0 bytes.
    BASE_RETURN_IF_ERROR(db_->QueryRow(ctx,
                                       "SELECT COUNT(*), COALESCE(SUM(bytes_freed), 0) FROM delete_audit_log" + where,
                                       {repo_path}, [&](const Row& r) -> base::Status {
                                         s.TotalDeletions = r.Int(0);
                                         s.TotalBytesFreed = r.Int(1);
                                         return base::OkStatus();
                                       }));
    s.ByAction = BASE_TRY(countBy(*db_, ctx, all ? kByActionAll : kByActionOfRepo, repo_path,
                                  "iterate delete audit stats by action: %w"));
    s.ByTrigger = BASE_TRY(countBy(*db_, ctx, all ? kByTriggerAll : kByTriggerOfRepo, repo_path,
                                   "iterate delete audit stats by trigger: %w"));
    // Both windows use this one text and differ only in the value bound to ?2; a row exactly at
    // the bound is counted.
    const std::string recent = "SELECT COUNT(*) FROM delete_audit_log" + where + " AND created_at >= ?2";
    s.Last24h = db_->CountOrZero(ctx, recent, {repo_path, since24h});
    s.Last7d = db_->CountOrZero(ctx, recent, {repo_path, since7d});
    return s;
  }

  // Returns the number of rows removed. The bound itself is kept: with a cutoff of 5000000, a row
  // stamped 4000000 goes and one stamped 5000000 stays.
  base::Result<int64_t> DeleteBefore(const base::Context& ctx, int64_t cutoff) override {
    auto r = db_->Exec(ctx, "DELETE FROM delete_audit_log WHERE created_at < ?", {cutoff});
    if (!r.ok()) return r.error();
    return r->RowsAffected;
  }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace

std::shared_ptr<cfg::DeleteAuditRepo> NewDeleteAuditRepo(std::shared_ptr<DB> db) {
  return std::make_shared<DeleteAuditRepoImpl>(std::move(db));
}

}  // namespace tarnel::sqlite
