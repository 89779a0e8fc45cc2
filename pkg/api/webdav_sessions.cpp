// The WebDAV family's endpoints (see webdav_sessions.h).
#include "pkg/api/webdav_sessions.h"

#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace tarnel::api {

namespace {
// Session reports this lifetime to the client as the literal 14400 (4 * 3600 seconds), so the two
// must change together.
constexpr base::Duration kWebDAVSessionLifetime = std::chrono::hours(4);
}

void WebDAVEndpoints::Session(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST to create a WebDAV session");
    return;
  }
  auto body = readJSON(r);
  // A missing or null field reads as 0 and is reported below as required, while nullopt marks a
  // value that does not fit: a string, 1.5, or 9223372036854775808, one above INT64_MAX.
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
  // The field lambda dereferences body, so this check has to come before its first call. Valid
  // JSON that is not an object, such as an array, is refused here too.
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
  // The entry is stored before the URL is sent, because Tree looks the token up in this same
  // table.
  d_.sessions->addWebDAVSession(*token, webdavSession{*sid, *snap, d_.clock->Now().Add(kWebDAVSessionLifetime)});
  // TLS on either the server or this request gives an https URL. An empty request host falls back
  // to loopback with the server's own port.
  const std::string scheme = (d_.server->IsTLS() || r.tls) ? "https" : "http";
  const std::string host = r.host.empty() ? base::Format("127.0.0.1:%d", d_.server->Port()) : r.host;
  base::Json j = base::Json::object();
  j["expires_in"] = "14400";
  j["session_id"] = *token;
  j["url"] = base::Format("%s://%s/webdav/%s/", scheme, host, *token);
  writeJSON(w, 200, j);
}

void WebDAVEndpoints::Tree(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (rest.rfind("/webdav/", 0) == 0) rest.remove_prefix(8);
  // For "/webdav/abc/dir/f" this yields "abc". Without a further slash, find returns npos and
  // substr takes the whole rest; "/webdav//f" yields an empty token and so a 400.
  std::string token(rest.substr(0, rest.find('/')));
  if (token.empty()) {
    http::Error(w, "invalid webdav path, expected /webdav/{sessionToken}/...", 400);
    return;
  }
  switch (d_.sessions->checkWebDAVSession(token)) {
    case WebDAVSessionTable::Check::kUnknown: http::Error(w, "unauthorized: invalid session", 401); return;
    case WebDAVSessionTable::Check::kExpired: http::Error(w, "unauthorized: session expired", 401); return;
    case WebDAVSessionTable::Check::kValid: break;
  }
  // The read-only snapshot file system that serves the session's tree is
  // not part of this program yet.
  http::Error(w, "snapshot browsing is not available", 503);
}

}  // namespace tarnel::api
