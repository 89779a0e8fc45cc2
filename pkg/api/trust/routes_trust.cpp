// Routes of the trust and restart family.
#include "pkg/api/server.h"
#include "pkg/api/trust/trust_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerTrustRoutes(Server& s) {
  TrustDeps d;
  // Without a container settings stays null; the tls-sans route then lists no stored names and
  // answers a valid PUT with 500.
  if (s.ctr()) d.settings = s.ctr()->SettingsService;
  d.server = &s;
  // The same server object fills both roles: TLS state and client address through server, the
  // count of restart requests through restarts.
  d.restarts = &s;
  auto f = std::make_shared<TrustEndpoints>(std::move(d));
  // The CA certificate is served without credentials.
  s.handle("/api/v1/settings/ca-cert", bindHandler(f, &TrustEndpoints::CACert));
  s.handle("/api/v1/settings/ca-trust-status", s.withAuth(bindHandler(f, &TrustEndpoints::CATrustStatus)));
  s.handle("/api/v1/settings/trust-ca", s.withAuth(bindHandler(f, &TrustEndpoints::TrustCA)));
  s.handle("/api/v1/settings/tls-sans", s.withAuth(bindHandler(f, &TrustEndpoints::TLSSANs)));
  s.handle("/api/v1/settings/restart", s.withAuth(bindHandler(f, &TrustEndpoints::Restart)));
}

}  // namespace tarnel::api
