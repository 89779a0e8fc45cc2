// Proxy selection over environments given to the selector, the parsing of
// proxy settings, and the provider clients' dialing rule.
#include "pkg/infra/cloud/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

namespace tarnel::cloud {
namespace {

TEST(CloudProxy, ParsingTheWindowsProxyServerText) {
  struct Case {
    const char* text;
    ProxyChoice want;
  } cases[] = {
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"http=h1:80;https=h2:443", "http://h2:443"},
      {" http=h1:80 ; ftp=f:21 ", "http://h1:80"},
      {"ftp=f:21", std::nullopt},
      {"socks=s:1080", std::nullopt},
      {"socks5://s:1080", "socks5://s:1080"},
      {"https=https://secure:8443", "https://secure:8443"},
      {"ftp=f:21;direct.corp:3128", "http://direct.corp:3128"},
      {"", std::nullopt},
      {" ; ", std::nullopt},
      {"HTTPS=upper:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProxyString(c.text), c.want) << c.text;

  EXPECT_EQ(normalizeProxyURL("  host:3128 "), ProxyChoice("http://host:3128"));
  EXPECT_EQ(normalizeProxyURL("https://h"), ProxyChoice("https://h"));
  EXPECT_EQ(normalizeProxyURL("   "), std::nullopt);
  EXPECT_EQ(normalizeProxyURL("host:port"), std::nullopt) << "not a port";
  EXPECT_EQ(readWindowsSystemProxy(), std::nullopt) << "Linux keeps no desktop proxy setting";
}

TEST(CloudProxy, EnvironmentRulesThenTheSystemProxy) {
  std::atomic<int> detections{0};
  ProxySelector sel(ProxyEnv{"http://hp:3128", "", "internal.corp, .lan,10.0.0.0/8,[2001:db8::1]:99,files.corp:8080"},
                    [&] {
                      ++detections;
                      return ProxyChoice("http://system:8080");
                    });
  struct Case {
    const char* url;
    ProxyChoice want;
  } cases[] = {
      {"http://example.com/x", "http://hp:3128"},
      // Only HTTP_PROXY set: an https request goes through the system proxy.
      {"https://example.com/x", "http://system:8080"},
      {"http://internal.corp/", std::nullopt},
      {"http://api.internal.corp/", std::nullopt},
      {"https://api.internal.corp/", std::nullopt},
      {"http://x.lan/", std::nullopt},
      {"http://lan/", "http://hp:3128"},
      {"http://10.1.2.3:9000/", std::nullopt},
      {"http://11.1.2.3/", "http://hp:3128"},
      {"http://[2001:db8::1]:99/", std::nullopt},
      {"http://[2001:db8::1]:98/", "http://hp:3128"},
      {"http://files.corp:8080/", std::nullopt},
      {"http://files.corp/", "http://hp:3128"},
      {"http://127.0.0.1:9000/", std::nullopt},
      {"https://127.0.0.1:9000/", std::nullopt},
      {"http://LOCALHOST/", std::nullopt},
      {"https://[::1]/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sel.FromEnvironmentOrSystem(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  EXPECT_EQ(detections.load(), 1);
  // The S3 rule: the environment alone.
  EXPECT_EQ(*sel.FromEnvironment("https://example.com/x"), std::nullopt);
  EXPECT_EQ(*sel.FromEnvironment("http://example.com/x"), ProxyChoice("http://hp:3128"));

  ProxySelector all(ProxyEnv{"", "https://secure-proxy:443", "*"}, [] { return ProxyChoice("http://system:1"); });
  EXPECT_EQ(*all.FromEnvironmentOrSystem("https://anything.example/"), std::nullopt);
}

TEST(CloudProxy, AMalformedVariableFailsTheRequestsThatWouldUseIt) {
  ProxySelector sel(ProxyEnv{"proxy.corp:3128", "http://user:pw@proxy:port", ""}, [] { return ProxyChoice(); });
  auto https = sel.FromEnvironmentOrSystem("https://example.com/");
  ASSERT_FALSE(https.ok());
  EXPECT_EQ(
      https.error().message(),
      "invalid proxy address \"http://proxy:port\": parse \"http://proxy:port\": invalid port \":port\" after host");
  EXPECT_EQ(https.error().message().find("pw"), std::string::npos);
  // A bare host and port is taken as an http proxy.
  EXPECT_EQ(*sel.FromEnvironmentOrSystem("http://example.com/"), ProxyChoice("http://proxy.corp:3128"));
}

TEST(CloudProxy, TheSystemProxyIsFoundOnceAndLoggedOnce) {
  base::testing::CaptureLog log;
  std::atomic<int> detections{0};
  ProxySelector sel(ProxyEnv{}, [&] {
    ++detections;
    return ProxyChoice();
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) EXPECT_EQ(*sel.FromEnvironmentOrSystem("https://example.com/"), std::nullopt);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(detections.load(), 1);
  EXPECT_EQ(log.Count("no system proxy detected"), 1u);

  ProxySelector found(ProxyEnv{}, [] { return ProxyChoice("http://admin:hunter2@sys:8080"); });
  EXPECT_EQ(*found.FromEnvironmentOrSystem("https://example.com/"), ProxyChoice("http://admin:hunter2@sys:8080"));
  EXPECT_EQ(log.Count("msg=\"detected system proxy\" component=cloud proxy=http://admin:xxxxx@sys:8080"), 1u);
  EXPECT_EQ(log.Count("hunter2"), 0u);
}

TEST(CloudProxy, DetectionTakesTheFirstVariableThatIsAURL) {
  using base::testing::ScopedEnv;
  ScopedEnv a("HTTPS_PROXY", "http://bad:port");
  ScopedEnv b("https_proxy", nullptr);
  ScopedEnv c("HTTP_PROXY", "http://plain:3128");
  ScopedEnv d("http_proxy", "http://lower:3128");
  EXPECT_EQ(detectSystemProxy(), ProxyChoice("http://plain:3128"));
  ScopedEnv e("HTTP_PROXY", "");
  EXPECT_EQ(detectSystemProxy(), ProxyChoice("http://lower:3128"));
  ScopedEnv f("http_proxy", nullptr);
  EXPECT_EQ(detectSystemProxy(), std::nullopt);
}

// One answer on [::1] (IPv6 only) to whoever connects first.
class IPv6Server {
 public:
  IPv6Server() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      const std::string r = httpclient::testing::HTTPResponse(200, "six");
      (void)::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~IPv6Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::string url() const { return "http://[::1]:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

TEST(CloudProviderDialing, ConnectionsGoOverIPv4Only) {
  using base::testing::bg;
  IPv6Server six;
  ASSERT_TRUE(six.ok()) << "no IPv6 loopback on this machine";
  auto refused = httpclient::New(providerClientOptions())->Do(bg, {"GET", six.url(), {}, ""}, 100);
  ASSERT_FALSE(refused.ok()) << "an IPv6 server was reached";
  EXPECT_TRUE(base::Is(refused.error(), httpclient::ErrNotSent)) << refused.error().message();
  // The same request without the rule reaches it (the server is real).
  auto reached = httpclient::New()->Do(bg, {"GET", six.url(), {}, ""}, 100);
  ASSERT_TRUE(reached.ok()) << reached.error().message();
  EXPECT_EQ(reached->body, "six");

  httpclient::testing::LoopbackServer four(httpclient::testing::HTTPResponse(200, "four"));
  auto v4 = httpclient::New(providerClientOptions())
                ->Do(bg, {"GET", "http://localhost:" + std::to_string(four.port()) + "/", {}, ""}, 100);
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_EQ(v4->body, "four");
}

}  // namespace
}  // namespace tarnel::cloud
