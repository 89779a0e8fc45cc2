// The client against a small HTTP server on 127.0.0.1.
#include "pkg/infra/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <string>

#include "pkg/base/testing.h"
#include "pkg/infra/certs/certs.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

using namespace std::chrono_literals;

namespace tarnel::httpclient {
namespace {

using testing::HTTPResponse;
using testing::LoopbackServer;

const base::Context bg = base::Context::Background();

TEST(HTTPClient, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  LoopbackServer server(HTTPResponse(500, "broken"));
  auto r = New()->Do(bg, {"POST", server.url("/api/ping"), {{"Content-Type", "application/json"}}, R"({"a":1})"}, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "broken");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("POST /api/ping HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 7), R"({"a":1})");
}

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
  LoopbackServer server(HTTPResponse(302, "", "Location: " + target.url("/new") + "\r\n"));
  auto stay = New()->Do(bg, {"GET", server.url("/old"), {}, ""}, 100);
  ASSERT_TRUE(stay.ok()) << stay.error().message();
  EXPECT_EQ(stay->status, 302);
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
  cancel();
  auto cancelled = New()->Do(ctx, {"GET", "http://127.0.0.1:1/", {}, ""}, 10);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));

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
  EXPECT_EQ(refused.error().message(), "address 127.0.0.1 is not allowed");
  // The refused connection was made, but no request went over it.
  size_t sent = 0;
  for (const auto& r : server.requests()) sent += r.empty() ? 0 : 1;
  EXPECT_EQ(sent, 1u);
}

// The proxy variables are the process's: set and restored around the case.
class ProxyEnv {
 public:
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
  EXPECT_EQ(reqs[0].rfind("GET http://updates.example.invalid/version.json HTTP/1.1\r\n", 0), 0u) << reqs[0];

  Options direct;
  direct.proxyFromEnvironment = false;
  EXPECT_FALSE(New(direct)->Do(bg, {"GET", "http://updates.example.invalid/version.json", {}, ""}, 100).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HTTPClient, ReturnsTheHeadersOfTheLastAnswer) {
  LoopbackServer target(HTTPResponse(200, "here", "X-Thing: one\r\nx-lower:  two  \r\n"));
  LoopbackServer server(HTTPResponse(302, "", "Location: " + target.url("/new") + "\r\nX-Old: gone\r\n"));
  Options o;
  o.followRedirects = true;
  auto r = New(o)->Do(bg, {"GET", server.url("/old"), {}, ""}, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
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
    o.proxyFromEnvironment = false;
    auto r = New(o)->Do(bg, c.req, 100);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(base::Is(r.error(), ErrNotSent), c.notSent) << c.name << ": " << r.error().message();
    // The message stays the one the callers print.
    EXPECT_EQ(r.error().message().rfind((c.req.method == "GET" ? "Get \"" : "Post \"") + c.req.url + "\": ", 0), 0u)
        << r.error().message();
  }
}

// One TLS listener on 127.0.0.1 with the server certificate of a local CA
// made in a folder of its own; it answers each request with a fixed reply.
class TLSServer {
 public:
  explicit TLSServer(const std::string& certDir) {
    auto made = certs::EnsureLocalCert(certDir, {});
    if (!made.ok()) throw std::runtime_error(made.error().message());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, made->certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, made->keyFile.c_str(), SSL_FILETYPE_PEM);
    fd_ = testing::ListenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  ~TLSServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int answered() const { return answered_; }

 private:
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string resp = HTTPResponse(200, "secure");
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        ++answered_;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST(HTTPClient, VerifiesTLSPeersAgainstTheSystemAndTheGivenCAFile) {
  base::testing::TempDir ours("httpclient-ca"), other("httpclient-ca");
  TLSServer server(ours.path().string());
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
    const int before = server.answered();
    auto r = New(o)->Do(bg, {"POST", server.url("/secret"), {}, "{}"}, 100);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->body, "secure") << c.name;
      continue;
    }
    // A refused peer got no request, and the caller is told so.
    EXPECT_TRUE(base::Is(r.error(), ErrNotSent)) << c.name << ": " << r.error().message();
    EXPECT_EQ(server.answered(), before) << c.name;
  }
}

}  // namespace
}  // namespace tarnel::httpclient
