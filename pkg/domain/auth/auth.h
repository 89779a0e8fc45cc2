// Records and storage interfaces of the web-interface login.
//
// A revoked session is kept by the hash of its token, never the token
// itself, for as long as a session could still be valid, so that a logout
// survives a restart. The login audit keeps one row per login attempt. The
// API server holds both through these interfaces; the SQLite store is in
// pkg/infra/sqlite. Implementations are safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::auth {

struct RevokedSession {
  std::string TokenHash;
  int64_t RevokedAt = 0;  // Unix microseconds
  bool operator==(const RevokedSession&) const = default;
};

class RevokedSessionRepo {
 public:
  virtual ~RevokedSessionRepo() = default;
  // Records the revocation. Idempotent: a hash recorded before keeps its
  // first time.
  virtual base::Status Add(const base::Context& ctx, const std::string& tokenHash, int64_t revokedAt) = 0;
  // Calls fn for every stored revocation, in no particular order. A failure
  // part way returns the error after the rows already handed to fn.
  virtual base::Status Each(const base::Context& ctx, const std::function<void(const RevokedSession&)>& fn) = 0;
  // Removes the revocations made before the cutoff (Unix microseconds);
  // returns how many went.
  virtual base::Result<int64_t> DeleteBefore(const base::Context& ctx, int64_t cutoff) = 0;
};

struct LoginAuditRecord {
  int64_t ID = 0;
  std::string IP;
  bool Success = false;
  std::string Reason;
  int64_t CreatedAt = 0;  // Unix seconds
  bool operator==(const LoginAuditRecord&) const = default;
};

class LoginAuditRepo {
 public:
  virtual ~LoginAuditRepo() = default;
  // Records one login attempt as given (createdAt in Unix seconds).
  virtual base::Status Add(const base::Context& ctx, const std::string& ip, bool success, std::string_view reason,
                           int64_t createdAt) = 0;
  // The newest `limit` records, newest first; none is an empty list.
  virtual base::Result<std::vector<LoginAuditRecord>> ListRecent(const base::Context& ctx, int limit) = 0;
};

}  // namespace tarnel::auth
