// Routes of the health family.
#include "pkg/api/server.h"
#include "pkg/api/system/health_endpoints.h"

namespace tarnel::api {

void registerHealthRoutes(Server& s) {
  HealthDeps d;
  d.guard = &s;
  d.updateChecker = s.updateChecker();
  d.clock = s.clock();
  auto f = std::make_shared<HealthEndpoints>(std::move(d));
  // Health: no authentication.
  s.handle("/health", bindHandler(f, &HealthEndpoints::Health));
  s.handle("/api/v1/health", bindHandler(f, &HealthEndpoints::Health));
  s.handle("/api/v1/system/update", s.withAuth(bindHandler(f, &HealthEndpoints::UpdateCheck)));
}

}  // namespace tarnel::api
