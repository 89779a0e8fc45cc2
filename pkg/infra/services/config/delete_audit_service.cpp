// The delete-audit service.
#include "pkg/infra/services/config/delete_audit_service.h"

#include "pkg/infra/sqlite/delete_audit_repo.h"

namespace tarnel::services {

namespace cfg = tarnel::config;

std::shared_ptr<deleteAuditService> NewDeleteAuditService(std::shared_ptr<sqlite::DB> db,
                                                          std::shared_ptr<base::Clock> clock) {
  return std::make_shared<deleteAuditService>(sqlite::NewDeleteAuditRepo(std::move(db)),
                                              clock ? std::move(clock) : base::SystemClock());
}

// The record outlives a cancelled deletion, but never waits more than 10 s.
base::Status deleteAuditService::WriteAuditLog(const base::Context& ctx, const cfg::DeleteAuditEntry& e) {
  // The timeout sits on the detached context, so those ten seconds are the only limit this call
  // puts on the insert.
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
  auto st = repo_->Insert(wctx, e);
  cancel();
  return st;
}

base::Result<cfg::DeleteAuditPage> deleteAuditService::ListAuditLogs(const base::Context& ctx,
                                                                     const cfg::DeleteAuditListOptions& o) {
  // A limit of 0 becomes 50 and one of 900 becomes 500. The corrected values travel beside o,
  // whose own Limit and Offset stay as the caller gave them.
  int limit = o.Limit < 1 ? 50 : (o.Limit > 500 ? 500 : o.Limit);
  int offset = o.Offset < 0 ? 0 : o.Offset;
  return repo_->List(ctx, o, limit, offset);
}

base::Result<cfg::DeleteAuditStats> deleteAuditService::GetAuditStats(const base::Context& ctx,
                                                                      const std::string& repo_path) {
  const int64_t now = clock_->Now().UnixMicro();
  // The cut-offs lie 24 h and 168 h (7 days) before now, in microseconds; 24 h is already
  // 86,400,000,000, which needs the 64-bit arithmetic.
  return repo_->Stats(ctx, repo_path, now - int64_t(24) * 3600 * 1000000, now - int64_t(168) * 3600 * 1000000);
}

base::Result<int64_t> deleteAuditService::PurgeOldAuditLogs(const base::Context& ctx, int days) {
  // Steps back by calendar days in local time, not by multiples of 24 h. With days = 0 the cut-off
  // is the present moment.
  return repo_->DeleteBefore(ctx, clock_->Now().Local().AddDate(0, 0, -days).UnixMicro());
}

}  // namespace tarnel::services
