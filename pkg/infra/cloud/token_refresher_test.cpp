// The token refresher against a token endpoint on 127.0.0.1, on a fake
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/base/testing.h"
#include "pkg/infra/cloud/oauth2_token.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/httpclient/testing/loopback_server.h"

using namespace std::chrono_literals;

namespace tarnel::cloud {
namespace {

using base::testing::bg;
using httpclient::testing::HTTPResponse;
using httpclient::testing::LoopbackServer;

// A token endpoint that answers from a script, then with its last answer.
class TokenEndpoint {
 public:
  explicit TokenEndpoint(std::deque<std::string> script)
      : script_(std::move(script)), server_([this](const std::string&) { return next(); }) {}
  std::string url() const { return server_.url("/token"); }
  std::vector<std::string> requests() { return server_.requests(); }

 private:
  std::string next() {
    std::lock_guard l(mu_);
    std::string r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return r;
  }
  std::mutex mu_;
  std::deque<std::string> script_;
  LoopbackServer server_;
};

std::string tokenAnswer(const std::string& access, const std::string& refresh = "", int64_t expires = 3600) {
  std::string j =
      "{\"access_token\":\"" + access + "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(expires);
  if (!refresh.empty()) j += ",\"refresh_token\":\"" + refresh + "\"";
  return HTTPResponse(200, j + "}");
}

OAuth2Token heldToken(const std::string& access, const std::string& refresh, int64_t expiresIn, base::Time obtained) {
  OAuth2Token t;
  t.AccessToken = access;
  t.RefreshToken = refresh;
  t.ExpiresIn = expiresIn;
  t.obtainedAt = obtained;
  return t;
}

struct RefresherRig {
  explicit RefresherRig(std::deque<std::string> script, int64_t expiresIn = 3600, std::string refresh = "r1",
                        std::string secret = "")
      : endpoint(std::move(script)) {
    refresher = NewTokenRefresher(
        endpoint.url(), "cid", secret, refresh, heldToken("a1", refresh, expiresIn, clock->Now()),
        [this](const OAuth2Token& t) {
          std::lock_guard l(mu);
          saved.push_back(t);
        },
        TokenRefresherDeps{clock, nullptr});
  }
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  TokenEndpoint endpoint;
  std::shared_ptr<TokenRefresher> refresher;
  std::mutex mu;
  std::vector<OAuth2Token> saved;
};

TEST(TokenRefresher, AValidTokenIsAnsweredAndAnExpiredOneRefreshed) {
  RefresherRig rig({tokenAnswer("a2")});
  rig.clock->Advance(3299s);
  EXPECT_EQ(*rig.refresher->AccessToken(bg), "a1");
  EXPECT_TRUE(rig.endpoint.requests().empty());
  rig.clock->Advance(1s);
  auto fresh = rig.refresher->AccessToken(bg);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(*fresh, "a2");
  auto reqs = rig.endpoint.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("POST /token HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(reqs[0].substr(reqs[0].find("\r\n\r\n") + 4), "client_id=cid&grant_type=refresh_token&refresh_token=r1");
  // The answer had no refresh token: the old one stays, and is saved.
  ASSERT_EQ(rig.saved.size(), 1u);
  EXPECT_EQ(rig.saved[0].AccessToken, "a2");
  EXPECT_EQ(rig.saved[0].RefreshToken, "r1");
  EXPECT_EQ(rig.saved[0].ExpiresAt(), rig.clock->Now().Unix() + 3600);
  EXPECT_EQ(*rig.refresher->AccessToken(bg), "a2");
  EXPECT_EQ(rig.endpoint.requests().size(), 1u);
}

TEST(TokenRefresher, ShortLifetimesAndNoLifetime) {
  RefresherRig shortLived({tokenAnswer("again", "", 300)}, 300);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shortLived.refresher->AccessToken(bg).ok());
  EXPECT_EQ(shortLived.endpoint.requests().size(), 3u) << "a lifetime of 300 s or less is expired at once";

  RefresherRig unknown({tokenAnswer("a2", "", 0)}, 0);
  unknown.clock->Advance(3299s);
  EXPECT_EQ(*unknown.refresher->AccessToken(bg), "a1");
  unknown.clock->Advance(1s);
  EXPECT_EQ(*unknown.refresher->AccessToken(bg), "a2");
  // The refreshed token has no lifetime either: renewed 3300 s later.
  unknown.clock->Advance(3299s);
  EXPECT_EQ(*unknown.refresher->AccessToken(bg), "a2");
  EXPECT_EQ(unknown.endpoint.requests().size(), 1u);
}

TEST(TokenRefresher, TransientFailuresAreRetriedAfterOneTwoAndFourSeconds) {
  RefresherRig rig(
      {HTTPResponse(503, "{}"), HTTPResponse(503, "{}"), HTTPResponse(503, "{}"), tokenAnswer("a2", "r2")});
  rig.refresher->InvalidateToken();
  base::Result<std::string> got = base::Error("not run");
  std::thread caller([&] { got = rig.refresher->AccessToken(bg); });
  for (auto wait : {1s, 2s, 4s}) {
    ASSERT_TRUE(rig.clock->WaitForSleepers(1));
    const size_t sent = rig.endpoint.requests().size();
    rig.clock->Advance(wait - 1ms);
    EXPECT_EQ(rig.clock->Sleepers(), 1u) << "woke before " << wait.count() << " s";
    EXPECT_EQ(rig.endpoint.requests().size(), sent);
    rig.clock->Advance(1ms);
    ASSERT_TRUE(base::testing::WaitUntil([&] { return rig.endpoint.requests().size() == sent + 1; }));
  }
  caller.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "a2");
  ASSERT_EQ(rig.saved.size(), 1u);
  EXPECT_EQ(rig.saved[0].RefreshToken, "r2") << "a new refresh token replaces the old one";
  EXPECT_EQ(rig.refresher->Token()->RefreshToken, "r2");
}

TEST(TokenRefresher, ARevokedGrantEndsAtOnceAndNamesItsReason) {
  base::testing::CaptureLog log;
  RefresherRig rig(
      {HTTPResponse(
          400,
          R"({"error":"invalid_grant","error_description":"Token has been expired or revoked.","access_token":"leaked"})")},
      3600, "r1", "client-secret");
  rig.refresher->InvalidateToken();
  auto got = rig.refresher->AccessToken(bg);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "oauth2: refresh token: refresh failed with status 400: invalid_grant: Token has been expired or revoked.");
  EXPECT_TRUE(IsPermanentAuthError(got.error()));
  EXPECT_EQ(rig.endpoint.requests().size(), 1u);
  EXPECT_NE(rig.endpoint.requests()[0].find("client_secret=client-secret&"), std::string::npos);
  EXPECT_EQ(log.Count("msg=\"OAuth2 refresh failed\" component=cloud status=400 body_len="), 1u);
  EXPECT_EQ(log.Count("leaked"), 0u);
  EXPECT_EQ(log.Count("invalid_grant"), 0u) << "the body is never logged";
  // The failed refresh kept the held token; the next call tries again.
  EXPECT_EQ(rig.refresher->Token()->AccessToken, "a1");
  EXPECT_TRUE(rig.saved.empty());
}

TEST(TokenRefresher, EightCallersShareOneRefresh) {
  RefresherRig rig({tokenAnswer("shared")});
  rig.clock->Advance(3600s);
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto t = rig.refresher->AccessToken(bg);
      if (t.ok() && *t == "shared") ++right;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(rig.endpoint.requests().size(), 1u);
  EXPECT_EQ(rig.saved.size(), 1u);
}

TEST(TokenRefresher, NoRefreshTokenBadAnswersAndUpdates) {
  RefresherRig none({tokenAnswer("never")}, 3600, "");
  none.refresher->InvalidateToken();
  auto got = none.refresher->AccessToken(bg);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "oauth2: no valid token and no refresh token available");
  EXPECT_TRUE(none.endpoint.requests().empty());
  // A token handed in later is used without a refresh and without a save.
  OAuth2Token given;
  given.AccessToken = "given";
  given.ExpiresIn = 3600;
  none.refresher->UpdateToken(given);
  EXPECT_EQ(*none.refresher->AccessToken(bg), "given");
  EXPECT_EQ(none.refresher->Token()->obtainedAt, none.clock->Now());
  EXPECT_TRUE(none.saved.empty());

  for (const char* body : {"not json", R"({"token_type":"Bearer"})"}) {
    RefresherRig bad({HTTPResponse(200, body)});
    bad.refresher->InvalidateToken();
    auto r = bad.refresher->AccessToken(bg);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().message().rfind("oauth2: refresh token: decode token response: ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(bad.refresher->Token()->AccessToken, "a1");
  }
}

}  // namespace
}  // namespace tarnel::cloud
