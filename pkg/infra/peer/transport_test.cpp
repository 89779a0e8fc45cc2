// Pinned calls to peers against real TLS listeners on 127.0.0.1.
#include "pkg/infra/peer/transport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/httpclient/testing/tls_server.h"

namespace tarnel::peerinfra {
namespace {

using httpclient::testing::HTTPResponse;
using httpclient::testing::LoopbackServer;
using httpclient::testing::NoConnectionSoFar;
using httpclient::testing::TLSServer;

using base::testing::bg;

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A peer's certificate folder and its pins.
struct PeerCerts {
  // Fills the folder with a CA and a server certificate issued by it. A constructor cannot use
  // ASSERT macros, so a failure throws and ends the test that way.
  explicit PeerCerts(const char* name) : dir(name) {
    auto made = certs::EnsureLocalCert(dir.path().string(), {});
    if (!made.ok()) throw std::runtime_error(made.error().message());
  }
  std::string path() const { return dir.path().string(); }
  std::string fingerprint() const { return certs::CertFingerprint(path() + "/server.crt").value(); }
  std::string ca() const { return base::testing::ReadFileText(path() + "/ca.crt"); }
  // A new server certificate under the same CA.
  void Renew() const {
    // The certificate and its key go together while ca.crt stays, so EnsureLocalCert issues a new
    // pair under the old CA. The CA pin therefore holds and the fingerprint changes.
    std::filesystem::remove(path() + "/server.crt");
    std::filesystem::remove(path() + "/server.key");
    if (!certs::EnsureLocalCert(path(), {}).ok()) throw std::runtime_error("renew");
  }
  base::testing::TempDir dir;
};

// Carries no scheme, so calls through Ping also exercise the implied https.
std::string HostOf(const TLSServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// A null body makes this a GET without content. The default token is what the pin test later looks
// for in the recorded requests.
base::Result<base::Json> Ping(const TLSServer& s, const std::string& fp, const std::string& ca,
                              const std::string& token = "tok") {
  return callRemote(bg, HostOf(s), "GET", "/peer/ping", base::Json(), token, fp, ca);
}

// Runs each pin against one server. An accepted pin must bring back the JSON answer; a refused one
// must fail in the handshake with the expected text and leave the server's request list unchanged.
TEST(PeerTLS, PinsAcceptTheirPeerAndRefuseOthersBeforeTheRequest) {
  // Each folder gets a CA of its own even though the names are equal, so pins taken from the
  // second must not match the server, which runs on the first.
  PeerCerts ours("peer-tls"), other("peer-tls");
  TLSServer server(ours.path(), [](const std::string&) { return HTTPResponse(200, R"({"status":"ok"})"); });
  const std::string fp = ours.fingerprint();
  const std::string otherFP = other.fingerprint();
  struct Case {
    const char* name;
    std::string fp, ca;
    std::string error;  // "" when the call passes
  } cases[] = {
      {"CA pin", "", ours.ca(), ""},
      {"CA pin beats a wrong fingerprint", otherFP, ours.ca(), ""},
      {"full pin", fp, "", ""},
      {"full pin in upper case", Upper(fp), "", ""},
      {"16-character pin", fp.substr(0, 16), "", ""},
      {"16-character pin in upper case", Upper(fp.substr(0, 16)), "", ""},
      {"an unparsable CA falls back to the fingerprint", fp.substr(0, 16), "not a certificate", ""},
      {"65-character pin", fp + "0", "", "certificate fingerprint mismatch: expected " + fp + "0, got " + fp},
      {"wrong prefix", otherFP.substr(0, 16), "",
       "certificate fingerprint mismatch: expected prefix " + otherFP.substr(0, 16) + ", got " + fp},
      {"wrong full pin", otherFP, "", "certificate fingerprint mismatch: expected " + otherFP + ", got " + fp},
      {"another CA", fp, other.ca(), "peer cert not signed by pinned CA: "},
  };
  // The rows show the order of the check: a CA that parses decides alone, even beside a wrong or a
  // right fingerprint, and only without one does the fingerprint count. Its length picks the
  // comparison: 16 characters are matched as a prefix, while 65 fail as a full value although the
  // first 64 are right.
  for (const auto& c : cases) {
    // Requests are recorded before they are answered.
    const size_t seen = server.requests().size();
    auto r = Ping(server, c.fp, c.ca);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->value("status", ""), "ok") << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string& msg = r.error().message();
    // callRemote puts this prefix before the client's error, so the expected text is searched for
    // anywhere in the message rather than at its start.
    EXPECT_EQ(msg.rfind("http call: ", 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.error), std::string::npos) << c.name << ": " << msg;
    // Holds only if the wrapping in callRemote keeps the original error in the chain.
    EXPECT_TRUE(base::Is(r.error(), httpclient::ErrNotSent)) << c.name;
    // The handshake failed: the server never saw the request or its token.
    EXPECT_EQ(server.requests().size(), seen) << c.name;
  }
  // Refused calls added nothing to the list, so what is left comes from the accepted pins, and
  // each of those requests must carry Ping's default token.
  for (const auto& req : server.requests()) EXPECT_NE(req.find("Authorization: Bearer tok"), std::string::npos);
}

// Connects to a server holding a renewed certificate with pins learned before the renewal: the CA
// pin still passes, the fingerprint alone no longer does.
TEST(PeerTLS, ACAPinKeepsARenewedCertificateAndAFingerprintDoesNot) {
  PeerCerts ours("peer-tls");
  const std::string oldFP = ours.fingerprint();
  // Must follow the reading of oldFP and precede the server's start, so that the server presents
  // the new certificate while the pin is the old one.
  ours.Renew();
  // Without this check an unchanged certificate would make the rest of the test prove nothing.
  ASSERT_NE(ours.fingerprint(), oldFP);
  TLSServer renewed(ours.path(), [](const std::string&) { return HTTPResponse(200, "{}"); });
  // The stale fingerprint is passed along on purpose: the CA must win over it.
  EXPECT_TRUE(Ping(renewed, oldFP, ours.ca()).ok());
  auto r = Ping(renewed, oldFP, "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("certificate fingerprint mismatch"), std::string::npos) << r.error().message();
}

// Calls the chain and fingerprint checks directly, because a real TLS server cannot easily present
// garbage or an empty chain. Certificates go in as DER, the server's own first.
TEST(PeerTLS, ChainCheckSkipsAGarbageIntermediateAndNeedsALeaf) {
  PeerCerts ours("peer-tls"), other("peer-tls");
  // The DER of the server certificate (the first PEM block of server.crt).
  const std::string pem = base::testing::ReadFileText(ours.path() + "/server.crt");
  std::string der;
  {
    const std::string b = "-----BEGIN CERTIFICATE-----", e = "-----END CERTIFICATE-----";
    // Both searches take the first match, so later PEM blocks in the file are ignored; from points
    // just past the BEGIN marker.
    const size_t from = pem.find(b) + b.size(), to = pem.find(e);
    std::string body;
    // PEM wraps its Base64 over several lines; the line breaks are removed so that one unbroken
    // text is decoded.
    for (char c : pem.substr(from, to - from)) {
      if (c != '\n' && c != '\r') body.push_back(c);
    }
    auto d = base::Base64Decode(body);
    ASSERT_TRUE(d.ok());
    der.assign(d->begin(), d->end());
  }
  // An unreadable entry after the first is skipped, since the leaf alone already verifies against
  // the CA. The same garbage in first place is an error, as checked below.
  EXPECT_TRUE(httpclient::verifyChainAgainstCA({der, "garbage"}, ours.ca()).ok());
  auto wrong = httpclient::verifyChainAgainstCA({der}, other.ca());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message().rfind("peer cert not signed by pinned CA: ", 0), 0u) << wrong.message();
  EXPECT_EQ(httpclient::verifyChainAgainstCA({}, ours.ca()).message(), "no peer certificate presented");
  EXPECT_EQ(httpclient::verifyChainAgainstCA({"garbage"}, ours.ca()).message().rfind("parse peer cert: ", 0), 0u);
  EXPECT_EQ(httpclient::verifyPeerFingerprint({}, "ab").message(), "no peer certificate presented");
}

// The listener speaks plain HTTP and would answer 200, so an attempted connection would show up
// there. The expected messages are compared whole, as both refusals are made by callRemote itself.
TEST(PeerTLS, PlainHTTPAndPinlessCallsAreRefusedBeforeAnyConnection) {
  LoopbackServer listener(HTTPResponse(200, "{}"));
  const std::string hostPort = "127.0.0.1:" + std::to_string(listener.port());
  PeerCerts ours("peer-tls");
  struct Case {
    const char* name;
    std::string host, fp, ca, error;
  } cases[] = {
      {"http scheme", "http://" + hostPort, ours.fingerprint(), "",
       "peer address \"http://" + hostPort + "\": only https:// is allowed"},
      {"other scheme", "ftp://" + hostPort, ours.fingerprint(), "",
       "peer address \"ftp://" + hostPort + "\": only https:// is allowed"},
      {"no pin", hostPort, "", "", "peer call without a pinned certificate refused"},
      {"a CA that does not parse and no fingerprint", "https://" + hostPort + "/", "", "junk",
       "peer call without a pinned certificate refused"},
  };
  // The last row has an https scheme and a trailing slash, so it passes peerBaseURL and is stopped
  // by the pin check instead.
  for (const auto& c : cases) {
    auto r = callRemote(bg, c.host, "GET", "/peer/ping", base::Json(), "secret", c.fp, c.ca);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Checked after the loop, so one look covers all the rows.
  EXPECT_TRUE(NoConnectionSoFar(listener));
}

TEST(PeerTLS, AnswersAndErrorsOfACall) {
  PeerCerts ours("peer-tls");
  // The handler captures this by reference and returns its current value. It is set before each
  // call, and callRemote returns only once the answer is in, so the two do not overlap.
  std::string next;
  TLSServer server(ours.path(), [&](const std::string&) { return next; });
  const std::string fp = ours.fingerprint();
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // "" for success
    std::string json;   // the result's encoding on success
  } cases[] = {
      {"object", HTTPResponse(200, R"({"a":1})"), "", R"({"a":1})"},
      {"empty 2xx body", HTTPResponse(204, ""), "", "null"},
      {"array", HTTPResponse(200, "[1]"), "unmarshal response: ", ""},
      {"error envelope", HTTPResponse(404, R"({"error":{"code":"not_found","message":"Not found"}})"),
       "remote error (HTTP 404): Not found", ""},
      {"HTML error", HTTPResponse(502, "<html>bad gateway</html>"), "remote error (HTTP 502): <html>bad gateway</html>",
       ""},
  };
  for (const auto& c : cases) {
    next = c.answer;
    // Uses the long host form with scheme and trailing slash, a JSON body and no token, which the
    // checks after the loop look for in the first request.
    auto r = callRemote(bg, "https://" + HostOf(server) + "/", "POST", "/peer/x", base::Json{{"k", "v"}}, "", fp, "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(base::JsonEncode(*r), c.json) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Only the start is compared: the array row names just the prefix, while the remote errors
      // are given in full.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().message();
    }
  }
  // The trailing slash of the host is dropped, the body is JSON, and an
  // empty token sends no Authorization header.
  auto reqs = server.requests();
  // Stops the test here if nothing was recorded, as reqs[0] below would read past the end of an
  // empty list.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].rfind("POST /peer/x HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::peerinfra
