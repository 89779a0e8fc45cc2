// The WebDAV backend's rules on their own: multistatus answers, the
// collection's own entry, HTTP dates, the plain-http rule, the breaker on a
// fake clock, and the requests and status handling against a small local
// server (withAuthRetry among them).
#include "pkg/infra/cloud/webdav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

namespace tarnel::cloud {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::HTTPResponse;
using httpclient::testing::LoopbackServer;

// Hrefs and properties go into the XML as they are, so a caller passes them already
// percent-encoded and well-formed. The prefixes D and lp1 stand for the same DAV: namespace, and a
// case may use either.
std::string multistatus(const std::vector<std::pair<std::string, std::string>>& hrefAndProps) {
  std::string x = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:" xmlns:lp1="DAV:">)";
  for (const auto& [href, props] : hrefAndProps) {
    x += "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  }
  return x + "</D:multistatus>";
}

// Each case parses an answer with one entry and shows what is cut from its href.
// "/dav/backup/qz/ab/k.qz" with URL path "/dav" and base path "backup" loses both and becomes
// "qz/ab/k.qz". A prefix has to end at a slash: "/dav/backupold/k" keeps "backupold/k". The URL
// path is passed percent-encoded and the base path decoded, as the cases with a space in them
// show.
TEST(WebDAVMultistatus, HrefsBecomeKeysRelativeToTheBasePath) {
  const std::string len = "<lp1:getcontentlength>12</lp1:getcontentlength>";
  const struct {
    const char* name;
    std::string href;
    std::string urlPath, basePath, collection;
    std::string key;  // "" when the entry is left out
    // The answers carry a length but no resourcetype, so the flag has to come from the trailing
    // slash of the href. The slash itself is not part of the key.
    bool dir;
  } cases[] = {
      {"below the base path", "/backup/qz/ab/k.qz", "", "backup", "qz/ab", "qz/ab/k.qz", false},
      {"url path and base path", "/dav/backup/qz/ab/k.qz", "/dav", "backup", "qz/ab", "qz/ab/k.qz", false},
      {"leading slash of the base path", "/dav/backup/x", "/dav", "/backup", "", "x", false},
      {"absolute URL", "https://files.example.com/dav/backup/qz/", "/dav", "backup", "", "qz", true},
      {"absolute URL with port", "http://127.0.0.1:8080/dav/a%20b", "/dav", "", "", "a b", false},
      {"encoded space, percent and hash", "/dav/b/100%25%20sure%23x.txt", "/dav", "b", "", "100% sure#x.txt", false},
      {"encoded base path", "/dav/my%20backup/k", "/dav", "my backup", "", "k", false},
      {"encoded url path", "/my%20dav/k", "/my%20dav", "", "", "k", false},
      {"the collection's own entry", "/dav/backup/qz/ab/", "/dav", "backup", "qz/ab", "", true},
      {"the base collection itself", "/dav/backup/", "/dav", "backup", "", "", true},
      {"the root of an empty base path", "/dav/", "/dav", "", "", "", true},
      {"a child named like the collection", "/dav/backup/qz/qz/", "/dav", "backup", "qz", "", true},
      {"a name that only begins like the base path", "/dav/backupold/k", "/dav", "backup", "", "backupold/k", false},
      {"a sub-collection", "/dav/backup/qz/ab/", "/dav", "backup", "qz", "qz/ab", true},
      {"an unknown leading part ends like the collection", "/proxy/x/backup/qz/", "/dav", "backup", "qz", "", true},
  };
  for (const auto& c : cases) {
    auto got = parseMultiStatusWithDir(multistatus({{c.href, len}}), c.urlPath, c.basePath, c.collection);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    if (c.key.empty()) {
      EXPECT_TRUE(got->empty()) << c.name << ": " << (got->empty() ? "" : (*got)[0].Key);
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0].Key, c.key) << c.name;
    EXPECT_EQ((*got)[0].IsDir, c.dir) << c.name;
  }
}

// Prefixes must not matter, and the properties of one response are gathered from both of its
// propstat blocks: for "a" the length 7 comes from the first and the date from the second.
TEST(WebDAVMultistatus, PropertiesByLocalNameInAnyNamespace) {
  const std::string body =
      R"(<?xml version="1.0"?><multistatus xmlns="DAV:"><response><href>/a</href>)"
      R"(<propstat><prop><getcontentlength>7</getcontentlength></prop></propstat>)"
      R"(<propstat><prop><x:getlastmodified xmlns:x="DAV:">Thu, 17 Dec 2026 03:52:03 GMT</x:getlastmodified></prop></propstat>)"
      R"(</response><response><href>/b</href><propstat><prop><getcontentlength>big</getcontentlength>)"
      R"(<getlastmodified>yesterday</getlastmodified><other>1</other></prop></propstat></response></multistatus>)";
  auto got = parseMultiStatusWithDir(body, "", "", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (webdavEntry{"a", false, 7, 1797479523}));
  // A length or date that cannot be read becomes 0 and the entry is kept; one bad property does
  // not fail the listing.
  EXPECT_EQ((*got)[1], (webdavEntry{"b", false, 0, 0}));

  auto bad = parseMultiStatusWithDir("<multistatus><response>", "", "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse multistatus: ", 0), 0u) << bad.error().message();
}

// Trailing slashes on either side are ignored. The entry is then the collection when both are
// equal, or when it ends in a slash followed by the collection: "x/qz" matches "qz", "xqz" does
// not. The suffix rule covers hrefs with a leading part that could not be cut, such as
// "/proxy/x/backup/qz/" above. An empty collection matches an empty entry only, or "a" would be
// dropped from a listing of the root.
TEST(WebDAVMultistatus, TheCollectionsOwnEntry) {
  const struct {
    const char *entry, *collection;
    bool self;
  } cases[] = {
      {"", "", true},         {"/", "", true},      {"a", "", false},         {"qz", "qz", true},
      {"qz/", "qz", true},    {"qz", "qz/", true},  {"x/qz", "qz", true},     {"qz/qz", "qz", true},
      {"qz/ab", "qz", false}, {"xqz", "qz", false}, {"qz/ab", "qz/ab", true}, {"a/qz/ab/", "qz/ab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isDirSelf(c.entry, c.collection), c.self) << c.entry << " in " << c.collection;
}

TEST(WebDAVPlainHTTP, CredentialsNeverTravelInTheClearToAnotherMachine) {
  // Clears the variable for this test, since a value in the caller's environment would turn the
  // refusals off.
  base::testing::ScopedEnv env("TARNEL_ALLOW_PLAIN_HTTP_WEBDAV", nullptr);
  const struct {
    const char *url, *user;
    bool refused;
  } cases[] = {
      {"http://files.example.com/dav", "alice", true}, {"HTTP://files.example.com/dav", "alice", true},
      {"http://files.example.com/dav", "", false},     {"https://files.example.com/dav", "alice", false},
      {"http://127.0.0.1:8080/dav", "alice", false},   {"http://127.9.9.9/dav", "alice", false},
      {"http://[::1]:8080/dav", "alice", false},       {"http://localhost/dav", "alice", false},
      {"http://LocalHost:80/dav", "alice", false},     {"http://localhost.example.com/dav", "alice", true},
      {"http://10.0.0.5/dav", "alice", true},
  };
  for (const auto& c : cases) {
    auto st = checkPlainHTTPWebDAV(c.url, c.user);
    EXPECT_EQ(!st.ok(), c.refused) << c.url;
    if (!st.ok()) {
      EXPECT_NE(st.message().find("webdav: plain http:// with credentials is refused for "), std::string::npos);
      EXPECT_NE(st.message().find("(use https://, or set TARNEL_ALLOW_PLAIN_HTTP_WEBDAV=1)"), std::string::npos);
    }
  }
  EXPECT_EQ(checkPlainHTTPWebDAV("http://files.example.com/dav", "alice").message(),
            "webdav: plain http:// with credentials is refused for files.example.com (use https://, or set "
            "TARNEL_ALLOW_PLAIN_HTTP_WEBDAV=1)");
  for (const char* v : {"1", "true"}) {
    base::testing::ScopedEnv allow("TARNEL_ALLOW_PLAIN_HTTP_WEBDAV", v);
    EXPECT_TRUE(checkPlainHTTPWebDAV("http://files.example.com/dav", "alice").ok()) << v;
  }
  // The override is compared exactly: "1" and "true" work, while "TRUE" leaves the refusal in
  // place.
  for (const char* v : {"TRUE", "yes", "0"}) {
    base::testing::ScopedEnv allow("TARNEL_ALLOW_PLAIN_HTTP_WEBDAV", v);
    EXPECT_FALSE(checkPlainHTTPWebDAV("http://files.example.com/dav", "alice").ok()) << v;
  }
}

TEST(WebDAVBreaker, OpensAtTheThirdFailureAndDoublesUpTo300Seconds) {
  base::testing::CaptureLog log;
  auto clock = std::make_shared<base::FakeClock>();
  authBreaker b(clock);
  // From the third failure on, the cooldown is 30 s doubled for each further failure: the sixth
  // gives 30 * 2^3 = 240, the seventh would give 480 and is cut to 300. The two zeros at the start
  // mean that the breaker stays closed.
  const int cooldowns[] = {0, 0, 30, 60, 120, 240, 300, 300};
  for (int i = 0; i < 8; ++i) {
    b.recordFailure();
    EXPECT_EQ(b.failCount(), i + 1);
    if (cooldowns[i] == 0) {
      EXPECT_TRUE(b.openUntil().IsZero()) << "failure " << i + 1;
    } else {
      EXPECT_EQ(b.openUntil().Sub(clock->Now()), std::chrono::seconds(cooldowns[i])) << "failure " << i + 1;
    }
  }
  EXPECT_EQ(log.Count("WebDAV auth circuit breaker opened"), 6u);
  EXPECT_EQ(log.Count("consecutive_failures=7 cooldown_seconds=300"), 1u);
  b.recordSuccess();
  EXPECT_EQ(b.failCount(), 0);
  EXPECT_TRUE(b.openUntil().IsZero());
  EXPECT_EQ(log.Count("msg=\"WebDAV auth recovered\" component=cloud previous_failures=8"), 1u);
  b.recordSuccess();
  EXPECT_EQ(log.Count("WebDAV auth recovered"), 1u) << "only a count above 0 is reported";
}

// How long waitForRecovery slept on the fake clock, and its answer.
struct Waited {
  base::Duration slept{};
  base::Status status;
};
// The wait blocks on the fake clock, so it runs in a thread of its own while this one moves the
// time. The clock may move only once the sleeper is registered, or the step would be spent before
// the wait began. The advance must cover the whole wait; otherwise the join does not return. The
// status is read after the join, so it needs no lock.
Waited waitOn(base::FakeClock& clock, authBreaker& b, const base::Context& ctx, base::Duration advance) {
  Waited w;
  const base::Time start = clock.Now();
  std::thread t([&] { w.status = b.waitForRecovery(ctx); });
  if (clock.WaitForSleepers(1, 5s)) clock.Advance(advance);
  t.join();
  w.slept = clock.Now().Sub(start);
  return w;
}

TEST(WebDAVBreaker, WaitsAtMost30SecondsAndHalfTheDeadlineButNotBelow5) {
  base::testing::CaptureLog log;
  auto clock = std::make_shared<base::FakeClock>();
  authBreaker b(clock);
  // Closed: no wait at all.
  EXPECT_TRUE(b.waitForRecovery(base::Context::Background()).ok());
  EXPECT_EQ(clock->Sleepers(), 0u);
  // 120 s outlast all four cases: they move the clock by about 30 + 30 + 10 + 5 = 75 s, so the end
  // of the open period does not shorten a wait here.
  for (int i = 0; i < 5; ++i) b.recordFailure();  // open for 120 s
  const struct {
    const char* name;
    std::optional<base::Duration> deadline;
    base::Duration want;
  } cases[] = {
      {"no deadline: the cap", std::nullopt, 30s},
      {"a far deadline: the cap", 10min, 30s},
      {"a near deadline: half of it", 20s, 10s},
      {"a very near deadline: never below 5 s", 2s + 500ms, 5s},
  };
  for (const auto& c : cases) {
    // The deadline runs in real time, while the breaker sleeps on the fake clock. For 20 s it
    // picks half, 10 s; for 2.5 s half would be 1.25 s, which is raised to 5 s.
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), *c.deadline)
                                    : base::WithCancel(base::Context::Background());
    std::thread t([&, ctx = ctx] { ASSERT_TRUE(b.waitForRecovery(ctx).ok()); });
    ASSERT_TRUE(clock->WaitForSleepers(1, 5s)) << c.name;
    const base::Time before = clock->Now();
    // Forward in small steps until the sleeper wakes: the clock then moved
    // by the wait that the breaker chose.
    base::Duration moved{};
    while (clock->Sleepers() > 0 && moved < 60s) {
      clock->Advance(100ms);
      moved += 100ms;
    }
    t.join();
    cancel();
    const auto tolerance = c.deadline && *c.deadline < 1min ? 600ms : 100ms;  // the deadline's real time moves on
    // The clock moves in steps of 100 ms, so the sleeper can be woken up to one step late.
    EXPECT_LE(clock->Now().Sub(before), c.want + 100ms) << c.name;
    EXPECT_GE(clock->Now().Sub(before), c.want - tolerance) << c.name;
  }
  EXPECT_EQ(log.Count("WebDAV auth circuit breaker open, waiting for recovery"), 4u);

  // The open period's end comes first.
  authBreaker near(clock);
  for (int i = 0; i < 3; ++i) near.recordFailure();  // 30 s
  // 25 of the 30 s are used up, leaving 5 s, which is below the 30 s cap and so decides the wait.
  clock->Advance(25s);
  Waited w = waitOn(*clock, near, base::Context::Background(), 5s);
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.slept, 5s);
  // Past the open period: on at once, although it was never reset.
  EXPECT_TRUE(near.waitForRecovery(base::Context::Background()).ok());
}

TEST(WebDAVBreaker, ACancelledWaitAnswersTheContextsError) {
  auto clock = std::make_shared<base::FakeClock>();
  authBreaker b(clock);
  for (int i = 0; i < 3; ++i) b.recordFailure();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status st;
  std::thread t([&, ctx = ctx] { st = b.waitForRecovery(ctx); });
  // Cancelling has to wait until the sleeper is there, so that the cancel hits the sleep itself.
  // The clock is not moved in this test, so nothing else could end it.
  ASSERT_TRUE(clock->WaitForSleepers(1, 5s));
  cancel();
  t.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.message();
}

// A WebDAV server of a few lines: the status of each method is set by the
// test, every request is recorded.
class FakeDAV {
 public:
  // The method is the request line up to its first space. A request is counted before its status
  // is chosen, so refused ones count too. A status from refuseAll goes before the one set for the
  // method, and a method that was not set answers 200.
  FakeDAV()
      : server_([this](const std::string& req) {
          const std::string method = req.substr(0, req.find(' '));
          std::lock_guard lock(mu_);
          ++counts_[method];
          if (all_ != 0) return HTTPResponse(all_, "");
          auto it = status_.find(method);
          const int code = it == status_.end() ? 200 : it->second;
          return HTTPResponse(code, body_[method], headers_[method]);
        }) {}
  // Replaces all three values at once: a call without body or headers clears those of an earlier
  // call.
  void set(const std::string& method, int code, std::string body = "", std::string headers = "") {
    std::lock_guard lock(mu_);
    status_[method] = code;
    body_[method] = std::move(body);
    headers_[method] = std::move(headers);
  }
  // Overrides every method with an empty answer until it is called with 0, after which the
  // statuses given to set apply again.
  void refuseAll(int code) {
    std::lock_guard lock(mu_);
    all_ = code;
  }
  int count(const std::string& method) {
    std::lock_guard lock(mu_);
    return counts_[method];
  }
  void reset() {
    std::lock_guard lock(mu_);
    counts_.clear();
  }
  std::vector<std::string> requests() { return server_.requests(); }
  std::string url() const { return server_.url("/dav"); }

  // Every call gives a new backend with an empty folder cache and a closed breaker, which tests
  // use to start over against the same server. The slashes added to the URL and the base path must
  // be dropped by the backend.
  std::shared_ptr<WebDAVBackend> open(const std::string& user = "alice", const std::string& basePath = "backup") {
    WebDAVDeps d;
    RetryPolicy quick = DefaultRetryPolicy();
    quick.BaseDelay = 1ms;
    quick.MaxDelay = 4ms;
    d.retry = quick;
    return *NewWebDAVBackend(url() + "/", user, "s3cret", basePath + "/", "fake", false, d);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> status_, counts_;
  std::map<std::string, std::string> body_, headers_;
  int all_ = 0;
  // Must stay the last member: members are built in order of declaration and destroyed in reverse,
  // so the handler has its mutex and maps before the first request and until the server is gone.
  LoopbackServer server_;
};

using base::testing::bg;

template <class T>
base::Status statusOf(const base::Result<T>& r) {
  return r.ok() ? base::OkStatus() : base::Status(r.error());
}

TEST(WebDAVRequests, KeysAreEncodedPerSegmentAndCredentialsSentWhenNamed) {
  FakeDAV dav;
  dav.set("PUT", 201);
  dav.set("MKCOL", 201);
  auto b = dav.open("alice", "my backup");
  EXPECT_EQ(b->url("qz/0a/x.qz"), dav.url() + "/my%20backup/qz/0a/x.qz");
  // The key's leading slash is dropped and each segment is encoded by itself, so the slash between
  // segments survives while % becomes %25, # becomes %23 and ? becomes %3F. Left as they are, #
  // and ? would end the path.
  EXPECT_EQ(b->url("/a b/100%#?.txt"), dav.url() + "/my%20backup/a%20b/100%25%23%3F.txt");
  ASSERT_TRUE(b->Put(bg, "a b/100%#.txt", base::ToBytes("x")).ok());
  const auto reqs = dav.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("MKCOL /dav/my%20backup/a%20b HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[1].rfind("PUT /dav/my%20backup/a%20b/100%25%23.txt HTTP/1.1\r\n", 0), 0u) << reqs[1];
  // "alice:s3cret"
  EXPECT_NE(reqs[1].find("Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos);

  auto anonymous = dav.open("", "");
  EXPECT_EQ(anonymous->url("k"), dav.url() + "/k");
  ASSERT_TRUE(anonymous->Delete(bg, "k").ok());
  EXPECT_EQ(dav.requests().back().find("Authorization"), std::string::npos);
}

TEST(WebDAVRequests, CollectionsAreMadeOnceAnd405MeansTheyExist) {
  FakeDAV dav;
  dav.set("PUT", 201);
  dav.set("MKCOL", 405);
  auto b = dav.open();
  ASSERT_TRUE(b->Put(bg, "qz/ab/one", base::ToBytes("1")).ok());
  EXPECT_EQ(dav.count("MKCOL"), 2);
  EXPECT_EQ(b->cachedDirs(), 2u);
  ASSERT_TRUE(b->Put(bg, "qz/ab/two", base::ToBytes("2")).ok());
  ASSERT_TRUE(b->Put(bg, "qz/cd/three", base::ToBytes("3")).ok());
  EXPECT_EQ(dav.count("MKCOL"), 3) << "only qz/cd is new";
  ASSERT_TRUE(b->Put(bg, "top", base::ToBytes("4")).ok());
  EXPECT_EQ(dav.count("MKCOL"), 4) << "a key at the top makes the base folder";
  ASSERT_TRUE(b->Put(bg, "top2", base::ToBytes("5")).ok());
  EXPECT_EQ(dav.count("MKCOL"), 4) << "once";

  // 409 says a parent is missing: the parents are made from the server's
  // root down; where even the top cannot be made, that is the error.
  dav.set("MKCOL", 409);
  dav.reset();
  // A new backend is needed, as the old one has the folders cached and would send no MKCOL.
  auto fresh = dav.open();
  auto st = fresh->Put(bg, "qz/ab/one", base::ToBytes("1"));
  ASSERT_FALSE(st.ok());
  // The message starts with the folder that was wanted and also names the highest one that failed.
  // The climb goes from qz to backup to dav; the path has no further parent, so the 409 for /dav
  // is final.
  EXPECT_EQ(st.message().rfind("ensure dir qz: MKCOL ", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("/dav: 409 Conflict"), std::string::npos) << st.message();
  EXPECT_EQ(dav.count("MKCOL"), 3) << "qz, backup and dav, each once";
}

TEST(WebDAVRequests, ForbiddenMkcolCountsWhenTheFolderExists) {
  // Apache answers 403 to the second of two concurrent MKCOLs of one
  // folder: made, when the folder is there afterwards.
  FakeDAV dav;
  dav.set("PUT", 201);
  dav.set("MKCOL", 403);
  dav.set("PROPFIND", 207, "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"></D:multistatus>");
  auto b = dav.open();
  ASSERT_TRUE(b->Put(bg, "qz/one", base::ToBytes("1")).ok());
  dav.set("PROPFIND", 404);
  // The first backend already holds qz in its cache, so a fresh one has to ask again. With
  // PROPFIND at 404 the folder is not there, and the 403 stands as the error.
  auto fresh = dav.open();
  auto st = fresh->Put(bg, "qz/one", base::ToBytes("1"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("MKCOL " + dav.url() + "/backup/qz: 403 Forbidden"), std::string::npos) << st.message();
}

TEST(WebDAVRequests, StatusHandlingOfEachOperation) {
  FakeDAV dav;
  auto b = dav.open();
  // A range answered with 200 is an error because that status stands for the whole object and not
  // for the part. Deleting a missing key and listing a missing folder succeed, whereas Exists
  // takes a 204 as an error. None of the statuses is 401 or 403, so the shared backend's breaker
  // stays closed throughout the table.
  const struct {
    const char* name;
    const char* method;
    int status;
    std::string headers;
    std::function<base::Status()> op;
    std::string wantError;  // "" for success
  } cases[] = {
      {"Get 404", "GET", 404, "", [&] { return statusOf(b->Get(bg, "k")); }, "not found: k"},
      {"Get 400", "GET", 400, "", [&] { return statusOf(b->Get(bg, "k")); }, "GET k: 400 Bad Request"},
      {"GetRange 200", "GET", 200, "", [&] { return statusOf(b->GetRange(bg, "k", 0, 1)); },
       "range requests not supported"},
      {"GetRange 416", "GET", 416, "", [&] { return statusOf(b->GetRange(bg, "k", 5, 1)); },
       "webdav GetRange k: range not satisfiable"},
      {"GetRange 404", "GET", 404, "", [&] { return statusOf(b->GetRange(bg, "k", 0, 1)); },
       "webdav GetRange k: 404 Not Found"},
      {"Delete 404", "DELETE", 404, "", [&] { return b->Delete(bg, "k"); }, ""},
      {"Delete 409", "DELETE", 409, "", [&] { return b->Delete(bg, "k"); }, "DELETE k: 409 Conflict"},
      {"Exists 204", "HEAD", 204, "", [&] { return statusOf(b->Exists(bg, "k")); }, "HEAD k: 204 No Content"},
      {"Head 404", "HEAD", 404, "", [&] { return statusOf(b->Head(bg, "k")); }, "HEAD k: 404 Not Found"},
      {"Put 423", "PUT", 423, "", [&] { return b->Put(bg, "k", base::ToBytes("abc")); }, "PUT k (3 bytes): 423 Locked"},
      {"List 404", "PROPFIND", 404, "", [&] { return statusOf(b->List(bg, "nothing/")); }, ""},
      {"List 409", "PROPFIND", 409, "", [&] { return statusOf(b->List(bg, "p/")); }, "PROPFIND p: 409 Conflict"},
      {"TestConnection 405", "PROPFIND", 405, "", [&] { return b->TestConnection(bg); },
       "connection test failed: 405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    dav.set(c.method, c.status, "", c.headers);
    auto st = c.op();
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.message().find(c.wantError), std::string::npos) << c.name << ": " << st.message();
    }
  }
  // The old RFC 850 form with a two-digit year, where 94 has to be read as 1994 to give 784111777.
  // A date that cannot be read gives 0 without failing Head.
  dav.set("HEAD", 200, "", "Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n");
  EXPECT_EQ(*b->Head(bg, "k"), 784111777);
  EXPECT_TRUE(*b->Exists(bg, "k"));
  dav.set("HEAD", 200, "", "Last-Modified: not a date\r\n");
  EXPECT_EQ(*b->Head(bg, "k"), 0);
}

TEST(WebDAVRequests, ListingsReachTwoLevelsInAnswerOrder) {
  // One answer for every PROPFIND: the server says the same for each
  // collection, so that the second level shows which requests were made.
  FakeDAV dav;
  dav.set("PROPFIND", 207,
          multistatus({{"/dav/backup/p/", ""},
                       {"/dav/backup/p/x", "<D:getcontentlength>3</D:getcontentlength>"},
                       {"/dav/backup/p/sub/", ""}}));
  auto b = dav.open();
  auto list = b->List(bg, "p/");
  ASSERT_TRUE(list.ok()) << list.error().message();
  // p/x, then what p/sub/ holds: the same answer, in which p/sub/ is a
  // collection (skipped) and p/x an object.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (ObjectInfo{"p/x", 3, 0}));
  EXPECT_EQ((*list)[1], (ObjectInfo{"p/x", 3, 0}));
  // The second answer names p/ and p/sub/ again, but collections found on the second level are not
  // entered. Two requests in all show this limit; following p/ once more would go round without
  // end.
  EXPECT_EQ(dav.count("PROPFIND"), 2);
  const auto reqs = dav.requests();
  EXPECT_EQ(reqs[0].rfind("PROPFIND /dav/backup/p/ HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("Depth: 1\r\n"), std::string::npos);
  EXPECT_EQ(reqs[1].rfind("PROPFIND /dav/backup/p/sub/ HTTP/1.1\r\n", 0), 0u) << reqs[1];
}

TEST(WebDAVAuthRetry, RefusalsAreTriedFourTimesEmptyTheFolderCacheAndCountOnceInTheBreaker) {
  FakeDAV dav;
  dav.set("PUT", 201);
  dav.set("MKCOL", 201);
  auto b = dav.open();
  ASSERT_TRUE(b->Put(bg, "qz/ab/k", base::ToBytes("x")).ok());
  ASSERT_EQ(b->cachedDirs(), 2u);
  const struct {
    const char* name;
    int status;
    bool auth;
  } cases[] = {{"401", 401, true}, {"403", 403, true}, {"500", 500, false}};
  for (const auto& c : cases) {
    auto backend = dav.open();
    // Lifts the refusal left by the case before, so that the Put can fill the folder cache of the
    // new backend.
    dav.refuseAll(0);
    dav.set("PUT", 201);
    ASSERT_TRUE(backend->Put(bg, "qz/ab/k", base::ToBytes("x")).ok()) << c.name;
    ASSERT_EQ(backend->cachedDirs(), 2u) << c.name;
    dav.reset();
    dav.refuseAll(c.status);
    auto st = backend->Delete(bg, "qz/ab/k");
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(dav.count("DELETE"), 4) << c.name;
    EXPECT_EQ(base::Is(st.error(), webdavAuthError), c.auth) << c.name << ": " << st.message();
    EXPECT_NE(st.message().find("all 4 attempts failed, last error: DELETE qz/ab/k: "), std::string::npos)
        << st.message();
    // A refusal empties the folder cache, a 500 keeps both entries. The breaker counts the
    // operation and not its requests: four refused DELETEs add 1, and a 500 adds nothing.
    EXPECT_EQ(backend->cachedDirs(), c.auth ? 0u : 2u) << c.name;
    EXPECT_EQ(backend->breaker().failCount(), c.auth ? 1 : 0) << c.name;
  }
  dav.refuseAll(0);

  // Three refused operations open the breaker; a success closes it.
  auto refused = dav.open();
  dav.refuseAll(401);
  // Three operations of four attempts each make 12 refused requests but three failures, just
  // enough to open the breaker.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(refused->Exists(bg, "k").ok());
  EXPECT_EQ(refused->breaker().failCount(), 3);
  EXPECT_FALSE(refused->breaker().openUntil().IsZero());
  dav.refuseAll(0);
  dav.set("HEAD", 404);
  refused->breaker().recordSuccess();  // would otherwise wait 30 s of real time here
  EXPECT_FALSE(*refused->Exists(bg, "k"));
  EXPECT_EQ(refused->breaker().failCount(), 0);

  // A 404 is no refusal: one request, nothing counted.
  dav.reset();
  dav.set("GET", 404);
  auto fresh = dav.open();
  EXPECT_FALSE(fresh->Get(bg, "k").ok());
  EXPECT_EQ(dav.count("GET"), 1);
  EXPECT_EQ(fresh->breaker().failCount(), 0);
}

TEST(WebDAVRequests, ARetryAfterHeaderIsWaitedOutUpToThePolicysMaximum) {
  // A date an hour ahead: without reading it the wait would be the
  // policy's 1 ms.
  const std::string inAnHour = base::Now().Add(1h).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
  struct Case {
    const char* name;
    std::string retryAfter;
    base::Duration maxDelay;
    base::Duration want;  // the wait before the second attempt
    const char* noted;    // how the error begins to note it
  } cases[] = {
      {"the asked 3 s plus one", "3", 60s, 4s, "(retry_after: 3)"},
      {"capped at the policy's maximum", "3", 2s, 2s, "(retry_after: 3)"},
      {"a date, capped at the policy's maximum", inAnHour, 2s, 2s, "(retry_after: 3"},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<base::FakeClock>();
    FakeDAV dav;
    dav.set("GET", 503, "", "Retry-After: " + c.retryAfter + "\r\n");
    WebDAVDeps d;
    d.clock = clock;
    // One retry, hence two GETs in all. The base delay of 1 ms is far below the wanted waits, so a
    // wait of seconds must come from the header.
    d.retry = RetryPolicy{1, 1ms, c.maxDelay, 2, [](const base::Error& e) { return IsRetryableError(e); }};
    auto b = *NewWebDAVBackend(dav.url() + "/", "alice", "pw", "", "fake", false, d);
    base::Result<base::Bytes> got = base::Error("unset");
    std::thread t([&] { got = b->Get(bg, "k"); });
    ASSERT_TRUE(clock->WaitForSleepers(1, 5s)) << c.name;
    EXPECT_EQ(dav.count("GET"), 1) << c.name;
    // Stops 1 ms short of the expected wait: the sleeper must still be there and the second GET
    // unsent. The last millisecond then lets it go, which pins the wait exactly.
    clock->Advance(c.want - 1ms);
    EXPECT_EQ(clock->Sleepers(), 1u) << c.name;
    EXPECT_EQ(dav.count("GET"), 1) << c.name;
    clock->Advance(1ms);
    t.join();
    EXPECT_EQ(dav.count("GET"), 2) << c.name;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find(c.noted), std::string::npos) << got.error().message();
  }
}

TEST(WebDAVAuthRetry, AnOpenBreakerDelaysTheRequestAndACancelSendsNothing) {
  auto clock = std::make_shared<base::FakeClock>();
  FakeDAV dav;
  WebDAVDeps d;
  d.clock = clock;
  d.retry = RetryPolicy{};  // one attempt: no retry waits on the fake clock
  auto b = *NewWebDAVBackend(dav.url(), "alice", "pw", "", "fake", false, d);
  dav.refuseAll(401);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b->Exists(bg, "k").ok());
  EXPECT_EQ(dav.count("HEAD"), 3);
  dav.refuseAll(0);

  // The next operation waits for the breaker first.
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(b->Exists(bg, "k").ok());
    done = true;
  });
  ASSERT_TRUE(clock->WaitForSleepers(1, 5s));
  EXPECT_EQ(dav.count("HEAD"), 3) << "nothing is sent while the breaker makes the operation wait";
  // 30 s is the open period and the cap alike, so one step is enough to free the operation.
  clock->Advance(30s);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(dav.count("HEAD"), 4);
  EXPECT_EQ(b->breaker().failCount(), 0);

  // Cancelled while waiting: the context's error, no request.
  dav.refuseAll(401);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b->Exists(bg, "k").ok());
  auto [ctx, cancel] = base::WithCancel(bg);
  base::Status st;
  std::thread w([&, ctx = ctx] { st = b->Delete(ctx, "k"); });
  // After this the Delete is known to be waiting on the breaker, so the cancel must stop it before
  // any request is sent.
  ASSERT_TRUE(clock->WaitForSleepers(1, 5s));
  cancel();
  w.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.message();
  EXPECT_EQ(dav.count("DELETE"), 0);
  EXPECT_EQ(b->breaker().failCount(), 3) << "a cancelled wait does not touch the breaker";
}

}  // namespace
}  // namespace tarnel::cloud
