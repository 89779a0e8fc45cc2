// The cloud domain: the backend factory, one per process, through which
// every service that opens a cloud repository builds its backends.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/cloud/factory.h"

namespace tarnel::bootstrap {

base::Status wireBackendFactory(const base::Context&, app::Container& c) {
  c.BackendFactory = cloud::NewBackendFactory();
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
