/*
 * Checks the guard that withAuth puts around a handler, and with it how a server is built, cleaned
 * up and made read-only. The fixture builds a new server for each test and sends hand-made
 * requests through the guard to a probe handler, whose 201 shows that a request got through; other
 * statuses come from the guard. Time is moved by advancing a fake clock, so windows and expiries
 * need no waiting. The tests outside the fixture call NewServer themselves, because the
 * environment or dependencies they vary must be in place before construction.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/api/testing/server_test_util.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using testing::Local;
using testing::Remote;

// A handler that records the calls that got through.
struct Probe {
  // The count runs on across requests, so a test compares it with an earlier value or with the
  // total it expects.
  int calls = 0;
  http::Handler h() {
    // The handler captures this, so the Probe must outlive the handler and stay at the same
    // address.
    return [this](http::ResponseWriter& w, http::Request&) {
      ++calls;
      writeJSON(w, 201, {{"ok", true}});
    };
  }
};

class WithAuthTest : public testing::ServerFixture {
 protected:
  void SetUp() override { Build(); }
  // Each call wraps the probe anew, yet rate windows and sessions carry over between calls because
  // they live in srv, not in the wrapper.
  Answer Run(http::Request& r) { return testing::Serve(srv->withAuth(probe.h()), r); }
  // Logs in through the real login endpoint, so the returned token names a session the server
  // itself created. It also leaves the password hash in settings for the rest of the test.
  std::string Session() {
    settings->password = testing::BcryptHash("right-password-1");
    auto r = Remote("POST", "/api/v1/auth/login", R"({"password":"right-password-1"})", "192.0.2.200");
    return Call(r).json["session_token"];
  }
  Probe probe;
};

TEST_F(WithAuthTest, The601stRequestInAWindowIsRefusedUntilTheWindowEnds) {
  for (int i = 0; i < 600; ++i) {
    auto r = Remote("GET", "/x");
    // Odd requests carry the real token and even ones a wrong one, so 300 of the 600 are refused.
    // If refusals were not counted, the window would hold only 300 and the next request would
    // pass.
    r.header.Set("X-Tarnel-Token", i % 2 ? srv->Token() : "wrong");  // refusals count too
    ASSERT_NE(Run(r).status, 429) << i;
  }
  auto r = Remote("GET", "/x");
  r.header.Set("X-Tarnel-Token", srv->Token());
  auto a = Run(r);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(ErrorCode(a), "rate_limited");
  // How long until the window ends, in the header and the envelope.
  EXPECT_EQ(a.header.Get("Retry-After"), "60");
  // The clock has not moved since the first request, so the full 60 seconds remain.
  EXPECT_EQ(a.json["error"]["retry_after_seconds"], 60);
  // Another address has its own window.
  auto other = Remote("GET", "/x", "", "198.51.100.3");
  other.header.Set("X-Tarnel-Token", srv->Token());
  EXPECT_EQ(Run(other).status, 201);
  // At exactly 60 s the old window still applies; one more second, 61 s in all, opens a new one.
  // The refused request r is simply sent again each time.
  clock->Advance(std::chrono::seconds(60));
  EXPECT_EQ(Run(r).status, 429);  // the window is 60 s inclusive
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(Run(r).status, 201);
}

TEST_F(WithAuthTest, LocalhostTrustNeedsLoopbackHostPeerAndTheSameUser) {
  struct Case {
    std::string name;
    std::function<void(http::Request&)> change;
    bool trusted;
  } cases[] = {
      {"plain local", [](http::Request&) {}, true},
      {"localhost name", [](http::Request& r) { r.host = "localhost:8443"; }, true},
      {"ipv6 loopback",
       [](http::Request& r) {
         // Peer and host change together here, so the case shows that the IPv6 loopback pair is
         // accepted as a whole.
         r.remote_addr = "[::1]:5000";
         r.host = "[::1]:8443";
       },
       true},
      {"other user", [](http::Request& r) { r.conn = testing::Conn(false); }, false},
      {"no connection info", [](http::Request& r) { r.conn = nullptr; }, false},
      {"forwarded", [](http::Request& r) { r.header.Set("X-Forwarded-For", "198.51.100.1"); }, false},
      {"real ip", [](http::Request& r) { r.header.Set("X-Real-IP", "198.51.100.1"); }, false},
      {"machine name host", [](http::Request& r) { r.host = "desk.lan:8443"; }, false},
      {"other loopback address", [](http::Request& r) { r.remote_addr = "127.0.0.2:5000"; }, false},
  };
  for (const auto& c : cases) {
    auto r = Local("GET", "/x");
    c.change(r);
    auto a = Run(r);
    EXPECT_EQ(a.status, c.trusted ? 201 : 401) << c.name;
  }
}

TEST_F(WithAuthTest, LocalWritesFromForeignOriginsAreBlocked) {
  // Local() arrives through the plain listener on port 8443.
  struct Case {
    std::string method;
    std::string origin;
    bool devMode;
    bool withToken;
    int status;
  } cases[] = {
      {"POST", "", false, false, 201},
      {"POST", "http://127.0.0.1:8443", false, false, 201},
      {"PUT", "http://localhost:8443", false, false, 201},
      {"POST", "http://[::1]:8443", false, false, 201},
      {"GET", "https://evil.example", false, false, 201},
      {"GET", "http://localhost:1", false, false, 201},
      {"POST", "http://localhost:1", false, false, 403},
      {"POST", "http://localhost:5173", false, false, 403},
      {"POST", "http://localhost:5173", true, false, 201},
      {"POST", "https://evil.example", true, false, 403},
      {"POST", "https://127.0.0.1:8443", false, false, 403},
      {"POST", "http://127.0.0.1:8443/x", false, false, 403},
      {"POST", "http://127.0.0.1:84430", false, false, 403},
      {"POST", "http://localhost.evil.example:8443", false, false, 403},
      {"POST", "https://evil.example", false, false, 403},
      {"DELETE", "https://evil.example", false, true, 403},
      {"POST", "http://[::1]", false, false, 403},
  };
  for (const auto& c : cases) {
    // The server was already built in SetUp, so this works only because the variable is read
    // later, while Run wraps or serves the request. Dev mode admits localhost:5173 but still
    // refuses a foreign site.
    base::testing::ScopedEnv dev("TARNEL_DEV", c.devMode ? "1" : nullptr);
    auto r = Local(c.method, "/x");
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    if (c.withToken) r.header.Set("X-Tarnel-Token", srv->Token());
    auto a = Run(r);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.origin << " dev " << c.devMode;
    if (c.status == 403) {
      EXPECT_EQ(ErrorCode(a), "cross_origin_blocked");
    }
  }
}

// Browsers send text/plain, urlencoded and multipart bodies across origins without a preflight, so
// writes with these types get 415, even with a valid token. Letter case and parameters do not
// matter: "Multipart/Form-Data; boundary=x" is refused as well. A write with no Content-Type
// passes, and reads are not checked.
TEST_F(WithAuthTest, WritesRefuseBodiesAPageSendsWithoutPreflight) {
  struct Case {
    std::string method;
    std::string contentType;
    bool remote;
    int status;
  } cases[] = {
      {"POST", "text/plain", false, 415},
      {"POST", "text/plain;charset=UTF-8", true, 415},
      {"PUT", "application/x-www-form-urlencoded", false, 415},
      {"DELETE", "Multipart/Form-Data; boundary=x", true, 415},
      {"POST", "application/json", false, 201},
      {"POST", "application/json; charset=utf-8", true, 201},
      {"POST", "", false, 201},
      {"GET", "text/plain", false, 201},
  };
  for (const auto& c : cases) {
    auto r = c.remote ? Remote(c.method, "/x", "{}") : Local(c.method, "/x", "{}");
    // Without a token the remote JSON case would end in 401 instead of reaching the handler.
    if (c.remote) r.header.Set("X-Tarnel-Token", srv->Token());
    if (!c.contentType.empty()) r.header.Set("Content-Type", c.contentType);
    int before = probe.calls;
    auto a = Run(r);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.contentType;
    if (c.status == 415) {
      EXPECT_EQ(ErrorCode(a), "unsupported_media_type");
      EXPECT_EQ(probe.calls, before) << "the handler ran for " << c.contentType;
    }
  }
}

// The API token is judged first: once that header is present, a wrong value ends in 401 even
// beside a valid session. A session is accepted from its header or from the cookie. The message
// tells an unknown session apart from missing credentials.
TEST_F(WithAuthTest, CredentialsOfRemoteCallers) {
  std::string session = Session();
  struct Case {
    std::string name;
    std::string token;
    std::string sessionHeader;
    std::string cookie;
    int status;
    std::string message;
  } cases[] = {
      {"token", srv->Token(), "", "", 201, ""},
      {"wrong token beats a valid session", "nope", session, "", 401, "Invalid or missing API token"},
      {"session header", "", session, "", 201, ""},
      {"cookie", "", "", "tarnel-session=" + session, 201, ""},
      {"unknown session", "", "f00d", "", 401, "Session expired or invalid"},
      {"nothing", "", "", "", 401, "Invalid or missing API token"},
  };
  for (const auto& c : cases) {
    auto r = Remote("GET", "/x");
    if (!c.token.empty()) r.header.Set("X-Tarnel-Token", c.token);
    if (!c.sessionHeader.empty()) r.header.Set("X-Session-Token", c.sessionHeader);
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    auto a = Run(r);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(a.json["error"]["message"], c.message) << c.name;
    }
    // Checked for every case, since refusals must carry these headers as well as successful
    // answers.
    EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store") << c.name;
  }
  // A local caller's wrong token is never looked at.
  auto local = Local("GET", "/x");
  local.header.Set("X-Tarnel-Token", "nope");
  EXPECT_EQ(Run(local).status, 201);
}

// The new token must be stored before it replaces the old one in memory; otherwise a failed store
// would leave the server using a token that settings do not hold.
TEST_F(WithAuthTest, RegeneratedTokenReplacesTheOldOne) {
  std::string old = srv->Token();
  auto fresh = srv->RegenerateToken();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(settings->token, *fresh);
  auto r = Remote("GET", "/x");
  r.header.Set("X-Tarnel-Token", old);
  EXPECT_EQ(Run(r).status, 401);
  r.header.Set("X-Tarnel-Token", *fresh);
  EXPECT_EQ(Run(r).status, 201);
  // A failed store keeps the old token in force.
  settings->failSetToken = true;
  EXPECT_FALSE(srv->RegenerateToken().ok());
  EXPECT_EQ(srv->Token(), *fresh);
}

// A body of n zero bytes, produced without holding it in memory.
class ZeroBody : public http::BodyReader {
 public:
  explicit ZeroBody(size_t n) : left_(n) {}
  // Hands out at most what is left, then returns 0, which the reading loop below takes as the end
  // of the body.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, left_);
    std::memset(buf, 0, k);
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

TEST_F(WithAuthTest, BodiesAreCappedAt64MiB) {
  // Zero extra bytes gives a body of exactly 67108864 bytes, which must pass whole; one byte more
  // must fail. This pins the limit as inclusive.
  for (size_t extra : {0, 1}) {
    auto r = Local("POST", "/x");
    r.body = std::make_unique<ZeroBody>((size_t{64} << 20) + extra);
    bool failed = false;
    size_t total = 0;
    auto h = srv->withAuth([&](http::ResponseWriter& w, http::Request& req) {
      char buf[65536];
      for (;;) {
        auto n = req.body->Read(buf, sizeof(buf));
        if (!n.ok()) {
          // The cap shows up as an error from Read in the middle of the body, so a handler has to
          // check each read. Another kind of error leaves failed false and fails the test.
          failed = base::Is(n.error(), http::ErrBodyTooLarge);
          break;
        }
        if (*n == 0) break;
        total += *n;
      }
      w.WriteHeader(204);
    });
    (void)testing::Serve(h, r);
    EXPECT_EQ(failed, extra == 1) << extra;
    if (extra == 0) {
      // The total is compared only for the body that fits; how many bytes arrive before the error
      // is left open.
      EXPECT_EQ(total, size_t{64} << 20);
    }
  }
}

TEST_F(WithAuthTest, WritesAreAuditedWithoutSecrets) {
  std::string session = Session();
  // Capturing starts after the login, so the login request, itself a POST, does not disturb the
  // counts below.
  base::testing::CaptureLog log;
  auto post = Remote("POST", "/webdav/0123456789abcdef/file.txt");
  post.header.Set("X-Session-Token", session);
  EXPECT_EQ(Run(post).status, 201);
  auto get = Remote("GET", "/api/v1/things");
  get.header.Set("X-Tarnel-Token", srv->Token());
  EXPECT_EQ(Run(get).status, 201);
  auto bad = Remote("POST", "/api/v1/things");
  // The wrong token shares its first 8 characters with the real one, so the search below also
  // catches a log line that prints just the beginning of a presented token.
  bad.header.Set("X-Tarnel-Token", srv->Token().substr(0, 8) + "wrong");
  EXPECT_EQ(Run(bad).status, 401);

  EXPECT_EQ(log.Count("api request"), 2u);  // the POST and the refusal; no GET
  EXPECT_EQ(log.Count("status=201"), 1u);
  EXPECT_EQ(log.Count("auth=session"), 1u);
  EXPECT_EQ(log.Count("/webdav/[redacted]/file.txt"), 1u);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find(session), std::string::npos) << line;
    EXPECT_EQ(line.find(srv->Token().substr(0, 8)), std::string::npos) << line;
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
  }
}

TEST(ReadonlyTest, RefusesWritesFromEveryCaller) {
  ::setenv("TARNEL_READONLY", "1", 1);
  // The variable is set only while NewServer runs, so the refusals below show that the mode is
  // fixed at construction. It is unset before the assertion, so a failure cannot leak it into
  // later tests.
  auto s = NewServer(nullptr, 0, "127.0.0.1", ServerDeps{});
  ::unsetenv("TARNEL_READONLY");
  ASSERT_TRUE(s.ok());
  Probe probe;
  auto local = Local("DELETE", "/x");
  auto a = testing::Serve((*s)->withAuth(probe.h()), local);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorCode(a), "readonly");
  auto get = Local("GET", "/x");
  EXPECT_EQ(testing::Serve((*s)->withAuth(probe.h()), get).status, 201);
  auto pair = Remote("POST", "/peer/pair");
  // withReadonly is used on its own here, and it refuses the write without any credential check.
  EXPECT_EQ(testing::Serve((*s)->withReadonly(probe.h()), pair).status, 403);
  // Only the GET reached the probe; the DELETE and the pairing POST were stopped before it.
  EXPECT_EQ(probe.calls, 1);
}

// The same request goes to two servers. Without proxy trust the header is ignored and the write
// answers 201; with trust set at construction it is refused with 403.
TEST(ReadonlyTest, HeaderCountsOnlyWithProxyTrust) {
  for (bool trust : {false, true}) {
    if (trust) ::setenv("TARNEL_TRUST_PROXY", "1", 1);
    auto s = NewServer(nullptr, 0, "127.0.0.1", ServerDeps{});
    ::unsetenv("TARNEL_TRUST_PROXY");
    ASSERT_TRUE(s.ok());
    Probe probe;
    auto r = Remote("POST", "/peer/pair");
    r.header.Set("X-Tarnel-Readonly", "1");
    EXPECT_EQ(testing::Serve((*s)->withReadonly(probe.h()), r).status, trust ? 403 : 201) << trust;
  }
}

TEST(NewServerTest, TokenIsReadSealedAgainOrMade) {
  auto settings = std::make_shared<testing::FakeSettings>();
  settings->token = "plain-token-from-an-older-installation";
  ServerDeps deps;
  deps.settings = settings;
  auto s = NewServer(nullptr, 0, "", deps);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Token(), "plain-token-from-an-older-installation");
  // The token was already present, yet NewServer stores it once more without changing its value.
  EXPECT_EQ(settings->setTokenCalls, 1);
  // An empty address means listening on all interfaces, where localhost trust is on by default.
  EXPECT_EQ((*s)->ListenAddr(), "0.0.0.0");
  EXPECT_TRUE((*s)->localhostAuth());

  // Storing an existing token may fail; a new one must be stored.
  settings->failSetToken = true;
  EXPECT_TRUE(NewServer(nullptr, 0, "", deps).ok());
  // An empty stored token forces a new one. Were a failed store tolerated here, the server would
  // run with a token that is lost at the next start.
  settings->token.clear();
  auto fail = NewServer(nullptr, 0, "", deps);
  ASSERT_FALSE(fail.ok());
  EXPECT_NE(fail.error().message().find("persist newly generated API token"), std::string::npos);

  settings->failSetToken = false;
  auto made = NewServer(nullptr, 0, "", deps);
  ASSERT_TRUE(made.ok());
  // A made token is 64 lowercase hex digits, which is 32 bytes, and the stored copy must equal the
  // one in use.
  EXPECT_EQ((*made)->Token().size(), 64u);
  EXPECT_EQ((*made)->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(settings->token, (*made)->Token());
}

TEST(NewServerTest, LocalhostTrustDefaultAndOverride) {
  struct Case {
    std::string addr;
    const char* env;
    bool on;
  } cases[] = {
      {"127.0.0.1", nullptr, true},     {"0.0.0.0", nullptr, true},       {"::1", nullptr, true},
      {"192.168.1.5", nullptr, false},  {"0.0.0.0", "false", false},      {"0.0.0.0", "FALSE", true},
      {"192.168.1.5", "enabled", true}, {"127.0.0.1", "disabled", false},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("TARNEL_LOCALHOST_AUTH", c.env, 1);
    EXPECT_EQ(localhostAuthDefault(c.addr), c.on) << c.addr << " " << (c.env ? c.env : "");
    ::unsetenv("TARNEL_LOCALHOST_AUTH");
  }
}

TEST(CleanupTest, ExpiredEntriesGoLockedOnesStay) {
  auto clock = std::make_shared<base::FakeClock>();
  ServerDeps deps;
  deps.clock = clock;
  auto s = NewServer(nullptr, 0, "127.0.0.1", deps);
  ASSERT_TRUE(s.ok());
  auto& srv = **s;
  testing::ServerPeer peer(srv);
  base::Time now = clock->Now();
  peer.SetRequestWindow("a", 3, now.Add(std::chrono::seconds(10)));
  // The counting window ends after 10 s but the lock lasts 5 minutes, so after one minute the
  // entry must stay; dropping it would lift the lock early. The "open" entry below has a zero lock
  // time and goes.
  peer.SetLoginWindow("locked", 6, now.Add(std::chrono::seconds(10)), now.Add(std::chrono::minutes(5)));
  peer.SetLoginWindow("open", 2, now.Add(std::chrono::seconds(10)), base::Time());
  peer.AddSession("s1", now, now.Add(std::chrono::seconds(30)));
  peer.AddSession("s2", now, now.Add(std::chrono::hours(8)));
  // A pending secret lives as long as its session: s1 expires after 30 s and takes its secret
  // along, while s2 lasts 8 hours and keeps it.
  srv.putPendingTOTP("s1", "secret1");
  srv.putPendingTOTP("s2", "secret2");
  srv.addWebDAVSession("w", {1, 2, now.Add(std::chrono::seconds(30))});
  clock->Advance(std::chrono::minutes(1));
  // Cleanup is called directly after the clock has moved one minute, past every 10 and 30 second
  // expiry set above.
  peer.CleanupExpired();
  EXPECT_EQ(peer.RequestWindowCount(), 0u);
  EXPECT_TRUE(peer.HasLoginWindow("locked"));
  EXPECT_FALSE(peer.HasLoginWindow("open"));
  EXPECT_FALSE(peer.HasSession("s1"));
  EXPECT_FALSE(peer.HasPendingTOTP("s1"));
  EXPECT_TRUE(peer.HasPendingTOTP("s2"));
  EXPECT_EQ(peer.WebDAVSessionCount(), 0u);
}

// A name can be held once at a time, and different names do not block each other. The second value
// of the returned pair tells whether the name was obtained.
TEST(BackgroundTest, NamesAreExclusiveUntilReleasedOrCancelled) {
  auto s = NewServer(nullptr, 0, "127.0.0.1", ServerDeps{});
  ASSERT_TRUE(s.ok());
  auto [ctx, ok] = (*s)->acquireBackground("verify");
  EXPECT_TRUE(ok);
  EXPECT_FALSE((*s)->acquireBackground("verify").second);
  EXPECT_TRUE((*s)->acquireBackground("gc").second);
  (*s)->releaseBackground("verify");
  EXPECT_TRUE((*s)->acquireBackground("verify").second);
  // At this point "verify" is held again by the previous line. Cancelling must both free it, so
  // the last acquire succeeds, and leave the context of the first acquisition done.
  testing::ServerPeer(**s).CancelBackground();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE((*s)->acquireBackground("verify").second);
}

}  // namespace
}  // namespace tarnel::api
