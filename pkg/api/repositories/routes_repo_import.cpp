// Routes of the repository import family.
#include "pkg/api/repositories/repo_import_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Registers the three import routes on one shared RepoImportEndpoints object, each behind
// withAuth. The services are copied from the container if there is one, so they must be set before
// this call, while the clock comes from the server either way.
void registerRepoImportRoutes(Server& s) {
  RepoImportDeps d;
  if (auto ctr = s.ctr()) {
    d.imports = ctr->RepoImportService;
    d.retention = ctr->RetentionService;
  }
  d.clock = s.clock();
  auto f = std::make_shared<RepoImportEndpoints>(std::move(d));
  s.handle("/api/v1/repo/sources-scan", s.withAuth(bindHandler(f, &RepoImportEndpoints::handleRepoSourcesScan)));
  s.handle("/api/v1/repo/import", s.withAuth(bindHandler(f, &RepoImportEndpoints::handleRepoImport)));
  s.handle("/api/v1/repo/delete-source-data",
           s.withAuth(bindHandler(f, &RepoImportEndpoints::handleRepoDeleteSourceData)));
}

}  // namespace tarnel::api
