// Writes through localhost trust from pages of other origins, and request
// bodies past the size the server admits, driven through the real route
// table.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pkg/api/testing/mends_three_fixture.h"
#include "pkg/api/testing/server_test_util.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using testing::Local;
// The suite shares its fixture with the repository cases; these cases make
// their own route table.
using testing::MendsThreeDoneWhen;

// A server over the settings fake with its full route table (no services:
// a request that passes the wrappers reaches a handler that answers 4xx or
// 503, never 403 `cross_origin_blocked`).
struct RouteTable {
  RouteTable() {
    auto s = NewServer(std::make_shared<app::Container>(), 0, "0.0.0.0", deps());
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return;
    srv = *s;
    auto r = srv->buildRouter();
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) router = *r;
  }
  ServerDeps deps() {
    ServerDeps d;
    d.clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 3, 1, 12, 0, 0, 0));
    d.settings = std::make_shared<testing::FakeSettings>();
    return d;
  }
  Answer Call(http::Request& r) { return testing::Serve(router->AsHandler(), r); }
  std::shared_ptr<Server> srv;
  std::shared_ptr<http::Router> router;
};

TEST_F(MendsThreeDoneWhen, ForeignOriginWritesRefused) {
  base::testing::ScopedEnv trust("TARNEL_LOCALHOST_AUTH", "1");
  base::testing::ScopedEnv dev("TARNEL_DEV", nullptr);
  RouteTable t;
  ASSERT_TRUE(t.router);
  const char* routes[] = {"/api/v1/restore", "/api/v1/fs/mkdir", "/api/v1/settings/regenerate-token",
                          "/api/v1/webdav/session", "/api/v1/history/restore"};
  struct Case {
    std::string name;
    std::string origin;
    std::string contentType;
    bool refused;  // 403 cross_origin_blocked
  } cases[] = {
      {"other local port, text/plain", "http://localhost:1", "text/plain", true},
      {"other local port, JSON", "http://localhost:1", "application/json", true},
      {"dev server port outside dev mode", "http://127.0.0.1:5173", "application/json", true},
      {"foreign site, form", "https://evil.example", "application/x-www-form-urlencoded", true},
      {"own listener, other scheme", "https://127.0.0.1:8443", "application/json", true},
      {"own origin", "http://127.0.0.1:8443", "application/json", false},
      {"no Origin", "", "application/json", false},
  };
  for (const char* route : routes) {
    for (const auto& c : cases) {
      auto r = Local("POST", route, "{}");
      if (!c.origin.empty()) r.header.Set("Origin", c.origin);
      r.header.Set("Content-Type", c.contentType);
      auto a = t.Call(r);
      if (c.refused) {
        EXPECT_EQ(a.status, 403) << route << ": " << c.name << ": " << a.body;
        EXPECT_EQ(ErrorCode(a), "cross_origin_blocked") << route << ": " << c.name;
      } else {
        EXPECT_NE(ErrorCode(a), "cross_origin_blocked") << route << ": " << c.name << ": " << a.body;
        EXPECT_NE(a.status, 401) << route << ": " << c.name << ": " << a.body;
      }
    }
    // The page's own origin still cannot send a body type of a form.
    auto plain = Local("POST", route, "{}");
    plain.header.Set("Origin", "http://127.0.0.1:8443");
    plain.header.Set("Content-Type", "text/plain;charset=UTF-8");
    auto a = t.Call(plain);
    EXPECT_EQ(a.status, 415) << route << ": " << a.body;
  }
}

TEST_F(MendsThreeDoneWhen, DevServerOriginWritesOnlyInDevelopmentMode) {
  base::testing::ScopedEnv trust("TARNEL_LOCALHOST_AUTH", "1");
  base::testing::ScopedEnv dev("TARNEL_DEV", "1");
  RouteTable t;
  ASSERT_TRUE(t.router);
  auto r = Local("POST", "/api/v1/fs/mkdir", "{}");
  r.header.Set("Origin", "http://localhost:5173");
  r.header.Set("Content-Type", "application/json");
  auto a = t.Call(r);
  EXPECT_NE(ErrorCode(a), "cross_origin_blocked") << a.body;
  auto foreign = Local("POST", "/api/v1/fs/mkdir", "{}");
  foreign.header.Set("Origin", "https://evil.example");
  EXPECT_EQ(t.Call(foreign).status, 403);
}

// A sealed token that no longer opens (another machine key) is replaced,
// and the start says so: clients holding the old token are refused.
TEST_F(MendsThreeDoneWhen, UnreadableStoredTokenIsReplacedWithAWarning) {
  base::testing::CaptureLog log;
  auto settings = std::make_shared<testing::FakeSettings>();
  settings->token = "old-token";
  settings->failGetToken = true;
  ServerDeps d;
  d.settings = settings;
  auto s = NewServer(std::make_shared<app::Container>(), 0, "127.0.0.1", d);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NE((*s)->Token(), "old-token");
  EXPECT_EQ(log.Count("level=WARN msg=\"stored API token cannot be read"), 1u);
}

// A JSON object of `size` bytes, made as it is read: {"pad":"xxx...x"};
// `read` counts what was read (the body itself is gone after the request).
class LongJSON : public http::BodyReader {
 public:
  LongJSON(size_t size, std::shared_ptr<size_t> read) : read_(std::move(read)), size_(size) {}
  base::Result<size_t> Read(char* out, size_t n) override {
    size_t k = 0;
    for (; k < n && pos_ < size_; ++k, ++pos_) {
      if (pos_ < 8) {
        out[k] = "{\"pad\":\""[pos_];
      } else if (pos_ >= size_ - 2) {
        out[k] = pos_ == size_ - 2 ? '"' : '}';
      } else {
        out[k] = 'x';
      }
    }
    *read_ += k;
    return k;
  }
  std::shared_ptr<size_t> read_;

 private:
  size_t size_;
  size_t pos_ = 0;
};

TEST_F(MendsThreeDoneWhen, OversizedBodiesAnswer413AndClose) {
  base::testing::ScopedEnv trust("TARNEL_LOCALHOST_AUTH", "1");
  RouteTable t;
  ASSERT_TRUE(t.router);
  constexpr size_t k70MB = size_t{70} * 1000 * 1000;
  // Without services here, a route that checks for its service before it
  // reads the body (repositories) answers 503 to a body without a length.
  const std::pair<const char*, std::vector<bool>> routes[] = {
      {"/api/v1/staging/push", {true, false}},
      {"/api/v1/restore", {true, false}},
      {"/api/v1/fs/mkdir", {true}},
      {"/api/v1/repositories", {true}},
  };
  for (const auto& [route, lengths] : routes) {
    for (bool declared : lengths) {
      auto r = Local("POST", route);
      r.header.Set("Content-Type", "application/json");
      auto seen = std::make_shared<size_t>(0);
      r.body = std::make_unique<LongJSON>(k70MB, seen);
      // A declared length past the limit is refused before the body is
      // read; a body without one once it passes the limit.
      r.content_length = declared ? static_cast<int64_t>(k70MB) : -1;
      auto a = t.Call(r);
      EXPECT_EQ(a.status, 413) << route << " declared " << declared << ": " << a.body;
      EXPECT_EQ(ErrorCode(a), "request_too_large") << route << " declared " << declared;
      EXPECT_EQ(a.header.Get("Connection"), "close") << route << " declared " << declared;
      if (declared) {
        EXPECT_EQ(*seen, 0u) << route;
      } else {
        EXPECT_LE(*seen, (size_t{64} << 20) + 65536) << route;
      }
    }
  }
}

}  // namespace
}  // namespace tarnel::api
