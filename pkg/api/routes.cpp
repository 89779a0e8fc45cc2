// The route table: the route families in their fixed order, then "/" for
// the web interface. Families whose handlers are not part of this build are
// registered by the files that define those handlers.
#include "pkg/api/server.h"

namespace tarnel::api {

void Server::handle(std::string_view pattern, http::Handler h) {
  if (!building_) {
    registerError_ = base::Errorf("register %s: no route table is being built", pattern);
    return;
  }
  if (auto st = building_->Handle(pattern, std::move(h)); !st.ok() && registerError_.ok()) registerError_ = st;
}

void Server::registerAuthRoutes() {
  auto bind = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  handle("/api/v1/auth/login", bind(&Server::handleAuthLogin));
  handle("/api/v1/auth/logout", withAuth(bind(&Server::handleAuthLogout)));
  handle("/api/v1/auth/status", bind(&Server::handleAuthStatus));
  handle("/api/v1/auth/setup-password", bind(&Server::handleAuthSetupPassword));
  handle("/api/v1/auth/login-audit", withAuth(bind(&Server::handleLoginAuditLogs)));
  handle("/api/v1/auth/revoke-sessions", withAuth(bind(&Server::handleRevokeSessions)));
}

void Server::registerRoutes() {
  // Login and sessions, then the system endpoints (health, status, index,
  // TOTP, settings, keys, WebDAV sessions), whose file keeps their order.
  registerAuthRoutes();
  registerSystemRoutes();
  handle("/", [this](http::ResponseWriter& w, http::Request& r) { serveWebUI(w, r); });
}

}  // namespace tarnel::api
