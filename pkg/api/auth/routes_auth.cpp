// Routes of the auth family.
#include "pkg/api/auth/auth_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Builds one shared handler object for login, logout and session management and binds its methods
// to paths. Login, status and setup-password skip withAuth, as a caller may have no session yet;
// the others require it. The server is passed as raw pointers, so it must outlive the handlers.
void registerAuthRoutes(Server& s) {
  AuthDeps d;
  d.settings = s.settings();
  if (s.ctr()) d.loginAudit = s.ctr()->LoginAuditRepo;
  d.clock = s.clock();
  d.server = &s;
  d.sessions = &s;
  d.guard = &s;
  auto f = std::make_shared<AuthEndpoints>(std::move(d));
  s.handle("/api/v1/auth/login", bindHandler(f, &AuthEndpoints::Login));
  s.handle("/api/v1/auth/logout", s.withAuth(bindHandler(f, &AuthEndpoints::Logout)));
  s.handle("/api/v1/auth/status", bindHandler(f, &AuthEndpoints::Status));
  s.handle("/api/v1/auth/setup-password", bindHandler(f, &AuthEndpoints::SetupPassword));
  s.handle("/api/v1/auth/login-audit", s.withAuth(bindHandler(f, &AuthEndpoints::LoginAuditLogs)));
  s.handle("/api/v1/auth/revoke-sessions", s.withAuth(bindHandler(f, &AuthEndpoints::RevokeSessions)));
}

}  // namespace tarnel::api
