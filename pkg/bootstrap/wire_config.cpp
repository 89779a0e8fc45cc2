// The configuration domain: the activity log, the delete audit, the settings
// and the configuration mirror.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/infra/autostart/autostart.h"
#include "pkg/infra/services/config/delete_audit_service.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"

namespace tarnel::bootstrap {

base::Status wireLogService(const base::Context&, app::Container& c) {
  c.LogService = services::NewLogService(c.DB);
  return base::OkStatus();
}

base::Status wireDeleteAudit(const base::Context&, app::Container& c) {
  c.DeleteAuditService = services::NewDeleteAuditService(c.DB);
  return base::OkStatus();
}

// The settings, with the start-with-the-session manager.
base::Status wireSettings(const base::Context&, app::Container& c) {
  c.SettingsService = services::NewSettingsService(c.ConfigRepo, autostart::NewManager());
  // Secrets that older versions kept in plain are sealed before anything
  // reads them.
  if (auto st = c.SettingsService->MigrateLegacySecrets(base::Context::Background()); !st.ok()) {
    base::Log().Warn("migrate legacy secrets failed", {{"component", "bootstrap"}, {"error", st.error()}});
  }
  return base::OkStatus();
}

// A configuration change writes the mirror at once.
base::Status wireConfigMirror(const base::Context&, app::Container& c) {
  if (auto mirror = std::dynamic_pointer_cast<sqlite::DualWriteConfigRepo>(c.ConfigRepo)) {
    std::weak_ptr<sqlite::DualWriteConfigRepo> weak = mirror;
    c.OnConfigChange = [weak] {
      if (auto m = weak.lock()) m->SyncToJSONNow();
    };
  }
  return base::OkStatus();
}

// Queued writes finish and every cached entry goes back to the database.
bool stopConfigMirror(const app::Container& c) {
  auto mirror = std::dynamic_pointer_cast<sqlite::DualWriteConfigRepo>(c.ConfigRepo);
  if (!mirror) return false;
  mirror->Close();
  return true;
}

bool stopLogService(const app::Container& c) {
  if (!c.LogService) return false;
  c.LogService->Close();
  return true;
}

}  // namespace tarnel::bootstrap
