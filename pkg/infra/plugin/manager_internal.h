// The concrete plugin manager, shared by its two source files. Not for use
// outside pkg/infra/plugin.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "pkg/infra/plugin/manager.h"

namespace tarnel::plugin {

// The full-trust grants: read by running scripts, so they have a lock of
// their own (never held while the manager's lock is taken).
struct trustState {
  std::shared_mutex mu;
  std::map<std::string, bool> full;
};

class pluginManager final : public PluginManager {
 public:
  pluginManager(const std::string& dataDir, std::shared_ptr<source::Service> sourceSvc,
                std::shared_ptr<repository::RepositoryRepo> repoRepo, ManagerOptions opts);

  void Register(std::shared_ptr<Plugin> p) override;
  base::Result<int64_t> CreateSourceFromApp(const base::Context& ctx, const DetectedApp& app) override;
  base::Result<std::vector<DetectedApp>> DetectAll(const base::Context& ctx) override;
  base::Result<std::vector<DetectedApp>> DetectByPlugin(const base::Context& ctx, const std::string& id) override;
  base::Status DisablePlugin(const base::Context& ctx, const std::string& id) override;
  base::Status EnablePlugin(const base::Context& ctx, const std::string& id) override;
  std::shared_ptr<Plugin> GetPlugin(const base::Context& ctx, const std::string& id) override;
  StringMap GetPluginConfig(const std::string& id) override;
  bool IsPluginEnabled(const std::string& id) override;
  std::vector<PluginInfo> ListPlugins(const base::Context& ctx) override;
  base::Status LoadJSPlugins(const base::Context& ctx) override;
  base::Status SetPluginConfig(const std::string& id, const StringMap& config) override;
  std::vector<DependencyError> ValidateDependencies(const base::Context& ctx) override;
  base::Status SetPluginFullTrust(const base::Context& ctx, const std::string& id, bool trusted) override;
  bool IsPluginFullyTrusted(const std::string& id) override;

 private:
  void loadState();
  // Writes the state file; the caller holds the write lock. A failure is
  // logged and returned (the caller undoes its change).
  base::Status saveState();
  base::Result<std::vector<DetectedApp>> detectWithTimeout(const base::Context& ctx, const std::shared_ptr<Plugin>& p);

  std::unordered_map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::shared_ptr<HostFunctions> host_;
  std::shared_ptr<source::Service> sourceSvc_;
  std::shared_ptr<repository::RepositoryRepo> repoRepo_;
  std::map<std::string, bool> disabled_;
  std::map<std::string, StringMap> configs_;
  std::shared_ptr<trustState> trust_ = std::make_shared<trustState>();
  std::string configsDir_;
  std::shared_mutex mu_;
  ManagerOptions opts_;
  std::unique_ptr<JSPluginLoader> jsLoader_;
};

}  // namespace tarnel::plugin
