/*
 * Sends requests to the TOTP routes through the shared fixture and checks the status, error code
 * and JSON that come back, from setup through login to removal. Codes are computed from the
 * fixture's fake clock, so a test gets a new one by advancing that clock by 30 seconds. Order
 * matters within a test: an accepted code is not accepted again in the same step, and credential
 * checks count toward a limit per address. Pending setups are kept apart by address or session
 * token, so the address a helper sends from decides which setup it reaches.
 */
#include "pkg/api/auth/totp_endpoints.h"

#include <gtest/gtest.h>

#include "pkg/api/testing/routes_system_test_util.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using testing::TOTPCode;

class TOTPEndpointsTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // The default address is the same for the calls that omit it, so a confirm finds the setup
  // posted before it. Tests about separate callers pass their own address.
  Answer Post(const std::string& path, const base::Json& body, const std::string& ip = "203.0.113.7") {
    return Call(Authed("POST", path, base::JsonEncode(body), ip));
  }
  bool Enabled() {
    auto a = Call(Authed("GET", "/api/v1/auth/totp/status"));
    // The status is checked because an error body has no totp_enabled and would otherwise read as
    // "off".
    EXPECT_EQ(a.status, 200);
    return a.json.value("totp_enabled", false);
  }
  // The offset gives a code of another step without moving the clock: 30 yields the next step's
  // code.
  std::string Code(const std::string& secret, int64_t offsetSeconds = 0) {
    return TOTPCode(secret, clock->Now().Unix() + offsetSeconds);
  }
};

TEST_F(TOTPEndpointsTest, SetupConfirmLoginAndDisable) {
  ASSERT_TRUE(settings->SetWebUIPassword(base::Context::Background(), "correct-horse-9").ok());
  EXPECT_FALSE(Enabled());

  auto setup = Post("/api/v1/auth/totp/setup", base::Json::object());
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = setup.json["secret"];
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(setup.json["otpauth_url"], "otpauth://totp/TarnelBackup:tarnel-backup?secret=" + secret +
                                           "&issuer=TarnelBackup&algorithm=SHA1&digits=6&period=30");
  // Nothing is stored before the confirmation.
  EXPECT_FALSE(Enabled());

  // A wrong code keeps the pending secret; the right one then enables.
  std::string wrong = Code(secret) == "000000" ? "000001" : "000000";
  auto bad = Post("/api/v1/auth/totp/confirm", {{"code", wrong}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(ErrorCode(bad), "invalid_code");
  // Kept in a variable because the replay check below must send this exact code again.
  const std::string code = Code(secret);
  auto ok = Post("/api/v1/auth/totp/confirm", {{"code", code}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, base::Json({{"totp_enabled", true}}));
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(*settings->GetWebUITOTPSecret(base::Context::Background()), secret);

  // A second setup while enabled is refused.
  auto again = Post("/api/v1/auth/totp/setup", base::Json::object());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorCode(again), "already_enabled");

  // The code that confirmed the setup cannot log in within the same step.
  auto replay = Call(testing::Remote("POST", "/api/v1/auth/login",
                                     base::JsonEncode({{"password", "correct-horse-9"}, {"totp_code", code}})));
  EXPECT_EQ(replay.status, 401) << replay.body;
  // Moves to the next 30-second step, where Code(secret) gives a code that has not been spent.
  clock->Advance(std::chrono::seconds(30));
  auto login = Call(testing::Remote("POST", "/api/v1/auth/login",
                                    base::JsonEncode({{"password", "correct-horse-9"}, {"totp_code", Code(secret)}})));
  EXPECT_EQ(login.status, 200) << login.body;

  // Disabling needs the password and, while enabled, a fresh code.
  auto noCode = Post("/api/v1/auth/totp/disable", {{"password", "correct-horse-9"}});
  EXPECT_EQ(noCode.status, 401);
  EXPECT_EQ(ErrorCode(noCode), "totp_required");
  // Past the minute in which the checks above counted toward the
  // address's login limit.
  clock->Advance(std::chrono::seconds(61));
  auto wrongPass = Post("/api/v1/auth/totp/disable", {{"password", "nope"}, {"code", Code(secret)}});
  EXPECT_EQ(wrongPass.status, 401);
  EXPECT_EQ(ErrorCode(wrongPass), "unauthorized");
  // Five digits cannot equal a six-digit code, whatever the clock says.
  auto badCode = Post("/api/v1/auth/totp/disable", {{"password", "correct-horse-9"}, {"code", "12345"}});
  EXPECT_EQ(ErrorCode(badCode), "invalid_totp");
  // The same code went out with the wrong password above, but the handler compares the password
  // first and returned before validating it, so it is still unspent.
  auto off = Post("/api/v1/auth/totp/disable", {{"password", "correct-horse-9"}, {"code", Code(secret)}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json, base::Json({{"totp_enabled", false}}));
  EXPECT_FALSE(Enabled());

  // Set up again after disabling.
  EXPECT_EQ(Post("/api/v1/auth/totp/setup", base::Json::object()).status, 200);
}

TEST_F(TOTPEndpointsTest, PendingSetupBelongsToItsCaller) {
  auto setup = Post("/api/v1/auth/totp/setup", base::Json::object(), "198.51.100.1");
  ASSERT_EQ(setup.status, 200);
  const std::string secret = setup.json["secret"];
  // Another address has no pending setup, even with a valid code.
  auto other = Post("/api/v1/auth/totp/confirm", {{"code", Code(secret)}}, "198.51.100.2");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(ErrorCode(other), "no_pending");
  // A second setup replaces the first secret.
  auto second = Post("/api/v1/auth/totp/setup", base::Json::object(), "198.51.100.1");
  ASSERT_EQ(second.status, 200);
  const std::string replaced = second.json["secret"];
  // If both secrets were equal, the confirmation below would not show which of them the server
  // kept.
  ASSERT_NE(replaced, secret);
  EXPECT_EQ(Post("/api/v1/auth/totp/confirm", {{"code", Code(replaced)}}, "198.51.100.1").status, 200);
  // The entry is gone after the confirmation.
  EXPECT_EQ(ErrorCode(Post("/api/v1/auth/totp/confirm", {{"code", Code(replaced, 30)}}, "198.51.100.1")), "no_pending");
}

TEST_F(TOTPEndpointsTest, CleanupDropsSetupsNotTiedToALiveSession) {
  auto setup = Post("/api/v1/auth/totp/setup", base::Json::object());
  ASSERT_EQ(setup.status, 200);
  const std::string secret = setup.json["secret"];
  // The setup was made without a session, so its key is built from the address and matches no live
  // session.
  testing::ServerPeer(*srv).CleanupExpired();
  auto a = Post("/api/v1/auth/totp/confirm", {{"code", Code(secret)}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(ErrorCode(a), "no_pending");
}

// Made-up tokens are enough here, because the key is built from the request without asking whether
// the session exists.
TEST_F(TOTPEndpointsTest, SessionCallersAreKeyedBySessionToken) {
  auto r = testing::Remote("POST", "/api/v1/auth/totp/setup");
  r.header.Set("X-Session-Token", "sess-a");
  EXPECT_EQ(totpPendingKey(*srv, r), "sess-a");
  auto c = testing::Remote("POST", "/api/v1/auth/totp/setup");
  c.header.Set("Cookie", "tarnel-session=sess-b");
  EXPECT_EQ(totpPendingKey(*srv, c), "sess-b");
  // With neither header nor cookie the key falls back to the address; the path plays no part in
  // it.
  EXPECT_EQ(totpPendingKey(*srv, testing::Remote("POST", "/x")), "ip:203.0.113.7");
}

TEST_F(TOTPEndpointsTest, DisableRulesWithoutTOTPOrPassword) {
  // No password configured: refused even with a code.
  auto noPass = Post("/api/v1/auth/totp/disable", {{"password", "x"}, {"code", "123456"}});
  EXPECT_EQ(noPass.status, 403);
  EXPECT_EQ(ErrorCode(noPass), "password_not_set");
  // A password and no TOTP: the code is not looked at.
  ASSERT_TRUE(settings->SetWebUIPassword(base::Context::Background(), "correct-horse-9").ok());
  // With TOTP enabled, an empty code would give totp_required. The 200 shows that the code branch
  // was skipped.
  auto off = Post("/api/v1/auth/totp/disable", {{"password", "correct-horse-9"}, {"code", ""}});
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json, base::Json({{"totp_enabled", false}}));
}

TEST_F(TOTPEndpointsTest, BadRequestsAndMethods) {
  // The confirm rows stop at different stages: broken JSON and a numeric code fail while the body
  // is read, whereas the string code parses and fails at the pending lookup. "[]" is valid JSON
  // but not an object, so it is refused too.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", "/api/v1/auth/totp/status", "", 405, "method_not_allowed", "Use GET"},
      {"GET", "/api/v1/auth/totp/setup", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/auth/totp/confirm", "{not json", 400, "bad_request", "Invalid request body"},
      {"POST", "/api/v1/auth/totp/confirm", R"({"code":123456})", 400, "bad_request", "Invalid request body"},
      {"POST", "/api/v1/auth/totp/confirm", R"({"code":"123456"})", 400, "no_pending",
       "No pending TOTP setup. Call /setup first."},
      {"POST", "/api/v1/auth/totp/disable", "[]", 400, "bad_request", "Invalid request body"},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed(c.method, c.path, c.body));
    // The request is printed on failure because the rows share these lines and could not be told
    // apart otherwise.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.path << " " << c.body;
    EXPECT_EQ(a.json["error"].value("message", ""), c.message) << c.path;
  }
}

TEST_F(TOTPEndpointsTest, StoreFailuresAreServerErrorsAndKeepThePending) {
  auto setup = Post("/api/v1/auth/totp/setup", base::Json::object());
  ASSERT_EQ(setup.status, 200);
  const std::string secret = setup.json["secret"];
  // Makes the write of the secret fail after the code has been validated, so Confirm returns
  // before it forgets the pending entry.
  repo->failSetEncrypted = true;
  auto failed = Post("/api/v1/auth/totp/confirm", {{"code", Code(secret)}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorCode(failed), "internal_error");
  // The handler passes "Failed to save TOTP secret", yet the client is expected to see this
  // general text.
  EXPECT_EQ(failed.json["error"]["message"], "Internal server error");
  repo->failSetEncrypted = false;
  // The pending secret stayed; the next step's code confirms it.
  clock->Advance(std::chrono::seconds(30));
  EXPECT_EQ(Post("/api/v1/auth/totp/confirm", {{"code", Code(secret)}}).status, 200);
}

}  // namespace
}  // namespace tarnel::api
