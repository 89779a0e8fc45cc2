// Routes of the repositories family.
#include "pkg/api/repositories/repository_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Registers four routes on one shared RepositoryEndpoints object, each behind withAuth, with the
// service and hooks copied from the container as it stands now. The collection needs two entries:
// the exact path, and the one ending in a slash that takes a record's path or id.
void registerRepositoryRoutes(Server& s) {
  RepositoryDeps d;
  if (auto ctr = s.ctr()) {
    d.repositories = ctr->RepositoryService;
    d.onConfigChange = ctr->OnConfigChange;
    d.onSourceChange = ctr->OnSourceChange;
  }
  auto f = std::make_shared<RepositoryEndpoints>(std::move(d));
  s.handle("/api/v1/repositories", s.withAuth(bindHandler(f, &RepositoryEndpoints::handleRepositories)));
  s.handle("/api/v1/repositories/", s.withAuth(bindHandler(f, &RepositoryEndpoints::handleRepositoryByID)));
  s.handle("/api/v1/drives", s.withAuth(bindHandler(f, &RepositoryEndpoints::handleDrives)));
  s.handle("/api/v1/repo/compression-stats", s.withAuth(bindHandler(f, &RepositoryEndpoints::handleCompressionStats)));
}

}  // namespace tarnel::api
