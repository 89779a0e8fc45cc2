// The second login factor end to end over HTTPS on loopback: setup,
// confirmation, a login with a code, and removal.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "pkg/api/http/testing/client.h"
#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/infra/certs/certs.h"

namespace tarnel::api {
namespace {

using http::testing::Client;

// Runs a real server on a port picked by the system, backed by a fake repository and a fake clock.
// A test must put the setup's secret into the secret field before it calls Code().
class TOTPOverHTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = std::make_shared<services::testing::FakeConfigRepo>();
    auto svc = std::make_shared<services::settingsService>(
        repo, std::make_shared<testing::RecordingAutostart>(),
        []() -> std::optional<std::string> { return std::string("/opt/tarnel/tarnel-server"); });
    // The test and the server share this one service, so a password set directly through settings
    // is the one the login endpoint checks.
    settings = svc;
    ctr->SettingsService = svc;
    ServerDeps deps;
    deps.clock = clock;
    deps.settings = settingsOverService(svc);
    auto s = NewServer(ctr, 0, "127.0.0.1", deps);
    ASSERT_TRUE(s.ok()) << s.error().message();
    srv = *s;
    auto cert = certs::EnsureLocalCert((dir.path() / "certs").string(), {});
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    srv->SetTLS(cert->certFile, cert->keyFile);
    tls = SSL_CTX_new(TLS_client_method());
    // ca.crt is read from the directory EnsureLocalCert has just filled, so this has to come after
    // that call.
    ASSERT_EQ(SSL_CTX_load_verify_locations(tls, (dir.path() / "certs" / "ca.crt").c_str(), nullptr), 1);
    // Without this, an OpenSSL client context would finish the handshake even with a certificate
    // it cannot verify.
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    auto st = srv->Start();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so srv and tls may still be
    // null here.
    if (srv) {
      EXPECT_TRUE(srv->Stop().ok());
    }
    srv.reset();
    if (tls) SSL_CTX_free(tls);
  }
  // One request on a fresh verified HTTPS connection.
  http::testing::ClientResponse Send(const std::string& method, const std::string& path, const std::string& body,
                                     const std::string& auth) {
    Client c(srv->BoundPort(), tls, "localhost");
    EXPECT_TRUE(c.connected());
    // The auth argument must be empty or whole header lines ending in CRLF, because it is pasted
    // directly before Content-Type.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + auth +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    EXPECT_TRUE(c.Send(req));
    auto r = c.Read();
    EXPECT_TRUE(r.has_value());
    // If nothing was read, a default response is returned, so the test fails on its expectations
    // instead of reading an empty optional.
    return r.value_or(http::testing::ClientResponse{});
  }
  std::string TokenHeader() { return "X-Tarnel-Token: " + srv->Token() + "\r\n"; }
  base::Json JSON(const http::testing::ClientResponse& r) { return base::JsonParse(r.body).value_or(base::Json()); }
  // Codes follow the fake clock that the server also uses, so they change when the test advances
  // it and not with real time.
  std::string Code() { return testing::TOTPCode(secret, clock->Now().Unix()); }

  base::testing::TempDir dir{"api-totp-live"};
  std::shared_ptr<app::Container> ctr = std::make_shared<app::Container>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 3, 1, 12, 0, 0, 0));
  std::shared_ptr<config::SettingsService> settings;
  std::shared_ptr<Server> srv;
  SSL_CTX* tls = nullptr;
  std::string secret;
};

TEST_F(TOTPOverHTTPSTest, SetupConfirmLoginDisable) {
  ASSERT_TRUE(settings->SetWebUIPassword(base::Context::Background(), "live-pass-123").ok());

  auto setup = Send("POST", "/api/v1/auth/totp/setup", "", TokenHeader());
  ASSERT_EQ(setup.status, 200) << setup.body;
  secret = JSON(setup)["secret"];
  ASSERT_EQ(secret.size(), 32u);

  auto confirm = Send("POST", "/api/v1/auth/totp/confirm", base::JsonEncode({{"code", Code()}}), TokenHeader());
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_EQ(confirm.body, "{\"totp_enabled\":true}\n");

  // The login now needs a code; the confirming one is spent.
  auto noCode = Send("POST", "/api/v1/auth/login", base::JsonEncode({{"password", "live-pass-123"}}), "");
  EXPECT_EQ(noCode.status, 401);
  // One 30-second step, from 12:00:00 to 12:00:30, makes Code() produce a code that has not been
  // used.
  clock->Advance(std::chrono::seconds(30));
  auto login =
      Send("POST", "/api/v1/auth/login", base::JsonEncode({{"password", "live-pass-123"}, {"totp_code", Code()}}), "");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Get("Set-Cookie");
  ASSERT_EQ(cookie.rfind("tarnel-session=", 0), 0u) << cookie;
  // The prefix "tarnel-session=" is 15 characters long. In "tarnel-session=abc; Path=/" the
  // semicolon is at 18, so substr(15, 3) gives "abc". With no semicolon the count is huge and the
  // rest of the string is taken.
  const std::string session = cookie.substr(15, cookie.find(';') - 15);

  // The session alone manages the factor from here on.
  const std::string sessionHeader = "X-Session-Token: " + session + "\r\n";
  auto status = Send("GET", "/api/v1/auth/totp/status", "", sessionHeader);
  EXPECT_EQ(status.body, "{\"totp_enabled\":true}\n");
  // The login spent the code of the current step, so removal needs one from the next.
  clock->Advance(std::chrono::seconds(30));
  auto off = Send("POST", "/api/v1/auth/totp/disable",
                  base::JsonEncode({{"password", "live-pass-123"}, {"code", Code()}}), sessionHeader);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(Send("GET", "/api/v1/auth/totp/status", "", sessionHeader).body, "{\"totp_enabled\":false}\n");
}

}  // namespace
}  // namespace tarnel::api
