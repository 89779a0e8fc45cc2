// The delete-audit service.
#include "pkg/infra/services/delete_audit_service.h"

#include "pkg/base/format.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::services {

namespace cfg = tarnel::config;
using sqlite::Row;

namespace {

// Keeps a log of deletions in the delete_audit_log table: one method adds a row, and the others
// page through rows, total them or purge old ones. Row times are microseconds since the Unix
// epoch, stamped by SQLite on insert, while the recent counts and the purge cutoff come from the
// injected clock, so the two must agree on the time. Filters are joined as SQL text from fixed
// fragments, and their values are bound as parameters. The stats reuse one WHERE text for the
// totals, for the grouped counts made by the helper here and for the recent counts.
base::Result<std::map<std::string, int64_t>> countBy(sqlite::DB& db, const base::Context& ctx,
                                                     const std::string& column, const std::string& where,
                                                     const std::string& repo, const char* iterateMsg) {
  std::map<std::string, int64_t> out;
  // Column and where become part of the SQL text, so callers have to pass fixed strings; only repo
  // is bound, as the single argument that the where text is expected to use.
  base::Status st =
      db.Query(ctx, "SELECT " + column + ", COUNT(*) FROM delete_audit_log" + where + " GROUP BY " + column, {repo},
               [&](const Row& r) -> base::Status {
                 out[r.Text(0)] = r.Int(1);
                 return base::Status();
               });
  if (!st.ok()) {
    // Rows already gathered mean the query broke off midway, so the error is wrapped in the
    // caller's text; otherwise it goes back as it came. The partial map is dropped in both cases.
    if (!out.empty()) return base::Errorf(iterateMsg, st.error());
    return st.error();
  }
  return out;
}

}  // namespace

// A null clock falls back to the system clock, so the methods use clock_ without a check. The db
// pointer gets no such fallback and has to be set.
std::shared_ptr<deleteAuditService> NewDeleteAuditService(std::shared_ptr<sqlite::DB> db,
                                                          std::shared_ptr<base::Clock> clock) {
  return std::make_shared<deleteAuditService>(std::move(db), clock ? std::move(clock) : base::SystemClock());
}

// The record outlives a cancelled deletion, but never waits more than 10 s.
base::Status deleteAuditService::WriteAuditLog(const base::Context& ctx, const cfg::DeleteAuditEntry& e) {
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
  // The '%s' format gives whole seconds, which the product turns into microseconds, so rows
  // written within the same second share one created_at. A source ID of 0 or below and an empty
  // error are stored as NULL; the listing turns them back into 0 and empty text.
  auto r = db_->Exec(wctx,
                     "INSERT INTO delete_audit_log (repo_path, action, reason, trigger, source_id, blobs_affected, "
                     "bytes_freed, details, dry_run, error, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                     "strftime('%s','now') * 1000000)",
                     {e.RepoPath, e.Action, e.Reason, e.Trigger,
                      e.SourceID > 0 ? sqlite::Arg(e.SourceID) : sqlite::Arg(nullptr), e.BlobsAffected, e.BytesFreed,
                      e.Details, e.DryRun ? 1 : 0, e.Error.empty() ? sqlite::Arg(nullptr) : sqlite::Arg(e.Error)});
  cancel();
  if (!r.ok()) return r.error();
  return base::Status();
}

base::Result<cfg::DeleteAuditPage> deleteAuditService::ListAuditLogs(const base::Context& ctx,
                                                                     const cfg::DeleteAuditListOptions& o) {
  // Fixed fragments with numbered parameters; a filter that is off keeps
  // its parameter in an always-true condition.
  std::string where = " WHERE 1=1";
  where += !o.RepoPath.empty() ? " AND repo_path = ?1" : " AND ?1 IS NOT NULL";
  where += !o.Action.empty() ? " AND action = ?2" : " AND ?2 IS NOT NULL";
  where += !o.Trigger.empty() ? " AND trigger = ?3" : " AND ?3 IS NOT NULL";
  where += o.SourceID > 0 ? " AND source_id = ?4" : " AND ?4 IS NOT NULL";
  where += o.StartTime > 0 ? " AND created_at >= ?5" : " AND ?5 IS NOT NULL";
  where += o.EndTime > 0 ? " AND created_at <= ?6" : " AND ?6 IS NOT NULL";

  cfg::DeleteAuditPage page;
  // Counted with the page's filters but without its LIMIT, so Total covers the full match. With
  // only Action set, ?2 does the filtering and the other five values merely pass their IS NOT NULL
  // tests.
  BASE_RETURN_IF_ERROR(db_->QueryRow(ctx, "SELECT COUNT(*) FROM delete_audit_log" + where,
                                     {o.RepoPath, o.Action, o.Trigger, o.SourceID, o.StartTime, o.EndTime},
                                     [&](const Row& r) -> base::Status {
                                       page.Total = r.Int(0);
                                       return base::Status();
                                     }));
  // A limit of 0 gives 50 and one of 1000 gives 500; a negative offset starts at the first row.
  int limit = o.Limit < 1 ? 50 : (o.Limit > 500 ? 500 : o.Limit);
  int offset = o.Offset < 0 ? 0 : o.Offset;
  // The id breaks ties between rows of the same second, which could otherwise change places
  // between two pages. LIMIT and OFFSET take the numbers after the six filters, so a new filter
  // means renumbering them.
  base::Status st = db_->Query(
      ctx,
      "SELECT id, repo_path, action, reason, trigger, COALESCE(source_id, 0), blobs_affected, bytes_freed, details, "
      "dry_run, COALESCE(error, ''), created_at FROM delete_audit_log" +
          where + " ORDER BY created_at DESC, id DESC LIMIT ?7 OFFSET ?8",
      {o.RepoPath, o.Action, o.Trigger, o.SourceID, o.StartTime, o.EndTime, limit, offset},
      [&](const Row& r) -> base::Status {
        cfg::DeleteAuditRecord rec;
        // The indexes follow the SELECT list, so a column inserted there shifts those after it.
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
        return base::Status();
      });
  if (!st.ok()) {
    if (!page.Items.empty()) return base::Errorf("iterate delete audit logs: %w", st.error());
    return st.error();
  }
  // With offset 50, 50 items and a total of 120, 100 < 120 means more rows follow. The sum is made
  // in 64 bits so that a large offset cannot overflow int.
  page.HasMore = static_cast<int64_t>(offset) + static_cast<int64_t>(page.Items.size()) < page.Total;
  return page;
}

base::Result<cfg::DeleteAuditStats> deleteAuditService::GetAuditStats(const base::Context& ctx,
                                                                      const std::string& repo_path) {
  // Both forms use ?1, so the queries below can bind repo_path the same way whether or not a
  // repository was chosen.
  const std::string where = repo_path.empty() ? " WHERE ?1 IS NOT NULL" : " WHERE repo_path = ?1";
  cfg::DeleteAuditStats s;
  // SUM over no rows is NULL in SQL; COALESCE makes it 0 for an empty selection.
  BASE_RETURN_IF_ERROR(db_->QueryRow(ctx,
                                     "SELECT COUNT(*), COALESCE(SUM(bytes_freed), 0) FROM delete_audit_log" + where,
                                     {repo_path}, [&](const Row& r) -> base::Status {
                                       s.TotalDeletions = r.Int(0);
                                       s.TotalBytesFreed = r.Int(1);
                                       return base::Status();
                                     }));
  s.ByAction = BASE_TRY(countBy(*db_, ctx, "action", where, repo_path, "iterate delete audit stats by action: %w"));
  s.ByTrigger = BASE_TRY(countBy(*db_, ctx, "trigger", where, repo_path, "iterate delete audit stats by trigger: %w"));
  const int64_t now = clock_->Now().UnixMicro();
  const std::string recent = "SELECT COUNT(*) FROM delete_audit_log" + where + " AND created_at >= ?2";
  // A day is 86,400,000,000 microseconds, beyond 32 bits, so the product has to start as int64_t.
  // No error is checked for these two counts, unlike the queries above.
  s.Last24h = db_->CountOrZero(ctx, recent, {repo_path, now - int64_t(24) * 3600 * 1000000});
  s.Last7d = db_->CountOrZero(ctx, recent, {repo_path, now - int64_t(168) * 3600 * 1000000});
  return s;
}

base::Result<int64_t> deleteAuditService::PurgeOldAuditLogs(const base::Context& ctx, int days) {
  // Days are stepped back on the local calendar, then turned into the microseconds that created_at
  // holds. The comparison is strict, so a row stamped exactly at the cutoff stays.
  const int64_t cutoff = clock_->Now().Local().AddDate(0, 0, -days).UnixMicro();
  auto r = db_->Exec(ctx, "DELETE FROM delete_audit_log WHERE created_at < ?", {cutoff});
  if (!r.ok()) return r.error();
  return r->RowsAffected;
}

}  // namespace tarnel::services
