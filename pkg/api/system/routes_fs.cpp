// Routes of the server folder browser, and the pending-syncs rows.
#include "pkg/api/maintenance/pending_sync_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/api/system/fs_endpoints.h"

namespace tarnel::api {

void registerFsRoutes(Server& s) {
  auto f = std::make_shared<FsEndpoints>(FsDeps{});
  s.handle("/api/v1/fs/browse", s.withAuth(bindHandler(f, &FsEndpoints::handleFsBrowse)));
  s.handle("/api/v1/fs/mkdir", s.withAuth(bindHandler(f, &FsEndpoints::handleFsMkdir)));
  registerPendingSyncRoutes(s);
}

}  // namespace tarnel::api
