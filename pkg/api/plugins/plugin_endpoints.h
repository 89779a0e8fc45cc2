// The plugin family: the installed plugins, detection of the applications
// they know, a backup source made from a detected application, plugins
// switched on and off, per-plugin settings, dependency checks, a reload of
// the JavaScript plugins, the snapshots of a plugin's source and the
// restore of chosen parts of an application.
//
// Without the plugin manager the list answers [] and every other route 404
// not_available. The handlers keep no state.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::plugin {
class Manager;
}
namespace tarnel::source {
class Service;
}
namespace tarnel::snapshot {
class Service;
}
namespace tarnel::restore {
class Service;
}

namespace tarnel::api {

class Server;

struct PluginDeps {
  std::shared_ptr<plugin::Manager> plugins;
  std::shared_ptr<source::Service> sources;
  std::shared_ptr<snapshot::Service> snapshots;
  std::shared_ptr<restore::Service> restores;
  // Called after a source was made from an application, in this order.
  std::function<void()> onConfigChange;
  std::function<void()> onSourceChange;
};

// Whether the plugin texts are answered in English: a non-empty
// Accept-Language whose first entry is shorter than two characters or does
// not begin with "zh".
bool wantsEnglish(const http::Request& r);

class PluginEndpoints {
 public:
  explicit PluginEndpoints(PluginDeps deps) : d_(std::move(deps)) {}
  void handlePlugins(http::ResponseWriter& w, http::Request& r);
  void handlePluginDetect(http::ResponseWriter& w, http::Request& r);
  void handlePluginCreateSource(http::ResponseWriter& w, http::Request& r);
  void handlePluginEnable(http::ResponseWriter& w, http::Request& r);
  void handlePluginDisable(http::ResponseWriter& w, http::Request& r);
  void handlePluginConfig(http::ResponseWriter& w, http::Request& r);
  void handlePluginDependencies(http::ResponseWriter& w, http::Request& r);
  void handlePluginReload(http::ResponseWriter& w, http::Request& r);
  void handlePluginRestore(http::ResponseWriter& w, http::Request& r);
  void handlePluginSnapshots(http::ResponseWriter& w, http::Request& r);

 private:
  // The manager; answers 404 not_available without one.
  std::shared_ptr<plugin::Manager> manager(http::ResponseWriter& w) const;
  void enableOrDisable(http::ResponseWriter& w, http::Request& r, bool enable);

  PluginDeps d_;
};

// Routes of the plugin family (routes_plugins.cpp).
void registerPluginRoutes(Server& s);

}  // namespace tarnel::api
