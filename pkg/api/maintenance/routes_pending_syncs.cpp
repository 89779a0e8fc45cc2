// Routes of the pending-syncs family.
#include "pkg/api/maintenance/pending_sync_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerPendingSyncRoutes(Server& s) {
  PendingSyncDeps d;
  if (auto ctr = s.ctr()) {
    d.syncs = ctr->SyncService;
    std::weak_ptr<app::Container> weak = ctr;
    d.patrol = [weak]() -> std::shared_ptr<patrol::Service> {
      auto c = weak.lock();
      return c ? c->PatrolService.Get() : nullptr;
    };
  }
  auto f = std::make_shared<PendingSyncEndpoints>(std::move(d));
  s.handle("/api/v1/pending-syncs/", s.withAuth(bindHandler(f, &PendingSyncEndpoints::handlePendingSyncs)));
  s.handle("/api/v1/pending-syncs", s.withAuth(bindHandler(f, &PendingSyncEndpoints::handlePendingSyncs)));
}

}  // namespace tarnel::api
