// The mount domain: the snapshot mount service over the FUSE host, with the
// loopback WebDAV servers as its fallback, and its UnmountAll at shutdown.
#include "pkg/api/webdav/mount_server.h"
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/mount/mount_service.h"
#include "pkg/infra/services/repository/remote_backend.h"

namespace tarnel::bootstrap {

base::Status wireMountService(const base::Context&, app::Container& c) {
  services::mountServiceDeps d;
  d.dataDir = c.DataDir;
  auto blobs = std::make_shared<services::restoreHelper>();
  blobs->keyStore = c.KeyStore;
  blobs->encryptor = c.Encryptor;
  blobs->openBackend = [peers = c.PeerRepo, clouds = c.CloudBackendRepo, factory = c.BackendFactory,
                        dataDir = c.DataDir](const base::Context& ctx, const std::string& path) {
    return services::createRemoteBackend(ctx, peers, clouds, factory, dataDir, path);
  };
  services::useSnapshotFS(d, c.SnapshotService, c.Encryptor, c.KeyStore, blobs);
  services::useFUSEHost(d, nullptr);
  d.loopback = api::webdav::NewLoopbackServerFactory();
  c.MountService = std::make_shared<services::mountService>(std::move(d));
  return base::OkStatus();
}

bool stopMountService(const app::Container& c) {
  if (!c.MountService) return false;
  (void)c.MountService->UnmountAll(base::Context::Background());
  return true;
}

}  // namespace tarnel::bootstrap
