/*
 * Checks the update checker without a network, using a transport that answers from a queue and a
 * clock moved by hand. A test fills the queue, calls Status, advances the clock and then counts
 * the recorded requests to tell a cached answer from a fetch. An empty queue stands for an
 * unreachable server, so tests of failed refreshes simply let it run out. The test of the endpoint
 * setting changes the process environment and removes the variable again.
 */
#include "pkg/infra/updatecheck/updatecheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>

#include "pkg/base/json.h"

using namespace std::chrono_literals;
namespace uc = tarnel::updatecheck;

namespace {

// Answers from a queue and records every request.
class FakeClient : public uc::HTTPClient {
 public:
  std::deque<base::Result<uc::HTTPResponse>> answers;
  std::vector<uc::HTTPRequest> requests;
  std::vector<size_t> limits;
  base::Result<uc::HTTPResponse> Do(const base::Context&, const uc::HTTPRequest& req, size_t maxBody) override {
    // Recorded before the answer is chosen, so failed attempts are counted as well.
    requests.push_back(req);
    limits.push_back(maxBody);
    if (answers.empty()) return base::Error("dial tcp: connection refused");
    // Copied before pop_front, which destroys the element.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

uc::HTTPResponse ok(const std::string& body) { return uc::HTTPResponse{200, body}; }

struct Fixture {
  // client and clock are declared before checker because its initializer uses them, and members
  // are built in the order of declaration.
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::Date(2026, 5, 1, 10, 0, 0, 0));
  uc::Checker checker{"https://updates.example/version.json", client, 6h, clock};
  base::Context ctx = base::Context::Background();
};

}  // namespace

TEST(UpdateCheck, CompareVersions) {
  // Some traced cases: " 2_0 " is {2, 0} against {1, 9}, hence 1; "1.2.x.9" stops at "x" and
  // leaves {1, 2}, so the 9 is not read and the result is 0.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.2", "1.2.0", 0},     {"v1.10", "1.9", 1}, {"1.9", "V1.10", -1},         {"1.2.3-rc1", "1.2.3", 0},
      {"1.2.3-4", "1.2.3", 1}, {"dev", "9.9.9", 0}, {"0.1.67", "0.1.67-beta", 0}, {"0.1.67", "0.1.68", -1},
      {" 2_0 ", "1+9", 1},     {"", "1", 0},        {"1..2", "1.2", 0},           {"1.2.x.9", "1.2", 0},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(uc::CompareVersions(a, b), want) << a << " vs " << b;
}

TEST(UpdateCheck, FetchesOnceThenServesFromTheCache) {
  Fixture f;
  // The first manifest has blanks to trim, an empty notes_url that must be missing from the JSON,
  // and an unknown key that must do no harm.
  f.client->answers = {ok(R"({"version":" 0.1.68 ","download_url":" https://dl/x ","notes_url":"",
                               "released_at":"2026-04-30","extra":1})"),
                       ok(R"({"version":"0.2.0"})")};
  auto s = f.checker.Status(f.ctx, "0.1.67", false);
  EXPECT_EQ(s.Latest, "0.1.68");
  EXPECT_TRUE(s.HasUpdate);
  EXPECT_EQ(s.DownloadURL, "https://dl/x");
  EXPECT_EQ(s.CheckedAt, f.clock->Now().Unix());
  EXPECT_EQ(base::JsonEncode(uc::ToJson(s)),
            R"({"current":"0.1.67","latest":"0.1.68","has_update":true,"download_url":"https://dl/x",)"
            R"("released_at":"2026-04-30","checked_at":)" +
                std::to_string(f.clock->Now().Unix()) + "}");
  ASSERT_EQ(f.client->requests.size(), 1u);
  const auto& req = f.client->requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://updates.example/version.json");
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "tarnel-backup-updatecheck"},
                                                                           {"Accept", "application/json"}}));
  EXPECT_EQ(f.client->limits[0], 65536u);

  // Five hours is below the limit of six, so the second queued answer must stay unused until the
  // forced call.
  f.clock->Advance(5h);
  auto cached = f.checker.Status(f.ctx, "0.1.68", false);  // "current" follows the caller
  EXPECT_EQ(f.client->requests.size(), 1u);
  EXPECT_EQ(cached.Current, "0.1.68");
  EXPECT_EQ(cached.Latest, "0.1.68");
  EXPECT_TRUE(cached.HasUpdate);  // the cached evaluation is kept as it was

  // The cache is still fresh here; only force causes this second request.
  auto forced = f.checker.Status(f.ctx, "0.1.68", true);
  EXPECT_EQ(f.client->requests.size(), 2u);
  EXPECT_EQ(forced.Latest, "0.2.0");
}

TEST(UpdateCheck, UnreachableAfterAGoodFetchKeepsTheOldAnswer) {
  Fixture f;
  f.client->answers = {ok(R"({"version":"0.1.68"})")};
  const auto first = f.checker.Status(f.ctx, "0.1.67", false);
  for (int i = 1; i <= 3; ++i) {
    // Exactly the limit: the cache counts as expired as soon as its age reaches 6 h.
    f.clock->Advance(6h);
    auto s = f.checker.Status(f.ctx, "0.1.67", false);
    // One request from the first call and one from each round so far; the rounds find the queue
    // empty and fail.
    EXPECT_EQ(f.client->requests.size(), static_cast<size_t>(i + 1));  // tries again every time
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Latest, "0.1.68");
    // The old time shows the caller how old the answer is, since Error stays empty.
    EXPECT_EQ(s.CheckedAt, first.CheckedAt);
  }
  f.client->answers = {ok(R"({"version":"0.1.69"})")};
  // One minute is enough: failures did not renew the fetch time, so the cache is 18 h and 1 min
  // old.
  f.clock->Advance(1min);
  EXPECT_EQ(f.checker.Status(f.ctx, "0.1.67", false).Latest, "0.1.69");
}

TEST(UpdateCheck, FailuresWithoutAnEarlierAnswer) {
  // An answer of nullopt leaves the queue empty. In the case cut at the limit the fake client
  // ignores maxBody and returns over 70000 bytes, so it is the checker's own cut to 65536 that
  // leaves the JSON string open.
  struct Case {
    const char* name;
    std::optional<base::Result<uc::HTTPResponse>> answer;
    std::string error;
  } cases[] = {
      {"unreachable", std::nullopt, "request manifest: dial tcp: connection refused"},
      {"404", uc::HTTPResponse{404, "not found"}, "manifest status 404"},
      {"blank version", ok(R"({"version":"  "})"), "manifest has no version"},
      {"not JSON", ok("<html>"), "decode manifest: invalid character '<' looking for beginning of value"},
      {"cut at the limit", ok(R"({"version":"1.0","notes_url":")" + std::string(70000, 'x') + "\"}"),
       "decode manifest: unexpected end of JSON input"},
      {"wrong type", ok(R"({"version":2})"),
       "decode manifest: json: cannot unmarshal number 2 into Go struct field .version of type string"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that no cached answer or request count carries over.
    Fixture f;
    if (c.answer) f.client->answers.push_back(*c.answer);
    auto s = f.checker.Status(f.ctx, "0.1.67", false);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Current, "0.1.67");
    EXPECT_FALSE(s.HasUpdate);
    EXPECT_EQ(s.Latest, "");
    EXPECT_EQ(s.CheckedAt, f.clock->Now().Unix());
    // Nothing was cached: the next call asks again.
    f.checker.Status(f.ctx, "0.1.67", false);
    // The second call finds the queue empty and fails too, but its request is still counted.
    EXPECT_EQ(f.client->requests.size(), 2u);
  }
}

TEST(UpdateCheck, NoEndpointMeansNoRequest) {
  auto client = std::make_shared<FakeClient>();
  uc::Checker checker("", client, 6h, nullptr);
  // force is set to show that even a forced check makes no request without an address.
  auto s = checker.Status(base::Context::Background(), "0.1.67", true);
  EXPECT_TRUE(client->requests.empty());
  EXPECT_EQ(s.Error, "no update information available: no update endpoint configured");
  EXPECT_FALSE(s.HasUpdate);

  ::setenv("TARNEL_UPDATE_ENDPOINT", "http://127.0.0.1:1/version.json", 1);
  // The variable has to be set before NewChecker, which reads it while building. Only Endpoint is
  // called, so nothing is sent to this address.
  EXPECT_EQ(uc::NewChecker()->Endpoint(), "http://127.0.0.1:1/version.json");
  ::unsetenv("TARNEL_UPDATE_ENDPOINT");
  EXPECT_EQ(uc::NewChecker()->Endpoint(), "");  // this build has no built-in address
}

TEST(UpdateCheck, SettersIgnoreEmptyValues) {
  Fixture f;
  f.checker.SetTTL(0s);
  f.checker.SetHTTPClient(nullptr);
  f.client->answers = {ok(R"({"version":"1.0"})")};
  f.checker.Status(f.ctx, "0.9", false);
  f.clock->Advance(1h);
  f.checker.Status(f.ctx, "0.9", false);
  // Had the zero limit been accepted, the call an hour later would have made a second request.
  EXPECT_EQ(f.client->requests.size(), 1u);  // still the 6 h cache and the same client
  f.checker.SetTTL(30min);
  // The answer is now 1 h old against a limit of 30 min, so a fetch is tried. The queue is empty
  // and it fails, yet the request is recorded.
  f.checker.Status(f.ctx, "0.9", false);
  EXPECT_EQ(f.client->requests.size(), 2u);
}
