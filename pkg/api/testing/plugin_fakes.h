// A plugin manager of two plugins for the plugin route tests: "alpha" (a
// builtin plugin, enabled) and "beta" (disabled); alpha detects one
// application with two categories, in both languages.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/domain/plugin/plugin.h"

namespace tarnel::api::testing {

// Stands in for the plugin system with canned data held in memory, so that route tests get fixed
// answers and no real plugin code runs. The manager's constructor builds two inert plugins, their
// enabled flags and one detected application. Detection answers come from that stored application
// and do not go through the plugins' own Detect. Calls that change state write to maps or to
// public members, which a test can read afterwards to see what a route passed on.
class FakePlugin : public plugin::Plugin {
 public:
  explicit FakePlugin(plugin::PluginInfo info) : info_(std::move(info)) {}
  base::Status AfterBackup(const base::Context&, plugin::HostFunctions&, const plugin::DetectedApp&,
                           const plugin::BackupResult&) override {
    return base::OkStatus();
  }
  base::Result<plugin::BackupDecision> BeforeBackup(const base::Context&, plugin::HostFunctions&,
                                                    const plugin::DetectedApp&) override {
    return plugin::BackupDecision{};
  }
  base::Result<std::vector<plugin::DetectedApp>> Detect(const base::Context&, plugin::HostFunctions&) override {
    return std::vector<plugin::DetectedApp>{};
  }
  plugin::PluginInfo Info() override { return info_; }
  base::Status Restore(const base::Context&, plugin::HostFunctions&, const plugin::DetectedApp&,
                       const plugin::RestoreOptions&) override {
    return base::OkStatus();
  }

 private:
  plugin::PluginInfo info_;
};

class FakePluginManager : public plugin::Manager {
 public:
  FakePluginManager() {
    plugin::PluginInfo a;
    a.ID = "alpha";
    a.Name = "阿尔法";
    a.NameEn = "Alpha";
    a.Description = "默认说明";
    a.DescriptionEn = "English description";
    a.Version = "1.0.0";
    a.Builtin = true;
    plugin::PluginInfo b;
    b.ID = "beta";
    // No English name is set here, nor on the conf category below, so tests also meet entries that
    // lack a translation.
    b.Name = "贝塔";
    b.Version = "0.1.0";
    plugins_["alpha"] = std::make_shared<FakePlugin>(a);
    plugins_["beta"] = std::make_shared<FakePlugin>(b);
    enabled_ = {{"alpha", true}, {"beta", false}};

    app.PluginID = "alpha";
    app.Name = "应用";
    app.NameEn = "App";
    app.RootPath = "/srv/app";
    plugin::BackupCategory data;
    data.ID = "data";
    data.Name = "数据";
    data.NameEn = "Data";
    data.Description = "数据说明";
    data.DescriptionEn = "The data";
    data.Paths = {"data/*.db", "data/blobs"};
    plugin::BackupCategory conf;
    conf.ID = "conf";
    conf.Name = "配置";
    conf.Paths = {"conf"};
    app.Categories = {data, conf};
  }

  base::Result<int64_t> CreateSourceFromApp(const base::Context&, const plugin::DetectedApp& a) override {
    std::lock_guard lock(mu);
    created.push_back(a);
    // The size is taken after the push, so ids follow call order: the first source gets 42, the
    // second 43.
    return static_cast<int64_t>(41 + created.size());
  }
  base::Result<std::vector<plugin::DetectedApp>> DetectAll(const base::Context&) override {
    return std::vector<plugin::DetectedApp>{app};
  }
  // Three outcomes: alpha yields the application, another registered id yields an empty list, and
  // an unknown id is an error. The enabled flag plays no part.
  base::Result<std::vector<plugin::DetectedApp>> DetectByPlugin(const base::Context&, const std::string& id) override {
    if (id == "alpha") return std::vector<plugin::DetectedApp>{app};
    if (plugins_.count(id)) return std::vector<plugin::DetectedApp>{};
    return base::Errorf("plugin %q not found", id);
  }
  base::Status DisablePlugin(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    // Must come before the lookup below: operator[] would insert a null pointer for an unknown id,
    // and Info() would then be called on it.
    if (!plugins_.count(id)) return base::Errorf("plugin %q not found", id);
    if (plugins_[id]->Info().Builtin) return base::Errorf("cannot disable builtin plugin %q", id);
    enabled_[id] = false;
    return base::OkStatus();
  }
  base::Status EnablePlugin(const base::Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (!plugins_.count(id)) return base::Errorf("plugin %q not found", id);
    enabled_[id] = true;
    return base::OkStatus();
  }
  std::shared_ptr<plugin::Plugin> GetPlugin(const base::Context&, const std::string& id) override {
    auto it = plugins_.find(id);
    // An unknown id gives a null pointer, not an error.
    return it == plugins_.end() ? nullptr : it->second;
  }
  plugin::StringMap GetPluginConfig(const std::string& id) override {
    std::lock_guard lock(mu);
    // operator[] adds an empty map for an id without a stored configuration, so even this read
    // changes config_ and needs the lock.
    return config_[id];
  }
  bool IsPluginEnabled(const std::string& id) override {
    std::lock_guard lock(mu);
    // An unknown id reads as disabled, and the lookup leaves a false entry behind.
    return enabled_[id];
  }
  std::vector<plugin::PluginInfo> ListPlugins(const base::Context&) override {
    // Beta comes first, the reverse of the map's key order, so a caller that wants the list sorted
    // by id has to sort it itself.
    return {plugins_["beta"]->Info(), plugins_["alpha"]->Info()};
  }
  base::Status LoadJSPlugins(const base::Context&) override {
    ++reloads;
    return base::OkStatus();
  }
  base::Status SetPluginConfig(const std::string& id, const plugin::StringMap& c) override {
    std::lock_guard lock(mu);
    // Replaces the whole stored map, with no merging of keys, and accepts ids that are not
    // registered.
    config_[id] = c;
    return base::OkStatus();
  }
  std::vector<plugin::DependencyError> ValidateDependencies(const base::Context&) override { return {}; }
  base::Status SetPluginFullTrust(const base::Context&, const std::string&, bool) override { return base::OkStatus(); }
  bool IsPluginFullyTrusted(const std::string&) override { return false; }

  // Taken by the methods that use created, enabled_ or config_. It is not recursive, so a test
  // that holds it while reading created must not call those methods.
  std::mutex mu;
  plugin::DetectedApp app;
  std::vector<plugin::DetectedApp> created;
  int reloads = 0;

 private:
  // Filled in the constructor and given no new keys later, which is why GetPlugin can search it
  // without the lock.
  std::map<std::string, std::shared_ptr<plugin::Plugin>> plugins_;
  std::map<std::string, bool> enabled_;
  std::map<std::string, plugin::StringMap> config_;
};

}  // namespace tarnel::api::testing
