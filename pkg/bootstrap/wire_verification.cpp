// The verification domain: the verification service.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/retention/service.h"
#include "pkg/infra/services/verification/verification_service.h"

namespace tarnel::bootstrap {

// The retention service takes it for its repository verification; the schedule
// service gets it in the deferred start.
base::Status wireVerificationService(const base::Context&, app::Container& c) {
  services::VerificationServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.ConfigRepo = c.ConfigRepo;
  d.Bus = c.Events;
  d.KeyStore = c.KeyStore;
  d.SnapshotTargetRepo = c.SnapshotTargetRepo;
  c.VerificationService = services::NewVerificationService(std::move(d));
  // Verification of repositories checks each blob through it.
  if (auto retention = std::dynamic_pointer_cast<retention::RetentionService>(c.RetentionService)) {
    retention->SetVerificationService(c.VerificationService);
  }
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
