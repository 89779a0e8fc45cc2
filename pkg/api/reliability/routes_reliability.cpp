// Routes of the reliability family and of the emergency kit.
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/reliability/emergency_kit.h"
#include "pkg/api/reliability/reliability_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"
#include "pkg/domain/safety/safety.h"

namespace tarnel::api {

// Hands services from the server's container to two endpoint objects, then registers their
// handlers by path, every one of them wrapped in withAuth. With no container the routes are
// registered all the same, over deps whose service fields were left as constructed.
void registerReliabilityRoutes(Server& s) {
  ReliabilityDeps d;
  EmergencyKitDeps k;
  if (auto ctr = s.ctr()) {
    // The first two deps get the container and a member pointer, while the ones after them are
    // read from the container here, once, so a service assigned to it later does not reach those.
    d.anomalies = maintenance::lateGetter(ctr, &app::Container::AnomalyGuard);
    d.drills = maintenance::lateGetter(ctr, &app::Container::DrillService);
    d.retention = ctr->RetentionService;
    d.sources = ctr->SourceService;
    d.snapshots = ctr->SnapshotService;
    d.config = ctr->ConfigRepo;
    k.repositories = ctr->RepositoryService;
    k.config = ctr->ConfigRepo;
  }
  // A weak reference, so that the endpoints do not keep the server alive.
  d.background = s.weak_from_this();
  auto f = std::make_shared<ReliabilityEndpoints>(std::move(d));
  s.handle("/api/v1/anomalies", s.withAuth(bindHandler(f, &ReliabilityEndpoints::handleAnomalies)));
  s.handle("/api/v1/anomalies/resolve", s.withAuth(bindHandler(f, &ReliabilityEndpoints::handleAnomalyResolve)));
  s.handle("/api/v1/drills", s.withAuth(bindHandler(f, &ReliabilityEndpoints::handleDrills)));
  s.handle("/api/v1/drills/run", s.withAuth(bindHandler(f, &ReliabilityEndpoints::handleDrillRun)));
  s.handle("/api/v1/reliability", s.withAuth(bindHandler(f, &ReliabilityEndpoints::handleReliability)));
  auto kit = std::make_shared<EmergencyKitEndpoints>(std::move(k));
  s.handle("/api/v1/emergency-kit/export",
           s.withAuth(bindHandler(kit, &EmergencyKitEndpoints::handleEmergencyKitExport)));
}

}  // namespace tarnel::api
