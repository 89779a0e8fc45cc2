/*
 * Writes the JSON answers of the handlers, reads their request bodies, and judges where a request
 * comes from. The error writers build the envelope and pass it through writeJSON to writeJSONText,
 * the one place that sends headers, status and body. The origin and peer checks are plain
 * comparisons on the request's text, apart from isDirectlyLocal, which also asks the connection
 * who owns the client's socket. The functions keep no state between calls.
 */
#include "pkg/api/http/helpers.h"

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace tarnel::api::http {

namespace {
// Host of "host:port", or the whole text when it does not split.
std::string HostOf(std::string_view hostport) {
  if (auto split = SplitHostPort(hostport)) return split->first;
  return std::string(hostport);
}
}  // namespace

void writeJSON(ResponseWriter& w, int status, const base::Json& value) {
  writeJSONText(w, status, base::JsonEncode(value));
}

void writeJSONText(ResponseWriter& w, int status, std::string body) {
  // Headers have to be set before WriteHeader, which sends them along with the status.
  w.header().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  std::string_view sent = message;
  // The cause goes to the log and the client gets a fixed text, so internal details stay on the
  // server. Statuses below 400 are not logged at all.
  if (status >= 500) {
    base::Log().Error("server error", {{"component", "api"}, {"status", status}, {"code", code}, {"error", message}});
    sent = "Internal server error";
  } else if (status >= 400) {
    base::Log().Warn("client error", {{"component", "api"}, {"status", status}, {"code", code}, {"message", message}});
  }
  base::Json inner = base::Json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::string(sent);
  base::Json env = base::Json::object();
  env["error"] = std::move(inner);
  writeJSON(w, status, env);
}

void writeErrorRetryAfter(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                          base::Duration retryAfter) {
  if (retryAfter <= base::Duration(0)) return writeError(w, status, code, message);
  // Rounded up so that a client does not come back too early: 1.2 s becomes 2, and a positive wait
  // never becomes 0.
  const int64_t secs = std::chrono::ceil<std::chrono::seconds>(retryAfter).count();
  base::Log().Warn(
      "client error",
      {{"component", "api"}, {"status", status}, {"code", code}, {"message", message}, {"retry_after_seconds", secs}});
  base::Json inner = base::Json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::string(message);
  inner["retry_after_seconds"] = secs;
  base::Json env = base::Json::object();
  env["error"] = std::move(inner);
  // Must come before writeJSON, which sends the headers.
  w.header().Set("Retry-After", std::to_string(secs));
  writeJSON(w, status, env);
}

base::Result<base::Json> readJSON(Request& r) {
  constexpr size_t kLimit = 1 << 20;
  // A declared length past the limit is refused before any of it is read.
  if (r.content_length > static_cast<int64_t>(kLimit)) return base::Error(ErrBodyTooLarge);
  std::string data;
  if (r.body) {
    char buf[16384];
    while (data.size() < kLimit) {
      // Asks for no more than the room left, so data can reach 1 MiB but not pass it, even when
      // the declared length was missing or too small.
      size_t want = std::min(sizeof(buf), kLimit - data.size());
      auto n = r.body->Read(buf, want);
      if (!n.ok()) return n.error();
      // Zero bytes mean the end of the body.
      if (*n == 0) break;
      data.append(buf, *n);
    }
  }
  return base::JsonParse(data);
}

std::string getClientIP(const Request& r, bool trust_proxy) {
  // A client can put anything in these headers, so they count only when the caller says a proxy
  // sets them.
  if (trust_proxy) {
    if (auto real = r.header.Get("X-Real-IP"); !real.empty()) return std::string(real);
    if (auto fwd = r.header.Get("X-Forwarded-For"); !fwd.empty()) {
      // Without a comma, find gives npos and substr keeps the whole value.
      return std::string(base::TrimSpace(fwd.substr(0, fwd.find(','))));
    }
  }
  return HostOf(r.remote_addr);
}

bool isLoopbackPeer(const Request& r) {
  std::string host = HostOf(r.remote_addr);
  return host == "127.0.0.1" || host == "::1";
}

bool isDirectlyLocal(const Request& r) {
  // Either header shows that the request was passed on, in which case a loopback peer would be the
  // proxy and not the client.
  if (!r.header.Get("X-Forwarded-For").empty() || !r.header.Get("X-Real-IP").empty()) return false;
  std::string host = HostOf(r.host);
  // A page opened under a foreign name that resolves to loopback sends that name in Host, so it is
  // refused although its peer is local.
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  if (!isLoopbackPeer(r)) return false;
  // Other users of this machine reach loopback too; only our own user's
  // sockets count as local.
  return r.conn && r.conn->peer_is_same_user && r.conn->peer_is_same_user();
}

bool isStateChangingMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool isLocalhostOrigin(std::string_view origin) {
  for (std::string_view p :
       {"http://127.0.0.1:", "http://localhost:", "http://[::1]:", "https://localhost:", "https://127.0.0.1:"}) {
    if (origin.substr(0, p.size()) == p) return true;
  }
  return origin == "http://localhost" || origin == "https://localhost" || origin == "http://127.0.0.1" ||
         origin == "https://127.0.0.1";
}

bool isListenerOrigin(std::string_view origin, const std::vector<ListenerAddr>& listeners) {
  bool tls;
  if (origin.substr(0, 7) == "http://") {
    tls = false;
    origin.remove_prefix(7);
  } else if (origin.substr(0, 8) == "https://") {
    tls = true;
    origin.remove_prefix(8);
  } else {
    return false;
  }
  std::string_view host;
  // None of the three names is a prefix of another, so at most one matches. What follows the name
  // must be empty or a port, which rules out longer host names.
  for (std::string_view h : {"localhost", "127.0.0.1", "[::1]"}) {
    if (origin.substr(0, h.size()) == h) host = h;
  }
  if (host.empty()) return false;
  origin.remove_prefix(host.size());
  int port = tls ? 443 : 80;
  if (!origin.empty()) {
    // A colon and one to five digits. The largest value is 99999, so the sum below cannot overflow
    // an int.
    if (origin[0] != ':' || origin.size() < 2 || origin.size() > 6) return false;
    port = 0;
    for (char c : origin.substr(1)) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
  }
  for (const auto& l : listeners) {
    if (l.tls == tls && l.port == port && port > 0) return true;
  }
  return false;
}

bool isSimpleFormContentType(std::string_view content_type) {
  // Cuts the parameters off: "text/plain; charset=utf-8" is compared as "text/plain".
  std::string_view media = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  for (std::string_view t : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data"}) {
    if (EqualFold(media, t)) return true;
  }
  return false;
}

base::Result<std::string> generateToken() {
  auto b = base::RandomBytes(32);
  // If the random source fails, the caller gets the error and no token.
  if (!b.ok()) return base::Error::Wrap("read random bytes", b.error());
  return base::HexEncode(*b);
}

}  // namespace tarnel::api::http
