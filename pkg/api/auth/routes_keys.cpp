// Routes of the keys family.
#include "pkg/api/auth/key_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Binds key storage, consent, export and import to their paths, all behind withAuth. Without a
// container the repository service stays null, and the routes still exist but export and import
// answer 500.
void registerKeyRoutes(Server& s) {
  KeyDeps d;
  if (s.ctr()) d.repositories = s.ctr()->RepositoryService;
  auto f = std::make_shared<KeyEndpoints>(std::move(d));
  s.handle("/api/v1/settings/key-security", s.withAuth(bindHandler(f, &KeyEndpoints::KeySecurity)));
  s.handle("/api/v1/settings/key-security/consent", s.withAuth(bindHandler(f, &KeyEndpoints::KeySecurityConsent)));
  s.handle("/api/v1/keys/export", s.withAuth(bindHandler(f, &KeyEndpoints::KeyExport)));
  s.handle("/api/v1/keys/import", s.withAuth(bindHandler(f, &KeyEndpoints::KeyImport)));
}

}  // namespace tarnel::api
