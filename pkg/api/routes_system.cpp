// Routes of the system endpoints: health, status, index, update, TOTP,
// settings, token, password, keys and WebDAV sessions.
#include "pkg/api/restart_endpoints.h"
#include "pkg/api/server.h"

namespace tarnel::api {

// Adds the rows through handle, which returns nothing: a pattern the table refuses is kept in
// registerError_ while the remaining rows are still tried. It has to run while a route table is
// being built, or handle records an error instead of adding the row.
void Server::registerSystemRoutes() {
  auto bind = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    // The handler keeps a plain pointer to the server and no ownership, so the server must outlive
    // the route table.
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  // Health: no authentication.
  handle("/health", bind(&Server::handleHealth));
  // The same handler answers under both health paths, so a change to it shows on both.
  handle("/api/v1/health", bind(&Server::handleHealth));
  handle("/api/v1/system/update", withAuth(bind(&Server::handleUpdateCheck)));
  handle("/api/v1/status", withAuth(bind(&Server::handleStatus)));

  handle("/api/v1/index/health", withAuth(bind(&Server::handleIndexHealth)));
  handle("/api/v1/index/dedup", withAuth(bind(&Server::handleDedupStats)));
  handle("/api/v1/index/compact", withAuth(bind(&Server::handleIndexCompact)));
  handle("/api/v1/index/fix-first-seen", withAuth(bind(&Server::handleFixFirstSeen)));
  handle("/api/v1/index/stats", withAuth(bind(&Server::handleIndexStats)));
  handle("/api/v1/watch/status", withAuth(bind(&Server::handleWatchStatus)));
  handle("/api/v1/snapshots/space-estimate", withAuth(bind(&Server::handleSnapshotSpaceEstimate)));

  handle("/api/v1/auth/totp/status", withAuth(bind(&Server::handleTOTPStatus)));
  handle("/api/v1/auth/totp/setup", withAuth(bind(&Server::handleTOTPSetup)));
  handle("/api/v1/auth/totp/confirm", withAuth(bind(&Server::handleTOTPConfirm)));
  handle("/api/v1/auth/totp/disable", withAuth(bind(&Server::handleTOTPDisable)));

  handle("/api/v1/settings", withAuth(bind(&Server::handleSettings)));
  handle("/api/v1/settings/api-info", withAuth(bind(&Server::handleApiInfo)));
  handle("/api/v1/settings/cli-status", withAuth(bind(&Server::handleCLIStatus)));
  handle("/api/v1/settings/install-cli", withAuth(bind(&Server::handleInstallCLI)));
  handle("/api/v1/settings/uninstall-cli", withAuth(bind(&Server::handleUninstallCLI)));
  handle("/api/v1/settings/regenerate-token", withAuth(bind(&Server::handleRegenerateToken)));
  handle("/api/v1/settings/webui-password", withAuth(bind(&Server::handleWebUIPassword)));
  handle("/api/v1/settings/key-security", withAuth(bind(&Server::handleKeySecurity)));
  handle("/api/v1/settings/key-security/consent", withAuth(bind(&Server::handleKeySecurityConsent)));
  handle("/api/v1/keys/export", withAuth(bind(&Server::handleKeyExport)));
  handle("/api/v1/keys/import", withAuth(bind(&Server::handleKeyImport)));

  handle("/api/v1/webdav/session", withAuth(bind(&Server::handleWebDAVSession)));
  // Registered without withAuth, unlike the session route above, so no login check runs before
  // handleWebDAV. The trailing slash makes it a subtree pattern that takes the paths below it as
  // well.
  handle("/webdav/", bind(&Server::handleWebDAV));

  // The local CA, its trust, the certificate's extra names and the restart.
  registerCertAndRestartRoutes(*this);
}

}  // namespace tarnel::api
