// The plugin manager: the registry of the running server's plugins (one map
// by plugin id), detection with a time limit per plugin, the user's
// disabled set, settings and full-trust grants in one small state file
// (<data>/plugin_configs/plugin_state.json), the reload of JavaScript
// plugins, the dependency check, and the creation of a backup source from a
// detected app.
//
// One reader-writer lock guards the registry and the state; plugin calls
// (Info aside) run outside it, so a slow plugin never blocks the registry.
// Every method may be called from any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/domain/plugin/plugin.h"
#include "pkg/infra/plugin/js_loader.h"

namespace tarnel::source {
class Service;
}
namespace tarnel::repository {
class RepositoryRepo;
}

namespace tarnel::plugin {

struct ManagerOptions {
  // How long one plugin's detection is waited for.
  base::Duration detectTimeout = std::chrono::seconds(30);
  // Limits of the JavaScript plugins' calls (the trust query is the
  // manager's own).
  JSRuntimeOptions js;
  // The JavaScript plugin folder in place of <home>/.tarnel/plugins (tests).
  std::string pluginsDir;
  // The host functions in place of the default ones (tests).
  std::shared_ptr<HostFunctions> host;
};

class PluginManager : public Manager {
 public:
  // Asks the plugin for its Info and stores it under that id, replacing a
  // plugin of the same id.
  virtual void Register(std::shared_ptr<Plugin> p) = 0;
};

// Never fails: an unreadable or invalid state file gives an empty state.
// sourceSvc is needed by CreateSourceFromApp; repoRepo may be null.
std::shared_ptr<PluginManager> NewPluginManager(const std::string& dataDir, std::shared_ptr<source::Service> sourceSvc,
                                                std::shared_ptr<repository::RepositoryRepo> repoRepo,
                                                ManagerOptions opts = {});

// -1, 0 or 1: versions compared as dot-separated integers (one leading "v"
// dropped; a piece that is no integer counts as 0; missing pieces are 0).
int compareSemver(const std::string& a, const std::string& b);

// The exclusion list of a source made from an app with a root path: "*",
// then "!" and each category path, then the app's own patterns, without
// duplicates; the app's patterns unchanged when no category has a path.
std::vector<std::string> buildWhitelistExcludes(const std::vector<BackupCategory>& cats,
                                                const std::vector<std::string>& patterns);

}  // namespace tarnel::plugin
