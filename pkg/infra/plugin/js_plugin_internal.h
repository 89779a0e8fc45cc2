// The JavaScript plugin type shared by the loader, the runner and the host
// object. Not for use outside pkg/infra/plugin.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/infra/plugin/js_loader.h"

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace tarnel::plugin {

class jsPlugin;

// The data of one run that the host callbacks reach through the heap.
struct jsRunEnv {
  jsPlugin* plugin = nullptr;
  base::Context ctx = base::Context::Background();
};

class jsPlugin final : public Plugin, public std::enable_shared_from_this<jsPlugin> {
 public:
  jsPlugin(jsPluginManifest manifest, std::string source, std::shared_ptr<HostFunctions> host, std::string pluginDir,
           JSRuntimeOptions opts)
      : manifest_(std::move(manifest)),
        source_(std::move(source)),
        host_(std::move(host)),
        pluginDir_(std::move(pluginDir)),
        opts_(std::move(opts)) {}

  PluginInfo Info() override;
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override;
  base::Result<BackupDecision> BeforeBackup(const base::Context& ctx, HostFunctions& host,
                                            const DetectedApp& app) override;
  base::Status AfterBackup(const base::Context& ctx, HostFunctions& host, const DetectedApp& app,
                           const BackupResult& result) override;
  base::Status Restore(const base::Context& ctx, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions& opts) override;

  // One guarded call of one entry point: a fresh heap, the time limit and
  // the caller's cancellation. The exported result is null when the entry
  // gave no value.
  base::Result<base::Json> callJSFunc(const base::Context& ctx, const std::string& entry,
                                      const std::vector<base::Json>& args);
  // The run itself on a given heap (script, export, entry point).
  base::Result<base::Json> runJSFunc(duk_context* dc, const std::string& entry, const std::vector<base::Json>& args);
  // Builds the global `host`, bound to this plugin, this heap and ctx.
  void injectHostAPI(duk_context* dc);
  // Returns normally when the permission is granted; otherwise throws the
  // refusal into the script.
  void requirePermission(duk_context* dc, const std::string& permission);

  const jsPluginManifest& manifest() const { return manifest_; }
  const std::string& scriptText() const { return source_; }
  bool fullyTrusted() const { return opts_.fullyTrusted && opts_.fullyTrusted(manifest_.ID); }
  HostFunctions& host() { return *host_; }

 private:
  const jsPluginManifest manifest_;
  const std::string source_;
  const std::shared_ptr<HostFunctions> host_;
  const std::string pluginDir_;
  const JSRuntimeOptions opts_;
};

struct DukHeapGuard;

// A new heap of the runner's kind over guard (capped by guard->cap, stopped
// by guard->stop, guard->env set by the caller): only the standard
// built-ins are global until the run adds `host`. nullptr when it cannot be
// made. The caller destroys it with duk_destroy_heap.
duk_context* jsNewSandboxHeap(DukHeapGuard* guard);

// The values a script sees and gives back.
// Pushes a host value (records in their script form, see the scriptForm
// functions) onto the heap's stack.
void jsPushValue(duk_context* dc, const base::Json& v);
// Exports the value at idx to plain host data: objects become maps, arrays
// lists, integral numbers integers, undefined and null become null.
base::Json jsExportValue(duk_context* dc, int idx);

// Records under their field names (upper camel case), not their JSON keys.
base::Json scriptForm(const DetectedApp& app);
base::Json scriptForm(const BackupResult& r);
base::Json scriptForm(const RestoreOptions& o);

// The request objects of httpRequest and executeCommand, from their
// exported form: a key counts only when its value has the expected type.
HTTPRequest mapToHTTPRequest(const base::Json& exported);
CommandRequest mapToCommandRequest(const base::Json& exported);

// The Go-style type name of an exported value, for "%T".
std::string jsExportedTypeName(const base::Json& v);

}  // namespace tarnel::plugin
