// The cross-repository guard: built in the core init from the stores, the
// backend factory, the retention service and the stored settings, and put
// into the container before the API server reads it.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/config/settings.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"

namespace tarnel::bootstrap {

base::Status wireCrossRepoGuard(const base::Context& ctx, app::Container& c) {
  safety::CrossRepoGuardDeps d;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotRepo = c.SnapshotRepo;
  d.CloudBackendRepo = c.CloudBackendRepo;
  d.BackendFactory = c.BackendFactory;
  d.ConfigRepo = c.ConfigRepo;
  d.KeyStore = c.KeyStore;
  d.Encryptor = c.Encryptor;
  d.Retention = c.RetentionService;
  d.DeviceID = c.DeviceID;
  d.DataDir = c.DataDir;
  if (c.SettingsService) {
    // An unreadable record leaves the guard on its defaults.
    if (auto stored = c.SettingsService->GetCrossRepoBackup(ctx); stored.ok()) {
      d.Config = *stored;
    } else {
      base::Log().Warn("cross-repo settings unreadable, using defaults",
                       {{"component", "crossrepoguard"}, {"error", stored.error()}});
    }
  }
  c.CrossRepoGuard = safety::NewCrossRepoGuard(std::move(d));
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
