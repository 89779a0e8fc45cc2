// Routes of the cross-repository protection family.
#include "pkg/api/maintenance/cross_repo_endpoints.h"
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Collects the dependencies once, then registers the routes, each behind withAuth. Without a
// container the services stay empty, but the routes are still registered, so the handlers have to
// cope with absent services.
void registerCrossRepoRoutes(Server& s) {
  CrossRepoDeps d;
  if (auto ctr = s.ctr()) {
    d.settings = ctr->SettingsService;
    d.guard = ctr->CrossRepoGuard;
    d.retention = ctr->RetentionService;
    // Passed as a getter over the container, whereas the services above are copied now. A service
    // put into those three fields after this call would not be seen.
    d.patrol = maintenance::lateGetter(ctr, &app::Container::PatrolService);
  }
  // Shared by all the handlers bound below, which are called long after this function has
  // returned. Since d is moved from here, it must be complete by this point.
  auto f = std::make_shared<CrossRepoEndpoints>(std::move(d));
  using E = CrossRepoEndpoints;
  s.handle("/api/v1/cross-repo/backup", s.withAuth(bindHandler(f, &E::handleCrossRepoBackup)));
  s.handle("/api/v1/cross-repo/alerts", s.withAuth(bindHandler(f, &E::handleCrossRepoAlerts)));
  s.handle("/api/v1/cross-repo/alerts/clear", s.withAuth(bindHandler(f, &E::handleCrossRepoAlertsClear)));
  s.handle("/api/v1/cross-repo/recover", s.withAuth(bindHandler(f, &E::handleCrossRepoRecover)));
  s.handle("/api/v1/cross-repo/replicate", s.withAuth(bindHandler(f, &E::handleCrossRepoReplicate)));
  s.handle("/api/v1/cross-repo/classify-path", s.withAuth(bindHandler(f, &E::handleClassifyPath)));
  s.handle("/api/v1/cross-repo/vault-snapshot", s.withAuth(bindHandler(f, &E::handleCrossRepoVaultSnapshot)));
  s.handle("/api/v1/cross-repo/config-snapshot", s.withAuth(bindHandler(f, &E::handleCrossRepoConfigSnapshot)));
  s.handle("/api/v1/cross-repo/config-restore", s.withAuth(bindHandler(f, &E::handleCrossRepoConfigRestore)));
  s.handle("/api/v1/cross-repo/verify-alerts", s.withAuth(bindHandler(f, &E::handleCrossRepoVerifyAlerts)));
  s.handle("/api/v1/cross-repo/ransomware-lock", s.withAuth(bindHandler(f, &E::handleRansomwareLock)));
}

}  // namespace tarnel::api
