// The recovery domain: the recovery of sources and snapshots from
// repositories.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/recovery/recovery_service.h"

namespace tarnel::bootstrap {

// Builds the recovery service from the stores, keys and backend factory in the container. The
// fields are copied as they stand at this moment, so they must be set before this runs; replacing
// one in the container later does not reach the service.
base::Status wireRecoveryService(const base::Context&, app::Container& c) {
  services::RecoveryServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotRepo = c.SnapshotRepo;
  d.SnapshotTargetRepo = c.SnapshotTargetRepo;
  d.CloudBackendRepo = c.CloudBackendRepo;
  d.RepoRepo = c.RepositoryRepo;
  d.PinRepo = c.PinRepo;
  d.NoteRepo = c.SnapshotNoteRepo;
  d.KeyStore = c.KeyStore;
  d.Encryptor = c.Encryptor;
  d.Factory = c.BackendFactory;
  d.DataDir = c.DataDir;
  c.RecoveryService = services::NewRecoveryService(std::move(d));
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
