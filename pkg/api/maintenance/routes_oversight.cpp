// Routes of the oversight family.
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/maintenance/oversight_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Gathers the dependencies, then registers the routes behind withAuth. The background table and
// the clock come from the server and do not depend on the container.
void registerOversightRoutes(Server& s) {
  OversightDeps d;
  // Weak on purpose: the server keeps the handlers and they keep the endpoints, so a strong
  // pointer would form a cycle and the server would never be freed. The server must already be
  // owned by a shared_ptr, or this pointer is empty.
  d.background = s.weak_from_this();
  d.clock = s.clock();
  if (auto ctr = s.ctr()) {
    d.oversight = ctr->OversightService;
    d.logs = ctr->LogService;
    d.audit = ctr->DeleteAuditService;
    d.retention = ctr->RetentionService;
    d.repositories = ctr->RepositoryService;
    d.patrol = maintenance::lateGetter(ctr, &app::Container::PatrolService);
  }
  auto f = std::make_shared<OversightEndpoints>(std::move(d));
  using E = OversightEndpoints;
  s.handle("/api/v1/oversight/health", s.withAuth(bindHandler(f, &E::handleOversightHealth)));
  s.handle("/api/v1/oversight/alerts", s.withAuth(bindHandler(f, &E::handleOversightAlerts)));
  // A route of its own with its own handler: the trailing slash separates it from the alert list
  // above.
  s.handle("/api/v1/oversight/alerts/", s.withAuth(bindHandler(f, &E::handleOversightAlertByID)));
  s.handle("/api/v1/oversight/cleanup-logs", s.withAuth(bindHandler(f, &E::handleCleanupLogs)));
  s.handle("/api/v1/oversight/delete-audit", s.withAuth(bindHandler(f, &E::handleDeleteAuditLogs)));
  s.handle("/api/v1/oversight/delete-audit/stats", s.withAuth(bindHandler(f, &E::handleDeleteAuditStats)));
  s.handle("/api/v1/oversight/patrol", s.withAuth(bindHandler(f, &E::handleOversightPatrol)));
  s.handle("/api/v1/oversight/patrol/history", s.withAuth(bindHandler(f, &E::handlePatrolHistory)));
  s.handle("/api/v1/oversight/verify", s.withAuth(bindHandler(f, &E::handleOversightVerify)));
  s.handle("/api/v1/oversight/repair", s.withAuth(bindHandler(f, &E::handleOversightRepair)));
}

}  // namespace tarnel::api
