// The plugin model: the records every plugin shares, and the three
// interfaces of the plugin system. A plugin looks for an installed
// application (detection) and describes each instance it finds as a
// DetectedApp; the manager turns an app the user picks into an ordinary
// backup source of type "plugin".
//
// Plugin: what a plugin offers. Implementations must accept concurrent
// calls (two detections may run one plugin at once, and a detection the
// manager stopped waiting for may still run when the next one starts).
// HostFunctions: the only services of the server a plugin is handed; safe
// for concurrent use. Manager: what the rest of the server may ask of the
// plugin system; safe for concurrent use.
//
// JSON: one ToJson/FromJson pair per record. Keys marked "omitted when
// empty" are left out when empty; other keys are always written, a list
// never given as null, `ui` always as an object. Reading matches keys
// without regard to letter case, skips unknown keys and fails the record
// on a value of the wrong JSON type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::plugin {

using StringMap = std::map<std::string, std::string>;

struct PluginDependency {
  std::string PluginID;
  std::string MinVersion;
  bool Required = false;
  bool operator==(const PluginDependency&) const = default;
};

struct ConfigField {
  std::string Key;
  std::string Type;
  std::string Label;
  std::string Default;
  bool Required = false;
  std::string Description;
  bool operator==(const ConfigField&) const = default;
};

struct UINavItem {
  std::string ID;
  std::string LabelKey;
  std::string Icon;
  bool operator==(const UINavItem&) const = default;
};

struct UIItem {
  std::string Icon;
  std::string TitleKey;
  std::string DescKey;
  std::string Code;
  int64_t Step = 0;
  bool operator==(const UIItem&) const = default;
};

struct UISection {
  std::string Type;
  std::string TitleKey;
  std::string SubtitleKey;
  std::string Icon;
  std::string Variant;
  std::vector<UIItem> Items;
  bool operator==(const UISection&) const = default;
};

struct PluginUI {
  std::vector<UINavItem> Nav;
  std::map<std::string, std::vector<UISection>> Sections;
  std::map<std::string, StringMap> I18n;
  bool operator==(const PluginUI&) const = default;
};

struct PluginInfo {
  std::string ID;
  std::string Name;
  std::string NameEn;
  std::string Version;
  std::string Author;
  std::string Description;
  std::string DescriptionEn;
  std::string Icon;
  std::string Category;
  std::vector<std::string> Platforms;
  std::string MinVersion;
  std::vector<std::string> Permissions;
  bool Builtin = false;
  PluginUI UI;
  std::vector<PluginDependency> Dependencies;
  std::vector<ConfigField> ConfigSchema;
  std::string Homepage;
  std::string License;
  std::vector<std::string> Tags;
  bool operator==(const PluginInfo&) const = default;
};

struct BackupCategory {
  std::string ID;
  std::string Name;
  std::string NameEn;
  std::string Description;
  std::string DescriptionEn;
  bool DefaultOn = false;
  int64_t EstimatedMB = 0;
  std::vector<std::string> Paths;
  bool operator==(const BackupCategory&) const = default;
};

struct DetectedApp {
  std::string PluginID;
  std::string Name;
  std::string NameEn;
  std::string InstallPath;
  std::string RootPath;
  // Written as null when empty: a list never given.
  std::vector<std::string> ConfigPaths;
  std::vector<std::string> ExcludePatterns;
  std::string Version;
  StringMap Metadata;
  std::vector<BackupCategory> Categories;
  std::string ScheduleHint;
  std::string WatchHint;
  std::vector<std::string> RepoPaths;
  bool operator==(const DetectedApp&) const = default;
};

struct BackupDecision {
  bool Proceed = false;
  std::string Message;
  bool operator==(const BackupDecision&) const = default;
};

struct BackupResult {
  std::string PluginID;
  std::string AppName;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  StringMap Metadata;
  bool operator==(const BackupResult&) const = default;
};

struct RestoreOptions {
  std::string TargetPath;
  std::vector<std::string> Categories;
  std::string Password;
  StringMap Extra;
  bool operator==(const RestoreOptions&) const = default;
};

struct DependencyError {
  std::string PluginID;
  std::string DependsOn;
  std::string MinVersion;
  std::string FoundVersion;
  bool Required = false;
  std::string Message;
  bool operator==(const DependencyError&) const = default;
};

struct DirEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  bool operator==(const DirEntry&) const = default;
};

struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  int64_t ModTime = 0;  // seconds since the Unix epoch
  bool operator==(const FileInfo&) const = default;
};

struct HTTPRequest {
  std::string Method;  // empty means "GET"
  std::string URL;
  StringMap Headers;
  std::string Body;
  int64_t Timeout = 0;  // seconds, 1 to 60, else 10
  bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
  int64_t StatusCode = 0;
  StringMap Headers;
  std::string Body;
  bool operator==(const HTTPResponse&) const = default;
};

struct CommandRequest {
  std::string Command;
  std::vector<std::string> Args;
  std::string Dir;
  StringMap Env;
  int64_t Timeout = 0;  // seconds, 1 to 300, else 30
  bool operator==(const CommandRequest&) const = default;
};

struct CommandResult {
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool operator==(const CommandResult&) const = default;
};

base::Json ToJson(const PluginDependency& r);
base::Json ToJson(const ConfigField& r);
base::Json ToJson(const UINavItem& r);
base::Json ToJson(const UIItem& r);
base::Json ToJson(const UISection& r);
base::Json ToJson(const PluginUI& r);
base::Json ToJson(const PluginInfo& r);
base::Json ToJson(const BackupCategory& r);
base::Json ToJson(const DetectedApp& r);
base::Json ToJson(const BackupDecision& r);
base::Json ToJson(const BackupResult& r);
base::Json ToJson(const RestoreOptions& r);
base::Json ToJson(const DependencyError& r);
base::Json ToJson(const DirEntry& r);
base::Json ToJson(const FileInfo& r);
base::Json ToJson(const HTTPRequest& r);
base::Json ToJson(const HTTPResponse& r);
base::Json ToJson(const CommandRequest& r);
base::Json ToJson(const CommandResult& r);

base::Status FromJson(const base::Json& j, PluginDependency* out);
base::Status FromJson(const base::Json& j, ConfigField* out);
base::Status FromJson(const base::Json& j, UINavItem* out);
base::Status FromJson(const base::Json& j, UIItem* out);
base::Status FromJson(const base::Json& j, UISection* out);
base::Status FromJson(const base::Json& j, PluginUI* out);
base::Status FromJson(const base::Json& j, PluginInfo* out);
base::Status FromJson(const base::Json& j, BackupCategory* out);
base::Status FromJson(const base::Json& j, DetectedApp* out);
base::Status FromJson(const base::Json& j, BackupDecision* out);
base::Status FromJson(const base::Json& j, BackupResult* out);
base::Status FromJson(const base::Json& j, RestoreOptions* out);
base::Status FromJson(const base::Json& j, DependencyError* out);
base::Status FromJson(const base::Json& j, DirEntry* out);
base::Status FromJson(const base::Json& j, FileInfo* out);
base::Status FromJson(const base::Json& j, HTTPRequest* out);
base::Status FromJson(const base::Json& j, HTTPResponse* out);
base::Status FromJson(const base::Json& j, CommandRequest* out);
base::Status FromJson(const base::Json& j, CommandResult* out);

// The services of the server that a plugin is handed. Errors come back as
// values; no operation stops the server. Safe for concurrent use.
class HostFunctions {
 public:
  virtual ~HostFunctions() = default;
  // Runs an allowed program without a shell; a non-zero exit or a kill at
  // the time limit is a result, not an error.
  virtual base::Result<CommandResult> ExecuteCommand(const base::Context& ctx, const CommandRequest& req) = 0;
  // True when the path can be examined; false on any failure.
  virtual bool Exists(const base::Context& ctx, const std::string& path) = 0;
  // The variable's value; empty when unset or sensitive.
  virtual std::string GetEnv(const std::string& name) = 0;
  // One HTTP exchange with a public address; every status is a result.
  virtual base::Result<HTTPResponse> HTTPRequest(const base::Context& ctx,
                                                 const ::tarnel::plugin::HTTPRequest& req) = 0;
  // True when a process of that image name runs (letter case ignored).
  virtual bool IsProcessRunning(const base::Context& ctx, const std::string& name) = 0;
  // The elements joined with "/", empty ones skipped, the result cleaned.
  virtual std::string JoinPath(const std::vector<std::string>& elems) = 0;
  // Writes to the server's log with component "plugin".
  virtual void Log(const std::string& level, const std::string& message) = 0;
  // A folder's entries sorted by name.
  virtual base::Result<std::vector<DirEntry>> ReadDir(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<base::Bytes> ReadFile(const base::Context& ctx, const std::string& path) = 0;
  // The path with its leading %VAR%, "~" or $VAR forms expanded.
  virtual std::string ResolveEnvPath(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Status WriteFile(const base::Context& ctx, const std::string& path, base::ByteView data,
                                 uint32_t mode) = 0;
};

// What a plugin offers. Info is cheap and called often.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual base::Status AfterBackup(const base::Context& ctx, HostFunctions& host, const DetectedApp& app,
                                   const BackupResult& result) = 0;
  // Asked once before a source is created from the app.
  virtual base::Result<BackupDecision> BeforeBackup(const base::Context& ctx, HostFunctions& host,
                                                    const DetectedApp& app) = 0;
  // The application instances found on this machine; empty when none.
  virtual base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) = 0;
  virtual PluginInfo Info() = 0;
  virtual base::Status Restore(const base::Context& ctx, HostFunctions& host, const DetectedApp& app,
                               const RestoreOptions& opts) = 0;
};

// What the rest of the server may ask of the plugin system.
class Manager {
 public:
  virtual ~Manager() = default;
  // The id of the created or adopted source; the id is 0 on error.
  virtual base::Result<int64_t> CreateSourceFromApp(const base::Context& ctx, const DetectedApp& app) = 0;
  // The apps of every enabled plugin; a failing plugin is logged and skipped.
  virtual base::Result<std::vector<DetectedApp>> DetectAll(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<DetectedApp>> DetectByPlugin(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status DisablePlugin(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status EnablePlugin(const base::Context& ctx, const std::string& id) = 0;
  // The plugin, or nullptr when no plugin has that id.
  virtual std::shared_ptr<Plugin> GetPlugin(const base::Context& ctx, const std::string& id) = 0;
  // A copy of the plugin's settings; empty when none are stored.
  virtual StringMap GetPluginConfig(const std::string& id) = 0;
  virtual bool IsPluginEnabled(const std::string& id) = 0;
  // Every plugin's Info, sorted by Name in byte order.
  virtual std::vector<PluginInfo> ListPlugins(const base::Context& ctx) = 0;
  virtual base::Status LoadJSPlugins(const base::Context& ctx) = 0;
  virtual base::Status SetPluginConfig(const std::string& id, const StringMap& config) = 0;
  virtual std::vector<DependencyError> ValidateDependencies(const base::Context& ctx) = 0;
  // The grant that lets a plugin use `exec` and `filesystem:write`; only the
  // user gives it. A failed save undoes the change and fails.
  virtual base::Status SetPluginFullTrust(const base::Context& ctx, const std::string& id, bool trusted) = 0;
  virtual bool IsPluginFullyTrusted(const std::string& id) = 0;
};

}  // namespace tarnel::plugin
