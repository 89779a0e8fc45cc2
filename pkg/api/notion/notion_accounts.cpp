// Notion accounts, their settings and syncs, and the re-render of a live
// export into Markdown files.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/api/notion/notion_internal.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/source/service.h"

namespace tarnel::api {

namespace nv = notionview;

namespace {

// Sent in place of the service's own error text, which handleNotionTest writes only to the log.
constexpr const char* kNotionConnectFailed =
    "Connection failed. Verify the integration token is valid and the Notion workspace is accessible.";

// The decoded body: an object; an empty body gives {} when allowed. A
// field of the wrong type fails later, in the typed getters.
base::Result<base::Json> nvBody(http::Request& r, bool allowEmpty) {
  std::string text;
  if (r.body) {
    // The limit passed is 1 << 20 = 1048576 bytes. The body is released before the error check, so
    // it is gone on both paths.
    auto all = http::ReadAll(*r.body, size_t(1) << 20);
    r.body.reset();
    if (!all.ok()) return all.error();
    text = std::move(*all);
  }
  if (base::TrimSpace(text).empty()) {
    if (allowEmpty) return base::Json::object();
    return base::Error("unexpected end of JSON input");
  }
  auto j = base::JsonParse(text);
  if (!j.ok()) return j.error();
  // A literal null passes as {} even where an empty body is refused; the handlers' checks for
  // required fields then catch it.
  if (j->is_null()) return base::Json::object();
  // Arrays and scalars stop here, so nvFields can look its keys up in an object.
  if (!j->is_object()) return base::Error("json: cannot unmarshal into an object");
  return std::move(*j);
}

// Typed fields of a body: absent or null is nothing; a value of another
// type fails the body as the decoder would.
struct nvFields {
  // A reference, so the decoded body must outlive this object; each handler keeps it in a local
  // declared just before.
  const base::Json& j;
  // Set by any getter and never cleared, so a handler reads all its fields first and checks once.
  // Until then an empty result can mean either absent or of the wrong type.
  bool bad = false;
  std::optional<int64_t> Int(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    // 5 is accepted; 5.0 and "5" are not and set `bad`.
    if (!it->is_number_integer()) {
      bad = true;
      return std::nullopt;
    }
    return it->get<int64_t>();
  }
  std::string Text(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) {
      bad = true;
      return "";
    }
    return it->get<std::string>();
  }
  // The optional keeps an absent switch apart from false, which saveConfig needs to leave
  // auto_sync alone.
  std::optional<bool> Bool(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) {
      bad = true;
      return std::nullopt;
    }
    return it->get<bool>();
  }
  std::vector<std::string> List(const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) {
      bad = true;
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        bad = true;
        // One wrong element drops the whole list, so no partial list is returned.
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
};

// A token made only of whitespace counts as none.
bool nvHasToken(const std::string& token) {
  for (char c : token)
    if (!base::IsASCIISpace(c)) return true;
  return false;
}

}  // namespace

void NotionEndpoints::handleNotionAccounts(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "GET") || !notionAvailable(w)) return;
  auto accounts = d_.notion->ListAccounts(r.ctx);
  if (!accounts.ok()) return writeError(w, 500, "internal_error", accounts.error().message());
  base::Json list = base::Json::array();
  for (const auto& a : *accounts) list.push_back(notion::ToJson(a));
  writeJSON(w, 200, base::Json{{"accounts", std::move(list)}});
}

void NotionEndpoints::handleNotionConfig(http::ResponseWriter& w, http::Request& r) {
  // Checked before the method, unlike in the other handlers here, so without the service even an
  // unsupported method does not reach the 405.
  if (!notionAvailable(w)) return;
  if (r.method == "GET") return readConfig(w, r);
  if (r.method == "PUT" || r.method == "PATCH") return saveConfig(w, r);
  writeError(w, 405, "method_not_allowed", "Method not allowed");
}

void NotionEndpoints::readConfig(http::ResponseWriter& w, http::Request& r) {
  std::string idText = r.Query("source_id");
  if (idText.empty()) idText = r.Query("sourceId");
  // Text that is no number becomes 0, just as a missing id does, and 0 selects the first account.
  const int64_t id = parseBase10(idText).value_or(0);
  base::Json out = base::Json::object();
  if (id == 0) {
    auto accounts = d_.notion->ListAccounts(r.ctx);
    if (!accounts.ok()) return writeError(w, 500, "internal_error", accounts.error().message());
    // No account is a normal answer: 200 with source_id 0 and status never.
    if (accounts->empty()) {
      out["source_id"] = 0;
      out["has_token"] = false;
      out["status"] = "never";
      return writeJSON(w, 200, out);
    }
    const auto& a = accounts->front();
    out["source_id"] = a.SourceID;
    out["auto_sync"] = a.AutoSync;
    out["interval_min"] = a.Interval;
    out["has_token"] = a.HasToken;
    out["last_sync_at"] = a.LastSync;
    out["last_sync_count"] = a.SyncCount;
    out["last_sync_error"] = a.SyncError;
    out["status"] = a.Status;
    out["total_synced"] = a.TotalSync;
    return writeJSON(w, 200, out);
  }
  auto cfg = d_.notion->GetConfig(r.ctx, id);
  if (!cfg.ok()) return writeError(w, 500, "internal_error", cfg.error().message());
  out["source_id"] = id;
  out["auto_sync"] = cfg->AutoSync;
  // An unset interval is shown as 60: 0 gives 60, while 15 stays 15. Nothing is written back.
  out["interval_min"] = cfg->IntervalMin > 0 ? cfg->IntervalMin : 60;
  out["has_token"] = nvHasToken(cfg->AccessToken);
  auto st = d_.notion->GetSyncState(r.ctx, id);
  // A state that cannot be read is treated like one that does not exist: the answer stays 200,
  // with status never and without the last_sync fields.
  if (st.ok() && *st) {
    const auto& s = **st;
    out["last_sync_at"] = s.LastSyncAt;
    out["last_sync_count"] = s.LastSyncCount;
    out["last_sync_error"] = s.LastSyncError;
    out["status"] = s.Status;
    out["total_synced"] = s.TotalSynced;
    out["item_count"] = s.ItemCount;
    if (s.SyncProgress) out["sync_progress"] = notion::ToJson(*s.SyncProgress);
  } else {
    out["status"] = "never";
  }
  // Must follow the block above: a running sync overrides whatever status was stored.
  if (d_.notion->IsSyncing(id)) out["status"] = "syncing";
  writeJSON(w, 200, out);
}

void NotionEndpoints::saveConfig(http::ResponseWriter& w, http::Request& r) {
  auto body = nvBody(r, false);
  if (!body.ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  nvFields f{*body};
  const std::string token = f.Text("access_token");
  const int64_t id = f.Int("source_id").value_or(0);
  const auto autoSync = f.Bool("auto_sync");
  const auto interval = f.Int("interval_min");
  const auto repoPaths = f.List("repo_paths");
  const bool disconnect = f.Bool("disconnect").value_or(false);
  if (f.bad) return writeError(w, 400, "bad_request", "Invalid JSON body");
  if (id == 0) return writeError(w, 400, "bad_request", "source_id is required");
  auto cfg = d_.notion->GetConfig(r.ctx, id);
  if (!cfg.ok()) return writeError(w, 500, "internal_error", cfg.error().message());
  // Starts from the stored settings, so a field that was not sent keeps its value.
  notion::NotionConfig c = *cfg;
  c.SourceID = id;
  // disconnect wins over a token or auto_sync in the same body, while interval_min below still
  // applies.
  if (disconnect) {
    c.AccessToken.clear();
    c.AutoSync = false;
  } else {
    // An empty token means unchanged; removing one takes disconnect.
    if (!token.empty()) c.AccessToken = token;
    if (autoSync) c.AutoSync = *autoSync;
  }
  // Zero and negative values are ignored. The cap is applied in 64 bits before the cast:
  // 5000000000 becomes 1073741824 instead of being cut to fit an int.
  if (interval && *interval > 0) c.IntervalMin = int(std::min<int64_t>(*interval, 1 << 30));
  if (auto st = d_.notion->SaveConfig(r.ctx, &c); !st.ok()) {
    return writeError(w, 500, "internal_error", st.message());
  }
  // List gives an empty vector for an absent key and for [], so neither changes the repository
  // paths.
  if (!repoPaths.empty()) d_.notion->SetRepoPaths(r.ctx, id, repoPaths);
  base::Json out = base::Json::object();
  out["source_id"] = id;
  out["auto_sync"] = c.AutoSync;
  out["interval_min"] = c.IntervalMin;
  out["has_token"] = nvHasToken(c.AccessToken);
  writeJSON(w, 200, out);
}

void NotionEndpoints::handleNotionSync(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "POST") || !notionAvailable(w)) return;
  auto body = nvBody(r, true);
  if (!body.ok()) return writeError(w, 400, "bad_request", "invalid JSON body");
  nvFields f{*body};
  // The id is looked for in the body, then in the query, and at last taken from the first account.
  int64_t id = f.Int("source_id").value_or(0);
  if (f.bad) return writeError(w, 400, "bad_request", "invalid JSON body");
  if (id == 0) id = parseBase10(r.Query("source_id")).value_or(0);
  if (id == 0) {
    auto accounts = d_.notion->ListAccounts(r.ctx);
    if (!accounts.ok() || accounts->empty()) return writeError(w, 400, "bad_request", "source_id is required");
    id = accounts->front().SourceID;
  }
  if (d_.notion->IsSyncing(id)) return writeError(w, 409, "already_syncing", "Sync already in progress");
  const bool force = r.Query("force") == "1";
  // The services are copied so that the task captures neither `this` nor the request, which may be
  // gone while it runs.
  auto svc = d_.notion;
  auto backupSvc = d_.backup;
  // Detached from the request: nothing cancels a started sync.
  base::Go(base::Context::Background(), [svc, backupSvc, id, force](const base::Context& ctx) {
    // The reset has to come before the run it is meant to affect.
    if (force) svc->ResetSyncState(ctx, id);
    // With a backup service the whole run goes through BackupSource; Sync is called directly only
    // without one.
    if (backupSvc) {
      if (auto st = backupSvc->BackupSource(ctx, id, "manual"); !st.ok()) {
        nv::Log().Error("notion backup failed", {{"error", st.message()}, {"source_id", id}});
      }
      return;
    }
    if (auto n = svc->Sync(ctx, id); !n.ok()) {
      nv::Log().Error("notion sync failed", {{"error", n.error().message()}, {"source_id", id}});
    }
  });
  // 202 says only that the task was started; its failures appear in the log, not in this answer.
  writeJSON(w, 202, base::Json{{"status", "syncing"}, {"source_id", id}});
}

void NotionEndpoints::handleNotionTest(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "POST") || !notionAvailable(w)) return;
  auto body = nvBody(r, false);
  if (!body.ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  nvFields f{*body};
  const std::string token = f.Text("access_token");
  if (f.bad) return writeError(w, 400, "bad_request", "Invalid JSON body");
  if (token.empty()) return writeError(w, 400, "bad_request", "access_token is required");
  // Tries the token from the body, not a stored one, and saves nothing here.
  auto n = d_.notion->TestConnection(r.ctx, token);
  if (!n.ok()) {
    nv::Log().Warn("notion test connection failed", {{"error", n.error().message()}});
    // A failed connection is a result, not a request error, so it is 200 with connected false.
    return writeJSON(w, 200, base::Json{{"connected", false}, {"error", kNotionConnectFailed}});
  }
  writeJSON(w, 200, base::Json{{"connected", true}, {"page_count", *n}});
}

void NotionEndpoints::handleNotionAutoSetup(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "POST") || !notionAvailable(w)) return;
  // An empty body is fine: AutoSetup then gets an empty name and no paths.
  auto body = nvBody(r, true);
  if (!body.ok()) return writeError(w, 400, "bad_request", "invalid JSON body");
  nvFields f{*body};
  const std::string name = f.Text("name");
  const auto repoPaths = f.List("repo_paths");
  if (f.bad) return writeError(w, 400, "bad_request", "invalid JSON body");
  auto id = d_.notion->AutoSetup(r.ctx, name, repoPaths);
  if (!id.ok()) return writeError(w, 500, "internal_error", id.error().message());
  writeJSON(w, 200, base::Json{{"source_id", *id}, {"auto_setup", true}});
}

void NotionEndpoints::handleNotionDelete(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "POST") || !notionAvailable(w)) return;
  auto body = nvBody(r, false);
  if (!body.ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  nvFields f{*body};
  const int64_t id = f.Int("source_id").value_or(0);
  if (f.bad) return writeError(w, 400, "bad_request", "Invalid JSON body");
  // No fallback to the first account as in handleNotionSync: a delete must name its account.
  if (id == 0) return writeError(w, 400, "bad_request", "source_id is required");
  if (auto st = d_.notion->DeleteAccount(r.ctx, id); !st.ok()) {
    return writeError(w, 500, "internal_error", st.message());
  }
  writeJSON(w, 200, base::Json{{"deleted", true}});
}

void NotionEndpoints::handleNotionReRender(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "POST") || !notionAvailable(w)) return;
  auto body = nvBody(r, false);
  if (!body.ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  nvFields f{*body};
  const int64_t id = f.Int("source_id").value_or(0);
  std::string outDir = f.Text("output_dir");
  if (f.bad) return writeError(w, 400, "bad_request", "Invalid JSON body");
  if (id == 0) return writeError(w, 400, "bad_request", "source_id is required");
  // No source service, a failed lookup and an unknown id share one answer.
  if (!d_.sources) return writeError(w, 400, "bad_request", "source not found");
  auto src = d_.sources->GetByID(r.ctx, id);
  if (!src.ok() || !*src) return writeError(w, 400, "bad_request", "source not found");
  if ((*src)->SourceType != "notion") return writeError(w, 400, "bad_request", "source is not a Notion source");
  const std::string live = liveDir(id);
  struct stat st {};
  // ::stat follows links, so a link to a directory is accepted; a missing path and a plain file
  // are both answered as not yet synced.
  if (::stat(live.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return writeError(w, 400, "bad_request", "no cached data found, run sync first");
  }
  if (outDir.empty()) {
    // The default lies beside the live folder: a live path ending in /7 gives one ending in /7-md.
    outDir = live + "-md";
  } else {
    // A given folder passes the checks of the export's destination, so
    // that no caller writes Markdown into a folder of the system.
    if (auto v = restore::ValidateRestoreDestPath(outDir); !v.ok()) {
      return writeError(w, 400, "bad_request", v.message());
    }
    if (isBlockedFsPath(outDir)) {
      return writeError(w, 400, "invalid_dest_path",
                        "Destination must be an absolute path outside protected system directories");
    }
  }
  auto n = d_.notion->ReRender(r.ctx, id, live, outDir);
  if (!n.ok()) return writeError(w, 500, "internal_error", n.error().message());
  writeJSON(w, 200, base::Json{{"rendered", *n}, {"output_dir", outDir}});
}

}  // namespace tarnel::api
