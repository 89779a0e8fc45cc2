// Routes of the pending-syncs family.
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/maintenance/pending_sync_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Registers the path with and without the trailing slash on one handler, so that handler has to
// tell the two forms apart itself. Without a container both routes exist with empty dependencies.
void registerPendingSyncRoutes(Server& s) {
  PendingSyncDeps d;
  if (auto ctr = s.ctr()) {
    d.syncs = ctr->SyncService;
    d.patrol = maintenance::lateGetter(ctr, &app::Container::PatrolService);
  }
  auto f = std::make_shared<PendingSyncEndpoints>(std::move(d));
  s.handle("/api/v1/pending-syncs/", s.withAuth(bindHandler(f, &PendingSyncEndpoints::handlePendingSyncs)));
  s.handle("/api/v1/pending-syncs", s.withAuth(bindHandler(f, &PendingSyncEndpoints::handlePendingSyncs)));
}

}  // namespace tarnel::api
