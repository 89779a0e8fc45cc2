// Routes of the removable-volume family.
#include "pkg/api/server.h"
#include "pkg/api/sources/volume_endpoints.h"
#include "pkg/app/container.h"
#include "pkg/infra/fsutil/fsutil.h"

namespace tarnel::api {

// The deps of the volume family, shared by its own route and the source
// dispatcher's binding sub-route.
VolumeDeps volumeDepsOf(Server& s) {
  VolumeDeps d;
  d.volumes = &fsutil::LinuxVolumes();
  if (auto ctr = s.ctr()) {
    d.repositories = ctr->RepositoryService;
    d.sources = ctr->SourceService;
    d.sourceRepo = ctr->SourceRepo;
    std::weak_ptr<app::Container> weak = ctr;
    d.onConfigChange = [weak] {
      if (auto c = weak.lock(); c && c->OnConfigChange) c->OnConfigChange();
    };
  }
  return d;
}

void registerVolumeRoutes(Server& s) {
  auto f = std::make_shared<VolumeEndpoints>(volumeDepsOf(s));
  s.handle("/api/v1/volumes/removable", s.withAuth(bindHandler(f, &VolumeEndpoints::handleRemovableVolumes)));
}

}  // namespace tarnel::api
