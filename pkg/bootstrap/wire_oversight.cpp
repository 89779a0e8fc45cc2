// The oversight domain: the oversight service over the stores, the
// retention service and the logs, and its collaborators that exist only
// once the backup service is built. Its monitor is in wire_health.cpp.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/oversight/oversight_service.h"

namespace tarnel::bootstrap {

base::Status wireOversightService(const base::Context&, app::Container& c) {
  services::OversightDeps d;
  d.sources = c.SourceRepo;
  d.snapshots = c.SnapshotRepo;
  d.targets = c.SnapshotTargetRepo;
  d.sessions = c.SessionService;
  d.pins = c.PinRepo;
  d.retention = c.RetentionService;
  d.logs = c.LogService;
  c.OversightService = services::NewOversightService(std::move(d));
  return base::OkStatus();
}

base::Status wireOversightDeps(const base::Context&, app::Container& c) {
  services::SetOversightBackupService(c.OversightService, c.BackupService);
  services::SetOversightCloudDeps(c.OversightService, c.CloudBackendRepo, c.BackendFactory);
  services::SetOversightPeerRepo(c.OversightService, c.PeerRepo);
  services::SetOversightCryptoDeps(c.OversightService, c.Encryptor, c.KeyStore, c.Compressor);
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
