// The restore family's endpoints (see restore_endpoints.h).
#include "pkg/api/snapshots/restore_endpoints.h"

#include <string>
#include <vector>

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/restore/restore.h"

namespace tarnel::api {

namespace {

// Ends in a slash, so what follows it in the decoded path begins with the task id.
// handleRestoreTask cuts off exactly this many characters, so the value has to match the subtree
// pattern given to registerRestoreRoutes' third handler.
constexpr std::string_view kTaskPrefix = "/api/v1/restore/";

// The body of POST /api/v1/restore.
struct restoreBody {
  // Zero doubles as "not sent": handleRestore refuses a 0 here and in snapshot_time with the same
  // message as a missing key.
  int64_t source_id = 0;
  int64_t snapshot_time = 0;
  std::string repo_path;
  std::string dest_path;
  std::string mode;
  std::vector<std::string> paths;
  std::string conflict;
  bool preserve_perms = false;
};

// The braced list runs the eight reads in order before the loop looks at the first status, so on
// failure b may already be partly filled and must not be used. The error returned is the first in
// list order. A missing key leaves the default in place, while a wrong type such as
// "snapshot_time":"5" is an error.
base::Status decodeRestoreBody(const base::Json& j, restoreBody* b) {
  for (auto st : {base::JsonGet(j, "source_id", &b->source_id), base::JsonGet(j, "snapshot_time", &b->snapshot_time),
                  base::JsonGet(j, "repo_path", &b->repo_path), base::JsonGet(j, "dest_path", &b->dest_path),
                  base::JsonGet(j, "mode", &b->mode), base::JsonGet(j, "paths", &b->paths),
                  base::JsonGet(j, "conflict", &b->conflict), base::JsonGet(j, "preserve_perms", &b->preserve_perms)}) {
    if (!st.ok()) return st;
  }
  return base::OkStatus();
}

}  // namespace

bool RestoreEndpoints::available(http::ResponseWriter& w) {
  // Writes the 503 itself, so a caller that gets false has to return without writing anything
  // more.
  if (d_.restores) return true;
  writeError(w, 503, "service_unavailable", "restore service not available");
  return false;
}

// Works through method, body, required fields, destination, mode, paths and conflict in that
// order, and the first failure decides the answer. Only a request that passes reaches StartTask.
void RestoreEndpoints::handleRestore(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  restoreBody b;
  auto body = parseJSONBody(r);
  if (!body.ok() || !decodeRestoreBody(*body, &b).ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  // Logged ahead of the field checks so that refused requests leave a trace too. The values are
  // those sent: mode and conflict can be empty here because their defaults are filled in further
  // down.
  base::Log().Info("restore request received", {{"component", "api"},
                                                {"source_id", b.source_id},
                                                {"snapshot_time", b.snapshot_time},
                                                {"repo_path", b.repo_path},
                                                {"dest_path", b.dest_path},
                                                {"mode", b.mode},
                                                {"paths", base::JoinList(b.paths)},
                                                {"conflict", b.conflict},
                                                {"preserve_perms", b.preserve_perms}});
  if (b.source_id == 0) return writeError(w, 400, "bad_request", "source_id is required");
  if (b.snapshot_time == 0) return writeError(w, 400, "bad_request", "snapshot_time is required");
  if (b.dest_path.empty()) return writeError(w, 400, "bad_request", "dest_path is required");
  // The path as given is what the restore service checks again and writes
  // under, so it is checked unchanged here.
  if (auto st = restore::ValidateRestoreDestPath(b.dest_path); !st.ok()) {
    base::Log().Warn("restore dest_path validation failed",
                     {{"component", "api"}, {"dest_path", b.dest_path}, {"error", st.error()}});
    // The validator's text goes to the client as it is. Since this comes before the mode checks,
    // "/usr/x" with mode "folder" and no paths is answered with the destination error.
    return writeError(w, 400, "bad_request", st.error().message());
  }
  // An absent and an empty mode both mean the whole snapshot. The comparison is case-sensitive, so
  // "File" is refused.
  const std::string mode = b.mode.empty() ? "snapshot" : b.mode;
  if (mode != "file" && mode != "folder" && mode != "snapshot") {
    return writeError(w, 400, "bad_request", "mode must be one of: file, folder, snapshot");
  }
  if (mode != "snapshot" && b.paths.empty()) {
    return writeError(w, 400, "bad_request", "paths is required for file/folder mode");
  }
  // Leaving conflict out selects overwrite; a client that wants existing files kept has to send
  // "skip".
  const std::string conflict = b.conflict.empty() ? "overwrite" : b.conflict;
  if (conflict != "skip" && conflict != "overwrite" && conflict != "rename") {
    return writeError(w, 400, "bad_request", "conflict must be one of: skip, overwrite, rename");
  }
  // A whole-snapshot restore takes no selection. Without this, paths ["top.txt"] sent with mode
  // "snapshot" would reach the service as RelPaths.
  if (mode == "snapshot") b.paths.clear();
  // Placed after the body checks so that a faulty request gets its 400 even when there is no
  // service.
  if (!available(w)) return;

  restore::RestoreRequest req;
  req.SourceID = b.source_id;
  req.SnapshotTime = b.snapshot_time;
  req.RepoPath = b.repo_path;
  req.DestPath = b.dest_path;
  req.Mode = mode;
  // b.paths is moved from here on; later code has to read req.RelPaths, as the log line below
  // does.
  req.RelPaths = std::move(b.paths);
  req.Conflict = conflict;
  req.PreservePerms = b.preserve_perms;
  auto task = d_.restores->StartTask(r.ctx, req);
  // The service can still refuse the destination when the task starts. The client can correct
  // that, so it gets a 400 with the reason; other errors become a plain 500 whose cause is only
  // logged.
  if (!task.ok() && base::Is(task.error(), restore::ErrDestinationRefused)) {
    return writeError(w, 400, "bad_request", task.error().message());
  }
  if (!task.ok()) {
    base::Log().Error("start restore task",
                      {{"component", "api"}, {"source_id", req.SourceID}, {"error", task.error()}});
    return writeError(w, 500, "internal_error", "Internal server error");
  }
  base::Log().Info("restore started", {{"component", "api"},
                                       {"source_id", req.SourceID},
                                       {"dest_path", req.DestPath},
                                       {"mode", mode},
                                       {"paths", static_cast<int64_t>(req.RelPaths.size())}});
  base::Json j = base::Json::object();
  j["task_id"] = task->ID;
  j["status"] = task->Status;
  j["mode"] = mode;
  // 202 rather than 200, since the restore is still to run; the client follows it with the
  // returned task_id.
  writeJSON(w, 202, j);
}

void RestoreEndpoints::handleRestoreTasks(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Use GET");
  if (!available(w)) return;
  auto tasks = d_.restores->ListTasks(r.ctx);
  if (!tasks.ok()) {
    base::Log().Error("list restore tasks", {{"component", "api"}, {"error", tasks.error()}});
    return writeError(w, 500, "internal_error", "Internal server error");
  }
  // Starting from an array makes an empty task list answer [] and not null.
  base::Json out = base::Json::array();
  for (const auto& t : *tasks) out.push_back(restore::ToJson(t));
  writeJSON(w, 200, out);
}

// The id is checked before the method, so PUT on "/api/v1/restore/" answers 400, whereas PUT on
// "/api/v1/restore/restore-1" answers 405.
void RestoreEndpoints::handleRestoreTask(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.DecodedPath();
  // The length test keeps substr from throwing on a path shorter than the prefix, and gives an
  // empty id for the bare prefix.
  std::string rest = path.size() > kTaskPrefix.size() ? path.substr(kTaskPrefix.size()) : std::string();
  // Only the first segment counts: for "restore-1/extra" find returns 9 and the id is "restore-1".
  // Without a slash find returns npos and substr takes the whole rest.
  const std::string id = rest.substr(0, rest.find('/'));
  if (id.empty()) return writeError(w, 400, "bad_request", "task ID is required");
  if (r.method != "GET" && r.method != "DELETE") {
    return writeError(w, 405, "method_not_allowed", "Use GET or DELETE");
  }
  if (!available(w)) return;
  if (r.method == "GET") {
    auto task = d_.restores->GetProgress(r.ctx, id);
    if (!task.ok()) return writeError(w, 404, "not_found", task.error().message());
    return writeJSON(w, 200, restore::ToJson(*task));
  }
  if (auto st = d_.restores->CancelTask(r.ctx, id); !st.ok()) {
    return writeError(w, 404, "not_found", st.error().message());
  }
  base::Json j = base::Json::object();
  j["task_id"] = id;
  j["status"] = "cancelled";
  writeJSON(w, 200, j);
}

}  // namespace tarnel::api
