// The delete_audit_log table.
#pragma once

#include <memory>

#include "pkg/domain/config/delete_audit.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// Builds the repository that records, lists, summarises and prunes deletions through the given
// database.
std::shared_ptr<config::DeleteAuditRepo> NewDeleteAuditRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
