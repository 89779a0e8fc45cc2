// JavaScript plugins: one folder per plugin under <home>/.tarnel/plugins,
// each with a manifest.json and a main script. JSPluginLoader scans the
// folder and makes one Plugin per good folder; each call of such a plugin
// runs its script afresh in a new, capped and interruptible Duktape heap
// whose only server-given global is `host`.
//
// Downloaded code runs only when it is the user's own: a plugin folder,
// manifest or script owned by another user or writable by group or others
// is skipped, the main script is opened beneath its folder (no link or
// ".." leads out), a manifest without permissions grants none, and `exec`
// and `filesystem:write` also need the user's full-trust grant.
//
// A loader holds no state between scans; the plugins it makes never change
// and may be called from any number of tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/domain/plugin/plugin.h"

namespace tarnel::plugin {

// The content of manifest.json.
struct jsPluginManifest {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Author;
  std::string Description;
  std::string Icon;
  std::string Category;
  std::vector<std::string> Platforms;
  std::string MinVersion;
  std::vector<std::string> Permissions;
  std::string Main;
  std::vector<PluginDependency> Dependencies;
  std::vector<ConfigField> ConfigSchema;
  std::string Homepage;
  std::string License;
  std::vector<std::string> Tags;
  PluginUI UI;
};

// Reads a manifest: keys matched without regard to case, unknown keys
// ignored, null leaves a field empty, a wrong JSON type fails the whole
// manifest.
base::Status FromJson(const base::Json& j, jsPluginManifest* out);
// The tests of a parsed manifest, in order; the first failure is returned.
base::Status validateManifest(const jsPluginManifest& m);

struct JSRuntimeOptions {
  // Each call of a script is interrupted after this long.
  base::Duration callTimeout = std::chrono::seconds(30);
  // The most memory one call's heap may hold.
  size_t heapCap = 64 * 1024 * 1024;
  // Whether the user granted the plugin full trust (needed by `exec` and
  // `filesystem:write`); none is granted when unset.
  std::function<bool(const std::string& id)> fullyTrusted;
};

class JSPluginLoader {
 public:
  // pluginsDirOverride: the plugin folder in place of <home>/.tarnel/plugins
  // (tests); empty uses the home folder, and without a home folder nothing
  // loads.
  JSPluginLoader(std::shared_ptr<HostFunctions> host, std::string configsDir, JSRuntimeOptions opts = {},
                 std::string pluginsDirOverride = "");

  // The plugins of every good folder, in the order of the folder names. A
  // missing plugin folder gives none; one that cannot be listed fails with
  // "js plugin loader read dir: %w".
  base::Result<std::vector<std::shared_ptr<Plugin>>> LoadAll(const base::Context& ctx);
  // The plugin folder; empty when the home folder is unknown.
  std::string pluginsDir() const;
  base::Result<std::shared_ptr<Plugin>> loadPlugin(const base::Context& ctx, const std::string& dir);

 private:
  std::shared_ptr<HostFunctions> host_;
  std::string configsDir_;
  JSRuntimeOptions opts_;
  std::string override_;
};

// A plugin made straight from a manifest and a script, without a folder
// (benchmarks and tests of the runner).
std::shared_ptr<Plugin> NewJSPluginFromSource(const jsPluginManifest& manifest, std::string source,
                                              std::shared_ptr<HostFunctions> host, JSRuntimeOptions opts = {});

}  // namespace tarnel::plugin
