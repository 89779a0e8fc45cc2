// Routes of the backup family.
#include "pkg/api/backup/backup_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"
#include "pkg/domain/backup/service.h"

namespace tarnel::api {

// Collects the services the backup handlers need and puts every route of the family behind
// withAuth. Without a container the dependencies stay unset, but the routes are registered all the
// same.
void registerBackupRoutes(Server& s) {
  BackupDeps d;
  if (auto ctr = s.ctr()) {
    d.backups = ctr->BackupService;
    // Null when the backup service does not also implement ConcurrencyReporter, so this field can
    // be empty while `backups` is set.
    d.concurrency = std::dynamic_pointer_cast<backup::ConcurrencyReporter>(ctr->BackupService);
    d.sessions = ctr->SessionService;
    d.sources = ctr->SourceService;
  }
  // One object serves all eight routes, so anything it holds is shared between them.
  auto f = std::make_shared<BackupEndpoints>(std::move(d));
  auto route = [&](std::string_view path, void (BackupEndpoints::*m)(http::ResponseWriter&, http::Request&)) {
    s.handle(path, s.withAuth(bindHandler(f, m)));
  };
  route("/api/v1/backup/run", &BackupEndpoints::handleBackupRun);
  route("/api/v1/backup/preflight", &BackupEndpoints::handleBackupPreflight);
  route("/api/v1/backup/progress", &BackupEndpoints::handleBackupProgress);
  route("/api/v1/backup/state", &BackupEndpoints::handleBackupState);
  route("/api/v1/backup/cancel", &BackupEndpoints::handleBackupCancel);
  route("/api/v1/backup/recover-sessions", &BackupEndpoints::handleBackupRecoverSessions);
  route("/api/v1/backup/checkpoints", &BackupEndpoints::handleBackupCheckpoints);
  route("/api/v1/backup/checkpoints/", &BackupEndpoints::handleBackupCheckpointByID);
}

}  // namespace tarnel::api
