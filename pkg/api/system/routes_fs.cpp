// Routes of the server folder browser, and the pending-syncs rows.
#include "pkg/api/maintenance/pending_sync_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/api/system/fs_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerFsRoutes(Server& s) {
  FsDeps d;
  if (auto ctr = s.ctr()) d.repos = ctr->RepositoryRepo;
  auto f = std::make_shared<FsEndpoints>(d);
  s.handle("/api/v1/fs/browse", s.withAuth(bindHandler(f, &FsEndpoints::handleFsBrowse)));
  s.handle("/api/v1/fs/mkdir", s.withAuth(bindHandler(f, &FsEndpoints::handleFsMkdir)));
  registerPendingSyncRoutes(s);
}

}  // namespace tarnel::api
