// The client against a small HTTP server on 127.0.0.1.
#include "pkg/infra/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <csignal>
#include <string>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"
#include "pkg/infra/httpclient/testing/tls_server.h"
#include "pkg/platform/process.h"

using namespace std::chrono_literals;

namespace tarnel::httpclient {
namespace {

using testing::HTTPResponse;
using testing::kHangUp;
using testing::LoopbackServer;

// Drives the HTTP client end to end: a test fills in Options, builds a client with New, passes a
// Request and a body limit to Do, then compares the Response or the error text with what was
// expected. Local peers record the raw requests they read, so the tests can check both what the
// client reported and what really went over the wire. That second view is what proves a negative,
// such as a redirect not followed or a refused peer that got no request. DescribeFailure,
// RedactURL and RedactURLOrigin are also tested directly with tables, without a network. Errors
// marked ErrNotSent matter most, because they tell a caller that the peer cannot have seen the
// request.
const base::Context bg = base::Context::Background();

// An HTTP error status is still a successful transfer: the 500 comes back in status with its body,
// and r.ok() stays true. Callers have to look at the status themselves.
TEST(HTTPClient, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  LoopbackServer server(HTTPResponse(500, "broken"));
  auto r = New()->Do(bg, {"POST", server.url("/api/ping"), {{"Content-Type", "application/json"}}, R"({"a":1})"}, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "broken");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test on the request line.
  EXPECT_EQ(reqs[0].rfind("POST /api/ping HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos) << reqs[0];
  // The JSON body is 7 bytes long, so the last 7 bytes of the raw request must be exactly it, with
  // nothing sent after it.
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 7), R"({"a":1})");
}

// A body longer than the limit is cut, not reported as an error. Of the 200000 bytes served,
// limits 0, 10 and 65536 keep exactly that many, and limit 0 still delivers the status.
TEST(HTTPClient, KeepsAtMostTheBodyLimit) {
  LoopbackServer server(HTTPResponse(200, std::string(200000, 'a')));
  for (size_t limit : {size_t{0}, size_t{10}, size_t{65536}}) {
    auto r = New()->Do(bg, {"GET", server.url("/big"), {}, ""}, limit);
    ASSERT_TRUE(r.ok()) << limit << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), limit);
  }
}

TEST(HTTPClient, RedirectsAreFollowedOnlyWhenAsked) {
  LoopbackServer target(HTTPResponse(200, "moved here"));
  // The Location points at a second server, so whether the redirect was followed can be read from
  // that server's own record.
  LoopbackServer server(HTTPResponse(302, "", "Location: " + target.url("/new") + "\r\n"));
  auto stay = New()->Do(bg, {"GET", server.url("/old"), {}, ""}, 100);
  ASSERT_TRUE(stay.ok()) << stay.error().message();
  EXPECT_EQ(stay->status, 302);
  // By default the 302 itself is the answer; an empty record at the target shows that no second
  // request was made.
  EXPECT_TRUE(target.requests().empty());

  Options o;
  o.followRedirects = true;
  auto follow = New(o)->Do(bg, {"GET", server.url("/old"), {}, ""}, 100);
  ASSERT_TRUE(follow.ok()) << follow.error().message();
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "moved here");
}

TEST(HTTPClient, FailuresNameTheMethodAndAddress) {
  struct Case {
    const char* name;
    Request req;
    // Only the start of the message is compared, since the cause after it differs by case. The
    // method is printed with one capital, so GET becomes Get and POST becomes Post.
    std::string want_prefix;
  } cases[] = {
      {"connection refused", {"GET", "http://127.0.0.1:1/x", {}, ""}, "Get \"http://127.0.0.1:1/x\": "},
      {"post refused", {"POST", "http://127.0.0.1:1/p", {}, "{}"}, "Post \"http://127.0.0.1:1/p\": "},
      {"other schemes", {"GET", "file:///etc/hostname", {}, ""}, "Get \"file:///etc/hostname\": "},
  };
  for (const auto& c : cases) {
    auto r = New()->Do(bg, c.req, 100);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.error().message();
  }
}

TEST(HTTPClient, TheContextAndTheTimeLimitEndATransfer) {
  auto [ctx, cancel] = base::WithCancel(bg);
  // Cancelling before Do makes the outcome independent of timing. The address would fail anyway,
  // so the check for ErrCanceled shows that the cancellation is reported rather than a refused
  // connection.
  cancel();
  auto cancelled = New()->Do(ctx, {"GET", "http://127.0.0.1:1/", {}, ""}, 10);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));

  // An empty answer makes the server hold the connection open without replying, so the 200 ms
  // limit has to end this transfer.
  LoopbackServer silent([](const std::string&) { return std::string(); });
  Options o;
  o.timeout = 200ms;
  auto late = New(o)->Do(bg, {"GET", silent.url("/hang"), {}, ""}, 10);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message().rfind("Get \"" + silent.url("/hang") + "\": ", 0), 0u) << late.error().message();
}

TEST(HTTPClient, TheAddressCheckSeesTheConnectedPeerAndCanRefuseIt) {
  LoopbackServer server(HTTPResponse(200, "ok"));
  std::string seen_ip;
  int seen_port = 0;
  Options allow;
  // The callback writes to locals by reference, so they must outlive the Do call that runs it.
  allow.checkAddress = [&](const std::string& ip, int port) {
    seen_ip = ip;
    seen_port = port;
    return base::OkStatus();
  };
  auto ok = New(allow)->Do(bg, {"GET", server.url("/a"), {}, ""}, 10);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(seen_ip, "127.0.0.1");
  EXPECT_EQ(seen_port, server.port());

  Options deny;
  deny.checkAddress = [](const std::string& ip, int) {
    return base::Status(base::Error("address " + ip + " is not allowed"));
  };
  auto refused = New(deny)->Do(bg, {"GET", server.url("/b"), {}, ""}, 10);
  ASSERT_FALSE(refused.ok());
  // The whole message is compared: the callback's error reaches the caller as it stands, without
  // the Get and address prefix that other failures carry.
  EXPECT_EQ(refused.error().message(), "address 127.0.0.1 is not allowed");
  // The refused connection was made, but no request went over it.
  size_t sent = 0;
  // A connection closed before sending anything is recorded as an empty string, and possibly only
  // after Do has returned. Counting the non-empty records gives 1, for /a, whether or not the
  // refused one has been noted yet.
  for (const auto& r : server.requests()) sent += r.empty() ? 0 : 1;
  EXPECT_EQ(sent, 1u);
}

// The proxy variables are the process's: set and restored around the case.
class ProxyEnv {
 public:
  // An inherited no_proxy list could exempt the tested host and bypass the proxy, so both
  // spellings are cleared. The variables belong to the whole process, so clients used while this
  // object lives can see them too.
  explicit ProxyEnv(const std::string& proxy) {
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  ~ProxyEnv() { ::unsetenv("http_proxy"); }
};

TEST(HTTPClient, ProxiesComeFromTheEnvironmentUnlessSwitchedOff) {
  LoopbackServer proxy(HTTPResponse(200, "via proxy"));
  ProxyEnv env("http://127.0.0.1:" + std::to_string(proxy.port()));
  auto via = New()->Do(bg, {"GET", "http://updates.example.invalid/version.json", {}, ""}, 100);
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(via->body, "via proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A plain HTTP request through a proxy carries the full address in its request line instead of
  // the path alone. Names under .invalid never resolve, so the answer can only have come through
  // the proxy.
  EXPECT_EQ(reqs[0].rfind("GET http://updates.example.invalid/version.json HTTP/1.1\r\n", 0), 0u) << reqs[0];

  Options direct;
  direct.proxyFromEnvironment = false;
  // Without the proxy the client has to resolve the name itself and fails; the count staying at 1
  // shows that the proxy was not asked again.
  EXPECT_FALSE(New(direct)->Do(bg, {"GET", "http://updates.example.invalid/version.json", {}, ""}, 100).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The body of a recorded request (after the blank line).
std::string bodyOf(const std::string& req) {
  // Adding 4 steps over the blank line's own CR LF CR LF. A request without one, such as the empty
  // record of a silent connection, gives an empty body.
  const size_t head = req.find("\r\n\r\n");
  return head == std::string::npos ? "" : req.substr(head + 4);
}

TEST(HTTPClient, ABodyFromTheCallersBytesIsSentWholeAndAgainAfterARedirect) {
  std::string payload;
  // Multiplying by 7 and keeping the low byte runs through all 256 byte values before repeating:
  // 0, 7, 14, and at i = 37, 259 becomes 3. The payload therefore holds zero bytes, which would
  // expose any handling of it as a C string.
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7));
  LoopbackServer target(HTTPResponse(201, "stored"));
  // A 307 requires the same method and body at the new address, so the client must be able to read
  // the payload a second time from its start.
  LoopbackServer first(HTTPResponse(307, "", "Location: " + target.url("/final") + "\r\n"));
  Options o;
  o.followRedirects = true;
  Request req{"PUT", first.url("/obj"), {{"Content-Type", "application/octet-stream"}}, ""};
  // The request refers to the caller's bytes here instead of using its body string, so payload
  // must stay alive and unchanged until Do returns.
  req.bodyView = base::AsBytes(payload);
  auto r = New(o)->Do(bg, req, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  ASSERT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(target.requests().size(), 1u);
  for (const auto& seen : {first.requests()[0], target.requests()[0]}) {
    EXPECT_EQ(seen.rfind("PUT /", 0), 0u) << seen.substr(0, 40);
    EXPECT_NE(seen.find("Content-Length: 300000\r\n"), std::string::npos);
    // curl may announce a large upload with an Expect header and wait for an interim answer. This
    // server replies only once it has read the whole body, so such a request would stall for a
    // while.
    EXPECT_EQ(seen.find("Expect:"), std::string::npos);
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing 300000 binary bytes.
    EXPECT_TRUE(bodyOf(seen) == payload);
  }

  // An empty body from the caller's bytes is a body of length 0.
  Request empty{"PUT", target.url("/zero"), {}, ""};
  // Assigning an empty view still counts as giving a body, so the PUT must state a length of 0
  // rather than leave the header out.
  empty.bodyView = base::ByteView();
  ASSERT_TRUE(New()->Do(bg, empty, 0).ok());
  EXPECT_NE(target.requests().back().find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HTTPClient, HeadersOfTheFinalAnswerAndABodyIntoTheCallersBuffer) {
  LoopbackServer target(HTTPResponse(206, "0123456789", "Content-Range: bytes 0-9/20\r\nRetry-After: 7\r\n"));
  LoopbackServer first(HTTPResponse(302, "", "Location: " + target.url("/b") + "\r\nX-First: yes\r\n"));
  Options o;
  o.followRedirects = true;
  // The buffer starts with one byte to show that the body is appended: x followed by the ten
  // digits, with the old content kept.
  base::Bytes into = {'x'};
  Request req{"GET", first.url("/a"), {}, ""};
  req.bodyInto = &into;
  auto r = New(o)->Do(bg, req, 1000);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 206);
  // With bodyInto set, the bytes go to the caller's buffer alone and the response's own body stays
  // empty.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(base::AsString(into), "x0123456789");
  // Header ignores case in the name it is given, and yields an empty string for a name the final
  // answer did not have.
  EXPECT_EQ(r->Header("content-range"), "bytes 0-9/20");
  EXPECT_EQ(r->Header("RETRY-AFTER"), "7");
  // X-First came with the 302, so it must not leak into the headers of the final 206.
  EXPECT_EQ(r->Header("X-First"), "");
  bool named = false;
  for (const auto& [k, v] : r->headers) named = named || (k == "Content-Range" && v == "bytes 0-9/20");
  EXPECT_TRUE(named) << "names as the server wrote them";

  // The body limit also holds for a caller's buffer: with limit 4, the ten bytes served leave
  // 0123. The buffer starts empty, so this case does not show whether bytes already present count
  // towards the limit.
  base::Bytes capped;
  req.url = target.url("/c");
  req.bodyInto = &capped;
  ASSERT_TRUE(New()->Do(bg, req, 4).ok());
  EXPECT_EQ(base::AsString(capped), "0123");
}

TEST(HTTPClient, FailuresThatSentNothingAreMarkedAndReadLikeTheClassifiedTexts) {
  auto refused = New()->Do(bg, {"GET", "http://127.0.0.1:1/x", {}, ""}, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrNotSent));
  EXPECT_EQ(refused.error().message(), "Get \"http://127.0.0.1:1/x\": dial tcp: connect: connection refused");

  auto unknown = New()->Do(bg, {"GET", "http://no-such-host.invalid/", {}, ""}, 10);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotSent));
  EXPECT_NE(unknown.error().message().find("no such host"), std::string::npos) << unknown.error().message();

  LoopbackServer hangup([](const std::string&) { return kHangUp; });
  // The query holds a token that must not show up in error text; the expected message below names
  // the address only up to /p.
  auto eof = New()->Do(bg, {"POST", hangup.url("/p?token=secret"), {}, "{}"}, 10);
  ASSERT_FALSE(eof.ok());
  // The peer read the whole request before hanging up, so it may have acted on it. Marking this
  // ErrNotSent would invite a caller to send the POST twice.
  EXPECT_FALSE(base::Is(eof.error(), ErrNotSent)) << "the request went out";
  EXPECT_EQ(eof.error().message(), "Post \"" + hangup.url("/p") + "\": EOF");

  LoopbackServer silent([](const std::string&) { return std::string(); });
  Options slow;
  // The total time limit is cleared so that the one-second limit on a transfer without progress is
  // what ends this request.
  slow.timeout = {};
  slow.noProgressTimeout = std::chrono::seconds(1);
  auto stalled = New(slow)->Do(bg, {"GET", silent.url("/stall"), {}, ""}, 10);
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().message().find("i/o timeout"), std::string::npos) << stalled.error().message();
}

// The curl code alone does not settle the result. Code 7 is split by errno, and code 28 by curl's
// message: a connection or TLS handshake timeout means nothing was sent, while a transfer that
// became too slow may have sent the request.
TEST(HTTPClient, TheFailureTableMapsCurlCodesAndErrnoOntoTheClassifiedTexts) {
  struct Case {
    int code, err;
    const char* curlMessage;
    std::string want;
    // True only where the failure comes before the request: lookup, connect or handshake. Codes
    // 52, 18, 55 and 56 arise once sending may have begun, so they are false, and the unmapped
    // code 3 keeps curl's message and is false as well.
    bool notSent;
  } cases[] = {
      {6, 0, "Could not resolve host: x.invalid", "dial tcp: lookup: no such host (Could not resolve host: x.invalid)",
       true},
      {7, ECONNREFUSED, "Failed to connect", "dial tcp: connect: connection refused", true},
      {7, ETIMEDOUT, "Failed to connect", "dial tcp: i/o timeout", true},
      {7, ENETUNREACH, "Failed to connect", "dial tcp: connect: network is unreachable", true},
      {28, 0, "Connection timed out after 200 milliseconds", "dial tcp: i/o timeout", true},
      {28, 0, "SSL connection timeout", "net/http: TLS handshake timeout", true},
      {28, 0, "Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds",
       "i/o timeout (Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds)", false},
      {35, ECONNRESET, "OpenSSL SSL_connect: Connection reset by peer", "tls: handshake: connection reset by peer",
       true},
      {52, 0, "Empty reply from server", "EOF", false},
      {18, 0, "transfer closed with 5 bytes remaining", "unexpected EOF", false},
      {55, EPIPE, "Send failure: Broken pipe", "write: broken pipe", false},
      {55, ECONNRESET, "Send failure", "write: connection reset by peer", false},
      {56, ECONNRESET, "Recv failure: Connection reset by peer", "read: connection reset by peer", false},
      {3, 0, "URL rejected: Malformed input to a URL function", "URL rejected: Malformed input to a URL function",
       false},
  };
  for (const auto& c : cases) {
    Failure f = DescribeFailure(c.code, c.err, c.curlMessage);
    EXPECT_EQ(f.text, c.want) << c.code << "/" << c.err;
    EXPECT_EQ(f.notSent, c.notSent) << c.code << "/" << c.err;
  }
}

TEST(HTTPClient, URLsInErrorsLoseUserInformationQueryAndFragment) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@host:8443/a/b?sig=abc#frag", "https://host:8443/a/b"},
      {"https://host/a?x=1", "https://host/a"},
      {"https://host/a@b", "https://host/a@b"},
      {"http://u@host", "http://host"},
      {"not a url?x", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

// This stricter form is for addresses whose path is itself a secret. Text without a recognisable
// origin becomes an empty string, because echoing it could reveal the secret; the brackets of an
// IPv6 host are kept.
TEST(HTTPClient, OriginRedactionKeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@host:8443/bot123:SECRET/sendMessage?x=1", "https://host:8443"},
      {"https://host?sign=abc", "https://host"},
      {"http://[::1]:9/key.send#f", "http://[::1]:9"},
      {"not a url/secret", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLOrigin(c.in), c.want) << c.in;

  // A failed transfer names the origin alone when asked to.
  Options o;
  o.redactToOrigin = true;
  o.timeout = std::chrono::seconds(5);
  int port = 0;
  // Opening a listener and closing it yields a port number that was free a moment ago, so that the
  // connection below is refused.
  const int fd = testing::ListenLoopback(&port);
  ::close(fd);  // nothing listens there any more
  auto r = New(o)->Do(bg, {"POST", "http://127.0.0.1:" + std::to_string(port) + "/hook/SECRET?k=SECRET2", {}, "x"}, 10);
  ASSERT_FALSE(r.ok());
  // SECRET is also the start of SECRET2, so this one search covers both the path and the query.
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.error().message();
}

TEST(HTTPClient, APinnedHostConnectsOnlyToItsAddresses) {
  LoopbackServer server(HTTPResponse(200, "pinned"));
  Options o;
  // The name cannot be resolved, so success shows that the address came from the pin. The Host
  // header must still carry the name, not the address.
  o.pin = PinnedHost{"bucket.pinned.invalid", server.port(), {"127.0.0.1"}};
  auto r = New(o)->Do(bg, {"GET", "http://bucket.pinned.invalid:" + std::to_string(server.port()) + "/k", {}, ""}, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "pinned");
  EXPECT_NE(server.requests()[0].find("Host: bucket.pinned.invalid:"), std::string::npos);

  // A connection that reached another address is refused before sending.
  o.pin = PinnedHost{"other.invalid", server.port(), {"127.0.0.2", "::1"}};
  auto refused = New(o)->Do(bg, {"GET", server.url("/k"), {}, ""}, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "connection to unchecked address 127.0.0.1 refused");
  // The server accepted the connection and read nothing from it (it notes
  // that when the client has closed, which may come after the call).
  ASSERT_TRUE(base::testing::WaitUntil([&] { return server.requests().size() == 2; }));
  // An empty record means the connection closed before a single request byte arrived.
  EXPECT_TRUE(server.requests()[1].empty());

  // A name the system resolves elsewhere goes to the pinned address.
  o.pin = PinnedHost{"localhost", server.port(), {"127.0.0.1"}};
  o.connectTimeout = std::chrono::seconds(5);
  auto local = New(o)->Do(bg, {"GET", "http://localhost:" + std::to_string(server.port()) + "/", {}, ""}, 100);
  ASSERT_TRUE(local.ok()) << local.error().message();
}

TEST(HTTPClient, AProxyChosenPerRequestOrAnErrorThatFailsIt) {
  LoopbackServer proxy(HTTPResponse(200, "via chosen proxy"));
  LoopbackServer direct(HTTPResponse(200, "direct"));
  Options o;
  // The callback has three outcomes: an error fails the request before any transfer, a string is
  // the proxy to use, and an empty optional means a direct connection.
  o.proxy = [&](const Request& req) -> base::Result<std::optional<std::string>> {
    if (req.url.find("bad.invalid") != std::string::npos) return base::Error("invalid proxy address \"::\"");
    if (req.url.find("far.invalid") != std::string::npos) return std::optional<std::string>(proxy.url(""));
    return std::optional<std::string>();
  };
  ProxyEnv env(proxy.url(""));  // not looked at when the caller chooses
  auto via = New(o)->Do(bg, {"GET", "http://far.invalid/x", {}, ""}, 100);
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(via->body, "via chosen proxy");
  // The environment names the same proxy, so a client that still read it would send this request
  // there, and both this body and the final count of 1 would be wrong.
  auto straight = New(o)->Do(bg, {"GET", direct.url("/y"), {}, ""}, 100);
  ASSERT_TRUE(straight.ok()) << straight.error().message();
  EXPECT_EQ(straight->body, "direct");
  auto bad = New(o)->Do(bg, {"GET", "http://bad.invalid/z", {}, ""}, 100);
  ASSERT_FALSE(bad.ok());
  // The callback's error gets the usual method and address prefix, unlike the errors from an
  // address check or a pin.
  EXPECT_EQ(bad.error().message(), "Get \"http://bad.invalid/z\": invalid proxy address \"::\"");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// openssl s_server on a free port with a fresh self-signed certificate for
// 127.0.0.1: the TLS peer of the certificate options.
class TLSPeer {
 public:
  TLSPeer() {
    cert_ = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    auto made = platform::RunCollect(
        "/usr/bin/openssl",
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        platform::Environment(), std::chrono::seconds(30));
    if (!made.ok() || !made->status.Success()) throw std::runtime_error("openssl req failed");
    // A port taken from a listener that is closed again; s_server binds it.
    LoopbackServer probe(HTTPResponse(200, ""));
    // The probe still holds the port here and gives it up when the constructor ends, so s_server
    // can bind it only from Start onwards.
    port_ = probe.port();
  }
  // Returns once the process is spawned, which may be before it listens, so a caller has to retry
  // its first request. The -www option makes s_server answer a GET with a status page, which is
  // where the 200 comes from.
  void Start() {
    platform::SpawnOptions o;
    o.path = "/usr/bin/openssl";
    o.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
              "-cert",   cert_,      "-key",    (dir_.path() / "key.pem").string(),
              "-www",    "-quiet"};
    o.env = platform::Environment();
    auto child = platform::Spawn(o);
    if (!child.ok()) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
  }
  // The child is null if Start was not called or failed. Waiting after the signal reaps the
  // process, and it happens before the members, including the directory with the key, are
  // destroyed.
  ~TLSPeer() {
    if (child_) {
      (void)child_->Signal(SIGTERM);
      (void)child_->Wait();
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& cert() const { return cert_; }

 private:
  base::testing::TempDir dir_{"tarnel-tls"};
  std::string cert_;
  int port_ = 0;
  std::unique_ptr<platform::ChildProcess> child_;
};

TEST(HTTPClient, ACAFileIsTrustedBesideTheSystemRootsAndInsecureTLSTrustsAnyone) {
  TLSPeer peer;
  peer.Start();
  // The server is up once a handshake, trusted or not, gets an answer.
  Options insecure;
  insecure.insecureTLS = true;
  insecure.timeout = std::chrono::seconds(5);
  // Declared outside the retry loop so that the last attempt's result survives it, for the failure
  // message and for the status check.
  base::Result<Response> r = base::Error("not tried");
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        r = New(insecure)->Do(bg, {"GET", peer.url(), {}, ""}, 100);
        return r.ok();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)))
      << r.error().message();
  EXPECT_EQ(r->status, 200);

  auto untrusted = New()->Do(bg, {"GET", peer.url(), {}, ""}, 100);
  ASSERT_FALSE(untrusted.ok());
  // Verification fails during the handshake, before any HTTP data is written, so the request
  // counts as not sent.
  EXPECT_TRUE(base::Is(untrusted.error(), ErrNotSent));
  EXPECT_NE(untrusted.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << untrusted.error().message();

  Options trusted;
  trusted.caFile = peer.cert();
  auto ok = New(trusted)->Do(bg, {"GET", peer.url(), {}, ""}, 100);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);

  // A CA file that cannot be read fails the request; the client does not quietly carry on without
  // it.
  trusted.caFile = "/nonexistent/ca.pem";
  EXPECT_FALSE(New(trusted)->Do(bg, {"GET", peer.url(), {}, ""}, 100).ok());
}

TEST(HTTPClient, ReturnsTheHeadersOfTheLastAnswer) {
  LoopbackServer target(HTTPResponse(200, "here", "X-Thing: one\r\nx-lower:  two  \r\n"));
  LoopbackServer server(HTTPResponse(302, "", "Location: " + target.url("/new") + "\r\nX-Old: gone\r\n"));
  Options o;
  o.followRedirects = true;
  auto r = New(o)->Do(bg, {"GET", server.url("/old"), {}, ""}, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The vectors are compared whole, so order, spelling and number of headers all count. Names keep
  // the server's case, the blanks around two are trimmed, and Location and X-Old from the 302 are
  // gone.
  std::vector<std::pair<std::string, std::string>> want{{"Content-Type", "application/json"},
                                                        {"Content-Length", "4"},
                                                        {"X-Thing", "one"},
                                                        {"x-lower", "two"},
                                                        {"Connection", "close"}};
  EXPECT_EQ(r->headers, want);
}

// Whether a failure could have reached the peer decides whether a caller
// may send the request again.
TEST(HTTPClient, FailuresBeforeAnyByteWasSentAreErrNotSent) {
  // Peers that read the whole request, then close without an answer or
  // reply with no HTTP answer.
  LoopbackServer closes(testing::kCloseUnanswered);
  // A single space is not empty, so the server sends it and closes instead of holding the
  // connection. It reaches the client as an answer without a status line.
  LoopbackServer garbage(" ");
  LoopbackServer silent([](const std::string&) { return std::string(); });
  Options quick;
  quick.timeout = 300ms;
  struct Case {
    const char* name;
    Options opts;
    Request req;
    bool notSent;
  } cases[] = {
      {"refused connection", {}, {"POST", "http://127.0.0.1:1/p", {}, "{}"}, true},
      {"unknown name", {}, {"GET", "http://no-such-host.invalid/x", {}, ""}, true},
      {"closed unanswered after the request", {}, {"POST", closes.url("/p"), {}, "{}"}, false},
      {"no HTTP answer after the request", {}, {"POST", garbage.url("/p"), {}, "{}"}, false},
      {"no answer within the time limit", quick, {"POST", silent.url("/p"), {}, "{}"}, false},
  };
  for (const auto& c : cases) {
    Options o = c.opts;
    // A proxy from the environment would take the connection in place of the refused port or the
    // unknown name, and change which failure is seen.
    o.proxyFromEnvironment = false;
    auto r = New(o)->Do(bg, c.req, 100);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(base::Is(r.error(), ErrNotSent), c.notSent) << c.name << ": " << r.error().message();
    // The message stays the one the callers print.
    EXPECT_EQ(r.error().message().rfind((c.req.method == "GET" ? "Get \"" : "Post \"") + c.req.url + "\": ", 0), 0u)
        << r.error().message();
  }
}

using testing::TLSServer;

TEST(HTTPClient, VerifiesTLSPeersAgainstTheSystemAndTheGivenCAFile) {
  base::testing::TempDir ours("httpclient-ca"), other("httpclient-ca");
  TLSServer server(ours.path().string());
  // Creates a second, unrelated CA, so that one case has a valid CA file that still does not vouch
  // for this server.
  ASSERT_TRUE(certs::EnsureLocalCert(other.path().string(), {}).ok());
  const std::string ourCA = ours.path().string() + "/ca.crt";
  const std::string otherCA = other.path().string() + "/ca.crt";
  struct Case {
    const char* name;
    std::string caFile;
    bool insecure;
    bool ok;
  } cases[] = {
      {"system roots only", "", false, false},
      {"the server's own CA", ourCA, false, true},
      {"another CA", otherCA, false, false},
      {"a CA file that does not exist", ours.path().string() + "/missing.crt", false, false},
      {"verification off", "", true, true},
      {"verification off beats another CA", otherCA, true, true},
  };
  for (const auto& c : cases) {
    Options o;
    o.proxyFromEnvironment = false;
    o.caFile = c.caFile;
    o.insecureTLS = c.insecure;
    // The server is shared by all cases and the accepted ones add to its record, so a refusal is
    // checked against the count just before it, not against zero.
    const size_t before = server.requests().size();
    auto r = New(o)->Do(bg, {"POST", server.url("/secret"), {}, "{}"}, 100);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->body, "secure") << c.name;
      continue;
    }
    // A refused peer got no request, and the caller is told so.
    EXPECT_TRUE(base::Is(r.error(), ErrNotSent)) << c.name << ": " << r.error().message();
    EXPECT_EQ(server.requests().size(), before) << c.name;
  }
}

}  // namespace
}  // namespace tarnel::httpclient
