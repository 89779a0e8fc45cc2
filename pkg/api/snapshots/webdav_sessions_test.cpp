/*
 * Drives the WebDAV session endpoint and the token check of the tree through a server built by the
 * fixture, with no snapshot service behind it. A test posts for a session, then looks at the JSON
 * answer, at the session stored in the server, or at what the tree says to a given token. Because
 * no tree can be opened here, a 503 is the sign that a token was accepted, while 400 and 401 mean
 * it was turned away earlier. Time moves only through the fixture's clock.
 */
#include <gtest/gtest.h>

#include "pkg/api/testing/routes_system_test_util.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;

class WebDAVSessionTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // The url in the answer is built from r.host, so the host set here is the one to expect in it.
  testing::Answer NewSession(const std::string& body, const std::string& host = "backup.example:8443") {
    auto r = Authed("POST", "/api/v1/webdav/session", body);
    r.host = host;
    return Call(r);
  }
  testing::Answer Browse(const std::string& path) {
    // No credential at all: the path is the credential.
    auto r = testing::Remote("PROPFIND", path);
    return Call(r);
  }
};

// Follows one token from creation to expiry; the clock step in the middle splits the valid part
// from the expired one.
TEST_F(WebDAVSessionTest, SessionAnswerAndItsLifetime) {
  auto a = NewSession(R"({"source_id":3,"snapshot_time":1700000000000000})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string token = a.json["session_id"];
  EXPECT_EQ(token.size(), 64u);
  // The whole body is compared, so key order, the string form of expires_in and the final newline
  // are all fixed by this test.
  EXPECT_EQ(a.body, "{\"expires_in\":\"14400\",\"session_id\":\"" + token +
                        "\",\"url\":\"http://backup.example:8443/webdav/" + token + "/\"}\n");
  testing::ServerPeer peer(*srv);
  auto stored = peer.WebDAVSession(token);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->SourceID, 3);
  EXPECT_EQ(stored->SnapshotTime, 1700000000000000);
  // Valid: past the token check; this server has no snapshot service.
  auto valid = Browse("/webdav/" + token + "/docs/a.txt");
  EXPECT_EQ(valid.status, 503);
  EXPECT_EQ(valid.body, "snapshot browsing is not available\n");

  // One second past the four hours, so the check does not depend on how the exact moment of expiry
  // is treated.
  clock->Advance(std::chrono::hours(4) + std::chrono::seconds(1));
  auto expired = Browse("/webdav/" + token + "/");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "unauthorized: session expired\n");
  EXPECT_EQ(expired.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // After the refused request the table no longer holds the session.
  EXPECT_FALSE(peer.WebDAVSession(token).has_value());
}

TEST_F(WebDAVSessionTest, TreeRefusesMissingAndUnknownTokens) {
  auto none = Browse("/webdav/");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "invalid webdav path, expected /webdav/{sessionToken}/...\n");
  auto unknown = Browse("/webdav/never-issued/");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "unauthorized: invalid session\n");
}

TEST_F(WebDAVSessionTest, SchemeAndHost) {
  // The scheme is the listener's: a TLS server's plain loopback listener
  // hands out http URLs, its TLS listener https ones.
  srv->SetTLS("/certs/server.crt", "/certs/server.key");
  // TLS is configured on the server, yet r.tls is not set on this request, so the url must still
  // be http.
  auto plain = NewSession(R"({"source_id":1,"snapshot_time":2})", "127.0.0.1:8081");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json["url"].get<std::string>().rfind("http://127.0.0.1:8081/webdav/", 0), 0u) << plain.body;
  auto r = Authed("POST", "/api/v1/webdav/session", R"({"source_id":1,"snapshot_time":2})");
  r.host = "backup.example:8443";
  r.tls = true;
  auto tls = Call(r);
  ASSERT_EQ(tls.status, 200);
  EXPECT_EQ(tls.json["url"].get<std::string>().rfind("https://backup.example:8443/webdav/", 0), 0u) << tls.body;
  // Clears the certificate paths again before the cases without a Host header.
  srv->SetTLS("", "");

  // No Host header: loopback on the port the request came to, else the
  // main port.
  auto noHost = NewSession(R"({"source_id":1,"snapshot_time":2})", "");
  // The request is given no connection here, so the port has to come from the server: 8443.
  EXPECT_EQ(noHost.json["url"].get<std::string>().rfind("http://127.0.0.1:8443/webdav/", 0), 0u);
  // Here a connection is attached, and its local port 8442 must win over the main port.
  auto viaListener = Authed("POST", "/api/v1/webdav/session", R"({"source_id":1,"snapshot_time":2})");
  viaListener.host = "";
  auto conn = std::make_shared<http::ConnInfo>();
  conn->local_addr = "127.0.0.1:8442";
  viaListener.conn = conn;
  auto a = Call(viaListener);
  EXPECT_EQ(a.json["url"].get<std::string>().rfind("http://127.0.0.1:8442/webdav/", 0), 0u) << a.body;
}

// The GET case has an empty body and still gets 405, which shows that the method is checked first.
// A quoted "3" is a wrong type and so invalid, while a missing snapshot_time reads as 0 and gets
// the same message as an explicit 0.
TEST_F(WebDAVSessionTest, BadSessionRequests) {
  struct Case {
    std::string method, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "", 405, "Use POST to create a WebDAV session"},
      {"POST", "", 400, "Invalid request body"},
      {"POST", R"({"source_id":"3","snapshot_time":5})", 400, "Invalid request body"},
      {"POST", R"({"source_id":3})", 400, "source_id and snapshot_time are required"},
      {"POST", R"({"source_id":3,"snapshot_time":0})", 400, "source_id and snapshot_time are required"},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed(c.method, "/api/v1/webdav/session", c.body));
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json["error"]["message"], c.message) << c.body;
  }
  // The session endpoint itself needs a credential.
  EXPECT_EQ(Call(testing::Remote("POST", "/api/v1/webdav/session", R"({"source_id":1,"snapshot_time":2})")).status,
            401);
}

}  // namespace
}  // namespace tarnel::api
