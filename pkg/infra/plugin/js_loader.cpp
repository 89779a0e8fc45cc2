// The scan of the plugin folder, the manifest and the plugin description.
#include "pkg/infra/plugin/js_loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/plugin/host_functions.h"
#include "pkg/infra/plugin/js_plugin_internal.h"
#include "pkg/platform/beneath.h"

namespace tarnel::plugin {

namespace {

// Given for two cases: validateManifest finds the escape in the text of main, and loadPlugin
// learns of it when the open reports ErrPathEscapes. Both read the same to the user.
constexpr const char* kMainEscapes = "manifest.main must be a relative path within the plugin directory";
constexpr size_t kMaxPluginFile = 16 * 1024 * 1024;

// The user's own and not writable by anyone else.
bool ownedSafely(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// A file of the plugin that another user owns or could change.
const base::ErrorKind errUnsafePluginFile{"unsafe plugin file"};

// The kind matters as much as the text: loadPlugin tests for it with base::Is and hands such an
// error on without a "read manifest" or "read main script" prefix.
base::Error writableByOthers(const std::string& dir) {
  return base::Error::OfKind(errUnsafePluginFile, base::Format("plugin folder %s is writable by other users", dir));
}

// Reads the file at `rel` beneath dir, refusing links out of it and files
// that another user could have changed.
base::Result<std::string> readPluginFile(const std::string& dir, const std::string& rel) {
  auto elems = platform::SplitRelativePath(rel);
  if (!elems.ok()) return elems.error();
  auto fd = platform::OpenBeneath(dir, *elems, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // below even if its name is pointed at another file meanwhile.
  if (::fstat(*fd, &st) != 0) {
    ::close(*fd);
    return base::Errorf("stat %s/%s: %s", dir, rel, base::ErrnoText(errno));
  }
  if (!ownedSafely(st)) {
    ::close(*fd);
    return writableByOthers(dir);
  }
  // Tested before any byte is read. A file of exactly 16777216 bytes still passes; a folder, pipe
  // or device is refused whatever its size.
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxPluginFile) {
    ::close(*fd);
    return base::Errorf("read %s/%s: not a regular file of at most 16 MiB", dir, rel);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    // A signal that interrupts the read is no end of the file, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after the fstat. Stopping here bounds the memory: out holds at most 16 MiB
    // before a read, so at most 16 MiB plus one buffer of 65536 bytes after it.
    if (out.size() > kMaxPluginFile) break;
  }
  ::close(*fd);
  return out;
}

}  // namespace

base::Status FromJson(const base::Json& j, jsPluginManifest* out) {
  // A manifest such as [] or "x" is valid JSON but stops here, and loadPlugin puts "parse
  // manifest: " before the message.
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type plugin.jsPluginManifest",
                        std::string(base::JsonKindName(j)));
  }
  // The listed keys alone go through the PluginInfo reader, so that keys a
  // manifest does not have (builtin, name_en) cannot be set by one.
  base::Json listed = base::Json::object();
  for (const char* k :
       {"id", "name", "version", "author", "description", "icon", "category", "platforms", "min_version", "permissions",
        "dependencies", "config_schema", "homepage", "license", "tags", "ui"}) {
    // The value is stored under the spelling of the list, so a manifest key "ID" reaches the
    // PluginInfo reader as "id". A key that is absent stays absent.
    if (const base::Json* v = base::JsonFind(j, k)) listed[k] = *v;
  }
  PluginInfo info;
  BASE_RETURN_IF_ERROR(FromJson(listed, &info));
  std::string main;
  // main is not among the listed keys, so it is read from the whole document. Both reads come
  // before the first assignment to out, which is therefore untouched when either fails.
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "main", &main));
  out->ID = info.ID;
  out->Name = info.Name;
  out->Version = info.Version;
  out->Author = info.Author;
  out->Description = info.Description;
  out->Icon = info.Icon;
  out->Category = info.Category;
  out->Platforms = info.Platforms;
  out->MinVersion = info.MinVersion;
  out->Permissions = info.Permissions;
  out->Main = main;
  out->Dependencies = info.Dependencies;
  out->ConfigSchema = info.ConfigSchema;
  out->Homepage = info.Homepage;
  out->License = info.License;
  out->Tags = info.Tags;
  out->UI = info.UI;
  return base::OkStatus();
}

base::Status validateManifest(const jsPluginManifest& m) {
  if (m.ID.empty()) return base::Error("manifest missing required field: id");
  if (m.Name.empty()) return base::Error("manifest missing required field: name");
  if (m.Version.empty()) return base::Error("manifest missing required field: version");
  if (m.Main.empty()) return base::Error("manifest missing required field: main");
  // A test of the text alone, made before the script is opened. It refuses ".." anywhere, so
  // "a..js" fails as "../x.js" does, while "lib/./entry.js" passes. Links cannot be seen here; the
  // open beneath the folder in readPluginFile catches those.
  if (m.Main.find("..") != std::string::npos || m.Main[0] == '/') return base::Error(kMainEscapes);
  return base::OkStatus();
}

PluginInfo jsPlugin::Info() {
  PluginInfo i;
  i.ID = manifest_.ID;
  i.Name = manifest_.Name;
  i.Version = manifest_.Version;
  i.Author = manifest_.Author;
  i.Description = manifest_.Description;
  i.Icon = manifest_.Icon;
  i.Category = manifest_.Category;
  i.Platforms = manifest_.Platforms;
  i.MinVersion = manifest_.MinVersion;
  i.Permissions = manifest_.Permissions;
  // Fixed here rather than taken from the manifest, so a loaded script cannot present itself as
  // builtin.
  i.Builtin = false;
  i.UI = manifest_.UI;
  i.Dependencies = manifest_.Dependencies;
  i.ConfigSchema = manifest_.ConfigSchema;
  i.Homepage = manifest_.Homepage;
  i.License = manifest_.License;
  i.Tags = manifest_.Tags;
  return i;
}

JSPluginLoader::JSPluginLoader(std::shared_ptr<HostFunctions> host, std::string configsDir, JSRuntimeOptions opts,
                               std::string pluginsDirOverride)
    : host_(std::move(host)),
      configsDir_(std::move(configsDir)),
      opts_(std::move(opts)),
      override_(std::move(pluginsDirOverride)) {}

std::string JSPluginLoader::pluginsDir() const {
  if (!override_.empty()) return override_;
  // No fallback to the shared temporary folder: another local user could
  // plant a plugin there.
  const std::string home = UserHomeDir();
  // LoadAll treats the empty path like a missing folder and returns an empty list, not an error.
  if (home.empty()) return "";
  return base::CleanPath(home + "/.tarnel/plugins");
}

base::Result<std::vector<std::shared_ptr<Plugin>>> JSPluginLoader::LoadAll(const base::Context& ctx) {
  const std::string dir = pluginsDir();
  struct stat st {};
  // The empty path is tested first, so stat never sees it. Only ENOENT counts as missing; after
  // any other stat failure the opendir below decides and reports its own error.
  if (dir.empty() || (::stat(dir.c_str(), &st) != 0 && errno == ENOENT)) {
    base::Log().Info("js plugins directory not found, skipping", {{"component", "js-plugin-loader"}, {"path", dir}});
    return std::vector<std::shared_ptr<Plugin>>{};
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return base::Errorf("js plugin loader read dir: %w", base::Errorf("open %s: %s", dir, base::ErrnoText(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // Copied at once, because the entry belongs to the directory stream and a later readdir may
    // overwrite it.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only what the listing reports as a folder; links are skipped.
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type in the listing. The entry is then examined without
    // following links, so a link to a folder is skipped here too.
    if (e->d_type == DT_UNKNOWN) {
      struct stat est {};
      isDir = ::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    if (isDir) names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting by name makes the result the same on every scan.
  std::sort(names.begin(), names.end());
  std::vector<std::shared_ptr<Plugin>> out;
  for (const auto& name : names) {
    auto p = loadPlugin(ctx, dir + "/" + name);
    if (!p.ok()) {
      base::Log().Warn("js plugin load failed",
                       {{"component", "js-plugin-loader"}, {"dir", name}, {"error", p.error()}});
      // One bad folder costs only its own plugin: the failure is logged and the scan goes on.
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<std::shared_ptr<Plugin>> JSPluginLoader::loadPlugin(const base::Context&, const std::string& dir) {
  struct stat st {};
  // lstat looks at the entry itself, so a link passed as dir fails the folder test below even when
  // it leads to a good folder.
  if (::lstat(dir.c_str(), &st) != 0) return base::Errorf("stat %s: %s", dir, base::ErrnoText(errno));
  // The folder is checked before its files, since whoever may write to it could replace the
  // manifest or script whatever their own modes are.
  if (!S_ISDIR(st.st_mode) || !ownedSafely(st)) return writableByOthers(dir);
  auto text = readPluginFile(dir, "manifest.json");
  if (!text.ok()) {
    if (base::Is(text.error(), platform::ErrPathEscapes)) {
      return base::Error::Wrap("read manifest",
                               base::Errorf("open %s/manifest.json: too many levels of symbolic links", dir));
    }
    if (base::Is(text.error(), errUnsafePluginFile)) return text.error();
    return base::Error::Wrap("read manifest", text.error());
  }
  // A byte-order mark fails the parse (the JSON library would skip it).
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) {
    return base::Error::Wrap("parse manifest", base::Error("invalid character 'ï' looking for beginning of value"));
  }
  auto doc = base::JsonParse(*text);
  if (!doc.ok()) return base::Error::Wrap("parse manifest", doc.error());
  jsPluginManifest m;
  if (auto st2 = FromJson(*doc, &m); !st2.ok()) return base::Error::Wrap("parse manifest", st2.error());
  if (auto st2 = validateManifest(m); !st2.ok()) return base::Error::Wrap("validate manifest", st2.error());
  // Not a failure: the plugin still loads. The line is logged before the script is read, so it
  // also appears for a plugin whose script is then refused.
  if (m.Permissions.empty()) {
    base::Log().Info("js plugin declares no permissions: host functions that need one are refused",
                     {{"component", "js-plugin-loader"}, {"plugin_id", m.ID}});
  }
  // Must follow validateManifest, which guarantees a main that is not empty, has no ".." and does
  // not start with a slash.
  auto script = readPluginFile(dir, m.Main);
  if (!script.ok()) {
    if (base::Is(script.error(), platform::ErrPathEscapes)) {
      return base::Error::Wrap("validate manifest", base::Error(kMainEscapes));
    }
    if (base::Is(script.error(), errUnsafePluginFile)) return script.error();
    return base::Error::Wrap("read main script", script.error());
  }
  // The script is only stored here, not run or parsed, so a syntax error shows at the first call.
  // The plugins of one loader share its host_.
  return std::shared_ptr<Plugin>(std::make_shared<jsPlugin>(std::move(m), std::move(*script), host_, dir, opts_));
}

// validateManifest is not applied to this manifest, and the plugin's folder is left empty.
std::shared_ptr<Plugin> NewJSPluginFromSource(const jsPluginManifest& manifest, std::string source,
                                              std::shared_ptr<HostFunctions> host, JSRuntimeOptions opts) {
  return std::make_shared<jsPlugin>(manifest, std::move(source), std::move(host), "", std::move(opts));
}

}  // namespace tarnel::plugin
