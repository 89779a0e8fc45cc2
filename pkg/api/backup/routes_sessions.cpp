// Routes of the backup sessions family.
#include "pkg/api/backup/session_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Hands the session service to one SessionEndpoints object and registers its three routes behind
// withAuth. The list and the single session differ only by the trailing slash in their paths, so
// keep both.
void registerSessionRoutes(Server& s) {
  SessionDeps d;
  if (auto ctr = s.ctr()) d.sessions = ctr->SessionService;
  auto f = std::make_shared<SessionEndpoints>(std::move(d));
  s.handle("/api/v1/sessions", s.withAuth(bindHandler(f, &SessionEndpoints::handleSessions)));
  s.handle("/api/v1/sessions/stats", s.withAuth(bindHandler(f, &SessionEndpoints::handleSessionStats)));
  s.handle("/api/v1/sessions/", s.withAuth(bindHandler(f, &SessionEndpoints::handleSessionByID)));
}

}  // namespace tarnel::api
