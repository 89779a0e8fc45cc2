// The engine family's endpoints (see engine_endpoints.h).
#include "pkg/api/backup/engine_endpoints.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/backup/backup_endpoints.h"
#include "pkg/api/request_helpers.h"
#include "pkg/api/sources/source_readonly.h"
#include "pkg/base/json.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/retention/service.h"

namespace tarnel::api {

namespace {

using base::Json;

// The body of a POST route: another method answers 405 "method not
// allowed", a body that does not decode 400 with the decoder's own text.
// `read` takes the fields and gives the first decoding error.
template <class Read>
bool engineBody(http::ResponseWriter& w, http::Request& r, Read read) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "method not allowed");
    return false;
  }
  auto body = parseJSONBody(r);
  // `read` runs only on a body that parsed; a parse error and a field error then take the same way
  // out. When this returns false the answer is already written, so the caller must return without
  // writing another.
  base::Status st = body.ok() ? read(*body) : base::Status(body.error());
  if (!st.ok()) {
    writeError(w, 400, "bad_request", st.message());
    return false;
  }
  return true;
}

// Returns true after writing the 400. Joined with ||, the calls stop at the first missing
// parameter, so exactly one error is answered.
bool missingParam(http::ResponseWriter& w, bool empty, const char* msg) {
  if (!empty) return false;
  writeError(w, 400, "bad_request", msg);
  return true;
}

// Returns true after answering for an absent service. The error code follows from the status: 503
// gives service_unavailable, another value internal_error. Handlers call it before they
// dereference the pointer.
template <class T>
bool serviceAbsent(http::ResponseWriter& w, const std::shared_ptr<T>& svc, int status, const char* what) {
  if (svc) return false;
  writeError(w, status, status == 503 ? "service_unavailable" : "internal_error", what);
  return true;
}

// The strict decimal of a query value (optional sign, digits only).
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so the plus is taken off first: "+7" gives
  // 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops quietly at the first character that is no digit, so the end must be compared
  // too: "12x" parses as 12 but ends before the x and is refused. An empty text, a lone "+" and a
  // value beyond int64_t give nullopt as well.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// Registers a local repository, creating it if needed. Parameters are checked before the service,
// so an empty path answers 400 even when the service is absent.
void EngineEndpoints::handleOMBRELInit(http::ResponseWriter& w, http::Request& r) {
  std::string path, password;
  if (!engineBody(w, r, [&](const Json& b) -> base::Status {
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "repoPath", &path));
        return base::JsonGet(b, "password", &password);
      })) {
    return;
  }
  if (missingParam(w, path.empty(), "repoPath is required")) return;
  if (serviceAbsent(w, d_.repositories, 500, "repository service not available")) return;
  // Encrypted exactly when a password was given.
  // A repository registered already is initialised already.
  if (auto repo = d_.repositories->AddLocal(r.ctx, path, password, !password.empty());
      !repo.ok() && !base::Is(repo.error(), repository::ErrRepositoryExists)) {
    // A path the service rejects as a repository is the caller's mistake, hence 400; other
    // failures give 500. The code stays init_failed in both cases, so clients have to tell them
    // apart by status.
    const int status = base::Is(repo.error(), repository::ErrInvalidRepository) ? 400 : 500;
    writeError(w, status, "init_failed", base::Format("init repo: %s", repo.error().message()));
    return;
  }
  writeJSON(w, 200, {{"status", "ok"}, {"format", "ombrel"}, {"repoPath", path}});
}

// Starts a backup of one source through the same helper as the backup family. The helper uses a
// background context instead of r.ctx, so the run goes on after this request has been answered.
void EngineEndpoints::handleOMBRELBackupRun(http::ResponseWriter& w, http::Request& r) {
  int64_t sourceID = 0;
  std::string trigger;
  if (!engineBody(w, r, [&](const Json& b) -> base::Status {
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "sourceId", &sourceID));
        return base::JsonGet(b, "trigger", &trigger);
      })) {
    return;
  }
  if (missingParam(w, sourceID == 0, "sourceId is required")) return;
  // Writes its own answer when it returns true, so the handler just leaves. It comes before the
  // start because a read-only source must not be backed up from this device.
  if (checkSourceReadOnly(d_.sources.get(), w, r, sourceID)) return;
  if (serviceAbsent(w, d_.backups, 503, "backup service not available")) return;
  // Names this route in the session when the caller gives no trigger. The trigger also matters for
  // admission: a disabled source starts only with "manual".
  if (trigger.empty()) trigger = "ombrel-api";
  auto out = startSourceBackup(*d_.backups, sourceID, trigger, false);
  // Must be tested before `started`, which is false after a failure as well. Reasons are not told
  // apart here: a disabled source and a start that came too soon both give 500 start_failed with
  // the service's text.
  if (!out.error.ok()) {
    writeError(w, 500, "start_failed", out.error.message());
    return;
  }
  // Not started and no error means that the source already has a run, its own or one from a
  // request that won the race.
  if (!out.started) {
    writeError(w, 409, "backup_running", "Backup already running for this source");
    return;
  }
  writeJSON(w, 202, {{"source_id", sourceID}, {"status", "started"}, {"trigger", trigger}});
}

// Turns the request into a restore task and answers 202 with the task's id; the restore itself is
// not finished by then.
void EngineEndpoints::handleOMBRELRestore(http::ResponseWriter& w, http::Request& r) {
  restore::RestoreRequest req;
  bool overwrite = false;
  if (!engineBody(w, r, [&](const Json& b) -> base::Status {
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "sourceId", &req.SourceID));
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "snapshotTime", &req.SnapshotTime));
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "repoPath", &req.RepoPath));
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "targetDir", &req.DestPath));
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "paths", &req.RelPaths));
        return base::JsonGet(b, "overwrite", &overwrite);
      })) {
    return;
  }
  // Checked in this order, so a body of {} is told only that sourceId is missing.
  if (missingParam(w, req.SourceID == 0, "sourceId is required") ||
      missingParam(w, req.SnapshotTime == 0, "snapshotTime is required") ||
      missingParam(w, req.DestPath.empty(), "targetDir is required")) {
    return;
  }
  // Refuses a bad destination before any task exists. The service can still refuse it later, which
  // is why ErrDestinationRefused also maps to 400 below.
  if (auto st = restore::ValidateRestoreDestPath(req.DestPath); !st.ok()) {
    writeError(w, 400, "bad_request", st.message());
    return;
  }
  // The mode follows from the paths and is not read from the body: no paths restore the whole
  // snapshot, ["a.txt"] gives "file". The answer repeats it.
  req.Mode = req.RelPaths.empty() ? "snapshot" : "file";
  // Unlike POST /api/v1/restore, files already at the destination are kept
  // unless overwriting is asked for.
  req.Conflict = overwrite ? "overwrite" : "skip";
  if (serviceAbsent(w, d_.restores, 503, "restore service not available")) return;
  auto task = d_.restores->StartTask(r.ctx, req);
  if (!task.ok()) {
    const int status = base::Is(task.error(), restore::ErrDestinationRefused) ? 400 : 500;
    writeError(w, status, "restore_failed", base::Format("restore failed: %s", task.error().message()));
    return;
  }
  writeJSON(w, 202, {{"task_id", task->ID}, {"status", task->Status}, {"mode", req.Mode}});
}

void EngineEndpoints::handleOMBRELGC(http::ResponseWriter& w, http::Request& r) {
  std::string path;
  bool dryRun = false;
  if (!engineBody(w, r, [&](const Json& b) -> base::Status {
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "repoPath", &path));
        return base::JsonGet(b, "dryRun", &dryRun);
      })) {
    return;
  }
  if (missingParam(w, path.empty(), "repoPath is required")) return;
  if (serviceAbsent(w, d_.retention, 503, "retention service not available")) return;
  // Starts from the defaults and changes three fields, so every other safety setting stays in
  // force. The check tied to a preceding backup is skipped and the margin between collections is
  // zero, because this run is asked for explicitly.
  auto params = retention::DefaultSafetyParams();
  params.SkipPostBackupCheck = true;
  params.MarginBetweenGC = retention::Duration{0};
  params.DryRun = dryRun;
  // Refused at once, not queued, while another operation holds the
  // repository.
  auto res = d_.retention->RunGCWithParams(r.ctx, path, params);
  if (!res.ok()) {
    writeError(w, 500, "gc_failed", base::Format("gc failed: %s", res.error().message()));
    return;
  }
  // deletedBlobs is the number of hashes, not the list. dryRun is sent back so that the figures
  // can be read accordingly.
  writeJSON(w, 200,
            {{"status", "ok"},
             {"aliveBlobs", res->AliveBlobs},
             {"orphanBlobs", res->OrphanBlobs},
             {"deletedBlobs", res->DeletedBlobHashes.size()},
             {"bytesFreed", res->BytesFreed},
             {"dryRun", dryRun}});
}

// Takes its input from the query and does not check the method, unlike the routes that go through
// engineBody.
void EngineEndpoints::handleOMBRELSnapshots(http::ResponseWriter& w, http::Request& r) {
  const std::string idText = r.Query("sourceId");
  const std::string path = r.Query("repoPath");
  if (missingParam(w, idText.empty() || path.empty(), "sourceId and repoPath are required")) return;
  auto id = parseDecimal(idText);
  // Reached only with a non-empty text, so "12x" is reported as invalid and not as missing. It
  // also guards the dereference of `id` below. A value of 0 passes, where the POST routes treat 0
  // as not given.
  if (missingParam(w, !id, "invalid sourceId")) return;
  if (serviceAbsent(w, d_.repositories, 500, "repository service not available")) return;
  auto snaps = d_.repositories->ListManifestSnapshots(r.ctx, path, *id);
  if (!snaps.ok()) {
    writeError(w, 500, "list_failed", snaps.error().message());
    return;
  }
  // push_back turns the null into an array on the first snapshot. Without snapshots it stays null,
  // so clients get {"snapshots":null} and not an empty list.
  Json list = nullptr;
  for (const auto& s : *snaps) list.push_back(repository::ToJson(s));
  writeJSON(w, 200, {{"snapshots", list}});
}

void EngineEndpoints::handleOMBRELFormat(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.Query("repoPath");
  if (missingParam(w, path.empty(), "repoPath is required")) return;
  if (serviceAbsent(w, d_.repositories, 500, "repository service not available")) return;
  // The format answered is what the scan found at the path, whereas the init route always names
  // "ombrel".
  auto scan = d_.repositories->ScanRepoInfo(r.ctx, path);
  if (!scan.ok()) {
    writeError(w, 500, "scan_failed", scan.error().message());
    return;
  }
  writeJSON(w, 200, {{"format", scan->Format}, {"repoPath", path}});
}

void EngineEndpoints::handleOMBRELRetention(http::ResponseWriter& w, http::Request& r) {
  std::string path;
  int64_t sourceID = 0;
  bool dryRun = false;
  retention::GFSConfig gfs;
  if (!engineBody(w, r, [&](const Json& b) -> base::Status {
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "repoPath", &path));
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "sourceId", &sourceID));
        BASE_RETURN_IF_ERROR(base::JsonGet(b, "dryRun", &dryRun));
        // An absent or null gfs is no error and leaves the default configuration; a given one is
        // decoded into it, and its errors become the 400 of engineBody.
        if (const Json* g = base::JsonFind(b, "gfs"); g && !g->is_null()) {
          BASE_RETURN_IF_ERROR(retention::FromJson(*g, &gfs));
        }
        return base::OkStatus();
      })) {
    return;
  }
  // The repository is required but plays no part: retention works on the
  // source's snapshots wherever they are.
  if (missingParam(w, path.empty(), "repoPath is required") || missingParam(w, sourceID == 0, "sourceId is required"))
    return;
  // Applying retention can remove snapshots, so a read-only source is refused here, for a dry run
  // too.
  if (checkSourceReadOnly(d_.sources.get(), w, r, sourceID)) return;
  if (serviceAbsent(w, d_.retention, 503, "retention service not available")) return;
  // Apply takes its rules as JSON text, so the decoded configuration is written out again. Default
  // rules take the same path as those sent by the caller.
  const Json custom = {{"type", "gfs"}, {"config", retention::ToJson(gfs)}, {"keep_last", 0}};
  auto res = d_.retention->Apply(r.ctx, sourceID, "custom", custom.dump(), dryRun);
  if (!res.ok()) {
    writeError(w, 500, "retention_failed", base::Format("retention failed: %s", res.error().message()));
    return;
  }
  writeJSON(w, 200, {{"kept", res->SnapshotsKept}, {"deleted", res->SnapshotsRemoved}, {"dryRun", dryRun}});
}

}  // namespace tarnel::api
