// Routes of the health family.
#include "pkg/api/server.h"
#include "pkg/api/system/health_endpoints.h"
#include "pkg/api/system/webui.h"

namespace tarnel::api {

void registerHealthRoutes(Server& s) {
  HealthDeps d;
  d.guard = &s;
  d.updateChecker = s.updateChecker();
  d.clock = s.clock();
  auto f = std::make_shared<HealthEndpoints>(std::move(d));
  // Health: no authentication. "/health" is also the interface's health
  // page: a browser opening it (a reload, a typed address) gets the
  // interface, every other caller the health answer.
  s.handle("/health", [health = bindHandler(f, &HealthEndpoints::Health)](http::ResponseWriter& w, http::Request& r) {
    if (http::isPageNavigation(r)) return serveWebUI(w, r);
    health(w, r);
  });
  s.handle("/api/v1/health", bindHandler(f, &HealthEndpoints::Health));
  s.handle("/api/v1/system/update", s.withAuth(bindHandler(f, &HealthEndpoints::UpdateCheck)));
}

}  // namespace tarnel::api
