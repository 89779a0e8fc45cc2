// Routes of the administration family.
#include "pkg/api/admin/admin_endpoints.h"
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"
#include "pkg/app/maintenance_scheduler.h"

namespace tarnel::api {

// Registers every route with the same auth wrapper, so a request passes that check before its
// handler runs.
void registerAdminRoutes(Server& s) {
  AdminDeps d;
  // Without a container the services in d stay at their defaults, and the routes are registered
  // all the same.
  if (auto ctr = s.ctr()) {
    d.mounts = ctr->MountService;
    d.syncService = ctr->SyncService;
    d.syncJobs = ctr->SyncJobRepo;
    d.logs = ctr->LogService;
    d.scheduler = maintenance::lateGetter(ctr, &app::Container::MaintenanceScheduler);
  }
  d.logWriter = s.logWriter();
  // One instance serves all six routes. d is moved into it, so each dependency has to be set above
  // this line.
  auto f = std::make_shared<AdminEndpoints>(std::move(d));
  s.handle("/api/v1/mount/", s.withAuth(bindHandler(f, &AdminEndpoints::handleMount)));
  s.handle("/api/v1/sync/jobs", s.withAuth(bindHandler(f, &AdminEndpoints::handleSyncJobs)));
  s.handle("/api/v1/logs", s.withAuth(bindHandler(f, &AdminEndpoints::handleLogs)));
  s.handle("/api/v1/logs/stats", s.withAuth(bindHandler(f, &AdminEndpoints::handleLogStats)));
  s.handle("/api/v1/logs/raw", s.withAuth(bindHandler(f, &AdminEndpoints::handleLogsRaw)));
  s.handle("/api/v1/maintenance/scheduler/status",
           s.withAuth(bindHandler(f, &AdminEndpoints::handleMaintenanceSchedulerStatus)));
}

}  // namespace tarnel::api
