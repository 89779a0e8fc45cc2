// Routes of the restore family. "/api/v1/restore/tasks" is an exact path
// and so wins over the task-id subtree "/api/v1/restore/".
#include "pkg/api/server.h"
#include "pkg/api/snapshots/restore_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerRestoreRoutes(Server& s) {
  RestoreDeps d;
  if (auto ctr = s.ctr()) d.restores = ctr->RestoreService;
  auto f = std::make_shared<RestoreEndpoints>(std::move(d));
  s.handle("/api/v1/restore/tasks", s.withAuth(bindHandler(f, &RestoreEndpoints::handleRestoreTasks)));
  s.handle("/api/v1/restore", s.withAuth(bindHandler(f, &RestoreEndpoints::handleRestore)));
  s.handle("/api/v1/restore/", s.withAuth(bindHandler(f, &RestoreEndpoints::handleRestoreTask)));
}

}  // namespace tarnel::api
