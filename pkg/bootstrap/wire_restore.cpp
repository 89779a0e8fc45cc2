// The restore domain: the restore service.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::bootstrap {

// Remote repositories open through the remote opener; with no peer
// transport yet, peer reads fail with the opener's errors.
base::Status wireRestoreService(const base::Context&, app::Container& c) {
  services::RestoreServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.RepositoryRepo = c.RepositoryRepo;
  d.DataDir = c.DataDir;
  d.Blobs = std::make_shared<services::restoreHelper>();
  d.Blobs->keyStore = c.KeyStore;
  d.Blobs->encryptor = c.Encryptor;
  d.Blobs->openBackend = [peers = c.PeerRepo, clouds = c.CloudBackendRepo, factory = c.BackendFactory,
                          dataDir = c.DataDir](const base::Context& ctx, const std::string& path) {
    return services::createRemoteBackend(ctx, peers, clouds, factory, dataDir, path);
  };
  c.RestoreService = services::NewRestoreService(std::move(d));
  return base::OkStatus();
}

bool stopRestoreService(const app::Container& c) {
  if (!c.RestoreService) return false;
  c.RestoreService->CancelAll(base::Context::Background());
  return true;
}

}  // namespace tarnel::bootstrap
