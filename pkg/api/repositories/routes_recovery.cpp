// Routes of the recovery family.
#include "pkg/api/repositories/recovery_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Connects the recovery URLs to one RecoveryEndpoints object that all twelve routes share. Its
// services and configuration hook are copied from the server's container at this moment, so the
// container must be filled before this runs; a service set there later does not reach these
// handlers. Without a container the dependencies keep their defaults and the routes are registered
// all the same. The add helper wraps each handler in withAuth, so a route added through it cannot
// miss that step.
void registerRecoveryRoutes(Server& s) {
  RecoveryDeps d;
  if (auto ctr = s.ctr()) {
    d.repositories = ctr->RepositoryService;
    d.recovery = ctr->RecoveryService;
    d.onConfigChange = ctr->OnConfigChange;
  }
  auto f = std::make_shared<RecoveryEndpoints>(std::move(d));
  auto add = [&](const char* path, void (RecoveryEndpoints::*m)(http::ResponseWriter&, http::Request&)) {
    s.handle(path, s.withAuth(bindHandler(f, m)));
  };
  add("/api/v1/recovery-code/export", &RecoveryEndpoints::handleRecoveryCodeExport);
  add("/api/v1/recovery-code/import", &RecoveryEndpoints::handleRecoveryCodeImport);
  add("/api/v1/repo/scan", &RecoveryEndpoints::handleRepoScan);
  add("/api/v1/repo/connect", &RecoveryEndpoints::handleRepoConnect);
  add("/api/v1/repo/is-encrypted", &RecoveryEndpoints::handleRepoIsEncrypted);
  add("/api/v1/repo/unlock", &RecoveryEndpoints::handleRepoUnlock);
  add("/api/v1/repo/key-protection", &RecoveryEndpoints::handleRepoKeyProtection);
  add("/api/v1/repo/migrate-key", &RecoveryEndpoints::handleRepoMigrateKey);
  add("/api/v1/repo/change-password", &RecoveryEndpoints::handleRepoChangePassword);
  add("/api/v1/recovery/start", &RecoveryEndpoints::handleRecoveryStart);
  add("/api/v1/recovery/cancel", &RecoveryEndpoints::handleRecoveryCancel);
  add("/api/v1/recovery/progress", &RecoveryEndpoints::handleRecoveryProgress);
}

}  // namespace tarnel::api
