// The repository domain: the repository service.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/repository/repository_service.h"

namespace tarnel::bootstrap {

// Peer backends are not available yet.
base::Status wireRepositoryService(const base::Context&, app::Container& c) {
  services::RepositoryServiceDeps d;
  d.Repo = c.RepositoryRepo;
  d.CloudRepo = c.CloudBackendRepo;
  d.Factory = c.BackendFactory;
  d.KeyStore = c.KeyStore;
  d.SourceRepo = c.SourceRepo;
  d.PeerRepo = c.PeerRepo;
  d.DB = c.DB;
  d.DataDir = c.DataDir;
  c.RepositoryService = services::NewRepositoryService(std::move(d));
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
