// Routes of the token and password family.
#include "pkg/api/auth/token_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Puts token renewal and the web password behind withAuth, sharing one handler object. The server
// fills three roles through raw pointers; settings stay null without a container.
void registerTokenRoutes(Server& s) {
  TokenDeps d;
  if (s.ctr()) d.settings = s.ctr()->SettingsService;
  d.server = &s;
  d.sessions = &s;
  d.guard = &s;
  auto f = std::make_shared<TokenEndpoints>(std::move(d));
  s.handle("/api/v1/settings/regenerate-token", s.withAuth(bindHandler(f, &TokenEndpoints::RegenerateToken)));
  s.handle("/api/v1/settings/webui-password", s.withAuth(bindHandler(f, &TokenEndpoints::WebUIPassword)));
}

}  // namespace tarnel::api
