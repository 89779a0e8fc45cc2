/*
 * Holds the two request helpers that need the full jsonrec Reader, which the header only forward
 * declares.
 */
#include "pkg/api/maintenance/maintenance_helpers.h"

#include "pkg/api/request_helpers.h"
#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::api::maintenance {

bool requireBodyRead(http::ResponseWriter& w, const jsonrec::Reader& rd) { return requireBodyRead(w, rd.status()); }

std::optional<std::string> repoPathFromQueryOrBody(http::ResponseWriter& w, http::Request& r) {
  std::string repoPath = r.Query("repo_path");
  // The query wins: a POST that also names a path there never has its body parsed. An absent body
  // key leaves repoPath empty for the check below.
  if (repoPath.empty() && r.method == "POST") {
    auto body = parseJSONBody(r);
    if (!body.ok() || !jsonrec::Reader(*body).Get("repo_path", &repoPath).ok()) {
      writeError(w, 400, "bad_request", "Invalid JSON");
      return std::nullopt;
    }
  }
  if (repoPath.empty()) {
    writeError(w, 400, "bad_request", "repo_path is required");
    return std::nullopt;
  }
  return repoPath;
}

}  // namespace tarnel::api::maintenance
