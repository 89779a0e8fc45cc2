// The login's tables: revoked_sessions (token hash, revocation time) and
// login_audit_logs (one row per login attempt).
#pragma once

#include <memory>

#include "pkg/domain/auth/auth.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

std::shared_ptr<auth::RevokedSessionRepo> NewRevokedSessionRepo(std::shared_ptr<DB> db);
std::shared_ptr<auth::LoginAuditRepo> NewLoginAuditRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
