// Routes of the settings family.
#include "pkg/api/server.h"
#include "pkg/api/system/settings_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerSettingsRoutes(Server& s) {
  SettingsDeps d;
  // Without a container these four stay null: Settings then answers 500, while ApiInfo still works
  // because it needs only the server pointer set below.
  if (auto ctr = s.ctr()) {
    d.settings = ctr->SettingsService;
    d.uploadLimiter = ctr->UploadLimiter;
    d.diskWriteLimiter = ctr->DiskWriteLimiter;
    d.staging = ctr->StagingService;
  }
  // A plain pointer without ownership, so the server must outlive the handlers registered here.
  d.server = &s;
  // The deps are moved out here, so every field has to be filled before this line.
  auto f = std::make_shared<SettingsEndpoints>(std::move(d));
  s.handle("/api/v1/settings", s.withAuth(bindHandler(f, &SettingsEndpoints::Settings)));
  s.handle("/api/v1/settings/api-info", s.withAuth(bindHandler(f, &SettingsEndpoints::ApiInfo)));
  s.handle("/api/v1/settings/cli-status", s.withAuth(bindHandler(f, &SettingsEndpoints::CLIStatus)));
  s.handle("/api/v1/settings/install-cli", s.withAuth(bindHandler(f, &SettingsEndpoints::InstallCLI)));
  s.handle("/api/v1/settings/uninstall-cli", s.withAuth(bindHandler(f, &SettingsEndpoints::UninstallCLI)));
}

}  // namespace tarnel::api
