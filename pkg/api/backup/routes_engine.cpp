// Routes of the engine family.
#include "pkg/api/backup/engine_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Copies the five services from the container into EngineDeps and registers the seven routes, all
// behind withAuth and all on one EngineEndpoints object. With no container the pointers stay null
// and the routes still exist; the handlers then give the answers that EngineDeps lists for absent
// services.
void registerEngineRoutes(Server& s) {
  EngineDeps d;
  if (auto ctr = s.ctr()) {
    d.repositories = ctr->RepositoryService;
    d.backups = ctr->BackupService;
    d.restores = ctr->RestoreService;
    d.retention = ctr->RetentionService;
    d.sources = ctr->SourceService;
  }
  auto f = std::make_shared<EngineEndpoints>(std::move(d));
  auto add = [&](const char* path, void (EngineEndpoints::*m)(http::ResponseWriter&, http::Request&)) {
    s.handle(path, s.withAuth(bindHandler(f, m)));
  };
  add("/api/v1/qz/init", &EngineEndpoints::handleOMBRELInit);
  add("/api/v1/qz/backup/run", &EngineEndpoints::handleOMBRELBackupRun);
  add("/api/v1/qz/restore", &EngineEndpoints::handleOMBRELRestore);
  add("/api/v1/qz/gc", &EngineEndpoints::handleOMBRELGC);
  add("/api/v1/qz/snapshots", &EngineEndpoints::handleOMBRELSnapshots);
  add("/api/v1/qz/format", &EngineEndpoints::handleOMBRELFormat);
  add("/api/v1/qz/retention", &EngineEndpoints::handleOMBRELRetention);
}

}  // namespace tarnel::api
