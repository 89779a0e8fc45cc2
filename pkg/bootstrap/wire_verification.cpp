// The verification domain: the verification service.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/verification/verification_service.h"

namespace tarnel::bootstrap {

// The retention service that also takes it is not built yet; the schedule
// service gets it in the deferred start.
base::Status wireVerificationService(const base::Context&, app::Container& c) {
  services::VerificationServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.ConfigRepo = c.ConfigRepo;
  d.Bus = c.Events;
  d.KeyStore = c.KeyStore;
  c.VerificationService = services::NewVerificationService(std::move(d));
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
