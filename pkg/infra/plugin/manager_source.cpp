// Source creation from a detected app: the owning plugin is asked first
// (BeforeBackup), then the folder, the exclusion list and the repositories
// are decided from the app and an ordinary source is created (or the
// existing source of that folder adopted) and stamped as the plugin's.
#include <sys/stat.h>

#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/source/service.h"
#include "pkg/infra/plugin/manager_internal.h"

namespace tarnel::plugin {

std::vector<std::string> buildWhitelistExcludes(const std::vector<BackupCategory>& cats,
                                                const std::vector<std::string>& patterns) {
  const bool anyPath = std::any_of(cats.begin(), cats.end(), [](const BackupCategory& c) { return !c.Paths.empty(); });
  // The patterns go back untouched here, with their empty entries and duplicates; those are
  // removed only when a whitelist is built.
  if (!anyPath) return patterns;
  std::vector<std::string> out;
  auto add = [&out](const std::string& p) {
    // Keeps the first occurrence, so the order of insertion stands. The linear search is meant for
    // short lists.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  // Goes in first, so a "*" among the app's own patterns is later dropped as a duplicate. Category
  // paths x, x and y with the patterns "*", "", "!x", "z" give "*", "!x", "!y", "z".
  add("*");
  for (const auto& c : cats) {
    for (const auto& p : c.Paths) add("!" + p);
  }
  for (const auto& p : patterns) {
    if (!p.empty()) add(p);
  }
  return out;
}

// Returns the id of the new or adopted source. Failures up to and including the create call end
// the method; once a source exists, failed updates are only logged, so the caller still gets its
// id.
base::Result<int64_t> pluginManager::CreateSourceFromApp(const base::Context& ctx, const DetectedApp& app) {
  const std::string comp = "plugin-manager";
  std::shared_ptr<Plugin> p;
  {
    // Only the lookup needs the lock. The shared pointer keeps the plugin alive while BeforeBackup
    // runs without it.
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = plugins_.find(app.PluginID);
    if (it != plugins_.end()) p = it->second;
  }
  if (!p) return base::Errorf("plugin %q not found", app.PluginID);

  auto decision = p->BeforeBackup(ctx, *host_, app);
  if (!decision.ok()) return base::Errorf("plugin before backup: %w", decision.error());
  // A refusal is not a failed call: the plugin answered, and its message is passed on as the
  // reason.
  if (!decision->Proceed) return base::Errorf("plugin blocked backup: %s", decision->Message);

  std::vector<std::string> repos = app.RepoPaths;
  // Repositories named by the app take precedence; the full list is used only when it names none.
  // A failed listing is logged and leaves repos empty, which then ends in the error below.
  if (repos.empty() && repoRepo_) {
    auto listed = repoRepo_->List(ctx);
    if (!listed.ok()) {
      base::Log().Warn("plugin create source: list repositories failed",
                       {{"component", comp}, {"error", listed.error()}});
    } else {
      for (const auto& r : *listed) repos.push_back(r.Path);
    }
  }
  if (repos.empty()) return base::Error("no repositories available, please create a repository first");

  std::string path = app.RootPath;
  // An app without a root path is backed up from its first config path; further config paths are
  // not used for the source.
  if (path.empty()) {
    if (app.ConfigPaths.empty()) return base::Errorf("app %q has neither a root path nor a config path", app.Name);
    path = app.ConfigPaths.front();
  }
  std::vector<std::string> excludes = app.ExcludePatterns;
  // The whitelist is built only for an app with a root path. With the config path fallback, the
  // app's own patterns stay as they are.
  if (!app.RootPath.empty() && !app.Categories.empty()) excludes = buildWhitelistExcludes(app.Categories, excludes);
  struct stat st {};
  // A source needs a folder here, so a path to a file becomes its parent folder plus patterns for
  // that one name. "/home/u/app.conf" gives "/home/u" with "*" and "!app.conf" in front,
  // "/app.conf" gives "/", and a bare "app.conf" gives ".". If stat fails, the path is left as it
  // is.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    excludes.insert(excludes.begin(), {"*", "!" + base});
    path = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  }

  const PluginInfo info = p->Info();
  source::CreateSourceRequest req;
  req.Path = path;
  req.Name = app.Name;
  req.Group = info.Category;
  req.Subgroup = info.Name;
  req.Enabled = true;
  // An app that gives no hint gets a daily schedule, and below it gets no watching.
  req.Schedule = app.ScheduleHint.empty() ? "daily" : app.ScheduleHint;
  req.Retention = "smart";
  req.ExcludePatterns = excludes;
  req.WatchMode = app.WatchHint.empty() ? "disabled" : app.WatchHint;
  req.RepoPaths = repos;
  if (!sourceSvc_) return base::Error("plugin create source: source service not available");
  source::Source src;
  auto created = sourceSvc_->Create(ctx, req);
  if (created.ok()) {
    // The "exists" error can carry the source that already covers the folder, and that one is
    // adopted. If the error is of another kind or carries no source, the call fails.
    src = *created;
  } else if (const auto* existing = base::Is(created.error(), source::ErrSourceExists)
                                        ? base::As<source::Source>(created.error())
                                        : nullptr) {
    src = *existing;
  } else {
    return base::Errorf("plugin create source: %w", created.error());
  }

  // Refreshes the exclusions only of a source already marked as this plugin's. The patterns of an
  // adopted source that belongs to nobody or to another plugin are not overwritten.
  if (src.SourceType == "plugin" && src.PluginID == app.PluginID) {
    source::UpdateSourceRequest upd;
    upd.ExcludePatterns = excludes;
    if (auto u = sourceSvc_->Update(ctx, src.ID, upd); !u.ok()) {
      base::Log().Warn("failed to update excludes on existing plugin source",
                       {{"component", comp}, {"source_id", src.ID}, {"error", u.error()}});
    }
  }
  // The create request above sets neither the type nor the plugin id, so they are set by an
  // update. This mark is what lets a later call for the same folder pass the check above.
  source::UpdateSourceRequest stamp;
  stamp.SourceType = std::string("plugin");
  stamp.PluginID = app.PluginID;
  if (auto u = sourceSvc_->Update(ctx, src.ID, stamp); !u.ok()) {
    base::Log().Warn("failed to set source_type/plugin_id on created source",
                     {{"component", comp}, {"source_id", src.ID}, {"error", u.error()}});
  }
  base::Log().Info("plugin created source", {{"component", comp},
                                             {"plugin_id", app.PluginID},
                                             {"source_id", src.ID},
                                             {"name", src.Name},
                                             {"path", src.Path}});
  return src.ID;
}

}  // namespace tarnel::plugin
