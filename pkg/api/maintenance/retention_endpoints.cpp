/*
 * Translates the retention requests into calls of the retention service and its results into JSON.
 * The handlers share one order: method and body, required fields, whether the service exists,
 * then, for changes to a source's snapshots, whether the source is read-only. Failures returned by
 * the service go through serviceFailed, which picks the status. The work is done within the
 * request, except for a real cloud collection: that one runs as a background task under a key per
 * cloud, so that two don't overlap. Resetting the safety parameters uses a separate setter instead
 * of the service.
 */
#include "pkg/api/maintenance/retention_endpoints.h"

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/api/sources/source_readonly.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/retention/service.h"

namespace tarnel::api {

namespace {

// A failure of the retention service. A refusal the user can wait out (a
// cooldown, the interval since the last collection, a busy or leased
// repository) is 409 `retention_refused` with its text and, when known,
// how long to wait; the deletion lock is 423; a policy text that cannot be
// read is 400. Every other failure is logged with its cause and answered
// 500 without it.
void serviceFailed(http::ResponseWriter& w, const base::Error& e) {
  if (const retention::Refusal* refusal = retention::AsRefusal(e)) {
    writeErrorRetryAfter(w, 409, "retention_refused", e.message(), std::chrono::seconds(refusal->RetryAfterSeconds));
    return;
  }
  if (base::Is(e, retention::ErrDeletionLocked)) {
    writeError(w, 423, "deletion_locked", e.message());
    return;
  }
  if (base::Is(e, retention::ErrInvalidPolicy)) {
    writeError(w, 400, "bad_request", e.message());
    return;
  }
  base::Log().Error("retention operation failed", {{"component", "api"}, {"error", e.message()}});
  writeError(w, 500, "internal_error", e.message());
}

// The safety parameters of the gc and cloud-gc routes: the preset of the
// name (exactly "aggressive" or "paranoid"; any other word is the normal
// preset) with the request's dry_run, force and full_scan.
retention::SafetyParams gcSafetyParams(const std::string& preset, bool dryRun, bool force, bool fullScan) {
  retention::SafetyParams p = retention::SafetyParamsFromPreset(preset);
  p.DryRun = dryRun;
  p.Force = force;
  p.FullScan = fullScan;
  return p;
}

}  // namespace

// Writes the 503 itself when it returns false, so the caller must return without writing anything
// more.
bool RetentionEndpoints::available(http::ResponseWriter& w) {
  if (d_.retention) return true;
  writeError(w, 503, "service_unavailable", "Retention service not available");
  return false;
}

// Applies a retention policy to one source and, if run_gc is set, collects right after it. The
// policy texts are passed on unchecked; one that can't be read comes back from the service as a
// 400.
void RetentionEndpoints::handleRetentionApply(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t sourceID = 0;
  std::string policy, custom;
  bool dryRun = false, runGC = false;
  if (!maintenance::requireBodyRead(w, jsonrec::Reader(*body)
                                           .Get("source_id", &sourceID)
                                           .Get("policy", &policy)
                                           .Get("custom", &custom)
                                           .Get("dry_run", &dryRun)
                                           .Get("run_gc", &runGC))) {
    return;
  }
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (!available(w)) return;
  // A true result means the request is to stop here. The check comes before both branches, so a
  // dry run on a read-only source is refused as well.
  if (checkSourceReadOnly(d_.sources.get(), w, r, sourceID)) return;
  // dry_run wins over run_gc: with both set, only the policy is tried out and no collection takes
  // place. That is why the parameters below don't need a dry-run flag.
  if (!runGC || dryRun) {
    auto res = d_.retention->Apply(r.ctx, sourceID, policy, custom, dryRun);
    if (!res.ok()) return serviceFailed(w, res.error());
    writeJSON(w, 200, retention::ToJson(*res));
    return;
  }
  // After a policy run the collection follows at once: the post-backup
  // check is skipped and the margin between collections is 5 minutes.
  retention::SafetyParams params = retention::DefaultSafetyParams();
  params.SkipPostBackupCheck = true;
  params.MarginBetweenGC = std::chrono::minutes(5);
  auto res = d_.retention->RunRetentionAndGC(r.ctx, sourceID, policy, custom, params);
  if (!res.ok()) return serviceFailed(w, res.error());
  writeJSON(w, 200, retention::ToJson(*res));
}

// Runs a collection on one repository within the request, so the answer carries the full result
// and the client waits for it. The cloud variant below differs in this.
void RetentionEndpoints::handleRetentionGC(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  std::string repoPath, preset;
  bool dryRun = false, force = false, fullScan = false, confirmClone = false;
  if (!maintenance::requireBodyRead(w, jsonrec::Reader(*body)
                                           .Get("repo_path", &repoPath)
                                           .Get("dry_run", &dryRun)
                                           .Get("force", &force)
                                           .Get("full_scan", &fullScan)
                                           .Get("safety_preset", &preset)
                                           .Get("confirm_cloned_device", &confirmClone))) {
    return;
  }
  if (repoPath.empty()) {
    writeError(w, 400, "bad_request", "repo_path is required");
    return;
  }
  if (!available(w)) return;
  retention::SafetyParams params = gcSafetyParams(preset, dryRun, force, fullScan);
  params.ConfirmClonedDevice = confirmClone;
  auto res = d_.retention->RunGCWithParams(r.ctx, repoPath, params);
  if (!res.ok()) return serviceFailed(w, res.error());
  writeJSON(w, 200, retention::ToJson(*res));
}

void RetentionEndpoints::handleRetentionGCStatus(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r)) return;
  const std::string repoPath = r.Query("repo_path");
  // Without a path there is nothing to ask about, so the answer is "not running", and it comes
  // before the check for the service.
  if (repoPath.empty()) {
    writeJSON(w, 200, base::Json{{"running", false}});
    return;
  }
  if (!available(w)) return;
  writeJSON(w, 200, retention::ToJson(d_.retention->GetLocalGCStatus(repoPath)));
}

void RetentionEndpoints::handleRetentionGCDirectives(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r)) return;
  const std::string raw = r.Query("cloud_id");
  // An absent cloud_id and an unreadable one are told apart by their message, though both are a
  // 400.
  if (raw.empty()) {
    writeError(w, 400, "bad_request", "cloud_id is required");
    return;
  }
  auto id = parseBase10(raw);
  if (!id) {
    writeError(w, 400, "bad_request", "invalid cloud_id");
    return;
  }
  if (!available(w)) return;
  writeJSON(w, 200, retention::ToJson(d_.retention->GetGCDirectivesStatus(*id)));
}

void RetentionEndpoints::handleRetentionVerify(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireMethod(w, r, "POST", "Use POST")) return;
  // The helper accepts the path from the query or from the body. When it returns nothing, it has
  // had w to answer with, so the handler just returns.
  const auto repoPath = maintenance::repoPathFromQueryOrBody(w, r);
  if (!repoPath) return;
  if (!available(w)) return;
  auto res = d_.retention->VerifyRepo(r.ctx, *repoPath);
  if (!res.ok()) return serviceFailed(w, res.error());
  writeJSON(w, 200, retention::ToJson(*res));
}

// Collects on a cloud in one of two ways. A dry run is done within the request and answers its
// result. A real run is started in the background and answers 202 at once, or 200 with
// "already_running" when the key for this cloud is held.
void RetentionEndpoints::handleRetentionCloudGC(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t cloudID = 0;
  std::string preset;
  bool dryRun = false, force = false, fullScan = false, confirmClone = false;
  if (!maintenance::requireBodyRead(w, jsonrec::Reader(*body)
                                           .Get("cloud_id", &cloudID)
                                           .Get("dry_run", &dryRun)
                                           .Get("force", &force)
                                           .Get("full_scan", &fullScan)
                                           .Get("safety_preset", &preset)
                                           .Get("confirm_cloned_device", &confirmClone))) {
    return;
  }
  if (cloudID == 0) {
    writeError(w, 400, "bad_request", "cloud_id is required");
    return;
  }
  if (!available(w)) return;
  retention::SafetyParams params = gcSafetyParams(preset, dryRun, force, fullScan);
  params.ConfirmClonedDevice = confirmClone;
  // A dry run takes no key, so it is neither blocked by a running collection nor does it block
  // one.
  if (dryRun) {
    auto res = d_.retention->RunCloudGCWithParams(r.ctx, cloudID, params);
    if (!res.ok()) return serviceFailed(w, res.error());
    writeJSON(w, 200, retention::ToJson(*res));
    return;
  }
  // The key holds the cloud's id, for example "cloudgc:7", so collections on different clouds
  // don't exclude each other.
  const std::string key = base::Format("cloudgc:%d", cloudID);
  // The background owner is held weakly and may be gone. In that case nothing is granted and no
  // task is started.
  auto server = d_.background.lock();
  auto [bg, granted] =
      server ? server->acquireBackground(key) : std::pair<base::Context, bool>{base::Context::Background(), false};
  if (!granted) {
    writeJSON(w, 200, base::Json{{"status", "already_running"}, {"cloud_id", cloudID}});
    return;
  }
  // The task outlives this call, so it captures its own copies: a shared pointer that keeps the
  // service alive, and only a weak one to the background owner. It captures neither this nor the
  // request, and it runs on the granted context instead of r.ctx.
  auto svc = d_.retention;
  std::weak_ptr<BackgroundTasks> tasks = d_.background;
  base::Go(
      bg,
      [svc, tasks, key, cloudID, params](const base::Context& parent) {
        // Limits the run to an hour. The context descends from the granted one, so cancelling that
        // one ends the collection too.
        auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::hours(1));
        // Gives back the key and cancels the context when the scope ends, which covers the early
        // return after a failure as well as the normal end. Until then, another request for this
        // cloud gets "already_running".
        maintenance::BackgroundRelease release(cancel, tasks, key);
        base::Log().Info("cloud GC triggered via API (async)",
                         {{"component", "cloud_gc"}, {"cloud_id", cloudID}, {"force", params.Force}});
        auto res = svc->RunCloudGCWithParams(ctx, cloudID, params);
        if (!res.ok()) {
          base::Log().Error("cloud GC failed",
                            {{"component", "cloud_gc"}, {"cloud_id", cloudID}, {"error", res.error().message()}});
          return;
        }
        base::Log().Info("cloud GC completed", {{"component", "cloud_gc"},
                                                {"cloud_id", cloudID},
                                                {"alive", res->AliveBlobs},
                                                {"total", res->TotalBlobs},
                                                {"orphan_blobs", res->OrphanBlobs},
                                                {"bytes_freed", res->BytesFreed},
                                                {"dry_run", res->DryRun}});
      },
      // A crash of the collection is a failure like any other; the key and
      // the context are released by the unwinding above.
      [cloudID](const std::string& what) {
        base::Log().Error("cloud GC failed", {{"component", "cloud_gc"}, {"cloud_id", cloudID}, {"error", what}});
      });
  // Sent without waiting for the task. A later failure can't change this answer; it shows up in
  // the log.
  writeJSON(w, 202,
            base::Json{{"status", "started"},
                       {"cloud_id", cloudID},
                       {"message", "Cloud GC started in background. Check logs for progress."}});
}

// Answers one object when cloud_id is given and a list of all statuses when it isn't. A cloud
// without a status is not an error: it answers {"running":false}.
void RetentionEndpoints::handleRetentionCloudGCStatus(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r)) return;
  const std::string raw = r.Query("cloud_id");
  // Stays empty only when no cloud_id was sent, since unreadable text has already returned a 400.
  // The choice between one status and the list depends on that.
  std::optional<int64_t> id;
  if (!raw.empty()) {
    id = maintenance::parseLeadingBase10(raw);
    if (!id) {
      writeError(w, 400, "bad_request", "invalid cloud_id");
      return;
    }
  }
  if (!available(w)) return;
  if (id) {
    auto st = d_.retention->GetCloudGCStatus(*id);
    writeJSON(w, 200, st ? retention::ToJson(*st) : base::Json{{"running", false}});
    return;
  }
  auto list = d_.retention->ListCloudGCStatuses();
  base::Json a;  // an empty list is null
  for (const auto& s : list) a.push_back(retention::ToJson(s));
  writeJSON(w, 200, a);
}

// Runs within the request, dry run or not, so unlike the cloud collection it takes no background
// key and answers the result itself.
void RetentionEndpoints::handleRetentionCloudMaintenance(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t cloudID = 0;
  bool dryRun = false;
  if (!maintenance::requireBodyRead(w, jsonrec::Reader(*body).Get("cloud_id", &cloudID).Get("dry_run", &dryRun))) {
    return;
  }
  if (cloudID == 0) {
    writeError(w, 400, "bad_request", "cloud_id is required");
    return;
  }
  if (!available(w)) return;
  auto res = d_.retention->RunCloudMaintenance(r.ctx, cloudID, dryRun);
  if (!res.ok()) return serviceFailed(w, res.error());
  writeJSON(w, 200, retention::ToJson(*res));
}

// Deletes the snapshots of one source in one repository at the given times. An empty list is
// refused instead of being read as "all", so a client that forgets the field deletes nothing.
void RetentionEndpoints::handleRetentionDeleteSnapshots(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t sourceID = 0;
  std::string repoPath;
  std::vector<int64_t> times;
  if (!maintenance::requireBodyRead(
          w, jsonrec::Reader(*body).Get("source_id", &sourceID).Get("repo_path", &repoPath).Get("times", &times))) {
    return;
  }
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (repoPath.empty()) {
    writeError(w, 400, "bad_request", "repo_path is required");
    return;
  }
  if (times.empty()) {
    writeError(w, 400, "bad_request", "times is required");
    return;
  }
  if (!available(w)) return;
  // Comes after the checks of the fields, so the read-only rule is only asked about a request that
  // is otherwise complete.
  if (checkSourceReadOnly(d_.sources.get(), w, r, sourceID)) return;
  auto n = d_.retention->DeleteSnapshots(r.ctx, sourceID, repoPath, times);
  if (!n.ok()) return serviceFailed(w, n.error());
  writeJSON(w, 200, base::Json{{"deleted", *n}});
}

void RetentionEndpoints::handleRetentionRemoveSourceManifests(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t sourceID = 0;
  std::vector<std::string> repoPaths;
  if (!maintenance::requireBodyRead(w,
                                    jsonrec::Reader(*body).Get("source_id", &sourceID).Get("repo_paths", &repoPaths))) {
    return;
  }
  if (sourceID == 0) {
    writeError(w, 400, "bad_request", "source_id is required");
    return;
  }
  if (repoPaths.empty()) {
    writeError(w, 400, "bad_request", "repo_paths is required");
    return;
  }
  if (!available(w)) return;
  if (checkSourceReadOnly(d_.sources.get(), w, r, sourceID)) return;
  // This call returns its value directly and not a result with an error, so there is no path to
  // serviceFailed, and whatever it returns is answered with a 200.
  writeJSON(w, 200, base::Json{{"removed", d_.retention->RemoveSourceManifests(r.ctx, sourceID, repoPaths)}});
}

void RetentionEndpoints::handleRetentionResetSafety(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  std::string preset;
  if (!maintenance::requireBodyRead(w, jsonrec::Reader(*body).Get("safety_preset", &preset))) return;
  // An absent or empty preset means "normal", so "{}" resets to the normal parameters.
  if (preset.empty()) preset = "normal";
  // SafetyParamsFromPreset takes any unknown word as the normal preset. Without this check, a
  // misspelt "agressive" would quietly give the normal parameters; here it is a 400 that names the
  // accepted words.
  if (preset != "normal" && preset != "aggressive" && preset != "paranoid") {
    writeError(w, 400, "bad_request",
               base::Format("invalid safety_preset %q, must be aggressive, normal, or paranoid", preset));
    return;
  }
  const retention::SafetyParams params = retention::SafetyParamsFromPreset(preset);
  // The setter is read at the time of the request, so one that is published after these endpoints
  // were built is still found.
  if (auto setter = maintenance::readLate(d_.safetySetter)) setter->SetSafetyParams(params);
  base::Log().Info("safety params reset via API", {{"component", "retention"}, {"preset", preset}});
  writeJSON(w, 200, base::Json{{"status", "ok"}, {"safety_params", retention::ToJson(params)}});
}

}  // namespace tarnel::api
