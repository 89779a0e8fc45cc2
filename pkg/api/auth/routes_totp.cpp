// Routes of the TOTP family.
#include "pkg/api/auth/totp_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Binds the TOTP status, setup, confirm and disable steps to one shared object, so they work on
// the same dependencies. All four need withAuth, and the server itself serves as info source,
// login guard and pending store.
void registerTOTPRoutes(Server& s) {
  TOTPDeps d;
  if (s.ctr()) d.settings = s.ctr()->SettingsService;
  d.server = &s;
  d.guard = &s;
  d.pending = &s;
  auto f = std::make_shared<TOTPEndpoints>(std::move(d));
  s.handle("/api/v1/auth/totp/status", s.withAuth(bindHandler(f, &TOTPEndpoints::Status)));
  s.handle("/api/v1/auth/totp/setup", s.withAuth(bindHandler(f, &TOTPEndpoints::Setup)));
  s.handle("/api/v1/auth/totp/confirm", s.withAuth(bindHandler(f, &TOTPEndpoints::Confirm)));
  s.handle("/api/v1/auth/totp/disable", s.withAuth(bindHandler(f, &TOTPEndpoints::Disable)));
}

}  // namespace tarnel::api
