/*
 * Runs the middleware without a network: each test wraps a trivial handler, feeds it a hand-built
 * request and inspects what a RecordingWriter received. The body "ok" shows that the request
 * reached the wrapped handler, and its absence that the middleware answered alone. The behaviour
 * is laid out in tables whose neighbouring rows often differ in one input, so a failing row points
 * at the condition that broke. The development-mode test changes the process environment, while
 * the CORS table passes its own mode function and does not depend on it.
 */
#include "pkg/api/http/middleware.h"

#include <gtest/gtest.h>

#include "pkg/api/http/helpers.h"

namespace tarnel::api::http {
namespace {

// Writes without calling WriteHeader, so the 200 expected in the tables is the implicit status.
Handler Ok() {
  return [](ResponseWriter& w, Request&) { (void)w.Write("ok"); };
}

// The peer is a LAN address, so these requests do not look local.
Request Remote(std::string method, std::string target) {
  Request r = NewRequest(std::move(method), std::move(target));
  r.host = "nas.local:9275";
  r.remote_addr = "192.168.1.7:5555";
  return r;
}

TEST(SecurityHeaders, PolicyOnlyOnPagePaths) {
  auto h = withSecurityHeaders(std::string(kContentSecurityPolicy), Ok());
  struct Case {
    std::string path;
    bool csp;
    // Empty means that the request carries no Sec-Fetch-Mode header at all.
    std::string fetchMode = "";
  };
  // "/health" appears three times because only the navigation gets the policy, and "/healthz"
  // shows that the exception is an exact match, not a prefix.
  const std::vector<Case> cases = {
      {"/", true},
      {"/settings", true},
      {"/sources/12", true},
      {"/index.html", false},
      {"/assets/a.js", false},
      {"/health", false},
      // A browser opening the health page gets the interface with its policy.
      {"/health", true, "navigate"},
      {"/health", false, "cors"},
      {"/api/v1/status", false},
      {"/api/", false},
      {"/healthz", true},
  };
  for (const auto& [path, csp, mode] : cases) {
    auto r = Remote("GET", path);
    if (!mode.empty()) r.header.Set("Sec-Fetch-Mode", mode);
    RecordingWriter w;
    h(w, r);
    EXPECT_EQ(w.sent_header().Has("Content-Security-Policy"), csp) << path;
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(w.sent_header().Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(w.sent_header().Get("Referrer-Policy"), "strict-origin-when-cross-origin") << path;
    EXPECT_EQ(w.sent_header().Get("Permissions-Policy"), "geolocation=(), microphone=(), camera=()") << path;
  }
  // Pins the length of the policy: an edit that changes its size must be repeated here, while one
  // of equal length goes unnoticed.
  EXPECT_EQ(kContentSecurityPolicy.size(), 222u);
}

TEST(CORS, Table) {
  struct Case {
    std::string name;
    std::string method;
    std::string origin;
    bool dev;
    int status;
    bool allow;
    bool vary;
  };
  // An origin that is not allowed still gets 200 and the handler's body. Only the Access-Control
  // headers are withheld, and it is the browser that then keeps the answer from the page.
  const std::vector<Case> cases = {
      {"preflight without origin", "OPTIONS", "", false, 204, false, false},
      {"preflight allowed", "OPTIONS", "http://localhost:5173", true, 204, true, true},
      {"localhost origin outside dev mode", "GET", "http://localhost:5173", false, 200, false, true},
      {"foreign origin in dev mode", "GET", "https://evil.example", true, 200, false, true},
      {"allowed GET", "GET", "http://127.0.0.1:5173", true, 200, true, true},
      {"no origin", "POST", "", true, 200, false, false},
  };
  for (const auto& c : cases) {
    auto h = withCORS(Ok(), [dev = c.dev] { return dev; });
    auto r = Remote(c.method, "/api/v1/x");
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    RecordingWriter w;
    h(w, r);
    const auto& hd = w.sent_header();
    EXPECT_EQ(w.status(), c.status) << c.name;
    // Only the preflight rows expect 204, and their empty body proves that the wrapped handler was
    // not run.
    EXPECT_EQ(w.body().empty(), c.status == 204) << c.name;
    // The exact origin is echoed, not "*", which browsers reject together with credentials.
    EXPECT_EQ(hd.Get("Access-Control-Allow-Origin"), c.allow ? c.origin : "") << c.name;
    EXPECT_EQ(hd.Has("Access-Control-Allow-Credentials"), c.allow) << c.name;
    if (c.allow) {
      EXPECT_EQ(hd.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(hd.Get("Access-Control-Allow-Headers"), "Content-Type, X-Tarnel-Token, X-Session-Token");
    }
    EXPECT_EQ(hd.Get("Vary"), c.vary ? "Origin" : "") << c.name;
  }
}

TEST(CORS, DevModeFromEnvironmentIsExact) {
  for (auto [value, want] :
       std::vector<std::pair<const char*, bool>>{{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}}) {
    setenv("TARNEL_DEV", value, 1);
    EXPECT_EQ(DevModeFromEnv(), want) << value;
  }
  // With the variable gone, getenv returns null, which must read as off.
  unsetenv("TARNEL_DEV");
  EXPECT_FALSE(DevModeFromEnv());
}

TEST(RequireHTTPS, RedirectsEverythingButTLSLocalAndTrustedProxy) {
  struct Case {
    std::string name;
    bool tls;
    std::string remote;
    std::string host;
    std::string proto;
    bool trust;
    // What the connection's peer_is_same_user check answers for this row.
    bool same_user;
    std::string location;  // empty: passed through
  };
  const std::vector<Case> cases = {
      {"tls", true, "192.168.1.7:1", "nas:9275", "", false, true, ""},
      {"directly local", false, "127.0.0.1:1", "127.0.0.1:9274", "", false, true, ""},
      {"local peer, machine name", false, "127.0.0.1:1", "mypc:9274", "", false, true, "https://mypc:9274/a/b?c=1"},
      {"local peer, other user", false, "127.0.0.1:1", "127.0.0.1:9274", "", false, false,
       "https://127.0.0.1:9274/a/b?c=1"},
      {"trusted proxy", false, "127.0.0.1:1", "nas", "https", true, true, ""},
      {"proxy header untrusted", false, "127.0.0.1:1", "nas", "https", false, true, "https://nas/a/b?c=1"},
      {"proxy header from remote", false, "192.168.1.7:1", "nas", "https", true, true, "https://nas/a/b?c=1"},
  };
  for (const auto& c : cases) {
    auto h = requireHTTPS(c.trust, Ok());
    // Built without Remote(), as each row sets its own peer and host.
    auto r = NewRequest("GET", "/a/b?c=1");
    r.tls = c.tls;
    r.remote_addr = c.remote;
    r.host = c.host;
    if (!c.proto.empty()) r.header.Set("X-Forwarded-Proto", c.proto);
    auto info = std::make_shared<ConnInfo>();
    info->peer_is_same_user = [s = c.same_user] { return s; };
    r.conn = info;
    RecordingWriter w;
    h(w, r);
    if (c.location.empty()) {
      EXPECT_EQ(w.body(), "ok") << c.name;
    } else {
      EXPECT_EQ(w.status(), 301) << c.name;
      // The expected location includes "?c=1", so the redirect has to keep the query.
      EXPECT_EQ(w.sent_header().Get("Location"), c.location) << c.name;
    }
  }
}

// The second WriteHeader must change neither the recorder nor the inner writer, and the two writes
// add up to 3 + 2 = 5 bytes.
TEST(ResponseWriterRecorder, CountsStatusAndBytes) {
  RecordingWriter inner;
  responseWriter w(inner);
  EXPECT_EQ(w.status, 200);
  w.WriteHeader(418);
  w.WriteHeader(500);  // superfluous: the client saw 418
  (void)w.Write("abc");
  (void)w.Write("de");
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.bytesWritten, 5);
  EXPECT_EQ(inner.status(), 418);
  EXPECT_EQ(w.Unwrap(), &inner);
}

}  // namespace
}  // namespace tarnel::api::http
