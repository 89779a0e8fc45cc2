// WebDAV browsing sessions: the session endpoint and the token check of the
// /webdav/ tree. The URL is the credential: its path carries a random
// session token valid for 4 hours from creation.
#include "pkg/api/server.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace tarnel::api {

namespace {
constexpr base::Duration kWebDAVSessionLifetime = std::chrono::hours(4);
}

void Server::handleWebDAVSession(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST to create a WebDAV session");
    return;
  }
  auto body = readJSON(r);
  auto field = [&](const char* k) -> std::optional<int64_t> {
    if (!body->contains(k) || (*body)[k].is_null()) return int64_t{0};
    const auto& v = (*body)[k];
    // Unsigned first: the JSON library counts them as integers too.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
      return std::nullopt;
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
  };
  if (!body.ok() || !body->is_object()) {
    writeError(w, 400, "bad_request", "Invalid request body");
    return;
  }
  auto sid = field("source_id"), snap = field("snapshot_time");
  if (!sid || !snap) {
    writeError(w, 400, "bad_request", "Invalid request body");
    return;
  }
  if (*sid == 0 || *snap == 0) {
    writeError(w, 400, "bad_request", "source_id and snapshot_time are required");
    return;
  }
  auto token = generateToken();
  if (!token.ok()) {
    writeError(w, 500, "token_failed", "Failed to generate session token");
    return;
  }
  {
    std::lock_guard lk(mu_);
    webdavTokens_[*token] = webdavSession{*sid, *snap, now().Add(kWebDAVSessionLifetime)};
  }
  const std::string scheme = (IsTLS() || r.tls) ? "https" : "http";
  const std::string host = r.host.empty() ? base::Format("127.0.0.1:%d", Port()) : r.host;
  base::Json j = base::Json::object();
  j["expires_in"] = "14400";
  j["session_id"] = *token;
  j["url"] = base::Format("%s://%s/webdav/%s/", scheme, host, *token);
  writeJSON(w, 200, j);
}

void Server::handleWebDAV(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (rest.rfind("/webdav/", 0) == 0) rest.remove_prefix(8);
  std::string token(rest.substr(0, rest.find('/')));
  if (token.empty()) {
    http::Error(w, "invalid webdav path, expected /webdav/{sessionToken}/...", 400);
    return;
  }
  {
    std::lock_guard lk(mu_);
    auto it = webdavTokens_.find(token);
    if (it == webdavTokens_.end()) {
      http::Error(w, "unauthorized: invalid session", 401);
      return;
    }
    if (it->second.ExpiresAt < now()) {
      webdavTokens_.erase(it);
      http::Error(w, "unauthorized: session expired", 401);
      return;
    }
  }
  // The read-only snapshot file system that serves the session's tree is
  // not part of this program yet.
  http::Error(w, "snapshot browsing is not available", 503);
}

}  // namespace tarnel::api
