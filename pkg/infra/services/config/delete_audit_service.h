// The delete-audit service over the delete-audit records of the
// configuration database.
#pragma once

#include <memory>

#include "pkg/base/clock.h"
#include "pkg/domain/config/delete_audit.h"

namespace tarnel::sqlite {
// A forward declaration is enough for the shared_ptr parameter below, and spares includers the
// database header.
class DB;
}

namespace tarnel::services {

// Holds no changing state of its own: it corrects paging values, turns ages into cut-off times and
// leaves the storing and querying to the repository.
class deleteAuditService final : public config::DeleteAuditService {
 public:
  // Neither pointer is checked here or at use, so both must be non-null. NewDeleteAuditService
  // swaps a null clock for the system clock before it gets here.
  deleteAuditService(std::shared_ptr<config::DeleteAuditRepo> repo, std::shared_ptr<base::Clock> clock)
      : repo_(std::move(repo)), clock_(std::move(clock)) {}

  base::Status WriteAuditLog(const base::Context& ctx, const config::DeleteAuditEntry& e) override;
  base::Result<config::DeleteAuditPage> ListAuditLogs(const base::Context& ctx,
                                                      const config::DeleteAuditListOptions& opts) override;
  base::Result<config::DeleteAuditStats> GetAuditStats(const base::Context& ctx, const std::string& repo_path) override;
  base::Result<int64_t> PurgeOldAuditLogs(const base::Context& ctx, int days) override;

 private:
  std::shared_ptr<config::DeleteAuditRepo> repo_;
  std::shared_ptr<base::Clock> clock_;  // "now" of the statistics and the purge
};

std::shared_ptr<deleteAuditService> NewDeleteAuditService(std::shared_ptr<sqlite::DB> db,
                                                          std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::services
