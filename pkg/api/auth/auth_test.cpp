/*
 * Drives the auth routes through the fixture's server and checks answers, stored settings, audit
 * rows and sessions. Each test calls Build first, sets up the settings store directly, then sends
 * requests and moves the fixture's clock by hand, so locks and expiries of minutes or hours need
 * no waiting. The login guard counts attempts per address, right or wrong, so tests with many
 * logins give each one its own address. Tests that read stored audit or revocation rows need the
 * database of Build(true).
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/infra/bcrypt/bcrypt.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using testing::Local;
using testing::Remote;

// The Login and Get helpers send remote requests, so localhost authentication cannot let them in
// by accident. Tests that need this machine's user build the request with Local instead.
class LoginTest : public testing::ServerFixture {
 protected:
  // The address is the one the guard counts against. The code is sent even when empty, which the
  // login treats as missing.
  Answer Login(const std::string& password, const std::string& ip = "203.0.113.7", const std::string& code = "") {
    base::Json body = {{"password", password}, {"totp_code", code}};
    auto r = Remote("POST", "/api/v1/auth/login", base::JsonEncode(body), ip);
    return Call(r);
  }
  Answer Get(const std::string& path, const std::string& session) {
    auto r = Remote("GET", path);
    // With an empty session no header is sent, so the request carries no credentials at all.
    if (!session.empty()) r.header.Set("X-Session-Token", session);
    return Call(r);
  }
  // Counts over all addresses; the reason must match exactly.
  int64_t AuditRows(const std::string& reason) {
    auto rows = AuditRecords();
    return std::count_if(rows.begin(), rows.end(), [&](const auto& a) { return a.Reason == reason; });
  }
};

TEST_F(LoginTest, SixthAttemptWithinAMinuteLocksTheAddressForFiveMinutes) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  // Five failures, five seconds apart, take 25 seconds, so the sixth attempt still falls into the
  // same one-minute window.
  for (int i = 0; i < 5; ++i) {
    auto a = Login("wrong-password");
    EXPECT_EQ(a.status, 401) << i;
    EXPECT_EQ(ErrorCode(a), "unauthorized");
    clock->Advance(std::chrono::seconds(5));
  }
  // The sixth attempt carries the right password and is refused all the same, because admission
  // comes before the password check.
  auto sixth = Login("right-password-1");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(ErrorCode(sixth), "account_locked");
  EXPECT_EQ(sixth.header.Get("Retry-After"), "300");
  EXPECT_EQ(sixth.json["error"]["retry_after_seconds"], 300);
  // The attempt that sets the lock is audited once under its own reason; it adds no sixth
  // bad_password row.
  EXPECT_EQ(AuditRows("rate_limited"), 1);
  EXPECT_EQ(AuditRows("bad_password"), 5);

  // Locked: refused without counting or auditing, even with the password.
  clock->Advance(std::chrono::minutes(4));
  auto still = Login("right-password-1");
  EXPECT_EQ(still.status, 429);
  // Of the 300 seconds of the lock, 240 have passed, which leaves 60.
  EXPECT_EQ(still.header.Get("Retry-After"), "60");
  EXPECT_EQ(AuditRows("rate_limited"), 1);
  // Another address is not affected.
  EXPECT_EQ(Login("right-password-1", "198.51.100.9").status, 200);

  // After the lock a new window starts with a count of one.
  clock->Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  // The clock now stands 301 seconds after the lock was set, one second past its end.
  EXPECT_EQ(Login("right-password-1").status, 200);
}

// Every failure comes from a new address, so the per-address limit never applies and only the
// global count is tested.
TEST_F(LoginTest, FiftyFailuresLockEveryAddressForFifteenMinutes) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  // 49 failures, then a success resets the global count.
  for (int i = 0; i < 49; ++i) ASSERT_EQ(Login("nope", "10.0.0." + std::to_string(i)).status, 401);
  EXPECT_EQ(Login("right-password-1", "10.0.1.1").status, 200);
  // The success before this loop has set the count back to zero, so these 49 stop one short of the
  // limit. Without the reset the first of them would be the 50th failure and the second would get
  // 429 instead of 401.
  for (int i = 0; i < 49; ++i) ASSERT_EQ(Login("nope", "10.0.2." + std::to_string(i)).status, 401);
  // The 50th failure still gets its own answer; the next attempt from any
  // address is refused.
  EXPECT_EQ(Login("nope", "10.0.3.1").status, 401);
  // A fresh address and the right password leave the global lock as the only possible reason for
  // the refusal.
  auto locked = Login("right-password-1", "10.0.4.1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(ErrorCode(locked), "global_locked");
  EXPECT_EQ(locked.header.Get("Retry-After"), "900");
  clock->Advance(std::chrono::minutes(14));
  // One minute of the 15 is left here; the next step of 61 seconds passes the end of the lock.
  EXPECT_EQ(Login("right-password-1", "10.0.4.2").status, 429);
  clock->Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  EXPECT_EQ(Login("right-password-1", "10.0.4.3").status, 200);
}

// The two runs make 80 failures, well over the limit of 50, but no single ten-minute window holds
// more than 40.
TEST_F(LoginTest, GlobalWindowEndsAfterTenMinutes) {
  Build();
  settings->password = testing::BcryptHash("right-password-1");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Login("nope", "10.1.0." + std::to_string(i)).status, 401);
  clock->Advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  // A new window: 40 more failures do not reach the limit.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Login("nope", "10.1.1." + std::to_string(i)).status, 401);
  EXPECT_EQ(Login("right-password-1", "10.1.2.1").status, 200);
}

TEST_F(LoginTest, WithoutPasswordTheAPITokenStandsIn) {
  Build(true);
  auto bad = Login("guess");
  // The code differs from that of a wrong password: 403 with password_not_set tells the client
  // that a password has to be set first.
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(ErrorCode(bad), "password_not_set");
  EXPECT_EQ(AuditRows("bad_token_fallback"), 1);
  auto good = Login(srv->Token());
  ASSERT_EQ(good.status, 200);
  // 28800 seconds are eight hours, the same lifetime the session cookie gets.
  EXPECT_EQ(good.json["expires_in"], 28800);
  EXPECT_EQ(good.json["session_token"].get<std::string>().size(), 64u);
}

TEST_F(LoginTest, LegacyPlainPasswordIsStoredAsBcryptAfterItsFirstLogin) {
  Build();
  settings->password = "legacy-plain-9";
  EXPECT_EQ(Login("legacy-plain-x").status, 401);
  // A failed login must not touch the stored text; otherwise a wrong guess could become the
  // password.
  EXPECT_EQ(settings->password, "legacy-plain-9");
  EXPECT_EQ(Login("legacy-plain-9").status, 200);
  ASSERT_TRUE(bcrypt::IsHash(settings->password)) << settings->password;
  // These two logins take the hash branch, and show that the conversion kept the password: the
  // right one still matches and the wrong one still fails.
  EXPECT_EQ(Login("legacy-plain-9").status, 200);
  EXPECT_EQ(Login("legacy-plain-x").status, 401);
}

TEST_F(LoginTest, TOTPIsRequiredAndCodesCannotBeReplayed) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  settings->totpSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  auto missing = Login("right-password-1");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(ErrorCode(missing), "totp_required");
  EXPECT_EQ(missing.json["totp_required"], true);
  // Asking for the code is no failed login, so nothing has been audited yet.
  EXPECT_TRUE(AuditRecords().empty());

  // The code is computed from the fixture's clock, not from real time, because the server judges
  // it by that clock.
  std::string code = testing::TOTPCode(settings->totpSecret, clock->Now().Unix());
  // Picks a code certain to be wrong: "000000", or "111111" in the rare case that the right code
  // is "000000".
  std::string wrong = code == "000000" ? "111111" : "000000";
  auto bad = Login("right-password-1", "203.0.113.7", wrong);
  EXPECT_EQ(ErrorCode(bad), "invalid_totp");
  EXPECT_EQ(AuditRows("bad_totp"), 1);
  EXPECT_EQ(Login("right-password-1", "203.0.113.8", code).status, 200);
  // The clock has not moved and the address is new, so neither expiry nor the attempt limit
  // explains this refusal: the code was used up by the login before.
  EXPECT_EQ(ErrorCode(Login("right-password-1", "203.0.113.9", code)), "invalid_totp");
}

// A password or second factor lost in a configuration restore keeps
// remote login closed (even with the right password); this machine's user
// still signs in to set them up again.
TEST_F(LoginTest, LostLoginSecretsRefuseRemoteLoginOnly) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  settings->lost = {"totp"};
  auto remote = Login("right-password-1");
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(ErrorCode(remote), "setup_required");
  EXPECT_EQ(AuditRows("login_secrets_lost"), 1);
  // No second factor is stored here, so the password alone is enough for the local login.
  auto local = Local("POST", "/api/v1/auth/login", base::JsonEncode({{"password", "right-password-1"}}));
  EXPECT_EQ(Call(local).status, 200);
  settings->lost.clear();
  // Once nothing is reported lost, the same password works remotely again; no other setting had to
  // change.
  EXPECT_EQ(Login("right-password-1", "198.51.100.2").status, 200);
}

TEST_F(LoginTest, MalformedBodiesAndWrongMethod) {
  Build();
  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "", 405, "method_not_allowed"},
      {"POST", "{", 400, "bad_request"},
      {"POST", "{\"password\": 5}", 400, "bad_request"},
      {"POST", "[]", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    auto r = Remote(c.method, "/api/v1/auth/login", c.body, "192.0.2." + std::to_string(&c - cases));
    auto a = Call(r);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.body;
  }
}

TEST_F(LoginTest, SessionsAuthenticateUntilTheyExpireOrAreRevoked) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  auto login = Login("right-password-1");
  ASSERT_EQ(login.status, 200);
  std::string token = login.json["session_token"];
  std::string cookie(login.header.Get("Set-Cookie"));
  EXPECT_NE(cookie.find("tarnel-session=" + token + "; Path=/; Max-Age=28800; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);

  // Header and cookie both carry the session; an empty header falls back to
  // the cookie.
  EXPECT_EQ(Get("/api/v1/auth/login-audit", token).status, 200);
  auto viaCookie = Remote("GET", "/api/v1/auth/login-audit");
  viaCookie.header.Set("X-Session-Token", "");
  viaCookie.header.Set("Cookie", "tarnel-session=" + token);
  EXPECT_EQ(Call(viaCookie).status, 200);

  // Expiry is fixed at creation: use does not extend it.
  clock->Advance(std::chrono::hours(7));
  // If use extended the session, this request at seven hours would move its end to fifteen and the
  // check below would fail.
  EXPECT_EQ(Get("/api/v1/auth/login-audit", token).status, 200);
  // Seven hours plus one hour and one second make 28801 seconds, one more than the lifetime.
  clock->Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  auto expired = Get("/api/v1/auth/login-audit", token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json["error"]["message"], "Session expired or invalid");
}

TEST_F(LoginTest, LogoutRevokesTheSessionAndPersistsOnlyItsHash) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  std::string token = Login("right-password-1").json["session_token"];
  auto out = Remote("POST", "/api/v1/auth/logout");
  out.header.Set("X-Session-Token", token);
  auto a = Call(out);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["status"], "logged_out");
  EXPECT_NE(std::string(a.header.Get("Set-Cookie")).find("tarnel-session=; Path=/; Max-Age=0; HttpOnly"),
            std::string::npos);
  // The session has most of its eight hours left, so the 401 comes from the revocation and not
  // from expiry.
  EXPECT_EQ(Get("/api/v1/auth/login-audit", token).status, 401);
  // Only the token's hash is stored, never the token.
  auto revoked = RevokedRows();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].TokenHash, hashSessionToken(token));
  EXPECT_NE(revoked[0].TokenHash, token);

  auto status = Remote("GET", "/api/v1/auth/status");
  status.header.Set("X-Session-Token", token);
  // The status route answers callers without a valid session too, so an ended session shows as
  // false here and not as a 401.
  EXPECT_EQ(Call(status).json["authenticated"], false);
}

TEST_F(LoginTest, RevocationsOlderThanASessionAreSkippedAtStartAndDeletedByCleanUp) {
  Build(true);
  int64_t now = clock->Now().UnixMicro();
  // Revocation times are in microseconds, so an hour is 3600 times 1000000.
  int64_t hour = int64_t{3600} * 1000000;
  auto bg = base::Context::Background();
  ASSERT_TRUE(ctr->RevokedSessionRepo->Add(bg, hashSessionToken("recent"), now - hour).ok());
  // A session lives eight hours, so one revoked nine hours ago has expired by itself and its
  // revocation no longer matters. The row of one hour ago must still be loaded.
  ASSERT_TRUE(ctr->RevokedSessionRepo->Add(bg, hashSessionToken("old"), now - 9 * hour).ok());
  testing::ServerPeer peer(*srv);
  peer.LoadRevokedSessions();
  EXPECT_TRUE(peer.IsSessionRevoked("recent"));
  EXPECT_FALSE(peer.IsSessionRevoked("old"));
  peer.CleanupExpiredRevocations();
  // Only the nine-hour-old row is deleted; the other may still be needed to refuse a session.
  EXPECT_EQ(RevokedRows().size(), 1u);
  clock->Advance(std::chrono::hours(8));
  // The recent revocation is nine hours old by now, so this run removes it from the table and from
  // memory alike.
  peer.CleanupExpiredRevocations();
  EXPECT_TRUE(RevokedRows().empty());
  EXPECT_FALSE(peer.IsSessionRevoked("recent"));
}

TEST_F(LoginTest, WithoutDatabaseRevocationStillEndsTheSession) {
  Build(false);
  settings->password = testing::BcryptHash("right-password-1");
  std::string token = Login("right-password-1").json["session_token"];
  auto out = Remote("POST", "/api/v1/auth/logout");
  out.header.Set("X-Session-Token", token);
  EXPECT_EQ(Call(out).status, 200);
  // With no database to store the revocation, the running server has to end the session by itself.
  EXPECT_EQ(Get("/api/v1/auth/status", token).json["authenticated"], false);
}

TEST_F(LoginTest, EleventhSessionDropsTheOldest) {
  Build();
  settings->password = testing::BcryptHash("right-password-1");
  std::vector<std::string> tokens;
  for (int i = 0; i < 11; ++i) {
    tokens.push_back(Login("right-password-1", "10.2.0." + std::to_string(i)).json["session_token"]);
    // The second between logins gives every session a different creation time, so it is clear
    // which one is the oldest.
    clock->Advance(std::chrono::seconds(1));
  }
  // At most ten sessions are kept: the eleventh login has pushed out the first.
  EXPECT_EQ(Get("/api/v1/auth/login-audit", tokens[0]).status, 401);
  for (int i = 1; i < 11; ++i) EXPECT_NE(Get("/api/v1/auth/status", tokens[i]).json["authenticated"], false) << i;
}

TEST_F(LoginTest, RevokeSessionsKeepsTheCallersOwn) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  std::string a = Login("right-password-1", "10.3.0.1").json["session_token"];
  std::string b = Login("right-password-1", "10.3.0.2").json["session_token"];
  std::string c = Login("right-password-1", "10.3.0.3").json["session_token"];
  auto r = Remote("POST", "/api/v1/auth/revoke-sessions");
  // The caller uses the middle session, so both an older and a newer one have to go while its own
  // stays.
  r.header.Set("X-Session-Token", b);
  auto ans = Call(r);
  EXPECT_EQ(ans.json["revoked"], 2);
  EXPECT_EQ(ans.json["remaining"], 1);
  EXPECT_EQ(Get("/api/v1/auth/status", a).json["authenticated"], false);
  EXPECT_EQ(Get("/api/v1/auth/status", c).json["authenticated"], false);
  EXPECT_EQ(Get("/api/v1/auth/status", b).json["authenticated"], true);

  // With the API token (no session of its own) every session goes.
  auto all = Remote("POST", "/api/v1/auth/revoke-sessions");
  all.header.Set("X-Tarnel-Token", srv->Token());
  auto ans2 = Call(all);
  // Only the session b was left after the first call, so one is revoked now.
  EXPECT_EQ(ans2.json["revoked"], 1);
  EXPECT_EQ(ans2.json["remaining"], 1);
}

TEST_F(LoginTest, StatusAnswersByCaller) {
  Build();
  auto remote = Remote("GET", "/api/v1/auth/status");
  auto a = Call(remote);
  // The whole object is compared, which also proves that a remote caller is not sent is_local or
  // has_password.
  EXPECT_EQ(a.json, (base::Json{{"authenticated", false}, {"readonly", false}, {"needs_setup", true}}));
  auto local = Local("GET", "/api/v1/auth/status");
  auto b = Call(local);
  // The local caller has no session and counts as authenticated through localhost authentication
  // alone.
  EXPECT_EQ(b.json,
            (base::Json{{"authenticated", true}, {"is_local", true}, {"has_password", false}, {"readonly", false}}));
  // Another user of this machine is not "local".
  auto other = Local("GET", "/api/v1/auth/status", "", false);
  EXPECT_EQ(Call(other).json["authenticated"], false);
}

TEST_F(LoginTest, SetupPasswordRules) {
  Build(true);
  struct Case {
    std::string password;
    int status;
    std::string message;
  } cases[] = {
      {"abcdefghij", 400, "Password must contain both letters and digits"},
      {"abcde1234", 400, "Password must be at least 10 characters"},
  };
  // Both refused passwords use up setup attempts; with the accepted one below that makes three,
  // which the last check of this test relies on. The first has ten characters but no digit, the
  // second only nine characters.
  for (const auto& c : cases) {
    auto r = Local("POST", "/api/v1/auth/setup-password", base::JsonEncode(base::Json{{"password", c.password}}));
    auto a = Call(r);
    EXPECT_EQ(a.status, c.status) << c.password;
    EXPECT_EQ(a.json["error"]["message"], c.message) << c.password;
  }
  // Six characters, 14 bytes, one ASCII letter and one digit.
  auto ok = Local("POST", "/api/v1/auth/setup-password",
                  base::JsonEncode(base::Json{{"password",
                                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe8\xaa\x9e"
                                               "a1"}}));
  // Accepted because the length rule counts bytes: four characters of three bytes plus two ASCII
  // ones make 14, over the minimum of ten. Counted in characters, six would be too short.
  auto a = Call(ok);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "ok");
  EXPECT_TRUE(bcrypt::IsHash(settings->password));
  auto audit = AuditRecords();
  EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                          [](const auto& a) { return a.Reason == "setup_password" && a.Success; }),
            1);
  // The fourth attempt within the hour is refused before anything else.
  auto fourth = Local("POST", "/api/v1/auth/setup-password", "{}");
  // The password is already set, so without the limit this request would get 409; the 429 shows
  // that the limit is checked first.
  EXPECT_EQ(Call(fourth).status, 429);
}

// Three callers fail to count as local, each for one reason: a remote address, a forwarding header
// on a local request, and another user of this machine.
TEST_F(LoginTest, SetupPasswordOnlyFromThisMachinesUser) {
  Build();
  auto body = base::JsonEncode(base::Json{{"password", "goodpassword1"}});
  auto remote = Remote("POST", "/api/v1/auth/setup-password", body);
  EXPECT_EQ(ErrorCode(Call(remote)), "local_only");
  auto forwarded = Local("POST", "/api/v1/auth/setup-password", body);
  forwarded.header.Set("X-Forwarded-For", "198.51.100.1");
  EXPECT_EQ(ErrorCode(Call(forwarded)), "local_only");
  auto otherUser = Local("POST", "/api/v1/auth/setup-password", body, false);
  EXPECT_EQ(ErrorCode(Call(otherUser)), "local_only");
  EXPECT_TRUE(settings->password.empty());
  // The three refusals above used up no setup attempts, because the local check comes before the
  // admission. Had they counted, this fourth request would be answered 429.
  auto again = Local("POST", "/api/v1/auth/setup-password", body);
  EXPECT_EQ(Call(again).status, 200);
  auto twice = Local("POST", "/api/v1/auth/setup-password", body);
  EXPECT_EQ(ErrorCode(Call(twice)), "already_configured");
}

// A settings store that cannot say whether a password or a second factor
// is set must never let a login or a first-time setup through.
TEST_F(LoginTest, UnreadablePasswordAndTOTPSettingsDeny) {
  Build(true);
  settings->password = testing::BcryptHash("right-password-1");
  settings->totpSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  settings->failChecks = true;
  auto login = Login("right-password-1");
  // The password store and its hash are set up correctly; the 500 comes from the check whether a
  // second factor is required, which cannot be answered.
  EXPECT_EQ(login.status, 500);
  EXPECT_FALSE(login.json.contains("session_token"));

  // Now a first setup would be justified, but the store still cannot confirm that no password
  // exists, so it has to be refused and must store nothing.
  settings->password.clear();
  auto body = base::JsonEncode(base::Json{{"password", "goodpassword1"}});
  auto setupReq = Local("POST", "/api/v1/auth/setup-password", body);
  auto setup = Call(setupReq);
  EXPECT_EQ(setup.status, 500);
  EXPECT_TRUE(settings->password.empty());

  // The status page does not invite a setup it cannot confirm is needed.
  auto statusReq = Remote("GET", "/api/v1/auth/status");
  auto status = Call(statusReq);
  EXPECT_EQ(status.status, 200);
  EXPECT_FALSE(status.json.contains("needs_setup"));

  settings->failChecks = false;
  // The same request succeeds once the store answers again, so the failed setup left nothing
  // behind that blocks a retry.
  auto retryReq = Local("POST", "/api/v1/auth/setup-password", body);
  EXPECT_EQ(Call(retryReq).status, 200);
}

TEST_F(LoginTest, AuditListingLimit) {
  Build(true);
  for (int i = 0; i < 120; ++i) {
    // Rows with an odd index are successes, and the creation time grows by one per row, which
    // gives the last check a known newest row.
    ASSERT_TRUE(ctr->LoginAuditRepo
                    ->Add(base::Context::Background(), "10.9.0.1", i % 2 == 1, "bad_password", int64_t{1700000000} + i)
                    .ok());
  }
  struct Case {
    std::string query;
    size_t rows;
  } cases[] = {{"", 100},           {"?limit=abc", 100}, {"?limit=0", 100},
               {"?limit=501", 100}, {"?limit=7", 7},     {"?limit=500", 120}};
  // With 120 rows stored, a limit that is turned down shows as exactly 100 rows. The largest
  // accepted limit, 500, returns all 120.
  for (const auto& c : cases) {
    auto r = Local("GET", "/api/v1/auth/login-audit" + c.query);
    auto a = Call(r);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.json["count"], c.rows) << c.query;
    EXPECT_EQ(a.json["logs"].size(), c.rows) << c.query;
  }
  auto newest = Local("GET", "/api/v1/auth/login-audit?limit=1");
  auto row = Call(newest).json["logs"][0];
  // The newest row has index 119: 1700000000 + 119, and an odd index means success.
  EXPECT_EQ(row["created_at"], 1700000119);
  EXPECT_EQ(row["success"], true);
  EXPECT_EQ(row["ip"], "10.9.0.1");
}

TEST_F(LoginTest, AuditListingOfAnEmptyTableHasNullLogs) {
  Build(true);
  auto r = Local("GET", "/api/v1/auth/login-audit");
  auto a = Call(r);
  // Login itself was never called, and reading the listing adds no row of its own, so the table is
  // still empty; logs is then null and not an empty array.
  EXPECT_EQ(a.json, (base::Json{{"logs", nullptr}, {"count", 0}}));
}

}  // namespace
}  // namespace tarnel::api
