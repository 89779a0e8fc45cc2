// The plugin domain: the plugin manager over the source service and the
// repository store. The builtin plugins are not built yet, so none is
// registered; the JavaScript plugins of the user's plugin folder load, and
// the dependency check reports what they declare. Nothing stops at
// shutdown: detections still running end with the process.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/plugin/manager.h"

namespace tarnel::bootstrap {

base::Status wirePluginManager(const base::Context& ctx, app::Container& c) {
  auto mgr = plugin::NewPluginManager(c.DataDir, c.SourceService, c.RepositoryRepo);
  if (auto st = mgr->LoadJSPlugins(ctx); !st.ok()) {
    base::Log().Warn("failed to load JS plugins", {{"component", "bootstrap"}, {"error", st.error()}});
  }
  for (const auto& f : mgr->ValidateDependencies(ctx)) {
    if (f.Required) {
      base::Log().Error("plugin dependency error",
                        {{"component", "bootstrap"}, {"plugin", f.PluginID}, {"message", f.Message}});
    } else {
      base::Log().Warn("plugin dependency warning",
                       {{"component", "bootstrap"}, {"plugin", f.PluginID}, {"message", f.Message}});
    }
  }
  c.PluginManager = std::move(mgr);
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
