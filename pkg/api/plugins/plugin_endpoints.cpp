/*
 * Translates HTTP requests into calls on the plugin manager and the source, snapshot and restore
 * services, and writes the results as JSON. Each handler runs a chain of checks, and the first one
 * that fails writes the error and ends the request, so the order of the checks decides which
 * status a client sees. The usual order is method, then needed service, then body; the settings
 * handler reads the body before it looks at the method. Helpers that return false, nullopt or null
 * have already answered, and their caller must return without writing again. The handlers share
 * only the injected dependencies.
 */
#include "pkg/api/plugins/plugin_endpoints.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

#include "pkg/api/request_helpers.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/plugin/plugin.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/service.h"

namespace tarnel::api {

namespace {

// Used when limit is absent, not a number, or outside 1 to kPluginPageMax.
constexpr int kPluginPageDefault = 20;
constexpr int kPluginPageMax = 100;

// Knows only GET and POST: any other value for method would be reported as "Only POST is
// supported", which is why the settings handler, which takes PUT, does its own check.
bool pluginMethod(http::ResponseWriter& w, const http::Request& r, std::string_view method) {
  if (r.method == method) return true;
  writeError(w, 405, "method_not_allowed", method == "GET" ? "Only GET is supported" : "Only POST is supported");
  return false;
}

// The request body: one JSON object, else 400 "Invalid JSON body".
std::optional<base::Json> pluginBody(http::ResponseWriter& w, http::Request& r) {
  auto body = parseJSONBody(r);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return std::nullopt;
  }
  return *body;
}

// The `plugin_id` of a body; false (answered 400) when it is not a text.
bool pluginIDOf(http::ResponseWriter& w, const base::Json& body, std::string* id) {
  // A body without plugin_id passes and leaves id empty, so callers must decide what an empty id
  // means.
  if (jsonrec::Reader(body).Get("plugin_id", id).ok()) return true;
  writeError(w, 400, "bad_request", "Invalid JSON body");
  return false;
}

// Swaps in the English text where the plugin has one.
void preferEnglish(std::string* text, const std::string& en) {
  if (!en.empty()) *text = en;
}

}  // namespace

bool wantsEnglish(const http::Request& r) {
  std::string_view h = r.header.Get("Accept-Language");
  if (h.empty()) return false;
  // Without a comma, find gives npos and substr keeps the whole header. For " en-US , zh" the
  // entry is " en-US ", which is then trimmed and lowered to "en-us", so the answer is English.
  std::string first(h.substr(0, h.find(',')));
  // Takes unsigned char because std::isspace is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  first.erase(first.begin(), std::find_if(first.begin(), first.end(), notSpace));
  // base() turns the reverse iterator into the position just after the last non-space character.
  // For a blank entry, already emptied by the line above, the range is empty and nothing is
  // erased.
  first.erase(std::find_if(first.rbegin(), first.rend(), notSpace).base(), first.end());
  std::transform(first.begin(), first.end(), first.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // rfind with position 0 matches only at the start, so "zh", "zh-cn" and "zh-tw" all keep the
  // default texts while "en,zh" does not.
  return first.size() < 2 || first.rfind("zh", 0) != 0;
}

std::shared_ptr<plugin::Manager> PluginEndpoints::manager(http::ResponseWriter& w) const {
  if (!d_.plugins) writeError(w, 404, "not_available", "Plugin system not available");
  return d_.plugins;
}

void PluginEndpoints::handlePlugins(http::ResponseWriter& w, http::Request& r) {
  if (!pluginMethod(w, r, "GET")) return;
  // Starts as an explicit array because a default Json with nothing added would be written as
  // null, not [].
  base::Json out = base::Json::array();
  if (d_.plugins) {
    const bool en = wantsEnglish(r);
    // Works on a copy, so swapping in the English texts changes this answer alone.
    for (auto info : d_.plugins->ListPlugins(r.ctx)) {
      const std::string id = info.ID;
      if (en) {
        preferEnglish(&info.Name, info.NameEn);
        preferEnglish(&info.Description, info.DescriptionEn);
      }
      // Converted after the swap: name then holds the chosen language, while name_en is still sent
      // beside it.
      base::Json item = plugin::ToJson(info);
      item["enabled"] = d_.plugins->IsPluginEnabled(id);
      out.push_back(std::move(item));
    }
  }
  writeJSON(w, 200, out);
}

void PluginEndpoints::handlePluginDetect(http::ResponseWriter& w, http::Request& r) {
  if (!pluginMethod(w, r, "POST")) return;
  auto mgr = manager(w);
  if (!mgr) return;
  auto body = pluginBody(w, r);
  if (!body) return;
  std::string id;
  if (!pluginIDOf(w, *body, &id)) return;
  // A missing or empty plugin_id means detection by all plugins.
  auto apps = id.empty() ? mgr->DetectAll(r.ctx) : mgr->DetectByPlugin(r.ctx, id);
  if (!apps.ok()) {
    writeError(w, 500, "detect_error", apps.error().message());
    return;
  }
  const bool en = wantsEnglish(r);
  base::Json out = base::Json::array();
  for (auto app : *apps) {
    if (en) {
      preferEnglish(&app.Name, app.NameEn);
      // Name and description fall back separately, so a category with only one English text is
      // answered in mixed languages.
      for (auto& c : app.Categories) {
        preferEnglish(&c.Name, c.NameEn);
        preferEnglish(&c.Description, c.DescriptionEn);
      }
    }
    out.push_back(plugin::ToJson(app));
  }
  writeJSON(w, 200, out);
}

void PluginEndpoints::handlePluginCreateSource(http::ResponseWriter& w, http::Request& r) {
  if (!pluginMethod(w, r, "POST")) return;
  auto mgr = manager(w);
  if (!mgr) return;
  auto body = pluginBody(w, r);
  if (!body) return;
  plugin::DetectedApp app;
  if (!plugin::FromJson(*body, &app).ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  auto id = mgr->CreateSourceFromApp(r.ctx, app);
  if (!id.ok()) {
    writeError(w, 500, "create_error", id.error().message());
    return;
  }
  // The hooks run only once the source exists. Either may be unset, and calling an empty
  // std::function would throw std::bad_function_call.
  if (d_.onConfigChange) d_.onConfigChange();
  if (d_.onSourceChange) d_.onSourceChange();
  writeJSON(w, 200, base::Json{{"source_id", *id}});
}

// Shared body of the enable and disable routes. A refusal by the manager, such as disabling a
// builtin plugin, is answered 400 with the manager's own message, and only the error code tells
// the two routes apart.
void PluginEndpoints::enableOrDisable(http::ResponseWriter& w, http::Request& r, bool enable) {
  if (!pluginMethod(w, r, "POST")) return;
  auto mgr = manager(w);
  if (!mgr) return;
  auto body = pluginBody(w, r);
  if (!body) return;
  std::string id;
  if (!pluginIDOf(w, *body, &id)) return;
  auto st = enable ? mgr->EnablePlugin(r.ctx, id) : mgr->DisablePlugin(r.ctx, id);
  if (!st.ok()) {
    writeError(w, 400, enable ? "enable_error" : "disable_error", st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", enable ? "enabled" : "disabled"}});
}

void PluginEndpoints::handlePluginEnable(http::ResponseWriter& w, http::Request& r) { enableOrDisable(w, r, true); }
void PluginEndpoints::handlePluginDisable(http::ResponseWriter& w, http::Request& r) { enableOrDisable(w, r, false); }

void PluginEndpoints::handlePluginConfig(http::ResponseWriter& w, http::Request& r) {
  auto mgr = manager(w);
  if (!mgr) return;
  // The body is read for every method, so a broken one answers 400 first.
  auto body = pluginBody(w, r);
  if (!body) return;
  std::string id;
  plugin::StringMap config;
  // Both fields are decoded for a GET as well, although it uses only the id. A body without config
  // is accepted and leaves the map empty, so such a PUT hands an empty map to SetPluginConfig.
  if (!jsonrec::Reader(*body).Get("plugin_id", &id).Get("config", &config).ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  // The GET takes plugin_id from the request body, not from the query string, so a GET without a
  // JSON body has already been answered 400.
  if (r.method == "GET") {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : mgr->GetPluginConfig(id)) out[k] = v;
    writeJSON(w, 200, out);
    return;
  }
  if (r.method != "PUT") {
    writeError(w, 405, "method_not_allowed", "Only GET and PUT are supported");
    return;
  }
  if (auto st = mgr->SetPluginConfig(id, config); !st.ok()) {
    writeError(w, 500, "config_error", st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "saved"}});
}

void PluginEndpoints::handlePluginDependencies(http::ResponseWriter& w, http::Request& r) {
  if (!pluginMethod(w, r, "GET")) return;
  auto mgr = manager(w);
  if (!mgr) return;
  base::Json out = base::Json::array();
  // The entries are the content of the answer, not a failure of the request: the status is 200
  // however many there are.
  for (const auto& e : mgr->ValidateDependencies(r.ctx)) out.push_back(plugin::ToJson(e));
  writeJSON(w, 200, out);
}

void PluginEndpoints::handlePluginReload(http::ResponseWriter& w, http::Request& r) {
  if (!pluginMethod(w, r, "POST")) return;
  auto mgr = manager(w);
  if (!mgr) return;
  if (auto st = mgr->LoadJSPlugins(r.ctx); !st.ok()) {
    writeError(w, 500, "reload_error", st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "reloaded"}});
}

void PluginEndpoints::handlePluginRestore(http::ResponseWriter& w, http::Request& r) {
  if (!pluginMethod(w, r, "POST")) return;
  // The snapshot service is not demanded here, because it is needed only when the request gives no
  // snapshot_time.
  if (!d_.plugins || !d_.restores || !d_.sources) {
    writeError(w, 404, "not_available", "Plugin or restore system not available");
    return;
  }
  auto body = pluginBody(w, r);
  if (!body) return;
  std::string pluginID, conflict, destPath;
  int64_t sourceID = 0, snapshotTime = 0;
  std::vector<std::string> categories;
  // Recorded from the raw body because the decoded vector is empty both for an absent field and
  // for []. The answer tells them apart: null for the first, [] for the second.
  const bool hasCategories = body->contains("categories") && !(*body)["categories"].is_null();
  if (!jsonrec::Reader(*body)
           .Get("plugin_id", &pluginID)
           .Get("source_id", &sourceID)
           .Get("snapshot_time", &snapshotTime)
           .Get("categories", &categories)
           .Get("conflict", &conflict)
           .Get("dest_path", &destPath)
           .ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  if (pluginID.empty()) {
    writeError(w, 400, "bad_request", "plugin_id is required");
    return;
  }
  // Zero is the initial value, so it stands for an absent source_id, and an explicit 0 is refused
  // the same way.
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  auto src = d_.sources->GetByID(r.ctx, sourceID);
  // Tests both the result and the optional inside it; the later read of the source's Path depends
  // on both.
  if (!src.ok() || !src->has_value()) {
    writeError(w, 404, "source_not_found", base::Format("Source %d not found", sourceID));
    return;
  }
  if (!d_.plugins->GetPlugin(r.ctx, pluginID)) {
    writeError(w, 404, "plugin_not_found", base::Format("Plugin %q not found", pluginID));
    return;
  }
  if (snapshotTime == 0) {
    if (!d_.snapshots) {
      writeError(w, 400, "bad_request", "snapshot_time is required when snapshot service is unavailable");
      return;
    }
    // Asks for one record at offset 0 and takes it as the latest, which relies on List returning
    // the newest snapshot first.
    auto page = d_.snapshots->List(r.ctx, sourceID, snapshot::ListOptions{1, 0});
    if (!page.ok() || page->Items.empty()) {
      writeError(w, 404, "no_snapshots", "No snapshots found for this source");
      return;
    }
    snapshotTime = page->Items.front().Timestamp;
  }
  // Restoring into the source's own folder overwrites the live
  // application's data: the caller must say how conflicts are settled.
  const bool intoLiveFolder = destPath.empty();
  if (intoLiveFolder && conflict.empty()) {
    writeError(w, 400, "bad_request", "conflict is required when restoring into the source's own folder");
    return;
  }
  std::string dest = intoLiveFolder ? (*src)->Path : destPath;
  // Checks the final destination, so the source's own path goes through the same validation as a
  // path given by the caller. Relative paths and system folders such as /etc/app are refused.
  if (auto st = restore::ValidateRestoreDestPath(dest); !st.ok()) {
    base::Log().Warn("plugin restore dest_path validation failed", {{"dest_path", dest}, {"error", st.message()}});
    writeError(w, 400, "bad_request", st.message());
    return;
  }
  std::vector<std::string> relPaths;
  if (!categories.empty()) {
    auto apps = d_.plugins->DetectByPlugin(r.ctx, pluginID);
    if (!apps.ok() || apps->empty()) {
      writeError(w, 500, "detect_error", "Failed to detect app for category resolution");
      return;
    }
    std::map<std::string, const plugin::BackupCategory*> byID;
    // The map points into the first detected application, so apps must stay alive and unchanged
    // while it is used. emplace keeps the first category when an id occurs twice.
    for (const auto& c : apps->front().Categories) byID.emplace(c.ID, &c);
    for (const auto& id : categories) {
      if (auto it = byID.find(id); it != byID.end()) {
        relPaths.insert(relPaths.end(), it->second->Paths.begin(), it->second->Paths.end());
      }
    }
  }
  restore::RestoreRequest req;
  req.SourceID = sourceID;
  req.SnapshotTime = snapshotTime;
  req.DestPath = dest;
  // No paths means the whole snapshot. That covers a request without categories and also one whose
  // ids all went unmatched, such as ["nope"].
  req.Mode = relPaths.empty() ? "snapshot" : "file";
  req.RelPaths = relPaths;
  // The default applies only with an explicit dest_path, since an empty conflict for the source's
  // own folder was refused above.
  req.Conflict = conflict.empty() ? "overwrite" : conflict;
  req.PreservePerms = false;
  auto task = d_.restores->StartTask(r.ctx, req);
  if (!task.ok()) {
    writeError(w, 500, "restore_error", task.error().message());
    return;
  }
  base::Json cats;  // null when the request had none
  if (hasCategories) cats = categories;
  // 202 because the task has only been started; the client gets its id and the values actually
  // used, including a snapshot time that was looked up.
  writeJSON(w, 202,
            base::Json{{"task_id", task->ID},
                       {"status", task->Status},
                       {"source_id", sourceID},
                       {"snapshot_time", snapshotTime},
                       {"dest_path", dest},
                       {"mode", req.Mode},
                       {"categories", cats}});
}

void PluginEndpoints::handlePluginSnapshots(http::ResponseWriter& w, http::Request& r) {
  if (!pluginMethod(w, r, "GET")) return;
  if (!d_.snapshots) {
    writeError(w, 404, "not_available", "Snapshot service not available");
    return;
  }
  const std::string pluginID = r.Query("plugin_id");
  int64_t sourceID = parseBase10(r.Query("source_id")).value_or(0);
  int64_t limit = parseBase10(r.Query("limit")).value_or(kPluginPageDefault);
  // Out-of-range limits go back to the default and are not clamped to the nearest bound: 500 gives
  // 20, not 100.
  if (limit < 1 || limit > kPluginPageMax) limit = kPluginPageDefault;
  int64_t offset = std::max<int64_t>(0, parseBase10(r.Query("offset")).value_or(0));
  // An explicit source_id wins. Otherwise the first listed source belonging to the plugin is used,
  // even if several do.
  if (sourceID == 0 && !pluginID.empty() && d_.sources) {
    auto all = d_.sources->List(r.ctx);
    if (!all.ok()) {
      writeError(w, 500, "list_error", all.error().message());
      return;
    }
    for (const auto& s : *all) {
      if (s.PluginID == pluginID) {
        sourceID = s.ID;
        break;
      }
    }
  }
  // No matching source is an empty page with status 200, not a 404.
  if (sourceID == 0) {
    writeJSON(w, 200, base::Json{{"items", base::Json::array()}, {"total", 0}});
    return;
  }
  auto page = d_.snapshots->List(r.ctx, sourceID, snapshot::ListOptions{limit, offset});
  if (!page.ok()) {
    writeError(w, 500, "snapshot_error", page.error().message());
    return;
  }
  base::Json items = base::Json::array();
  for (const auto& s : page->Items) {
    items.push_back(base::Json{
        {"timestamp", s.Timestamp}, {"file_count", s.FileCount}, {"total_size", s.TotalSize}, {"status", s.Status}});
  }
  // total is the service's count over all pages, so 25 snapshots with the default limit give 20
  // items and a total of 25.
  writeJSON(w, 200, base::Json{{"items", std::move(items)}, {"total", page->Total}});
}

}  // namespace tarnel::api
