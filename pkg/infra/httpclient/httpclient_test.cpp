// The client against a small HTTP server on 127.0.0.1.
#include "pkg/infra/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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

}  // namespace
}  // namespace tarnel::httpclient
