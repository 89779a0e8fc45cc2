/*
 * Turns HTTP requests into calls on the services held in d_ and writes the results back as JSON,
 * or as plain text for the raw log. handleMount picks a private handler by the rest of the path,
 * and that handler checks the method. The helpers that can refuse a request (requireGet,
 * requireMethod, mountBody, mountInt, mountText) write the error answer themselves, so a caller
 * that sees a refusal must return without writing again. When a service fails, its message goes to
 * the log and the client gets only a general 500 text. The handlers read d_ but do not change it
 * after construction.
 */
#include "pkg/api/admin/admin_endpoints.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/app/maintenance_scheduler.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/mount/mount.h"
#include "pkg/domain/sync/service.h"
#include "pkg/domain/sync/sync.h"
#include "pkg/infra/rotatinglog/rotatinglog.h"
#include "pkg/platform/desktop_open.h"

namespace tarnel::api {

using maintenance::requireGet;
using maintenance::requireMethod;

namespace {

// handleMount cuts this many characters (14) off the path without comparing them, so a route that
// leads there must begin with exactly this prefix.
constexpr std::string_view kMountPrefix = "/api/v1/mount/";
// A raw log request without a positive byte count gets 64 KiB; a larger one is cut to 512 KiB,
// which bounds the text read for one answer.
constexpr int64_t kRawLogDefaultBytes = 65536;
constexpr int64_t kRawLogMaxBytes = 524288;
constexpr int kLogPageDefault = 50;

// A query integer read as the log routes read it: base 10, 0 when missing
// or malformed.
int64_t adminQueryInt(const http::Request& r, std::string_view name) { return parseBase10(r.Query(name)).value_or(0); }

// The body of a mount action: POST only, then one JSON object.
std::optional<base::Json> mountBody(http::ResponseWriter& w, http::Request& r) {
  // The method is checked before the body is parsed, so a GET without a body is answered 405 and
  // not 400.
  if (!requireMethod(w, r, "POST", "Use POST")) return std::nullopt;
  auto body = parseJSONBody(r);
  if (!body.ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return std::nullopt;
  }
  return *body;
}

// The integer key of a mount body; false (answered 400) for another type.
bool mountInt(http::ResponseWriter& w, const base::Json& body, const char* key, int64_t* out) {
  auto it = body.find(key);
  // A missing or null key is no error: *out keeps the caller's default. The body {"source_id": 13}
  // leaves snapshot_time at 0 and scope_path empty.
  if (it == body.end() || it->is_null()) return true;
  // Numbers are not converted: 7 is taken, while 7.0 and "7" are refused.
  if (it->is_number_integer() || it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  writeError(w, 400, "bad_request", "Invalid JSON body");
  return false;
}

// Same contract as mountInt, for strings: true with *out untouched when the key is missing or
// null, false once the 400 has been written.
bool mountText(http::ResponseWriter& w, const base::Json& body, const char* key, std::string* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (it->is_string()) {
    *out = it->get<std::string>();
    return true;
  }
  writeError(w, 400, "bad_request", "Invalid JSON body");
  return false;
}

}  // namespace

// Only the two callbacks get defaults, because mountOpen calls them without a check and calling an
// empty std::function throws. The services may stay null; the handlers test them.
AdminEndpoints::AdminEndpoints(AdminDeps deps) : d_(std::move(deps)) {
  if (!d_.openFolder) {
    d_.openFolder = [](const std::string& path) { return platform::OpenOnDesktop(path, "the file manager"); };
  }
  if (!d_.hasDisplay) d_.hasDisplay = [] { return platform::HasDesktopDisplay(); };
}

void AdminEndpoints::handleMount(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.DecodedPath();
  // The length test keeps substr from throwing on a path shorter than the prefix: "/api/v1/mount"
  // without its last slash gives an empty rest and so the list.
  std::string rest = path.size() >= kMountPrefix.size() ? path.substr(kMountPrefix.size()) : std::string();
  if (rest.empty() || rest == "list") return mountList(w, r);
  if (rest == "mount") return mountMount(w, r);
  if (rest == "unmount") return mountUnmount(w, r);
  if (rest == "fuse-status") return mountFuseStatus(w, r);
  if (rest == "open") return mountOpen(w, r);
  // Names must match exactly, and an unknown one is answered 404 whatever the method, since no
  // method has been checked yet.
  writeError(w, 404, "not_found", "Unknown mount endpoint: " + rest);
}

void AdminEndpoints::mountList(http::ResponseWriter& w, http::Request& r) {
  if (!requireGet(w, r)) return;
  // Starts as an array so that no mounts, or no service, gives [] and not null.
  base::Json out = base::Json::array();
  if (d_.mounts) {
    for (const auto& m : d_.mounts->ListMounts(r.ctx)) out.push_back(mount::ToJson(m));
  }
  writeJSON(w, 200, out);
}

void AdminEndpoints::mountFuseStatus(http::ResponseWriter& w, http::Request& r) {
  if (!requireGet(w, r)) return;
  mount::FuseStatus st;
  if (d_.mounts) st = d_.mounts->FuseStatus(r.ctx);
  writeJSON(w, 200, mount::ToJson(st));
}

void AdminEndpoints::mountMount(http::ResponseWriter& w, http::Request& r) {
  auto body = mountBody(w, r);
  if (!body) return;
  int64_t sourceID = 0, snapshotTime = 0;
  std::string scope;
  bool openExplorer = false;
  // The || chain stops at the first field refused, so at most one error answer is written.
  if (!mountInt(w, *body, "source_id", &sourceID) || !mountInt(w, *body, "snapshot_time", &snapshotTime) ||
      !mountText(w, *body, "scope_path", &scope)) {
    return;
  }
  // Follows the rules of mountInt for a boolean: missing or null keeps false, while 1 or "true" is
  // answered 400.
  if (auto it = body->find("open_explorer"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      writeError(w, 400, "bad_request", "Invalid JSON body");
      return;
    }
    openExplorer = it->get<bool>();
  }
  // Tested after the fields, so a malformed body gets 400 even where no mount service exists.
  if (!d_.mounts) {
    writeError(w, 503, "service_unavailable", "Mount service not available");
    return;
  }
  auto res = d_.mounts->Mount(r.ctx, sourceID, snapshotTime, scope, openExplorer);
  if (!res.ok()) {
    base::Log().Error("mount", {{"error", res.error().message()}, {"source_id", sourceID}});
    writeError(w, 500, "internal_error", "Internal server error");
    return;
  }
  writeJSON(w, 200, base::Json{{"path", res->MountPoint}, {"mount_type", res->Type}});
}

void AdminEndpoints::mountUnmount(http::ResponseWriter& w, http::Request& r) {
  auto body = mountBody(w, r);
  if (!body) return;
  int64_t sourceID = 0, snapshotTime = 0;
  std::string scope;
  // Takes the same three keys as mountMount, with the same defaults: a body with only source_id
  // passes time 0 and an empty scope to Unmount.
  if (!mountInt(w, *body, "source_id", &sourceID) || !mountInt(w, *body, "snapshot_time", &snapshotTime) ||
      !mountText(w, *body, "scope_path", &scope)) {
    return;
  }
  if (!d_.mounts) {
    writeError(w, 503, "service_unavailable", "Mount service not available");
    return;
  }
  if (auto st = d_.mounts->Unmount(r.ctx, sourceID, snapshotTime, scope); !st.ok()) {
    base::Log().Error("unmount", {{"error", st.message()}, {"source_id", sourceID}});
    writeError(w, 500, "internal_error", "Internal server error");
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "unmounted"}});
}

// Checks the text of the path first, then the file system, then the display. The checks and the
// opener all use the cleaned path, so "/home/../etc/ssh" is judged as "/etc/ssh".
void AdminEndpoints::mountOpen(http::ResponseWriter& w, http::Request& r) {
  auto body = mountBody(w, r);
  if (!body) return;
  std::string raw;
  if (!mountText(w, *body, "path", &raw)) return;
  if (raw.empty()) {
    writeError(w, 400, "bad_request", "path is required");
    return;
  }
  // Drive letters have no meaning here: "C:" stays a relative path.
  std::string cleaned = normalizePathForBlocklist(raw);
  if (!isAbsoluteFsPath(cleaned)) {
    writeError(w, 400, "bad_request", "path must be an absolute path");
    return;
  }
  if (isBlockedFsPath(cleaned)) {
    writeError(w, 400, "bad_request", "path is inside a blocked system directory");
    return;
  }
  // The desktop opener starts a file with its default program; only a
  // folder (links followed) is opened.
  std::error_code ec;
  // With an error code the call does not throw: a missing or unreadable path counts as no folder
  // and gets the same 400.
  if (!std::filesystem::is_directory(cleaned, ec)) {
    writeError(w, 400, "bad_request", "path must be a folder");
    return;
  }
  // Comes after the path checks, so a bad path is answered 400 on a machine without a display too.
  if (!d_.hasDisplay()) {
    writeError(w, 409, "no_desktop", "No desktop display to open the folder on");
    return;
  }
  if (auto st = d_.openFolder(cleaned); !st.ok()) {
    base::Log().Error("open in explorer", {{"error", st.message()}, {"path", cleaned}});
    writeError(w, 500, "internal_error", "Internal server error");
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "opened"}});
}

void AdminEndpoints::handleSyncJobs(http::ResponseWriter& w, http::Request& r) {
  int64_t sourceID = adminQueryInt(r, "source_id");
  // 0 stands for a missing as well as a malformed id, so "source_id=abc" gets this answer too.
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  // Begins as a successful empty list, which is what remains when neither the service nor the
  // table is set. The table is asked only when there is no service.
  base::Result<std::vector<sync::SyncJob>> jobs = std::vector<sync::SyncJob>{};
  if (d_.syncService) {
    jobs = d_.syncService->ListJobs(r.ctx, sourceID);
  } else if (d_.syncJobs) {
    jobs = d_.syncJobs->List(r.ctx, sourceID);
  }
  if (!jobs.ok()) {
    base::Log().Error("list sync jobs", {{"error", jobs.error().message()}, {"source_id", sourceID}});
    writeError(w, 500, "internal_error", "Internal server error");
    return;
  }
  base::Json out;  // null when the source has none
  // The first push_back turns the null value into an array.
  for (const auto& j : *jobs) out.push_back(sync::ToJson(j));
  writeJSON(w, 200, out);
}

void AdminEndpoints::handleLogs(http::ResponseWriter& w, http::Request& r) {
  config::ListLogOptions o;
  // Without a source_id this is 0, which lists the entries of all sources; the times are 0 as well
  // when not given.
  o.SourceID = adminQueryInt(r, "source_id");
  o.Limit = intFromQuery(r, "limit", kLogPageDefault);
  // A limit of 0 or below would ask for no rows, so it becomes the default page of 50.
  if (o.Limit <= 0) o.Limit = kLogPageDefault;
  o.Offset = intFromQuery(r, "offset", 0);
  o.Level = r.Query("level");
  o.Stage = r.Query("stage");
  o.Search = r.Query("search");
  o.StartTime = adminQueryInt(r, "start_time");
  o.EndTime = adminQueryInt(r, "end_time");
  if (!d_.logs) {
    writeJSON(w, 200, config::ToJson(config::LogPage{}));
    return;
  }
  auto page = d_.logs->List(r.ctx, o);
  if (!page.ok()) {
    base::Log().Error("list logs", {{"error", page.error().message()}});
    writeError(w, 500, "internal_error", "Internal server error");
    return;
  }
  writeJSON(w, 200, config::ToJson(*page));
}

void AdminEndpoints::handleLogStats(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET", "method not allowed")) return;
  if (!d_.logs) {
    writeJSON(w, 200, config::ToJson(config::LogStatsResult{}));
    return;
  }
  auto stats = d_.logs->GetLogStats(r.ctx, adminQueryInt(r, "source_id"));
  if (!stats.ok()) {
    base::Log().Error("get log stats", {{"error", stats.error().message()}});
    writeError(w, 500, "internal_error", "Internal server error");
    return;
  }
  writeJSON(w, 200, config::ToJson(*stats));
}

void AdminEndpoints::handleLogsRaw(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, "GET", "method not allowed")) return;
  if (!d_.logWriter) {
    writeError(w, 404, "not_available", "raw log not available");
    return;
  }
  int64_t n = adminQueryInt(r, "bytes");
  // Examples: bytes=0 or no bytes gives 65536, 100 stays 100, and 10000000 becomes 524288.
  if (n <= 0) n = kRawLogDefaultBytes;
  if (n > kRawLogMaxBytes) n = kRawLogMaxBytes;
  auto text = d_.logWriter->ReadLastN(n);
  if (!text.ok()) {
    base::Log().Error("read raw logs", {{"error", text.error().message()}});
    writeError(w, 500, "internal_error", "Internal server error");
    return;
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  // A log line may hold markup; a browser shows the file as text only.
  w.header().Set("Content-Disposition", "inline");
  // Keeps the browser from guessing another type from the content, such as HTML from a line with a
  // script tag.
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(*text);
}

void AdminEndpoints::handleMaintenanceSchedulerStatus(http::ResponseWriter& w, http::Request& r) {
  if (!requireGet(w, r)) return;
  // The scheduler is fetched anew here, so one published after the server started shows up at the
  // next request without a restart.
  auto sched = maintenance::readLate(d_.scheduler);
  if (!sched) {
    writeJSON(w, 200, base::Json{{"running", false}, {"message", "maintenance scheduler not initialized"}});
    return;
  }
  writeJSON(w, 200, ::tarnel::maintenance::ToJson(sched->Status()));
}

}  // namespace tarnel::api
