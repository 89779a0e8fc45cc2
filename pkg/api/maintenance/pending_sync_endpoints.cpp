/*
 * Answers the requests on failed uploads that wait for a retry. handlePendingSyncs takes the
 * action from the path and passes the request to one handler, which checks the method and the
 * input before it looks for a service. Reads, pausing and resuming go to d_.syncs, while both
 * kinds of retry go to the patrol, fetched anew for each request. The handlers write their own
 * answer on every path, so a caller has nothing to add after they return.
 */
#include "pkg/api/maintenance/pending_sync_endpoints.h"

#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/domain/jsonrec/jsonrec.h"
#include "pkg/domain/patrol/patrol.h"
#include "pkg/domain/sync/service.h"
#include "pkg/domain/sync/sync.h"

namespace tarnel::api {

namespace {

// The closing slash matters: the bare path /api/v1/pending-syncs is one character shorter, doesn't
// match, and so leaves the action empty, which means the list.
constexpr std::string_view kPendingSyncsPrefix = "/api/v1/pending-syncs/";

}  // namespace

// A handler calls this once and keeps the result in a local variable, so the null check and the
// later call see the same object, which also stays alive until the handler is done.
std::shared_ptr<patrol::Service> PendingSyncEndpoints::patrol() const { return maintenance::readLate(d_.patrol); }

// Matches everything after the prefix as one word: "/api/v1/pending-syncs/retry" gives "retry",
// while ".../list/x" gives "list/x" and ends in the 404. The method is left to the handlers, so an
// unknown action is a 404 for any method.
void PendingSyncEndpoints::handlePendingSyncs(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.DecodedPath();
  std::string action;
  if (path.size() >= kPendingSyncsPrefix.size() &&
      path.compare(0, kPendingSyncsPrefix.size(), kPendingSyncsPrefix) == 0) {
    action = path.substr(kPendingSyncsPrefix.size());
  }
  if (action.empty() || action == "list") return listPendingSyncs(w, r);
  if (action == "summary") return pendingSyncsSummary(w, r);
  if (action == "retry") return retryPendingSync(w, r);
  if (action == "retry-snapshot") return retrySnapshotSync(w, r);
  if (action == "pause") return pauseOrResume(w, r, true);
  if (action == "resume") return pauseOrResume(w, r, false);
  if (action == "paused-repos") return listPausedRepos(w, r);
  writeError(w, 404, "not_found", "Unknown pending-syncs endpoint");
}

void PendingSyncEndpoints::listPendingSyncs(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r)) return;
  const int64_t sourceID = parsePathID(r.Query("source_id")).first;
  int limit = intFromQuery(r, "limit", 50);
  // A limit out of range falls back to 50 and isn't cut to the nearest bound: limit=500 gives 50
  // entries, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  int offset = intFromQuery(r, "offset", 0);
  if (offset < 0) offset = 0;
  // The empty answer has the same two keys as a filled page, so a client needs no special case for
  // an absent service.
  if (!d_.syncs) {
    writeJSON(w, 200, base::Json{{"items", base::Json::array()}, {"total", 0}});
    return;
  }
  auto page = d_.syncs->ListPendingSyncs(r.ctx, sourceID, r.Query("status"), limit, offset);
  if (!page.ok()) {
    writeError(w, 500, "internal_error", page.error().message());
    return;
  }
  // The page is written as text, without a document per entry: the list is
  // polled by the web interface and read by scripts.
  std::string body;
  // Room for the frame and about 256 bytes per entry, 12,864 bytes for a page of 50. It only saves
  // reallocations; a longer text still fits, as the string grows.
  body.reserve(64 + page->Items.size() * 256);
  // The writer appends to body through this pointer, so body may be moved away only after the
  // closing EndObject.
  base::JsonWriter out(&body);
  out.BeginObject().Key("items").BeginArray();
  for (const auto& p : page->Items) sync::WriteJson(out, p);
  out.EndArray().Key("total").Int(page->Total).EndObject();
  writeJSONText(w, 200, std::move(body));
}

void PendingSyncEndpoints::pendingSyncsSummary(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r)) return;
  if (!d_.syncs) {
    // A summary built by default has every count at zero, which keeps the shape of the answer the
    // same without the service.
    writeJSON(w, 200, sync::ToJson(sync::PendingSyncSummary{}));
    return;
  }
  auto s = d_.syncs->PendingSyncsSummary(r.ctx);
  if (!s.ok()) {
    writeError(w, 500, "internal_error", s.error().message());
    return;
  }
  writeJSON(w, 200, sync::ToJson(*s));
}

// Retries one entry or all of them. The body is read before the patrol is looked up, so a
// malformed body is a 400 even while there is no patrol.
void PendingSyncEndpoints::retryPendingSync(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t id = 0;
  if (!maintenance::requireBodyRead(w, jsonrec::Reader(*body).Get("id", &id))) return;
  auto p = patrol();
  if (!p) {
    writeError(w, 503, "service_unavailable", "Patrol service not available");
    return;
  }
  // The id stays 0 when the body doesn't have it, so "{}" retries everything, and so does a
  // negative id. A client that means one entry has to send a positive id.
  if (id <= 0) {
    auto n = p->RetryAllPendingSyncs(r.ctx);
    if (!n.ok()) {
      writeError(w, 500, "retry_failed", n.error().message());
      return;
    }
    writeJSON(w, 200, base::Json{{"status", "retry_started"}, {"retried", *n}});
    return;
  }
  // A refusal to retry a single entry is the client's error, a 400 with the patrol's reason. The
  // retry of all entries above names no entry, so its failure is a 500.
  if (auto st = p->RetryPendingSync(r.ctx, id); !st.ok()) {
    writeError(w, 400, "retry_failed", st.message());
    return;
  }
  writeJSON(w, 200, base::Json{{"status", "retry_started"}, {"id", id}});
}

void PendingSyncEndpoints::retrySnapshotSync(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t sourceID = 0;
  std::string repoPath, snapshotTS;
  if (!maintenance::requireBodyRead(w, jsonrec::Reader(*body)
                                           .Get("source_id", &sourceID)
                                           .Get("repo_path", &repoPath)
                                           .Get("snapshot_timestamp", &snapshotTS))) {
    return;
  }
  // Fields left out keep their zero or empty start value, so this one check covers both the absent
  // and the empty ones.
  if (sourceID <= 0 || repoPath.empty() || snapshotTS.empty()) {
    writeError(w, 400, "bad_request", "source_id, repo_path and snapshot_timestamp are required");
    return;
  }
  auto p = patrol();
  if (!p) {
    writeError(w, 503, "service_unavailable", "Patrol service not available");
    return;
  }
  auto rec = p->RetrySnapshotSync(r.ctx, sourceID, repoPath, snapshotTS);
  if (!rec.ok()) {
    writeError(w, 400, "retry_failed", rec.error().message());
    return;
  }
  // The client named the snapshot by source, repository and timestamp; the id tells it which
  // record now carries the retry.
  writeJSON(w, 200, base::Json{{"status", "retry_started"}, {"id", rec->ID}});
}

// Serves both actions, which differ only in the service call and the words of the answer. The
// input is checked before the service, so an incomplete body is a 400 even where a complete one
// would be a 503.
void PendingSyncEndpoints::pauseOrResume(http::ResponseWriter& w, http::Request& r, bool pause) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  int64_t sourceID = 0;
  std::string repoPath;
  if (!maintenance::requireBodyRead(w,
                                    jsonrec::Reader(*body).Get("source_id", &sourceID).Get("repo_path", &repoPath))) {
    return;
  }
  if (sourceID <= 0 || repoPath.empty()) {
    writeError(w, 400, "bad_request", "source_id and repo_path are required");
    return;
  }
  if (!d_.syncs) {
    writeError(w, 503, "service_unavailable", "Sync service not available");
    return;
  }
  auto st = pause ? d_.syncs->Pause(r.ctx, sourceID, repoPath) : d_.syncs->Resume(r.ctx, sourceID, repoPath);
  if (!st.ok()) {
    writeError(w, 500, pause ? "pause_failed" : "resume_failed", st.message());
    return;
  }
  writeJSON(w, 200,
            base::Json{{"status", pause ? "paused" : "resumed"}, {"source_id", sourceID}, {"repo_path", repoPath}});
}

// Has two forms of answer: source_ids gives an object of lists keyed by source, source_id a plain
// list. When both are sent, source_ids wins. Without the sync service, either form gets the plain
// empty list.
void PendingSyncEndpoints::listPausedRepos(http::ResponseWriter& w, http::Request& r) {
  if (!maintenance::requireGet(w, r)) return;
  if (!d_.syncs) {
    writeJSON(w, 200, base::Json{{"paused_repos", base::Json::array()}});
    return;
  }
  if (const std::string ids = r.Query("source_ids"); !ids.empty()) {
    std::vector<int64_t> list;
    std::string_view rest = ids;
    // Cuts the list at its commas and skips what isn't a positive number. For "1,x,, 2,9" it
    // collects 1, 2 and 9. At the last piece comma is npos, so substr takes the whole rest and the
    // loop ends before remove_prefix, where npos + 1 would wrap to 0 and the loop would never
    // finish.
    while (true) {
      const size_t comma = rest.find(',');
      if (int64_t id = parsePathID(base::TrimSpace(rest.substr(0, comma))).first; id > 0) list.push_back(id);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    auto m = d_.syncs->ListAllPausedRepos(r.ctx, list);
    if (!m.ok()) {
      writeError(w, 500, "internal_error", m.error().message());
      return;
    }
    // Made an object explicitly, so that no paused repository at all is written as {} and not as
    // null.
    base::Json by = base::Json::object();
    for (const auto& [id, paths] : *m) by[std::to_string(id)] = paths;
    writeJSON(w, 200, base::Json{{"paused_repos_by_source", by}});
    return;
  }
  const int64_t sourceID = parsePathID(r.Query("source_id")).first;
  if (sourceID <= 0) {
    writeError(w, 400, "bad_request", "source_id or source_ids is required");
    return;
  }
  auto paths = d_.syncs->ListPausedRepos(r.ctx, sourceID);
  if (!paths.ok()) {
    writeError(w, 500, "internal_error", paths.error().message());
    return;
  }
  writeJSON(w, 200, base::Json{{"paused_repos", *paths}});
}

}  // namespace tarnel::api
