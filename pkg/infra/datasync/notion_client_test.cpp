// The Notion clients: retry budgets and rate limits (on a fake clock), the
// bad-address table over a resolver seam, the body limit, and the download
// address rules.
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/infra/datasync/testing/notion_test_util.h"

namespace tarnel::datasync::testing {
namespace {

// Records every wait and returns at once.
class recordingClock : public base::Clock {
 public:
  base::Time Now() const override { return base::Now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    std::lock_guard l(mu);
    waits.push_back(d);
    return !ctx.Done();
  }
  std::vector<base::Duration> Waits() {
    std::lock_guard l(mu);
    return waits;
  }
  std::mutex mu;
  std::vector<base::Duration> waits;
};

class NotionClient : public NotionFakeTest {
 protected:
  void SetUp() override {
    NotionFakeTest::SetUp();
    clock = rec;
    clearBadIPs();
  }
  base::Result<std::string> search(NotionSyncer& s) {
    base::Json body{{"page_size", 100}};
    return s.doRequest(base::Context::Background(), "POST", fake->base() + "/v1/search", &body);
  }
  std::shared_ptr<recordingClock> rec = std::make_shared<recordingClock>();
};

using namespace std::chrono_literals;

TEST_F(NotionClient, RateLimitBudget) {
  struct Case {
    std::string retryAfter;
    int times;
    std::vector<base::Duration> waits;
    bool ok;
  } cases[] = {
      {"0.5", 2, {500ms, 500ms}, true}, {"", 2, {1s, 1s}, true}, {"Wed, 21 Oct 2026 07:28:00 GMT", 1, {1s}, true},
      {"9999", 1, {120s}, true},  // capped
      {"0", 4, {0s, 0s, 0s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    rec->waits.clear();
    fake->ResetCounts();
    fake->Fail("/v1/search", 429, "{}", c.times, c.retryAfter.empty() ? "" : "Retry-After: " + c.retryAfter);
    auto s = syncer();
    auto r = search(*s);
    EXPECT_EQ(rec->Waits(), c.waits);
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(fake->Count("/v1/search"), c.times + 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "notion api rate limited, max retries exceeded");
      EXPECT_EQ(fake->Count("/v1/search"), 4);
      fake->ClearFaults();
    }
  }
}

TEST_F(NotionClient, ServerErrorsAreNotRetried) {
  fake->Fail("/v1/search", 503, "down for maintenance");
  auto r = search(*syncer());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "notion api error 503: down for maintenance");
  EXPECT_EQ(fake->Count("/v1/search"), 1);
  EXPECT_TRUE(rec->Waits().empty());
}

TEST_F(NotionClient, TransportBudget) {
  // Nothing listens on port 1: three attempts, waits of 2 s and 4 s.
  NotionSyncerDeps d = deps();
  d.apiURL = "http://127.0.0.1:1";
  d.httpClient = newNotionHTTPClient(5s, false, {}, d.apiURL);
  NotionSyncer s(d);
  base::Json body = base::Json::object();
  auto r = s.doRequest(base::Context::Background(), "POST", d.apiURL + "/v1/search", &body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("notion http request: dial 127.0.0.1: all IPs failed, last: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(rec->Waits(), (std::vector<base::Duration>{2s, 4s}));
  // A cancelled context gives its own error, unwrapped.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto c = s.doRequest(ctx, "POST", d.apiURL + "/v1/search", &body);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().message();
}

TEST_F(NotionClient, BadAddressTable) {
  // The host resolves to two addresses: 127.0.0.2 refuses (the fake
  // listens on 127.0.0.1 only), 127.0.0.1 answers.
  const std::string port = fake->base().substr(fake->base().rfind(':') + 1);
  const std::string api = "http://fake-notion.test:" + port;
  int lookups = 0;
  auto resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    ++lookups;
    EXPECT_EQ(host, "fake-notion.test");
    return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
  };
  NotionSyncerDeps d = deps();
  d.apiURL = api;
  d.httpClient = newNotionHTTPClient(10s, false, resolve, api);
  NotionSyncer s(d);
  base::Json body = base::Json::object();
  auto r = s.doRequest(base::Context::Background(), "POST", api + "/v1/search", &body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(isBadIP("127.0.0.2"));
  EXPECT_FALSE(isBadIP("127.0.0.1"));
  // Marks older than 10 minutes no longer count.
  markBadIP("127.0.0.9", base::Now().Add(-std::chrono::seconds(600)));
  EXPECT_FALSE(isBadIP("127.0.0.9"));
  // Every address marked: the table is emptied and all are tried again.
  markBadIP("127.0.0.1");
  auto again = s.doRequest(base::Context::Background(), "POST", api + "/v1/search", &body);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(isBadIP("127.0.0.1"));
  EXPECT_EQ(lookups, 2);
}

TEST_F(NotionClient, BodyLimit) {
  fake->Fail("/v1/search", 200, std::string(12 << 20, ' ') + "{}");
  auto s = syncer();
  base::Json body = base::Json::object();
  auto raw = s->doRequest(base::Context::Background(), "POST", fake->base() + "/v1/search", &body);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), size_t(10) << 20);
  fake->Fail("/v1/search", 200, std::string(12 << 20, ' ') + "{}");
  auto listed = syncer()->listAllItems(base::Context::Background());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message().rfind("notion parse search: ", 0), 0u) << listed.error().message();
}

TEST_F(NotionClient, TokenOnlyToTheAPIOrigin) {
  auto other = fixtures::StartNotionFake(base::Json::object());
  ASSERT_TRUE(other.ok());
  fake->Fail("/v1/search", 302, "", 1, "Location: " + (*other)->base() + "/v1/search");
  // A redirect to another plain-http origin is refused: the other origin
  // sees no request and no token (the retry reaches the API again).
  auto r = search(*syncer());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*other)->Requests().size(), 0u);
  EXPECT_EQ(rec->Waits(), std::vector<base::Duration>{2s});
}

// A server that answers a cursor it gave before would have the listing read
// the same page for ever: the listing fails instead.
TEST_F(NotionClient, AListingWhoseAnswerRepeatsItsCursorFails) {
  const int before = fake->Count("/v1/search");
  fake->Fail("/v1/search", 200, R"({"object":"list","results":[],"has_more":true,"next_cursor":"again"})", 2);
  auto listed = syncer()->listAllItems(base::Context::Background());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "notion search: the answer repeats its cursor \"again\"");
  EXPECT_EQ(fake->Count("/v1/search") - before, 2);
  auto again = syncer()->listAllItems(base::Context::Background());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(again->empty());
}

TEST(NotionDownloadRules, AddressTable) {
  // A listener that counts: no refused address may reach it.
  auto counting = fixtures::StartNotionFake(base::Json::object());
  ASSERT_TRUE(counting.ok());
  const std::string port = (*counting)->base().substr((*counting)->base().rfind(':') + 1);
  auto resolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "rebind.test") return std::vector<std::string>{"93.184.216.34", "127.0.0.1"};
    if (host == "private.test") return std::vector<std::string>{"10.1.2.3"};
    return base::Error("lookup " + host + ": no such host");
  };
  NotionSyncerDeps d;
  d.apiURL = "https://api.notion.test";
  d.downloadClient = newNotionHTTPClient(5s, true, resolve, d.apiURL);
  NotionSyncer s(d);
  base::testing::TempDir root;
  const std::string urls[] = {
      (*counting)->base() + "/files/att-1.png",               // plain http to another origin
      "https://127.0.0.1:" + port + "/files/att-1.png",       // loopback
      "https://[::1]:" + port + "/files/att-1.png",           // loopback, IPv6
      "https://[::ffff:127.0.0.1]:" + port + "/files/a.png",  // mapped loopback
      "https://0.0.0.0:" + port + "/files/a.png",             // unspecified
      "https://169.254.169.254/latest/meta-data",             // cloud metadata
      "https://10.0.0.1/a.png",                               // private
      "https://100.64.0.1/a.png",                             // CGNAT
      "https://224.0.0.1/a.png",                              // multicast
      "https://rebind.test:" + port + "/files/a.png",         // one resolved address is loopback
      "https://private.test/a.png",                           // resolves privately
      "file:///etc/passwd",
      "javascript:alert(1)",
  };
  for (const auto& u : urls) {
    notionAttachment a{"00000001-0000-4000-8000-000000000001", u, "x/a.png", "", "image"};
    auto st = s.downloadAttachmentToDir(base::Context::Background(), root.path().string(), a);
    EXPECT_FALSE(st.ok()) << u;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "x" / "a.png")) << u;
  }
  EXPECT_TRUE((*counting)->Requests().empty());
}

TEST(NotionDownloadRules, HostSettings) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* n) {
      auto it = m.find(n);
      return it == m.end() ? std::string() : it->second;
    };
  };
  auto def = buildNotionHosts(env({}));
  EXPECT_EQ(def.APIURL, "https://api.notion.com");
  EXPECT_EQ(def.FileHosts.size(), 2u);
  EXPECT_EQ(buildNotionHosts(env({{"TARNEL_NOTION_API_URL", "http://127.0.0.1:9/"}})).APIURL, "http://127.0.0.1:9");
  // Plain http only to a loopback host.
  EXPECT_EQ(buildNotionHosts(env({{"TARNEL_NOTION_API_URL", "http://evil.example"}})).APIURL, "https://api.notion.com");
  EXPECT_EQ(buildNotionHosts(env({{"TARNEL_NOTION_FILE_HOSTS", " a , b,"}})).FileHosts,
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tarnel::datasync::testing
