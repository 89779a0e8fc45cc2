// The backup family's endpoints (see backup_endpoints.h).
#include "pkg/api/backup/backup_endpoints.h"

#include <utility>

#include "pkg/api/request_helpers.h"
#include "pkg/api/sources/source_readonly.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::api {

namespace {

constexpr std::string_view kCheckpointsPrefix = "/api/v1/backup/checkpoints/";

void backupUnavailable(http::ResponseWriter& w) {
  writeError(w, 503, "service_unavailable", "backup service unavailable");
}

// Progress requests that find nothing running are answered 200 with this record, so a polling
// client does not have to treat idleness as an error.
base::Json idleRecord() {
  base::Json j = base::Json::object();
  j["status"] = "";
  j["phase"] = "";
  j["message"] = "No backup in progress";
  return j;
}

// Decodes the body into an object and reads the keys with their types; a
// body that is not JSON or holds a key of the wrong type fails.
struct RunRequest {
  // The default doubles as a request for all enabled sources: a body of {} leaves 0, and
  // handleBackupRun takes a value of 0 or less as "back up everything".
  int64_t source_id = 0;
  // Left empty, this becomes "api" in handleBackupRun.
  std::string trigger;
  // Left empty, the run is started through startSourceBackup, without a message.
  std::string message;
  bool force_full = false;
};

base::Result<RunRequest> readRunRequest(http::Request& r) {
  auto body = parseJSONBody(r);
  if (!body.ok()) return body.error();
  RunRequest req;
  jsonrec::Reader rd(*body);
  rd.Get("source_id", &req.source_id)
      .Get("trigger", &req.trigger)
      .Get("message", &req.message)
      .Get("force_full", &req.force_full);
  // One check after the chain covers the four reads, so a wrong type in one key fails the whole
  // request.
  if (!rd.ok()) return rd.status().error();
  return req;
}

// The body {"source_id": n}; a missing key reads 0.
base::Result<int64_t> readSourceIDBody(http::Request& r) {
  auto body = parseJSONBody(r);
  if (!body.ok()) return body.error();
  int64_t id = 0;
  // Callers treat the 0 of a missing key differently: preflight refuses it, while cancel passes it
  // on to the service.
  if (auto st = base::JsonGet(*body, "source_id", &id); !st.ok()) return st.error();
  return id;
}

// The shared tail of both start helpers: a failed start is a lost race when
// the source is running now.
StartOutcome afterStart(backup::Service& backups, int64_t source_id, base::Result<std::string> started,
                        std::string_view lostRaceLog) {
  // The result has three readings: started with a session id; not started with an error; and not
  // started with no error, which means the source is already running. Callers must test started
  // first and then whether error is ok.
  StartOutcome out;
  if (started.ok()) {
    out.session_id = std::move(*started);
    out.started = true;
    return out;
  }
  // The caller's IsRunning check and the start are separate calls, so another request can slip in
  // between. If the source runs now, the start error is dropped and the outcome reads "already
  // running". If that other run has already ended, the error is kept.
  if (backups.IsRunning(source_id)) {
    base::Log().Warn(lostRaceLog, {{"component", "api"}, {"source_id", source_id}});
    return out;
  }
  out.error = started.error();
  return out;
}

}  // namespace

StartOutcome startSourceBackup(backup::Service& backups, int64_t source_id, const std::string& trigger,
                               bool force_full) {
  // An empty outcome, neither started nor failed, is how "already running" is reported.
  if (backups.IsRunning(source_id)) return {};
  return afterStart(backups, source_id,
                    backups.StartBackup(base::Context::Background(), source_id, trigger, force_full),
                    "backup started by another request during StartBackup call");
}

StartOutcome startSourceBackupWithMessage(backup::Service& backups, int64_t source_id, const std::string& trigger,
                                          const std::string& message, bool force_full) {
  if (backups.IsRunning(source_id)) {
    // The source is busy, so no run is started, but the message is handed to the service instead
    // of being lost. The outcome still reads "already running".
    if (!message.empty()) backups.StashCheckpointMessage(source_id, message);
    return {};
  }
  return afterStart(
      backups, source_id,
      backups.StartBackupWithMessage(base::Context::Background(), source_id, trigger, message, force_full),
      "backup started by another request during StartBackupWithMessage call");
}

void BackupEndpoints::handleBackupRun(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  auto req = readRunRequest(r);
  if (!req.ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  // A local copy, so that the task below captures its own handle and does not reach back into this
  // object.
  auto backups = d_.backups;
  if (!backups) return backupUnavailable(w);

  if (req->source_id <= 0) {
    // Every enabled source, on a task of its own that outlives the request.
    base::Go(base::Context::Background(), [backups](const base::Context& parent) {
      // The derived context is released by cancel() once BackupAll has returned, whether it
      // succeeded or not.
      auto [ctx, cancel] = base::WithCancel(parent);
      if (auto st = backups->BackupAll(ctx); !st.ok()) {
        base::Log().Error("backup all failed", {{"component", "api"}, {"error", st.message()}});
      }
      cancel();
    });
    base::Json out = base::Json::object();
    // The reply goes out without waiting for the task, so there is no session id to give, and a
    // failure of BackupAll shows up in the log and not in the response.
    out["session_id"] = "";
    out["status"] = "started";
    return writeJSON(w, 202, out);
  }

  // When this returns true the request ends here, with the response left to the helper, which is
  // handed w. It runs before the start, so a refused source does not begin a backup.
  if (checkSourceReadOnly(d_.sources.get(), w, r, req->source_id)) return;
  const std::string trigger = req->trigger.empty() ? std::string("api") : req->trigger;
  StartOutcome o = req->message.empty()
                       ? startSourceBackup(*backups, req->source_id, trigger, req->force_full)
                       : startSourceBackupWithMessage(*backups, req->source_id, trigger, req->message, req->force_full);
  if (o.started) {
    base::Json out = base::Json::object();
    out["session_id"] = o.session_id;
    out["status"] = "started";
    return writeJSON(w, 202, out);
  }
  // Not started and no error means that IsRunning found a run, before or just after the attempt.
  // This must be tested before the error is matched against the cases below.
  if (o.error.ok()) return writeError(w, 409, "backup_running", "Backup already running for this source");
  // Reached when the service refused because of a running backup that was gone by the time
  // afterStart asked. Clients can therefore see two error codes for the same 409.
  if (base::Is(o.error, backup::ErrAlreadyRunning)) {
    return writeError(w, 409, "backup_already_running", "Backup already running for this source");
  }
  if (base::Is(o.error, backup::ErrTooRecent)) {
    const auto* tooRecent = base::As<backup::TooRecentError>(o.error.error());
    // The wait time comes from the typed error. If the error matches ErrTooRecent but carries no
    // TooRecentError, a zero duration is sent instead of reading through a null pointer.
    return writeErrorRetryAfter(w, 429, "backup_too_recent", "Backup started too recently, please wait",
                                tooRecent != nullptr ? tooRecent->RetryAfter : base::Duration(0));
  }
  if (base::Is(o.error, backup::ErrSourceDisabled)) return writeError(w, 400, "source_disabled", o.error.message());
  if (base::Is(o.error, source::ErrSourceNotFound)) return writeError(w, 404, "source_not_found", o.error.message());
  writeError(w, 500, "start_failed", o.error.message());
}

void BackupEndpoints::handleBackupPreflight(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  auto id = readSourceIDBody(r);
  if (!id.ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
  // Catches a missing key as well, since it reads as 0. Unlike a run request, a preflight has no
  // meaning for "all sources".
  if (*id <= 0) return writeError(w, 400, "bad_request", "source_id is required");
  if (!d_.backups) return backupUnavailable(w);
  auto src = d_.backups->GetSourceByID(r.ctx, *id);
  if (!src.ok() || !src->has_value()) return writeError(w, 404, "not_found", "Source not found");
  if (auto paths = d_.backups->GetRepoPaths(r.ctx, *id); !paths.ok()) {
    return writeError(w, 500, "internal_error", "Failed to get repo paths");
  }
  writeError(w, 501, "not_implemented", "Preflight check is not supported for OMBREL sources");
}

void BackupEndpoints::handleBackupProgress(http::ResponseWriter& w, http::Request& r) {
  if (!d_.backups) return backupUnavailable(w);
  // With a source_id the reply is a single value: the idle record if the lookup fails, JSON null
  // if it succeeds but holds nothing, or else the progress object. Without one it is an array, or
  // the idle record when nothing runs.
  if (auto [id, ok] = extractIDParam(r, "source_id"); ok) {
    auto p = d_.backups->GetProgress(r.ctx, id);
    if (!p.ok()) return writeJSON(w, 200, idleRecord());
    return writeJSON(w, 200, p->has_value() ? backup::ToJson(**p) : base::Json(nullptr));
  }
  auto all = d_.backups->GetAllProgress(r.ctx);
  if (all.empty()) return writeJSON(w, 200, idleRecord());
  base::Json out = base::Json::array();
  // The map key is dropped, so a client can tell the entries apart only by what ToJson writes.
  for (const auto& [id, p] : all) out.push_back(backup::ToJson(p));
  writeJSON(w, 200, out);
}

void BackupEndpoints::handleBackupState(http::ResponseWriter& w, http::Request& r) {
  if (!d_.backups) return backupUnavailable(w);
  base::Json out = base::Json::object();
  out["state"] = d_.backups->GetAllProgress(r.ctx).empty() ? "idle" : "running";
  // The concurrency source is optional. Without it the two counts are left out, so a client must
  // not take a missing field for zero.
  if (d_.concurrency) {
    out["active_count"] = d_.concurrency->ActiveBackupCount();
    out["max_concurrency"] = d_.concurrency->MaxConcurrency();
  }
  writeJSON(w, 200, out);
}

void BackupEndpoints::handleBackupCancel(http::ResponseWriter& w, http::Request& r) {
  // POST only: with localhost trust any web page could otherwise cancel a
  // backup by a plain link.
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  // The query parameter wins, and the body is read only when the query gives no id. With
  // ?source_id=3 and a body naming 5, source 3 is cancelled.
  auto [id, fromQuery] = extractIDParam(r, "source_id");
  if (!fromQuery) {
    auto fromBody = readSourceIDBody(r);
    if (!fromBody.ok()) return writeError(w, 400, "bad_request", "Invalid JSON body");
    id = *fromBody;
  }
  if (!d_.backups) return backupUnavailable(w);
  if (auto st = d_.backups->CancelBackup(r.ctx, id); !st.ok()) {
    return writeError(w, 400, "cancel_failed", st.message());
  }
  base::Json out = base::Json::object();
  out["status"] = "cancelled";
  out["source_id"] = id;
  writeJSON(w, 200, out);
}

void BackupEndpoints::handleBackupRecoverSessions(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  if (!d_.sessions) return writeError(w, 503, "service_unavailable", "session service unavailable");
  session::RecoverResult res = d_.sessions->RecoverStaleSessions(r.ctx);
  base::Json out = base::Json::object();
  out["recovered"] = res.Recovered;
  // An empty list is sent as null and not as [], so clients must accept both null and an array
  // here.
  out["requeue"] = res.Requeue.empty() ? base::Json(nullptr) : base::Json(res.Requeue);
  writeJSON(w, 200, out);
}

void BackupEndpoints::handleBackupCheckpoints(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Use GET");
  base::Json out = base::Json::object();
  out["checkpoints"] = base::Json::array();
  writeJSON(w, 200, out);
}

void BackupEndpoints::handleBackupCheckpointByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  // For "/api/v1/backup/checkpoints/7" this leaves "7". The view points into r.path, so the path
  // must not change while rest is in use.
  if (rest.starts_with(kCheckpointsPrefix)) rest.remove_prefix(kCheckpointsPrefix.size());
  // The id is checked before the method, so a bad id gets 400 even with a method that would
  // otherwise get 405.
  if (!parsePathID(rest).second) return writeError(w, 400, "bad_request", "Invalid source ID");
  if (r.method == "GET") return writeError(w, 404, "not_found", "No checkpoint found for this source");
  if (r.method == "DELETE") {
    base::Json out = base::Json::object();
    out["status"] = "deleted";
    return writeJSON(w, 200, out);
  }
  writeError(w, 405, "method_not_allowed", "Use GET or DELETE");
}

}  // namespace tarnel::api
