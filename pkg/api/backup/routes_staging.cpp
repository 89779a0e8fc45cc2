// Routes of the staging push family.
#include "pkg/api/backup/staging_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Registers the three staging routes behind withAuth.
void registerStagingRoutes(Server& s) {
  StagingDeps d;
  if (auto ctr = s.ctr()) d.staging = ctr->StagingService;
  // The server fills both roles itself, with or without a container. These are plain pointers that
  // own nothing, so the server must outlive the endpoints.
  d.server = &s;
  d.windows = &s;
  auto f = std::make_shared<StagingEndpoints>(std::move(d));
  s.handle("/api/v1/staging/push", s.withAuth(bindHandler(f, &StagingEndpoints::handleStagingPush)));
  s.handle("/api/v1/staging/push-ai", s.withAuth(bindHandler(f, &StagingEndpoints::handleStagingPushAI)));
  s.handle("/api/v1/staging/session", s.withAuth(bindHandler(f, &StagingEndpoints::handleStagingSession)));
}

}  // namespace tarnel::api
