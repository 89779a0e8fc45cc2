// The sources family's endpoints (see source_endpoints.h).
#include "pkg/api/sources/source_endpoints.h"

#include <chrono>
#include <utility>

#include "pkg/api/request_helpers.h"
#include "pkg/api/sources/source_readonly.h"
#include "pkg/api/sources/volume_endpoints.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/source/service.h"

namespace tarnel::api {

namespace {

// Turns HTTP requests about backup sources into calls on the source service and maps its errors to
// status codes and JSON answers. Requests under the prefix are split into an id and an optional
// sub-path, then dispatched by sub-path or method. A handler that changes a source runs the change
// hooks after the service call has succeeded and before it answers. Deleting with repository paths
// and discovering snapshots also start background tasks, which hold copies of the shared services
// instead of the handler object, so they can outlast both the request and the handler.
constexpr std::string_view kSourcesPrefix = "/api/v1/sources/";
// Waited once per delete, before the first repository, not before each one.
constexpr auto kPostDeleteGCDelay = std::chrono::seconds(3);
// Applies to each repository separately: a delete that names three of them may collect for up to
// three hours in total.
constexpr auto kPostDeleteGCLimit = std::chrono::hours(1);

// Also the answer when the volume family is absent, so a 503 on the volume-binding sub-route
// carries this same text.
void sourceUnavailable(http::ResponseWriter& w) {
  writeError(w, 503, "service_unavailable", "source service unavailable");
}

// The source of an id, or the 404 answered: a read failure with its text,
// a missing source with the store's wording.
std::optional<source::Source> sourceOr404(source::Service& sources, http::ResponseWriter& w, http::Request& r,
                                          int64_t id) {
  auto src = sources.GetByID(r.ctx, id);
  if (!src.ok()) {
    writeError(w, 404, "source_not_found", src.error().message());
    return std::nullopt;
  }
  // The lookup has two layers: a failed read is an error, while a successful read may still hold
  // no source. Only the first has an error text to pass on, so the message is built here from the
  // id.
  if (!src->has_value()) {
    writeError(w, 404, "source_not_found", base::Format("source %d not found", id));
    return std::nullopt;
  }
  return **src;
}

// The comma-separated list of the first value; an empty value is no list.
std::vector<std::string> splitRepoPaths(const std::string& v) {
  std::vector<std::string> out;
  // Without this return the loop below would yield one empty string, and a delete that names no
  // repository would look like one that names a repository.
  if (v.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    // For "a,b" the first round takes one character from 0 and moves start to 2, and the second
    // finds no comma and takes the rest. Empty pieces are kept: "a,,b" gives three entries and
    // "a," gives two.
    out.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Must run only after the store has accepted the change, since the hooks act on the new state. The
// configuration hook goes first and an empty hook is skipped.
void SourceEndpoints::changed(bool sourcesToo) const {
  if (d_.onConfigChange) d_.onConfigChange();
  if (sourcesToo && d_.onSourceChange) d_.onSourceChange();
}

// The method is tested before the service, so an unsupported method gets 405 even when the source
// service is absent.
void SourceEndpoints::handleSources(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") return writeError(w, 405, "method_not_allowed", "Method not allowed");
  if (!d_.sources) return sourceUnavailable(w);
  if (r.method == "GET") {
    auto list = d_.sources->List(r.ctx);
    if (!list.ok()) {
      base::Log().Error("list sources", {{"component", "api"}, {"error", list.error().message()}});
      return writeError(w, 500, "internal_error", "Internal server error");
    }
    // An empty list is answered as JSON null, not as an empty array, so clients have to accept
    // both forms.
    if (list->empty()) return writeJSON(w, 200, base::Json(nullptr));
    base::Json out = base::Json::array();
    for (const auto& s : *list) out.push_back(source::ToJson(s));
    return writeJSON(w, 200, out);
  }

  auto body = parseJSONBody(r);
  source::CreateSourceRequest req;
  // The order of the two tests matters: the body is dereferenced only once it is known to have
  // parsed.
  if (!body.ok() || !source::FromJson(*body, &req).ok()) {
    return writeError(w, 400, "bad_request", "Invalid JSON body");
  }
  if (req.Path.empty()) return writeError(w, 400, "bad_request", "path is required");
  // The name falls back to the whole path, not to its last element. This has to follow the path
  // check, or an empty path would give an empty name.
  if (req.Name.empty()) req.Name = req.Path;
  if (req.Schedule.empty()) req.Schedule = source::kScheduleDaily;
  auto created = d_.sources->Create(r.ctx, req);
  if (!created.ok()) {
    // A duplicate path and a failed validation are the caller's to correct and get their own
    // status. Other errors are logged in full and answered with a general text.
    if (base::Is(created.error(), source::ErrSourceExists)) {
      return writeError(w, 409, "source_already_exists", "A backup source with this path already exists.");
    }
    if (base::Is(created.error(), source::ErrInvalidSource)) {
      return writeError(w, 400, "bad_request", created.error().message());
    }
    base::Log().Error("create source", {{"component", "api"}, {"error", created.error().message()}});
    return writeError(w, 500, "internal_error", "Internal server error");
  }
  // Uses the path of the created record rather than the one in the request.
  std::vector<std::string> excluded = d_.sources->ComputeAutoExcludedPaths(r.ctx, created->Path);
  changed(true);
  base::Log().Info("source created", {{"component", "api"},
                                      {"source_id", created->ID},
                                      {"source_name", created->Name},
                                      {"auto_excluded_paths", base::JoinList(excluded)}});
  // The answer has two shapes: the bare record when nothing was excluded, otherwise an object with
  // the record under "source" beside the excluded paths. A client tells them apart by that key.
  if (excluded.empty()) return writeJSON(w, 201, source::ToJson(*created));
  base::Json out = base::Json::object();
  out["source"] = source::ToJson(*created);
  out["auto_excluded_paths"] = excluded;
  writeJSON(w, 201, out);
}

// For "/api/v1/sources/7/takeover" the rest is "7/takeover", the slash is at 1, the id comes from
// "7" and the sub-path is "takeover". The sub-handlers test their own methods, while the plain id
// route tests them here.
void SourceEndpoints::handleSourceByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (rest.starts_with(kSourcesPrefix)) rest.remove_prefix(kSourcesPrefix.size());
  const size_t slash = rest.find('/');
  // With no slash the length is npos, which takes the whole rest. The id is parsed before the
  // sub-path is looked at, so a bad id gives 400 even under an unknown sub-path.
  auto [id, ok] = parsePathID(rest.substr(0, slash));
  if (!ok) return writeError(w, 400, "bad_request", "Invalid source ID");
  if (slash != std::string_view::npos) {
    std::string_view sub = rest.substr(slash + 1);
    // Sub-paths are compared whole and by case, so "takeover/" and "TAKEOVER" both end in the 404
    // below.
    if (sub == "takeover") return handleSourceTakeover(w, r, id);
    if (sub == "discover-snapshots") return handleDiscoverSnapshots(w, r, id);
    if (sub == "enrich-snapshot") return handleEnrichSnapshot(w, r, id);
    if (sub == "volume-binding") {
      if (!d_.volumes) return sourceUnavailable(w);
      return d_.volumes->handleSourceVolumeBinding(w, r, id);
    }
    return writeError(w, 404, "not_found", "Unknown sub-path");
  }
  if (r.method == "GET") return getSource(w, r, id);
  if (r.method == "PUT" || r.method == "PATCH") return updateSource(w, r, id);
  if (r.method == "DELETE") return deleteSource(w, r, id);
  writeError(w, 405, "method_not_allowed", "Method not allowed");
}

void SourceEndpoints::getSource(http::ResponseWriter& w, http::Request& r, int64_t id) {
  if (!d_.sources) return sourceUnavailable(w);
  // On a miss the helper has already written the 404, so nothing more may be sent here.
  if (auto s = sourceOr404(*d_.sources, w, r, id)) writeJSON(w, 200, source::ToJson(*s));
}

void SourceEndpoints::updateSource(http::ResponseWriter& w, http::Request& r, int64_t id) {
  if (!d_.sources) return sourceUnavailable(w);
  auto body = parseJSONBody(r);
  source::UpdateSourceRequest req;
  if (!body.ok() || !source::FromJson(*body, &req).ok()) {
    return writeError(w, 400, "bad_request", "Invalid JSON body");
  }
  // Starring alone is allowed on a read-only source.
  const bool onlyStarred = body->size() == 1 && body->contains("starred");
  // A body of just {"starred":true} has one key and skips the check. Adding any second key brings
  // the check back, so starring can't carry another change past it. When the check returns true it
  // has already answered.
  if (!onlyStarred && checkSourceReadOnly(d_.sources.get(), w, r, id)) return;
  if (auto st = d_.sources->Update(r.ctx, id, req); !st.ok()) {
    if (base::Is(st, source::ErrInvalidSource)) return writeError(w, 400, "bad_request", st.message());
    if (base::Is(st, source::ErrSourceNotFound)) {
      return writeError(w, 404, "source_not_found", base::Format("source %d not found", id));
    }
    base::Log().Error("update source", {{"component", "api"}, {"source_id", id}, {"error", st.message()}});
    return writeError(w, 500, "internal_error", "Internal server error");
  }
  // The change is stored by now, so the hooks run before the reload. A 500 from the reload below
  // therefore doesn't mean that the update was lost.
  changed(true);
  base::Log().Info("source updated", {{"component", "api"}, {"source_id", id}});
  auto again = d_.sources->GetByID(r.ctx, id);
  if (!again.ok() || !again->has_value()) {
    // The reload can also succeed and find nothing, for instance when the source is deleted in
    // between. There is no error object then, hence the fixed text.
    base::Log().Error("update source: failed to reload",
                      {{"component", "api"},
                       {"source_id", id},
                       {"error", again.ok() ? std::string("source missing") : again.error().message()}});
    return writeError(w, 500, "internal_error", "Failed to reload updated source");
  }
  writeJSON(w, 200, source::ToJson(**again));
}

// The refusals come first, while nothing has been touched: a running backup, then a cloud sync on
// a named repository. Only then is the source deleted, the hooks run and the collection started.
void SourceEndpoints::deleteSource(http::ResponseWriter& w, http::Request& r, int64_t id) {
  if (!d_.sources) return sourceUnavailable(w);
  if (d_.backups && d_.backups->IsRunning(id)) {
    return writeError(w, 409, "backup_running", "Cannot delete source while backup is running");
  }
  const std::string listed = r.Query("delete_repo_paths");
  std::vector<std::string> paths = splitRepoPaths(listed);
  if (!paths.empty()) {
    if (auto st = d_.sources->CheckDeleteConflict(r.ctx, id, paths); !st.ok()) {
      // Only the typed conflict is a 409. When the check itself fails the delete stops with a 500
      // instead of going on without knowing the sync state.
      if (const auto* c = base::As<source::CloudSyncConflictError>(st.error())) {
        return writeError(w, 409, "cloud_syncing", c->Message());
      }
      base::Log().Error("delete source: failed to check cloud sync",
                        {{"component", "api"}, {"source_id", id}, {"error", st.message()}});
      return writeError(w, 500, "internal_error", "Failed to check cloud sync status");
    }
  }
  // Only the exact text "true" turns this on; "1" or "TRUE" counts as false.
  const bool cleanup = r.Query("cleanup") == "true";
  base::Log().Info("delete source", {{"component", "api"}, {"source_id", id}, {"delete_repo_paths", listed}});
  auto res = d_.sources->Delete(r.ctx, id, cleanup, paths);
  if (!res.ok()) {
    base::Log().Error("delete source", {{"component", "api"}, {"source_id", id}, {"error", res.error().message()}});
    return writeError(w, 500, "internal_error", "Internal server error");
  }
  changed(true);
  // Depends on the named paths alone, so the collection also starts when cleanup is false.
  if (!paths.empty() && d_.retention) startPostDeleteGC(paths);
  base::Log().Info("source deleted", {{"component", "api"}, {"source_id", id}, {"cleanup", cleanup}});
  base::Json out = base::Json::object();
  out["deleted"] = true;
  out["source_id"] = id;
  // Manifest errors don't fail the request, because the delete itself went through; the key
  // appears only when there are some.
  if (!res->ManifestErrors.empty()) out["manifest_errors"] = res->ManifestErrors;
  writeJSON(w, 200, out);
}

void SourceEndpoints::startPostDeleteGC(std::vector<std::string> repo_paths) {
  // Copied to locals so that the task captures the shared pointers and not this object, which may
  // be gone before the task ends.
  auto retention = d_.retention;
  auto clock = d_.clock;
  base::Go(
      base::Context::Background(),
      [retention, clock, repo_paths = std::move(repo_paths)](const base::Context& bg) {
        base::Log().Info("post-delete GC starting",
                         {{"component", "source-delete"}, {"repo_paths", base::JoinList(repo_paths)}});
        // Goes through the injected clock, so a test can move time on instead of waiting.
        clock->Sleep(bg, kPostDeleteGCDelay);
        // The collection removes what the deleted source alone kept alive,
        // at once and without the wait between collections. Blobs younger
        // than the minimum age stay: another device may have uploaded them
        // to a shared repository before its manifest.
        retention::SafetyParams p = retention::DefaultSafetyParams();
        p.MarginBetweenGC = retention::Duration{0};
        p.TrashRetention = retention::Duration{0};
        p.SkipPostBackupCheck = true;
        p.Force = true;
        for (const auto& repo : repo_paths) {
          // A fresh context for each round gives each repository the full limit, whatever the ones
          // before it used. A failed collection is logged and the loop goes on to the next.
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPostDeleteGCLimit);
          auto res = retention->RunGCWithParamsQueued(ctx, repo, p);
          cancel();
          if (!res.ok()) {
            base::Log().Error("GC failed",
                              {{"component", "source-delete"}, {"error", res.error().message()}, {"repo", repo}});
          }
        }
      },
      [](const std::string& what) {
        base::Log().Info("panic", {{"component", "source-delete"}, {"panic", what}});
      });
}

void SourceEndpoints::handleSourceTakeover(http::ResponseWriter& w, http::Request& r, int64_t id) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  auto body = parseJSONBody(r);
  std::string newPath;
  // A body of {} passes: new_path then stays empty and the takeover keeps the source's present
  // path.
  if (!body.ok() || !base::JsonGet(*body, "new_path", &newPath).ok()) {
    return writeError(w, 400, "bad_request", "Invalid JSON");
  }
  if (!d_.sources) return sourceUnavailable(w);
  auto s = d_.sources->Takeover(r.ctx, id, newPath);
  if (!s.ok()) {
    const base::Error& e = s.error();
    if (base::Is(e, source::ErrNotReadOnly)) return writeError(w, 400, "not_read_only", e.message());
    if (base::Is(e, source::ErrOSMismatch)) return writeError(w, 403, "os_mismatch", e.message());
    if (base::Is(e, source::ErrPathConflict)) return writeError(w, 409, "path_conflict", e.message());
    base::Log().Error("takeover failed", {{"component", "api"}, {"source_id", id}, {"error", e.message()}});
    return writeError(w, 500, "internal_error", e.message());
  }
  changed(true);
  base::Log().Info("source takeover completed", {{"component", "api"}, {"source_id", id}, {"new_path", newPath}});
  writeJSON(w, 200, source::ToJson(*s));
}

void SourceEndpoints::handleDiscoverSnapshots(http::ResponseWriter& w, http::Request& r, int64_t id) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  if (!d_.sources) return sourceUnavailable(w);
  auto s = sourceOr404(*d_.sources, w, r, id);
  if (!s) return;
  if (!s->ReadOnly) {
    return writeError(w, 400, "not_read_only", "Snapshot discovery is only available for read-only sources");
  }
  // A local copy of the pointer, which the background task below captures to keep the service
  // alive.
  auto imports = d_.imports;
  if (!imports) return writeError(w, 503, "service_unavailable", "repository import service unavailable");
  // Filled in by the discovery and handed to the enrichment, which needs it next to the source id.
  std::string cloudID;
  auto found = imports->DiscoverSnapshots(r.ctx, id, &cloudID);
  if (!found.ok()) {
    base::Log().Error("discover-snapshots",
                      {{"component", "api"}, {"source_id", id}, {"error", found.error().message()}});
    return writeError(w, 500, "internal_error", "Internal server error");
  }
  base::Json out = base::Json::object();
  out["discovered"] = *found;
  out["source_id"] = id;
  writeJSON(w, 200, out);
  base::Log().Info("discover-snapshots: launching background enrichment",
                   {{"component", "api"}, {"cloud_id", cloudID}, {"discovered", *found}});
  // Detached from the request's cancellation, since the answer is already written and the work
  // goes on after it. The client sees only the number discovered; what the task finds shows up
  // later in the stored data.
  base::Go(base::WithoutCancel(r.ctx), [imports, restore = d_.restoreNotes, id, cloudID](const base::Context& ctx) {
    // Notes come first, but a failed restore is only a warning and doesn't hold back the
    // enrichment.
    if (restore) {
      auto notes = restore(ctx, id);
      if (!notes.ok()) {
        base::Log().Warn("discover-snapshots: restore notes failed",
                         {{"component", "api"}, {"source_id", id}, {"error", notes.error().message()}});
      } else if (notes->imported > 0 || notes->updated > 0) {
        base::Log().Info(
            "discover-snapshots: notes restored",
            {{"component", "api"}, {"source_id", id}, {"imported", notes->imported}, {"updated", notes->updated}});
      }
    }
    imports->EnrichSnapshotsFromManifests(ctx, id, cloudID);
    // Runs last so that it sees whatever the enrichment has stored for the snapshots.
    imports->UpdateSourceStatsFromSnapshots(ctx, id);
  });
}

void SourceEndpoints::handleEnrichSnapshot(http::ResponseWriter& w, http::Request& r, int64_t id) {
  if (r.method != "POST") return writeError(w, 405, "method_not_allowed", "Use POST");
  auto body = parseJSONBody(r);
  int64_t t = 0;
  if (!body.ok() || !base::JsonGet(*body, "snapshot_time", &t).ok()) {
    return writeError(w, 400, "bad_request", "Invalid JSON body");
  }
  // A missing key leaves t at its initial 0, so this one test refuses absent, zero and negative
  // times alike.
  if (t < 1) return writeError(w, 400, "bad_request", "snapshot_time is required");
  if (!d_.sources) return sourceUnavailable(w);
  // Only the existence of the source matters here. Unlike discovery, this route doesn't ask for a
  // read-only source.
  if (!sourceOr404(*d_.sources, w, r, id)) return;
  if (!d_.imports) return writeError(w, 503, "service_unavailable", "repository import service unavailable");
  auto n = d_.imports->EnrichSnapshot(r.ctx, id, t);
  if (!n.ok()) {
    base::Log().Error("enrich-snapshot", {{"component", "api"}, {"source_id", id}, {"error", n.error().message()}});
    return writeError(w, 500, "internal_error", "Internal server error");
  }
  base::Json out = base::Json::object();
  out["enriched"] = *n;
  out["source_id"] = id;
  out["snapshot_time"] = t;
  writeJSON(w, 200, out);
}

void SourceEndpoints::handleSourceCleanupStatus(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method_not_allowed", "Use GET");
  if (!d_.sources) return sourceUnavailable(w);
  base::Json items = base::Json::array();
  int64_t running = 0;
  for (const auto& s : d_.sources->GetCleanupStatuses()) {
    // The comparison adds 1 or 0, so with two clean-ups of which one is running, items holds two
    // entries and running is 1. With none, items is an empty array and not null.
    running += s.Status == "running";
    items.push_back(source::ToJson(s));
  }
  base::Json out = base::Json::object();
  out["items"] = std::move(items);
  out["running"] = running;
  writeJSON(w, 200, out);
}

}  // namespace tarnel::api
