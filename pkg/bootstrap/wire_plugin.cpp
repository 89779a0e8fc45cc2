// The plugin domain: the plugin manager over the source service and the
// repository store, with the ten builtin plugins registered in a fixed
// order; then the JavaScript plugins of the user's plugin folder load
// (one of the same id replaces a builtin), and the dependency check
// reports what they declare. Nothing stops at shutdown: detections still
// running end with the process.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/manager.h"

namespace tarnel::bootstrap {

base::Status wirePluginManager(const base::Context& ctx, app::Container& c) {
  auto mgr = plugin::NewPluginManager(c.DataDir, c.SourceService, c.RepositoryRepo);
  namespace builtins = plugin::builtins;
  mgr->Register(builtins::NewMTPlugin("mt4", "MetaTrader 4", "MQL4", "terminal.exe"));
  mgr->Register(builtins::NewMTPlugin("mt5", "MetaTrader 5", "MQL5", "terminal64.exe"));
  mgr->Register(builtins::NewSSHGitPlugin());
  mgr->Register(builtins::NewMinecraftPlugin());
  mgr->Register(builtins::NewGTAVPlugin());
  mgr->Register(builtins::NewStardewPlugin());
  mgr->Register(builtins::NewWukongPlugin());
  mgr->Register(builtins::NewBrowserPlugin());
  mgr->Register(builtins::NewKeePassPlugin());
  mgr->Register(builtins::NewDiskPlugin());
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
