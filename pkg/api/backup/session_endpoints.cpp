/*
 * Serves the read-only HTTP routes for backup sessions: a filtered page, one session by id, and
 * statistics. The handlers share only the injected deps and keep nothing between requests. Each
 * one passes available() before it touches the service, then writes the result as JSON or turns
 * the service's error into an HTTP error.
 */
#include "pkg/api/backup/session_endpoints.h"

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/session/session.h"

namespace tarnel::api {

namespace {
constexpr std::string_view kByIDPrefix = "/api/v1/sessions/";
}

// On false the 503 is already written, so the caller must return without writing again.
bool SessionEndpoints::available(http::ResponseWriter& w) {
  if (d_.sessions) return true;
  writeError(w, 503, "service_unavailable", "session service not available");
  return false;
}

void SessionEndpoints::handleSessions(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "only GET is supported");
    return;
  }
  if (!available(w)) return;
  // The store applies the bounds of limit and offset.
  session::ListSessionsOptions opts;
  opts.SourceID = int64FromQuery(r, "source_id");
  opts.Status = r.Query("status");
  opts.Trigger = r.Query("trigger");
  opts.Limit = intFromQuery(r, "limit", 20);
  opts.Offset = intFromQuery(r, "offset", 0);
  auto page = d_.sessions->ListSessions(r.ctx, opts);
  if (!page.ok()) {
    writeError(w, 500, "internal_error", page.error().message());
    return;
  }
  writeJSON(w, 200, session::ToJson(*page));
}

void SessionEndpoints::handleSessionByID(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.DecodedPath();
  // The size test keeps substr in range; a path that is just the prefix gives an empty id.
  const std::string id = path.size() > kByIDPrefix.size() ? path.substr(kByIDPrefix.size()) : std::string();
  // Runs before the method check, so a POST to the bare prefix gets 400, not 405.
  if (id.empty()) {
    writeError(w, 400, "bad_request", "session id is required");
    return;
  }
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "only GET is supported");
    return;
  }
  if (!available(w)) return;
  auto s = d_.sessions->GetSession(r.ctx, id);
  if (!s.ok()) {
    writeError(w, 404, "not_found", s.error().message());
    return;
  }
  writeJSON(w, 200, session::ToJson(*s));
}

// The method is not checked: a POST is answered like a GET.
void SessionEndpoints::handleSessionStats(http::ResponseWriter& w, http::Request& r) {
  if (!available(w)) return;
  auto stats = d_.sessions->GetSessionStats(r.ctx, int64FromQuery(r, "source_id"), intFromQuery(r, "days", 30));
  if (!stats.ok()) {
    writeError(w, 500, "internal_error", stats.error().message());
    return;
  }
  writeJSON(w, 200, session::ToJson(*stats));
}

}  // namespace tarnel::api
