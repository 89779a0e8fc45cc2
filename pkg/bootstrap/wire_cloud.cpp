// The cloud domain: the backend factory, one per process, through which
// every service that opens a cloud repository builds its backends, and the
// cloud-backend service over the stored backend records.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/services/sync/cloud_service.h"

namespace tarnel::bootstrap {

base::Status wireBackendFactory(const base::Context&, app::Container& c) {
  c.BackendFactory = cloud::NewBackendFactory();
  return base::OkStatus();
}

base::Status wireCloudService(const base::Context&, app::Container& c) {
  services::CloudServiceDeps d;
  d.cloudRepo = c.CloudBackendRepo;
  d.factory = c.BackendFactory;
  d.sourceRepo = c.SourceRepo;
  c.CloudService = services::NewCloudService(std::move(d));
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
