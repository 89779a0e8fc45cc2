// The restore domain: the restore service.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::bootstrap {

// Remote repositories open through the remote opener; with no peer
// transport yet, peer reads fail with the opener's errors.
std::shared_ptr<services::restoreHelper> newBlobReader(const app::Container& c) {
  auto blobs = std::make_shared<services::restoreHelper>();
  blobs->keyStore = c.KeyStore;
  blobs->encryptor = c.Encryptor;
  blobs->openBackend = [peers = c.PeerRepo, clouds = c.CloudBackendRepo, factory = c.BackendFactory,
                        dataDir = c.DataDir](const base::Context& ctx, const std::string& path) {
    return services::createRemoteBackend(ctx, peers, clouds, factory, dataDir, path);
  };
  return blobs;
}

base::Status wireRestoreService(const base::Context&, app::Container& c) {
  services::RestoreServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.RepositoryRepo = c.RepositoryRepo;
  d.DataDir = c.DataDir;
  d.SnapshotTargetRepo = c.SnapshotTargetRepo;
  d.Blobs = newBlobReader(c);
  c.RestoreService = services::NewRestoreService(std::move(d));
  return base::OkStatus();
}

bool stopRestoreService(const app::Container& c) {
  if (!c.RestoreService) return false;
  c.RestoreService->CancelAll(base::Context::Background());
  return true;
}

}  // namespace tarnel::bootstrap
