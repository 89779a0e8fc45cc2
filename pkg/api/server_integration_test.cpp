// The API server on 127.0.0.1 with random ports: both listeners, TLS with
// the local CA, the outer chain, login over the wire, the request limit,
// and Start/Stop.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <thread>

#include "pkg/api/http/peer_owner.h"
#include "pkg/api/http/testing/client.h"
#include "pkg/api/testing/server_test_util.h"
#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/cloud/oauth2_flows.h"

namespace tarnel::api {
namespace {

using http::testing::Client;

// Each test gets its own temporary directory, migrated SQLite database and container, and talks to
// a real server over sockets. StartServer covers the common setups. Tests that must act on the
// server before Start, or keep hold of its clock, build it with NewServer and store it in srv, so
// that TearDown still stops it. The requested port is normally 0, so a client has to ask BoundPort
// after Start.
class LiveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<base::testing::TempDir>("api-live");
    ctr = std::make_shared<app::Container>();
    auto o = sqlite::DefaultDBConfig();
    o.Path = (dir->path() / "config.db").string();
    auto db = sqlite::Open(o);
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is
    // why TearDown checks srv and tlsCtx first.
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE(sqlite::RunMigrations(**db).ok());
    ctr->DB = *db;
    ctr->RevokedSessionRepo = sqlite::NewRevokedSessionRepo(*db);
    ctr->LoginAuditRepo = sqlite::NewLoginAuditRepo(*db);
    // The settings hold just the bcrypt hash; the login test sends the matching plain text.
    settings->password = testing::BcryptHash("right-password-1");
  }
  void TearDown() override {
    // Runs also after tests that stopped the server themselves, so Stop has to succeed on a
    // stopped server. The server goes before the database it works on is closed.
    if (srv) {
      EXPECT_TRUE(srv->Stop().ok());
    }
    srv.reset();
    if (tlsCtx) SSL_CTX_free(tlsCtx);
    (void)sqlite::Close(ctr->DB);
  }
  // An empty owner or a null clock is handed on as it is. The function returns void because the
  // ASSERT macros require that.
  void StartServer(bool tls, http::PeerOwnerLookup owner = {}, std::shared_ptr<base::Clock> clock = nullptr) {
    ServerDeps deps;
    deps.settings = settings;
    deps.owner_lookup = std::move(owner);
    deps.clock = std::move(clock);
    auto s = NewServer(ctr, 0, "127.0.0.1", deps);
    ASSERT_TRUE(s.ok()) << s.error().message();
    srv = *s;
    if (tls) {
      // The certificate files must exist and be set before Start. The client context then loads
      // the ca.crt from the same directory, so a successful handshake shows that the server's
      // certificate chains to this CA.
      auto cert = certs::EnsureLocalCert((dir->path() / "certs").string(), {});
      ASSERT_TRUE(cert.ok()) << cert.error().message();
      srv->SetTLS(cert->certFile, cert->keyFile);
      tlsCtx = SSL_CTX_new(TLS_client_method());
      ASSERT_EQ(SSL_CTX_load_verify_locations(tlsCtx, (dir->path() / "certs" / "ca.crt").c_str(), nullptr), 1);
      SSL_CTX_set_verify(tlsCtx, SSL_VERIFY_PEER, nullptr);
    }
    auto st = srv->Start();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Call it after StartServer(true): before that there is neither a bound port nor a client
  // context.
  std::unique_ptr<Client> HTTPS() { return std::make_unique<Client>(srv->BoundPort(), tlsCtx, "localhost"); }

  std::unique_ptr<base::testing::TempDir> dir;
  std::shared_ptr<app::Container> ctr;
  // Shared with the server through ServerDeps, so the password set in SetUp is the one the server
  // checks.
  std::shared_ptr<testing::FakeSettings> settings = std::make_shared<testing::FakeSettings>();
  std::shared_ptr<Server> srv;
  // Owned by the fixture and freed in TearDown; stays null in tests without a TLS client.
  SSL_CTX* tlsCtx = nullptr;
};

TEST_F(LiveServerTest, HTTPSWithTheLocalCAAndTheLocalhostListener) {
  StartServer(true);
  auto c = HTTPS();
  ASSERT_TRUE(c->connected());
  auto health = c->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto status = c->Get("/api/v1/auth/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->Get("X-Content-Type-Options"), "nosniff");

  // Not directly local (forwarded): the envelope of a refusal; the token passes.
  auto refused = c->Get("/api/v1/auth/login-audit", "X-Forwarded-For: 198.51.100.4\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The whole body is compared, trailing newline included, so a change of key order or spacing
  // fails here.
  EXPECT_EQ(refused->body, "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Invalid or missing API token\"}}\n");
  // Same path and forwarded address as the refused request; the token is the one difference that
  // turns 401 into 200.
  auto passed =
      c->Get("/api/v1/auth/login-audit", "X-Forwarded-For: 198.51.100.4\r\nX-Tarnel-Token: " + srv->Token() + "\r\n");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);

  // The plain listener on 127.0.0.1 serves this machine's own user and
  // sends everyone else to HTTPS.
  ASSERT_NE(srv->HTTPPort(), 0);
  // One connection carries the three plain requests, so each answer is read before the next
  // request is sent.
  Client plain(srv->HTTPPort());
  auto local = plain.Get("/api/v1/auth/status");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  EXPECT_NE(local->body.find("\"is_local\":true"), std::string::npos) << local->body;
  // The socket is still loopback; the foreign Host header alone makes the request not local. The
  // redirect keeps that host, its port 9999, the path and the query.
  ASSERT_TRUE(plain.Send("GET /api/v1/auth/status?x=1 HTTP/1.1\r\nHost: desk.lan:9999\r\n\r\n"));
  auto redirect = plain.Read();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Get("Location"), "https://desk.lan:9999/api/v1/auth/status?x=1");
  ASSERT_TRUE(plain.Send("OPTIONS /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto options = plain.Read();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);

  // A client that does not trust the local CA fails the handshake; the
  // server's throttled error log records it once.
  base::testing::CaptureLog log;
  // No CA is loaded into this context, so with SSL_VERIFY_PEER the client cannot complete the
  // chain and breaks off the handshake.
  SSL_CTX* untrusting = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(untrusting, SSL_VERIFY_PEER, nullptr);
  {
    Client stranger(srv->BoundPort(), untrusting, "localhost");
    EXPECT_TRUE(stranger.handshake_failed());
  }
  SSL_CTX_free(untrusting);
  // The server logs from its own thread, so wait for the line before counting it exactly.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return log.Count("TLS handshake error") > 0; }));
  EXPECT_EQ(log.Count("msg=\"http server error\""), 1u);
  EXPECT_EQ(log.Count("TLS handshake error from 127.0.0.1:"), 1u);
}

// CurrentUid() + 1 differs from the server's own user id for any value, even when it wraps to 0.
// Loopback address and loopback Host are then not enough to count as local on either listener.
TEST_F(LiveServerTest, AnotherUserOnThisMachineGetsNoLocalhostTrust) {
  // The owner lookup reports a different user id for every client socket.
  StartServer(true,
              [](std::string_view, std::string_view) -> std::optional<uint32_t> { return http::CurrentUid() + 1; });
  Client plain(srv->HTTPPort());
  ASSERT_TRUE(plain.Send("GET /api/v1/auth/login-audit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto r = plain.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);  // not local: the plain listener sends it to HTTPS
  auto c = HTTPS();
  auto over = c->Get("/api/v1/auth/login-audit");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 401);
  auto status = c->Get("/api/v1/auth/status");
  ASSERT_TRUE(status);
  // For a caller that is not local the key is left out altogether, not sent as false.
  EXPECT_EQ(status->body.find("is_local"), std::string::npos) << status->body;
}

TEST_F(LiveServerTest, LoginOverTheWireAndTheLockout) {
  // The server's clock stands still at the present: the attempts all fall
  // in one minute however slowly the password checks run.
  StartServer(true, {}, std::make_shared<base::FakeClock>(base::Now()));
  auto c = HTTPS();
  // Sends one login on the shared connection and reads its answer before returning. The password
  // goes into the JSON unescaped, so use plain characters only. EXPECT is used since ASSERT cannot
  // return from a lambda that yields a value.
  auto login = [&](const std::string& pw) {
    std::string body = "{\"password\":\"" + pw + "\"}";
    EXPECT_TRUE(
        c->Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body));
    return c->Read();
  };
  auto ok = login("right-password-1");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto j = base::JsonParse(ok->body);
  ASSERT_TRUE(j.ok());
  std::string token = (*j)["session_token"];
  EXPECT_NE(ok->Get("Set-Cookie").find("; Secure"), std::string::npos);
  // The forwarded address takes away local trust, so the 200 comes from the session cookie alone.
  auto viaCookie =
      c->Get("/api/v1/auth/login-audit", "X-Forwarded-For: 198.51.100.4\r\nCookie: tarnel-session=" + token + "\r\n");
  ASSERT_TRUE(viaCookie);
  EXPECT_EQ(viaCookie->status, 200);

  // A success removed the address's entry: five more attempts pass, the
  // sixth within the minute is refused.
  for (int i = 0; i < 5; ++i) {
    auto bad = login("wrong");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401) << i;
  }
  // The right password is sent on purpose: a 429 here can only come from the lockout, not from the
  // password check.
  auto sixth = login("right-password-1");
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_NE(sixth->body.find("account_locked"), std::string::npos);
}

TEST_F(LiveServerTest, The601stRequestInAMinuteIsRefused) {
  // On a standing clock the 601 requests are within one minute however long
  // they take to serve.
  StartServer(false, {}, std::make_shared<base::FakeClock>(base::Now()));
  Client c(srv->BoundPort());
  std::string extra = "X-Forwarded-For: 198.51.100.4\r\nX-Tarnel-Token: " + srv->Token() + "\r\n";
  for (int i = 0; i < 600; ++i) {
    auto r = c.Get("/api/v1/auth/revoke-sessions", extra);  // GET: refused by the handler, counted by withAuth
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 405) << i;
  }
  // Identical to the 600 before it, which got 405 from the handler. The 429 shows that the limit
  // is applied before the handler is reached.
  auto r = c.Get("/api/v1/auth/revoke-sessions", extra);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_NE(r->body.find("rate_limited"), std::string::npos);
}

TEST_F(LiveServerTest, A10GBPushIsAnswered413AndTheConnectionCloses) {
  StartServer(false);
  Client c(srv->BoundPort());
  ASSERT_TRUE(c.Send("POST /api/v1/staging/push HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarnel-Token: " + srv->Token() +
                     "\r\nContent-Type: application/json\r\nContent-Length: 10737418240\r\n\r\n"));
  // The header announces 10 * 2^30 bytes, but only 9 + 1,048,576 are sent. The 413 therefore has
  // to come without waiting for the rest of the body.
  std::string chunk(1 << 20, ' ');
  ASSERT_TRUE(c.Send("{\"files\":" + chunk));
  auto r = c.Read();
  ASSERT_TRUE(r) << "no answer";
  EXPECT_EQ(r->status, 413);
  EXPECT_NE(r->body.find("request_too_large"), std::string::npos) << r->body;
  // The unread remainder of the body would otherwise be taken for the next request on this
  // connection.
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(20000));
}

TEST_F(LiveServerTest, StartStopAndStartAgain) {
  ServerDeps deps;
  deps.settings = settings;
  auto s = NewServer(ctr, 0, "127.0.0.1", deps);
  ASSERT_TRUE(s.ok());
  srv = *s;
  EXPECT_TRUE(srv->Stop().ok());  // never started
  ASSERT_TRUE(srv->Start().ok());
  EXPECT_TRUE(srv->IsRunning());
  int first = srv->BoundPort();
  ASSERT_TRUE(srv->Start().ok());  // already running: nothing changes
  EXPECT_EQ(srv->BoundPort(), first);
  {
    // The scope closes this client before Stop is called.
    Client c(first);
    auto r = c.Get("/api/v1/auth/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(srv->Stop().ok());
  EXPECT_FALSE(srv->IsRunning());
  EXPECT_TRUE(srv->Stop().ok());
  // Either a refused connection or one that yields no answer counts as stopped.
  Client gone(first);
  EXPECT_FALSE(gone.connected() && gone.Get("/api/v1/auth/status"));

  // The same object can be started again. The port is asked for anew, as a server on port 0 need
  // not get the same one twice.
  ASSERT_TRUE(srv->Start().ok());
  Client again(srv->BoundPort());
  auto r = again.Get("/api/v1/auth/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(LiveServerTest, BusyLocalhostPortLeavesHTTPSOnly) {
  // Hold a port so that the localhost listener cannot bind it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets the system pick a free port; getsockname then reads back which one it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int busy = ntohs(a.sin_port);

  ServerDeps deps;
  deps.settings = settings;
  auto s = NewServer(ctr, 0, "127.0.0.1", deps);
  ASSERT_TRUE(s.ok());
  srv = *s;
  auto cert = certs::EnsureLocalCert((dir->path() / "certs").string(), {});
  ASSERT_TRUE(cert.ok());
  srv->SetTLS(cert->certFile, cert->keyFile);
  // Set before Start, which then tries the occupied port for the localhost listener.
  srv->SetHTTPPort(busy);
  ASSERT_TRUE(srv->Start().ok());
  EXPECT_TRUE(srv->IsRunning());
  // HTTPPort still gives the configured number though the bind could not succeed, so a nonzero
  // value does not prove that the localhost listener is up.
  EXPECT_EQ(srv->HTTPPort(), busy);
  ::close(fd);
}

TEST_F(LiveServerTest, CleanUpLoopRunsEveryFiveMinutesOfTheServersClock) {
  // This clock moves only through Advance, so the five minutes pass at once.
  auto clock = std::make_shared<base::FakeClock>();
  ServerDeps deps;
  deps.settings = settings;
  deps.clock = clock;
  auto s = NewServer(ctr, 0, "127.0.0.1", deps);
  ASSERT_TRUE(s.ok());
  srv = *s;
  ASSERT_TRUE(srv->Start().ok());
  base::Time now = clock->Now();
  // Puts the sessions straight into the server without a login. After the five-minute step "short"
  // is four minutes past its end and "long" has 55 minutes left.
  testing::ServerPeer peer(*srv);
  peer.AddSession("short", now, now.Add(std::chrono::minutes(1)));
  peer.AddSession("long", now, now.Add(std::chrono::hours(1)));
  // Both loops on the clock asleep (the clean-up loop and the handshake
  // log's flusher): time moved on before the clean-up loop sleeps would
  // only start its wait later.
  ASSERT_TRUE(clock->WaitForSleepers(2));
  clock->Advance(std::chrono::minutes(5));
  // The loop works on its own thread, hence the wait. Once "short" is gone the sweep has run, and
  // finding "long" means it was spared.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !peer.HasSession("short"); }));
  EXPECT_TRUE(peer.HasSession("long"));
}

TEST_F(LiveServerTest, OAuth2AttemptsAreSweptOnTheServersClockAndEndWithStop) {
  auto clock = std::make_shared<base::FakeClock>();
  ServerDeps deps;
  deps.settings = settings;
  deps.clock = clock;
  auto s = NewServer(ctr, 0, "127.0.0.1", deps);
  ASSERT_TRUE(s.ok());
  srv = *s;
  // Kept beyond Stop, so that the test can see the context of the old manager end after the server
  // has let go of it.
  auto manager = srv->oauthSessions();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(srv->Start().ok());
  auto attempt = std::make_shared<cloud::OAuth2Session>();
  attempt->ID = "attempt";
  attempt->Provider = "onedrive";
  attempt->CreatedAt = clock->Now();
  manager->Set(attempt);
  // Sweeps fall at 300, 600 and 900 s. The Get in round three looks at the state after the 600 s
  // sweep, where the attempt is exactly 600 s old and stays; the one at 900 s removes it. Waiting
  // for three sleepers each round means the previous sweep has finished before the check.
  for (int sweep = 1; sweep <= 3; ++sweep) {
    ASSERT_TRUE(clock->WaitForSleepers(3));  // the clean-up loop, the handshake log's flusher and the sweep
    EXPECT_TRUE(manager->Get("attempt")) << "sweep " << sweep;  // not older than 600 s before the third
    clock->Advance(std::chrono::minutes(5));
  }
  EXPECT_TRUE(base::testing::WaitUntil([&] { return !manager->Get("attempt"); }));
  EXPECT_TRUE(srv->Stop().ok());
  EXPECT_TRUE(manager->Context().Done());
  EXPECT_FALSE(srv->oauthSessions());
  ASSERT_TRUE(srv->Start().ok());
  // Start makes a new manager with a live context, since the cancelled one cannot be used again.
  ASSERT_TRUE(srv->oauthSessions());
  EXPECT_FALSE(srv->oauthSessions()->Context().Done());
}

TEST_F(LiveServerTest, BusyMainPortFailsStart) {
  StartServer(false);
  ServerDeps deps;
  deps.settings = settings;
  // Asks for the very port the first server holds. Unlike the localhost listener, the main one is
  // required, so Start returns the error and the server stays not running.
  auto other = NewServer(ctr, srv->BoundPort(), "127.0.0.1", deps);
  ASSERT_TRUE(other.ok());
  auto st = (*other)->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("listen on 127.0.0.1:"), std::string::npos) << st.message();
  EXPECT_FALSE((*other)->IsRunning());
}

}  // namespace
}  // namespace tarnel::api
