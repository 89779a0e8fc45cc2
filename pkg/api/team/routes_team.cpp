// Routes of the team invite family.
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/server.h"
#include "pkg/api/team/team_endpoints.h"
#include "pkg/app/container.h"
#include "pkg/infra/services/sync/invite_service.h"

namespace tarnel::api {

// Without a container the deps stay empty; the routes still exist and answer 503 once a request
// passes its own checks.
void registerTeamRoutes(Server& s) {
  TeamDeps d;
  if (auto ctr = s.ctr()) {
    d.invites = maintenance::lateGetter(ctr, &app::Container::InviteService);
    // These two are copied now, so the container's callbacks must be set before this runs, unlike
    // the service, which is looked up later.
    d.onConfigChange = ctr->OnConfigChange;
    d.onSourceChange = ctr->OnSourceChange;
  }
  auto f = std::make_shared<TeamEndpoints>(std::move(d));
  s.handle("/api/v1/team/invite", s.withAuth(bindHandler(f, &TeamEndpoints::handleTeamInvite)));
  s.handle("/api/v1/team/join", s.withAuth(bindHandler(f, &TeamEndpoints::handleTeamJoin)));
  s.handle("/api/v1/team/invite-info", s.withAuth(bindHandler(f, &TeamEndpoints::handleTeamInviteInfo)));
}

}  // namespace tarnel::api
