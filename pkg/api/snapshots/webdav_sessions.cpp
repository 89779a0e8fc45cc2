// The WebDAV family's endpoints (see webdav_sessions.h).
#include "pkg/api/snapshots/webdav_sessions.h"

#include <cstdlib>
#include <optional>

#include "pkg/api/redact.h"
#include "pkg/api/webdav/webdav.h"
#include "pkg/base/clock.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"

namespace tarnel::api {

namespace {
// Added to the clock's time when a session is created. The expires_in answer spells the same span
// in seconds as a literal, 4 * 3600 = 14400, so the two must change together.
constexpr base::Duration kWebDAVSessionLifetime = std::chrono::hours(4);
}

// A session is stored only after the method, the body and both ids have passed and a token exists,
// so a refused request leaves nothing in the table. The ids are not looked up here; they are first
// used when Tree opens the file system.
void WebDAVEndpoints::Session(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Use POST to create a WebDAV session");
    return;
  }
  auto body = readJSON(r);
  // Tells "not given" from "not usable": an absent or null key yields 0, a wrong type or a number
  // too large yields nullopt. It dereferences body, so it may be called only after the ok and
  // is_object check below.
  auto field = [&](const char* k) -> std::optional<int64_t> {
    if (!body->contains(k) || (*body)[k].is_null()) return int64_t{0};
    const auto& v = (*body)[k];
    // Unsigned first: the JSON library counts them as integers too.
    if (v.is_number_unsigned()) {
      // The range check comes before the cast: 9223372036854775808, one above INT64_MAX, is
      // refused instead of turning negative.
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
  d_.sessions->addWebDAVSession(*token, webdavSession{*sid, *snap, d_.clock->Now().Add(kWebDAVSessionLifetime)});
  // The scheme of the listener the request came on: the plain loopback
  // listener of a TLS server cannot answer https.
  const std::string scheme = r.tls ? "https" : "http";
  std::string host = r.host;
  if (host.empty()) {
    // Without a Host header: loopback on the port the request came to (the
    // main port when that is unknown).
    int port = d_.server->Port();
    if (r.conn) {
      if (auto hp = http::SplitHostPort(r.conn->local_addr)) port = std::atoi(hp->second.c_str());
    }
    host = base::Format("127.0.0.1:%d", port);
  }
  base::Json j = base::Json::object();
  j["expires_in"] = "14400";
  j["session_id"] = *token;
  j["url"] = base::Format("%s://%s/webdav/%s/", scheme, host, *token);
  writeJSON(w, 200, j);
}

// The token is checked before the file system is opened, so a bad session gets 401 even where a
// valid one would get 503.
void WebDAVEndpoints::Tree(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (rest.rfind("/webdav/", 0) == 0) rest.remove_prefix(8);
  // Without a further slash find gives npos and substr takes all that is left: "/webdav/abc"
  // yields "abc", while "/webdav/" yields an empty token and a 400.
  std::string token(rest.substr(0, rest.find('/')));
  if (token.empty()) {
    http::Error(w, "invalid webdav path, expected /webdav/{sessionToken}/...", 400);
    return;
  }
  webdavSession session;
  switch (d_.sessions->checkWebDAVSession(token, &session)) {
    case WebDAVSessionTable::Check::kUnknown: http::Error(w, "unauthorized: invalid session", 401); return;
    case WebDAVSessionTable::Check::kExpired: http::Error(w, "unauthorized: session expired", 401); return;
    case WebDAVSessionTable::Check::kValid: break;
  }
  auto fs = d_.openFS ? d_.openFS(session.SourceID, session.SnapshotTime) : nullptr;
  if (!fs) {
    http::Error(w, "snapshot browsing is not available", 503);
    return;
  }
  webdav::Handler h;
  h.Prefix = "/webdav/" + token;
  h.FileSystem = std::move(fs);
  // A lock table for this request alone: locks succeed and hold nothing.
  h.Locks = std::make_shared<webdav::LockTable>(d_.clock);
  // The path contains the session token, which is the credential, so it is redacted before it
  // reaches the log.
  h.Logger = [](const http::Request& req, const base::Error& err) {
    base::Log().Info(
        "webdav error",
        {{"component", "webdav"}, {"error", err}, {"path", redactRequestPath(req.path)}, {"method", req.method}});
  };
  h.ServeHTTP(w, r);
}

}  // namespace tarnel::api
