// Routes of the plugin family.
#include "pkg/api/plugins/plugin_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Fills the plugin handlers' dependencies from the container and registers their routes, all
// behind the server's authentication. Services and hooks are copied once, here, so a replacement
// made in the container later is not seen until the routes are registered again. Without a
// container they stay empty and the handlers answer accordingly.
void registerPluginRoutes(Server& s) {
  PluginDeps d;
  if (auto ctr = s.ctr()) {
    d.plugins = ctr->PluginManager;
    d.sources = ctr->SourceService;
    d.snapshots = ctr->SnapshotService;
    d.restores = ctr->RestoreService;
    d.onConfigChange = ctr->OnConfigChange;
    d.onSourceChange = ctr->OnSourceChange;
  }
  // One object is passed to every binding, so all routes use the same dependencies.
  auto f = std::make_shared<PluginEndpoints>(std::move(d));
  // A handler added to this table must have exactly this signature.
  const std::pair<const char*, void (PluginEndpoints::*)(http::ResponseWriter&, http::Request&)> rows[] = {
      {"/api/v1/plugins", &PluginEndpoints::handlePlugins},
      {"/api/v1/plugins/detect", &PluginEndpoints::handlePluginDetect},
      {"/api/v1/plugins/create-source", &PluginEndpoints::handlePluginCreateSource},
      {"/api/v1/plugins/enable", &PluginEndpoints::handlePluginEnable},
      {"/api/v1/plugins/disable", &PluginEndpoints::handlePluginDisable},
      {"/api/v1/plugins/config", &PluginEndpoints::handlePluginConfig},
      {"/api/v1/plugins/dependencies", &PluginEndpoints::handlePluginDependencies},
      {"/api/v1/plugins/reload", &PluginEndpoints::handlePluginReload},
      {"/api/v1/plugins/restore", &PluginEndpoints::handlePluginRestore},
      {"/api/v1/plugins/snapshots", &PluginEndpoints::handlePluginSnapshots},
  };
  for (const auto& [pattern, method] : rows) s.handle(pattern, s.withAuth(bindHandler(f, method)));
}

}  // namespace tarnel::api
