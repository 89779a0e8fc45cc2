// The global search family's endpoint (see search_endpoints.h).
#include "pkg/api/snapshots/search_endpoints.h"

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::api {

void SearchEndpoints::GlobalSearch(http::ResponseWriter& w, http::Request& r) {
  snapshot::GlobalSearchRequest req;
  req.SourceID = int64FromQuery(r, "source_id");
  if (req.SourceID == 0) return writeError(w, 400, "bad_request", "source_id is required");
  // Trimming comes before the empty test, so a query of blanks is refused.
  req.Query = std::string(base::TrimSpace(r.Query("q")));
  if (req.Query.empty()) return writeError(w, 400, "bad_request", "q is required");
  if (!d_.snapshots) return writeError(w, 503, "service_unavailable", "snapshot service unavailable");

  req.Limit = int64FromQuery(r, "limit");
  // Out-of-range limits are corrected, not refused: -1 becomes 50 and 1000 becomes 200.
  if (req.Limit <= 0) req.Limit = 50;
  if (req.Limit > 200) req.Limit = 200;
  req.Offset = std::max<int64_t>(int64FromQuery(r, "offset"), 0);
  req.IncludeDeleted = flagFromQuery(r, "include_deleted");
  // Without deleted files one snapshot is enough, and max_snapshots is ignored. With them, 0
  // becomes 12 and 100 becomes 60.
  req.MaxSnapshots = 1;
  if (req.IncludeDeleted) {
    req.MaxSnapshots = int64FromQuery(r, "max_snapshots");
    if (req.MaxSnapshots <= 0) req.MaxSnapshots = 12;
    if (req.MaxSnapshots > 60) req.MaxSnapshots = 60;
  }
  req.RepoPath = r.Query("repo");

  auto [ctx, cancel] = base::WithTimeout(r.ctx, req.IncludeDeleted ? d_.deletedDeadline : d_.deadline);
  auto page = d_.snapshots->SearchGlobal(ctx, req);
  // Has to be read before cancel(), which ends the context itself: read later, it would turn every
  // failure into a 504.
  const bool ended = ctx.Done();
  cancel();
  if (!page.ok()) {
    // Also true when the request's own context was cancelled, so a client that left counts as a
    // timeout.
    if (ended) return writeError(w, 504, "timeout", "search timed out");
    base::Log().Error("global search", {{"component", "api"}, {"source_id", req.SourceID}, {"error", page.error()}});
    return writeError(w, 500, "internal_error", "global search failed");
  }
  writeJSON(w, 200, snapshot::ToJson(*page));
}

}  // namespace tarnel::api
