/*
 * Answers the HTTP requests for health, alerts, clean-up and audit logs, patrol, verification and
 * repair. Typically a handler checks the request, then the service it needs, calls that service
 * under a time limit derived from the request's context, and turns the result into JSON or an
 * error answer. Verification takes two requests instead: a POST acquires a background key, marks
 * the path as running in the cache and hands the work to a task, and later GETs read what that
 * task stored. Handlers and tasks share the cache, which therefore does its own locking.
 */
#include "pkg/api/maintenance/oversight_endpoints.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/config/delete_audit.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/oversight/service.h"
#include "pkg/domain/patrol/patrol.h"
#include "pkg/domain/repository/service.h"

namespace tarnel::api {

namespace {

// The closing slash matters: the rest of the path after it is the alert id, so a path that ends
// here has an empty id, and a path without the slash is invalid.
constexpr std::string_view kAlertPrefix = "/api/v1/oversight/alerts/";
// Counted from StartedAt, which Finish sets to the end of the run, so a long verification does not
// use up its own keeping time.
constexpr auto kVerifyKeep = std::chrono::hours(1);
// Compared before the new entry is added and with running entries included, so the map can hold
// more than this.
constexpr size_t kVerifyMaxEntries = 64;

void oversightFailed(http::ResponseWriter& w, const base::Error& e) {
  writeError(w, 500, "internal_error", e.message());
}

}  // namespace

// Returns a copy made under the lock, so the caller can go on reading it while a task replaces the
// entry.
std::optional<VerifyCache::Entry> VerifyCache::Get(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Pruning comes first, so the new entry is not counted against the bound. An earlier outcome of
// the same path is overwritten: while a repeated run lasts, readers see no result.
void VerifyCache::Start(const std::string& path, base::Time now) {
  std::unique_lock lock(mu_);
  pruneLocked(now);
  entries_[path] = Entry{std::nullopt, true, now};
}

// Replaces the whole entry, or creates it if absent. A null result on an entry that is no longer
// running is what Failed() reports.
void VerifyCache::Finish(const std::string& path, std::optional<retention::VerifyRepoResult> result, base::Time now) {
  std::unique_lock lock(mu_);
  entries_[path] = Entry{std::move(result), false, now};
}

size_t VerifyCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// The caller must hold mu_ exclusively; locking it again here would deadlock. The age test is
// strict, so an entry finished exactly one hour ago stays.
void VerifyCache::pruneLocked(base::Time now) {
  std::erase_if(entries_, [&](const auto& e) {
    return !e.second.Running && now.Sub(e.second.StartedAt) > std::chrono::duration_cast<base::Duration>(kVerifyKeep);
  });
  // The size includes running entries: 64 running and 1 finished make 65, and the finished one
  // goes however young it is. With 64 in total nothing is dropped here.
  if (entries_.size() > kVerifyMaxEntries) std::erase_if(entries_, [](const auto& e) { return !e.second.Running; });
}

OversightEndpoints::OversightEndpoints(OversightDeps deps) : d_(std::move(deps)) {
  // The verify handler and its task call the clock without a null check, so it has to be filled in
  // here.
  if (!d_.clock) d_.clock = base::SystemClock();
}

// Call it once per request and keep the returned pointer, as the handlers do: a second call could
// give a different answer from the one already checked for null.
std::shared_ptr<patrol::Service> OversightEndpoints::patrol() const { return maintenance::readLate(d_.patrol); }

// On false the 503 has already been written, so the caller must return without writing anything
// more.
bool OversightEndpoints::oversightPresent(http::ResponseWriter& w) {
  if (d_.oversight) return true;
  writeError(w, 503, "service_unavailable", "Oversight service not available");
  return false;
}

void OversightEndpoints::handleOversightHealth(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "GET", "method not allowed")) return;
  std::optional<int64_t> sourceID;
  // A malformed source_id is refused before the service is looked at, whatever the category, so it
  // gives 400 even where the service is absent.
  if (const std::string raw = r.Query("source_id"); !raw.empty()) {
    sourceID = parseBase10(raw);
    if (!sourceID) {
      writeError(w, 400, "invalid_source_id", "invalid source_id");
      return;
    }
  }
  if (!oversightPresent(w)) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
  const std::string category = r.Query("category");
  const std::string repoPath = r.Query("repo_path");
  // A health record, or the error of its read, as the answer's JSON.
  auto asJson = [](const auto& h) {
    return h.ok() ? base::Result<base::Json>(oversight::ToJson(*h)) : base::Result<base::Json>(h.error());
  };
  base::Result<base::Json> out = base::Json();
  // A category counts only together with its own parameter and in exact lower case. Anything else,
  // such as category=backup without source_id or category=Backup, falls through to the check of
  // everything.
  if (sourceID && category == "backup") {
    out = asJson(d_.oversight->GetBackupHealth(ctx, *sourceID));
  } else if (sourceID && category == "retention") {
    out = asJson(d_.oversight->GetRetentionHealth(ctx, *sourceID));
  } else if (!repoPath.empty() && category == "gc") {
    out = asJson(d_.oversight->GetGCHealth(ctx, repoPath));
  } else {
    out = asJson(d_.oversight->CheckAll(ctx));
  }
  cancel();
  if (!out.ok()) return oversightFailed(w, out.error());
  writeJSON(w, 200, *out);
}

void OversightEndpoints::handleOversightAlerts(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "GET", "method not allowed")) return;
  if (!oversightPresent(w)) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(10));
  auto alerts = d_.oversight->GetActiveAlerts(ctx);
  cancel();
  if (!alerts.ok()) return oversightFailed(w, alerts.error());
  // The count is taken from the list itself, so the two agree. For no alerts the list is encoded
  // as null, not as an empty array.
  writeJSON(w, 200, base::Json{{"alerts", oversight::ToJson(*alerts)}, {"count", alerts->size()}});
}

// The path is judged before the method: a GET without an id answers 400, a GET with one answers
// 405.
void OversightEndpoints::handleOversightAlertByID(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.DecodedPath();
  if (path.size() < kAlertPrefix.size() || path.compare(0, kAlertPrefix.size(), kAlertPrefix) != 0) {
    writeError(w, 400, "invalid_path", "invalid path");
    return;
  }
  // The id is everything after the prefix, further slashes included:
  // "/api/v1/oversight/alerts/gc/1" gives "gc/1".
  const std::string id = path.substr(kAlertPrefix.size());
  if (id.empty()) {
    writeError(w, 400, "missing_alert_id", "missing alert ID");
    return;
  }
  if (r.method != "PUT" && r.method != "PATCH") {
    writeError(w, 405, "method_not_allowed", "method not allowed");
    return;
  }
  if (!oversightPresent(w)) return;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(10));
  auto st = d_.oversight->ResolveAlert(ctx, id);
  cancel();
  // Any failure of ResolveAlert gives the same 404, so the actual reason is found in this log
  // entry.
  if (!st.ok()) {
    base::Log().Warn("oversight: resolve alert failed",
                     {{"component", "api"}, {"alert_id", id}, {"error", st.message()}});
    writeError(w, 404, "not_found", "Alert not found or already resolved");
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "resolved"}});
}

void OversightEndpoints::handleCleanupLogs(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "GET", "method not allowed")) return;
  if (!d_.logs) {
    writeError(w, 503, "service_unavailable", "Log service not available");
    return;
  }
  int limit = intFromQuery(r, "limit", 50);
  // Zero and negative limits become the default of 50. There is no upper bound here, and the
  // offset is passed on as read.
  if (limit < 1) limit = 50;
  const int offset = intFromQuery(r, "offset", 0);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(10));
  auto page = d_.logs->ListCleanupLogs(ctx, r.Query("repo_path"), r.Query("action"), limit, offset);
  cancel();
  if (!page.ok()) return oversightFailed(w, page.error());
  writeJSON(w, 200, config::ToJson(*page));
}

void OversightEndpoints::handleDeleteAuditLogs(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "GET", "method not allowed")) return;
  if (!d_.audit) {
    writeError(w, 503, "service_unavailable", "Delete audit service not available");
    return;
  }
  config::DeleteAuditListOptions o;
  o.RepoPath = r.Query("repo_path");
  o.Action = r.Query("action");
  o.Trigger = r.Query("trigger");
  o.Limit = intFromQuery(r, "limit", 50);
  if (o.Limit <= 0) o.Limit = 50;
  o.Offset = intFromQuery(r, "offset", 0);
  // A missing or unreadable time becomes 0 and does not fail the request, unlike source_id in the
  // health handler.
  o.StartTime = parseBase10(r.Query("start_time")).value_or(0);
  o.EndTime = parseBase10(r.Query("end_time")).value_or(0);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(10));
  auto page = d_.audit->ListAuditLogs(ctx, o);
  cancel();
  if (!page.ok()) return oversightFailed(w, page.error());
  writeJSON(w, 200, config::ToJson(*page));
}

void OversightEndpoints::handleDeleteAuditStats(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "GET", "method not allowed")) return;
  if (!d_.audit) {
    writeError(w, 503, "service_unavailable", "Delete audit service not available");
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(10));
  auto stats = d_.audit->GetAuditStats(ctx, r.Query("repo_path"));
  cancel();
  if (!stats.ok()) return oversightFailed(w, stats.error());
  writeJSON(w, 200, config::ToJson(*stats));
}

void OversightEndpoints::handleOversightPatrol(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto p = patrol();
    // Without a patrol the answer describes an idle one, so a client can poll before the deferred
    // start has published it.
    writeJSON(
        w, 200,
        p ? patrol::ToJson(p->GetStatus()) : base::Json{{"is_running", false}, {"last_results", base::Json::array()}});
    return;
  }
  if (r.method == "POST") {
    auto p = patrol();
    if (!p) {
      writeError(w, 503, "service_unavailable", "Patrol service is not initialized yet");
      return;
    }
    // The answer confirms the request for a run, not its completion; progress is read with GET.
    p->Trigger();
    writeJSON(w, 200, base::Json{{"status", "triggered"}});
    return;
  }
  writeError(w, 405, "method_not_allowed", "method not allowed");
}

void OversightEndpoints::handlePatrolHistory(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "GET", "method not allowed")) return;
  auto p = patrol();
  if (!p) {
    // Has the same fields as an empty page from the service, so clients need no special case.
    writeJSON(w, 200, base::Json{{"items", base::Json::array()}, {"total", 0}, {"has_more", false}});
    return;
  }
  const int64_t sourceID = parseBase10(r.Query("source_id")).value_or(0);
  int64_t limit = parseBase10(r.Query("limit")).value_or(0);
  if (limit <= 0) limit = 50;
  const int64_t offset = parseBase10(r.Query("offset")).value_or(0);
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(10));
  auto page = p->ListPatrolHistory(ctx, sourceID, limit, offset);
  cancel();
  if (!page.ok()) return oversightFailed(w, page.error());
  writeJSON(w, 200, patrol::ToJson(*page));
}

void OversightEndpoints::handleOversightVerify(http::ResponseWriter& w, http::Request& r) {
  // Runs before the method check and writes its own error when it yields no path, so a DELETE
  // without a path answers 400 and one with a path answers 405.
  const auto path = maintenance::repoPathFromQueryOrBody(w, r);
  if (!path) return;
  const std::string& repoPath = *path;
  if (r.method == "GET") {
    auto e = verify_->Get(repoPath);
    // Reached for a path that was not verified yet and also for one whose entry has been pruned.
    if (!e) {
      writeJSON(w, 200,
                base::Json{{"repo_path", repoPath},
                           {"running", false},
                           {"has_result", false},
                           {"total_blobs", 0},
                           {"verified", 0},
                           {"stored_blobs", 0},
                           {"missing_blobs", base::Json::array()},
                           {"corrupt_blobs", base::Json::array()},
                           {"corrupt_manifests", base::Json::array()},
                           {"duration_ms", 0}});
      return;
    }
    base::Json j = base::Json::object();
    j["repo_path"] = repoPath;
    j["running"] = e->Running;
    j["has_result"] = e->Result.has_value();
    j["started_at"] = e->StartedAt.Local().FormatRFC3339();
    // The client gets a fixed code; the cause of the failure goes to the log in the task below.
    if (e->Failed()) j["error"] = "verify_failed";
    if (e->Result) {
      j["total_blobs"] = e->Result->TotalBlobs;
      j["verified"] = e->Result->VerifiedBlobs;
      j["missing_blobs"] = e->Result->MissingBlobs.size();
      j["corrupt_blobs"] = e->Result->CorruptBlobs.size();
      j["corrupt_manifests"] = e->Result->CorruptManifests.size();
      j["duration_ms"] = e->Result->DurationMs;
    }
    writeJSON(w, 200, j);
    return;
  }
  if (!maintenance::requireMethod(w, r, "POST", "Use GET or POST")) return;
  // The locked pointer keeps the server alive until the handler returns. Both services are checked
  // before the key is taken, so this early return has nothing to release.
  auto server = d_.background.lock();
  if (!d_.retention || !server) {
    writeError(w, 503, "service_unavailable", "Retention service not available");
    return;
  }
  const std::string key = "verify:" + repoPath;
  // The key contains the path, so a second POST for the same repository is turned away here with a
  // 200, while another repository uses another key.
  auto [bg, granted] = server->acquireBackground(key);
  if (!granted) {
    writeJSON(w, 200, base::Json{{"status", "already_running"}});
    return;
  }
  // Must stand between the grant and the launch. Before the grant it would reset the entry of a
  // run in progress; after the launch it could overwrite the outcome of a quick run and leave the
  // path shown as running.
  verify_->Start(repoPath, d_.clock->Now());
  // The task gets its own shared pointers, not this object, because it may outlive it. The server
  // is held weakly, so a running task does not keep it alive.
  auto cache = verify_;
  auto svc = d_.retention;
  auto clock = d_.clock;
  std::weak_ptr<BackgroundTasks> tasks = d_.background;
  base::Go(bg, [cache, svc, clock, tasks, key, repoPath](const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::minutes(5));
    // Declared before the work so that its destructor covers each exit. Finish is called before
    // that, while the key is still held, so an old outcome cannot overwrite the entry of a newly
    // granted run.
    maintenance::BackgroundRelease release(cancel, tasks, key);
    std::optional<base::Result<retention::VerifyRepoResult>> res;
    const base::Context& vctx = ctx;
    // After a panic res is still empty and must not be read, hence the return. A panic and a
    // returned error both store a null result, which ends the running state.
    if (auto panic = base::CatchPanic([&] { res = svc->VerifyRepo(vctx, repoPath); })) {
      base::Log().Error("repo verification panicked",
                        {{"component", "oversight"}, {"repo", repoPath}, {"panic", *panic}});
      cache->Finish(repoPath, std::nullopt, clock->Now());
      return;
    }
    if (!res->ok()) {
      base::Log().Error("repo verification failed",
                        {{"component", "oversight"}, {"repo", repoPath}, {"error", res->error().message()}});
      cache->Finish(repoPath, std::nullopt, clock->Now());
      return;
    }
    cache->Finish(repoPath, std::move(**res), clock->Now());
  });
  writeJSON(w, 200, base::Json{{"status", "started"}});
}

void OversightEndpoints::handleOversightRepair(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Use POST")) return;
  std::string repoPath;
  auto body = parseJSONBody(r);
  // The query is consulted only when the body or its field cannot be read. A body with an empty
  // repo_path is read successfully, so it answers 400 even if the query names a repository.
  if (!body.ok() || !jsonrec::Reader(*body).Get("repo_path", &repoPath).ok()) repoPath = r.Query("repo_path");
  if (repoPath.empty()) {
    writeError(w, 400, "bad_request", "repo_path is required");
    return;
  }
  if (!oversightPresent(w)) return;
  if (!d_.repositories) {
    writeError(w, 503, "service_unavailable", "Repository service not available");
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(120));
  // The lookup and the repair share one limit of 120 seconds, so a slow lookup leaves less time
  // for the repair.
  if (auto repo = d_.repositories->GetByPath(ctx, repoPath); !repo.ok()) {
    cancel();
    writeError(w, 404, "not_found", "repository not found");
    return;
  }
  auto res = d_.oversight->RepairMissingBlobs(ctx, repoPath);
  cancel();
  // Has to precede the general error check, which would turn this refusal into a 500.
  if (!res.ok() && base::Is(res.error(), oversight::ErrRepoNotInUse)) {
    writeError(w, 400, "bad_request", res.error().message());
    return;
  }
  if (!res.ok()) return oversightFailed(w, res.error());
  writeJSON(w, 200, oversight::ToJson(*res));
}

}  // namespace tarnel::api
