// The mount domain: the slot table of every mount, the snapshot mount
// service over the FUSE host, with the loopback WebDAV servers as its
// fallback, and its UnmountAll at shutdown.
#include "pkg/api/webdav/mount_server.h"
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/mount/mount_service.h"
#include "pkg/infra/services/mount/mount_slots.h"

namespace tarnel::bootstrap {

base::Status wireMountService(const base::Context&, app::Container& c) {
  services::mountServiceDeps d;
  d.dataDir = c.DataDir;
  // One slot table for every kind of mount; the Notion mounts of the API
  // server take theirs from the container too.
  c.MountSlots = services::NewMountSlotTable(c.DataDir, d.mountInfoPath);
  d.slots = c.MountSlots;
  services::useSnapshotFS(d, c.SnapshotService, c.Encryptor, c.KeyStore, newBlobReader(c), c.SourceRepo);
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
