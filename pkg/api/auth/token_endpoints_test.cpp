#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/infra/machinekey/machinekey.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;
using testing::TOTPCode;

class TokenEndpointsTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // A live web session made through the login.
  std::string Session(const std::string& password) {
    auto a = Call(testing::Remote("POST", "/api/v1/auth/login", base::JsonEncode({{"password", password}})));
    EXPECT_EQ(a.status, 200) << a.body;
    for (const auto& [k, v] : a.header.entries()) {
      if (http::EqualFold(k, "Set-Cookie") && v.rfind("tarnel-session=", 0) == 0) {
        return v.substr(15, v.find(';') - 15);
      }
    }
    return a.json.value("token", "");
  }
  Answer WithSession(const std::string& method, const std::string& path, const std::string& sess,
                     const std::string& body = {}) {
    auto r = testing::Remote(method, path, body);
    r.header.Set("X-Session-Token", sess);
    return Call(r);
  }
  bool HasPassword() { return Call(Authed("GET", "/api/v1/settings/webui-password")).json["has_password"]; }
};

TEST_F(TokenEndpointsTest, RegeneratedTokenReplacesTheOldOneAtOnce) {
  const std::string old = srv->Token();
  auto a = Call(Authed("POST", "/api/v1/settings/regenerate-token"));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string now = srv->Token();
  ASSERT_NE(now, old);
  EXPECT_EQ(now.size(), 64u);
  // A caller from another machine sees only the masked new token.
  EXPECT_EQ(a.json["token"], now.substr(0, 4) + "****" + now.substr(60));
  EXPECT_EQ(a.json["port"], 8443);
  EXPECT_EQ(a.json["scheme"], "http");
  // Stored sealed through the settings service.
  EXPECT_EQ(*settings->GetAPIToken(base::Context::Background()), now);

  auto stale = testing::Remote("GET", "/api/v1/settings");
  stale.header.Set("X-Tarnel-Token", old);
  EXPECT_EQ(Call(stale).status, 401);
  EXPECT_EQ(Call(Authed("GET", "/api/v1/settings")).status, 200);
  EXPECT_EQ(Call(Authed("GET", "/api/v1/settings/regenerate-token")).status, 405);
}

TEST_F(TokenEndpointsTest, FirstPasswordNeedsNoCurrentOneAndEndsSessions) {
  EXPECT_FALSE(HasPassword());
  auto weak = Call(Authed("PUT", "/api/v1/settings/webui-password", R"({"password":"short1"})"));
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(ErrorCode(weak), "weak_password");
  EXPECT_EQ(weak.json["error"]["message"], "Password must be at least 10 characters");
  auto letters = Call(Authed("PUT", "/api/v1/settings/webui-password", R"({"password":"onlyletters"})"));
  EXPECT_EQ(letters.json["error"]["message"], "Password must contain both letters and digits");
  EXPECT_FALSE(HasPassword());

  auto ok = Call(Authed("PUT", "/api/v1/settings/webui-password", R"({"password":"first-pass-1"})"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, base::Json({{"status", "ok"}}));
  EXPECT_TRUE(HasPassword());

  const std::string sess = Session("first-pass-1");
  ASSERT_FALSE(sess.empty());
  EXPECT_EQ(WithSession("GET", "/api/v1/settings", sess).status, 200);
  // A weak password changes nothing and keeps the session.
  EXPECT_EQ(WithSession("PUT", "/api/v1/settings/webui-password", sess,
                        R"({"password":"weak","current_password":"first-pass-1"})")
                .status,
            400);
  EXPECT_EQ(WithSession("GET", "/api/v1/settings", sess).status, 200);
  // A change ends every session, the caller's too.
  auto changed = WithSession("PUT", "/api/v1/settings/webui-password", sess,
                             R"({"password":"second-pass-2","current_password":"first-pass-1"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(WithSession("GET", "/api/v1/settings", sess).status, 401);
}

// While a password is set, a session or token alone cannot replace or
// remove it.
TEST_F(TokenEndpointsTest, ChangingASetPasswordTakesTheCurrentOne) {
  ASSERT_TRUE(settings->SetWebUIPassword(base::Context::Background(), "owner-pass-1").ok());
  struct Case {
    std::string method, body, code;
  } refused[] = {
      {"PUT", R"({"password":"attacker-pass-2"})", "current_password_required"},
      {"PUT", R"({"password":"attacker-pass-2","current_password":"guess-1"})", "unauthorized"},
      {"DELETE", "", "current_password_required"},
      {"DELETE", R"({"current_password":"guess-1"})", "unauthorized"},
  };
  for (const auto& c : refused) {
    auto a = Call(Authed(c.method, "/api/v1/settings/webui-password", c.body));
    EXPECT_EQ(a.status, 401) << c.method << " " << c.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.method << " " << c.body;
  }
  EXPECT_TRUE(HasPassword());

  // With TOTP on, a valid code is needed as well.
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  ASSERT_TRUE(settings->SetWebUITOTPSecret(base::Context::Background(), secret).ok());
  auto noCode = Call(Authed("DELETE", "/api/v1/settings/webui-password", R"({"current_password":"owner-pass-1"})"));
  EXPECT_EQ(ErrorCode(noCode), "totp_required");
  auto bad = Call(Authed("DELETE", "/api/v1/settings/webui-password",
                         R"({"current_password":"owner-pass-1","totp_code":"000000x"})"));
  EXPECT_EQ(ErrorCode(bad), "invalid_totp");
  base::Json body = {{"current_password", "owner-pass-1"}, {"totp_code", TOTPCode(secret, clock->Now().Unix())}};
  auto del = Call(Authed("DELETE", "/api/v1/settings/webui-password", base::JsonEncode(body)));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(HasPassword());
  // Without a password the login takes the API token (with a fresh code,
  // since TOTP stays on; past the minute in which the checks above counted
  // toward the address's login limit).
  clock->Advance(std::chrono::seconds(61));
  auto login = Call(testing::Remote(
      "POST", "/api/v1/auth/login",
      base::JsonEncode({{"password", srv->Token()}, {"totp_code", TOTPCode(secret, clock->Now().Unix())}})));
  EXPECT_EQ(login.status, 200) << login.body;
}

// Guesses of the current password or code go through the login limiter of
// the caller's address: the sixth in a minute answers 429, even with the
// right password, other addresses are not held up, and the lock ends.
TEST_F(TokenEndpointsTest, CurrentPasswordGuessesAreLimitedPerAddress) {
  const auto bg = base::Context::Background();
  ASSERT_TRUE(settings->SetWebUIPassword(bg, "owner-pass-1").ok());
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  struct Case {
    const char* name;
    bool totp;
    std::string method, path;
    base::Json wrong, right;
  } cases[] = {
      {"change",
       false,
       "PUT",
       "/api/v1/settings/webui-password",
       {{"password", "new-pass-22"}, {"current_password", "guess"}},
       {{"password", "new-pass-22"}, {"current_password", "owner-pass-1"}}},
      {"remove",
       false,
       "DELETE",
       "/api/v1/settings/webui-password",
       {{"current_password", "guess"}},
       {{"current_password", "owner-pass-1"}}},
      {"remove with a wrong code",
       true,
       "DELETE",
       "/api/v1/settings/webui-password",
       {{"current_password", "owner-pass-1"}, {"totp_code", "000000x"}},
       {{"current_password", "owner-pass-1"}}},
      {"disable totp",
       true,
       "POST",
       "/api/v1/auth/totp/disable",
       {{"password", "guess"}, {"code", "1"}},
       {{"password", "owner-pass-1"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(settings->SetWebUIPassword(bg, "owner-pass-1").ok());
    if (c.totp) {
      ASSERT_TRUE(settings->SetWebUITOTPSecret(bg, secret).ok());
    } else {
      ASSERT_TRUE(settings->ClearWebUITOTP(bg).ok());
    }
    for (int i = 1; i <= 5; ++i) {
      auto a = Call(Authed(c.method, c.path, base::JsonEncode(c.wrong)));
      EXPECT_EQ(a.status, 401) << c.name << " try " << i;
    }
    base::Json right = c.right;
    if (c.totp)
      right[c.path.find("totp") != std::string::npos ? "code" : "totp_code"] = TOTPCode(secret, clock->Now().Unix());
    auto sixth = Call(Authed(c.method, c.path, base::JsonEncode(c.wrong)));
    EXPECT_EQ(sixth.status, 429) << c.name;
    EXPECT_EQ(ErrorCode(sixth), "account_locked") << c.name;
    auto locked = Call(Authed(c.method, c.path, base::JsonEncode(right)));
    EXPECT_EQ(locked.status, 429) << c.name << ": the right answer waits out the lock too";
    // Another address is not locked out by the first one's guesses.
    auto other = Call(Authed(c.method, c.path, base::JsonEncode(c.wrong), "198.51.100.9"));
    EXPECT_EQ(other.status, 401) << c.name;
    // The lock (five minutes) ends.
    clock->Advance(std::chrono::minutes(6));
    if (c.totp)
      right[c.path.find("totp") != std::string::npos ? "code" : "totp_code"] = TOTPCode(secret, clock->Now().Unix());
    auto after = Call(Authed(c.method, c.path, base::JsonEncode(right)));
    EXPECT_EQ(after.status, 200) << c.name << ": " << after.body;
    clock->Advance(std::chrono::minutes(6));
  }
}

TEST_F(TokenEndpointsTest, KeyCommandLineAndMethodAnswers) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"GET", "/api/v1/keys/export", "", 405, "method_not_allowed", "method not allowed"},
      {"GET", "/api/v1/keys/import", "", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/api/v1/keys/export", "{oops", 400, "bad_request", ""},
      {"POST", "/api/v1/keys/import", "{oops", 400, "bad_request", ""},
      {"POST", "/api/v1/keys/export", R"({"repo_path":"/r","password":"p"})", 500, "internal_error",
       "Internal server error"},
      // 5xx messages reach only the log.
      {"GET", "/api/v1/settings/install-cli", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/settings/cli-status", "", 405, "method_not_allowed", "Use GET"},
      {"PATCH", "/api/v1/settings/webui-password", "", 405, "method_not_allowed", "Method not allowed"},
      {"GET", "/api/v1/settings/key-security/consent", "", 405, "method_not_allowed", "Use POST"},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed(c.method, c.path, c.body));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(ErrorCode(a), c.code) << c.method << " " << c.path;
    // The decoder's own text for a body that is not JSON.
    if (!c.message.empty()) {
      EXPECT_EQ(a.json["error"]["message"], c.message) << c.path;
    }
    if (c.status == 400) {
      EXPECT_FALSE(a.json["error"]["message"].get<std::string>().empty());
    }
  }
  auto cli = Call(Authed("GET", "/api/v1/settings/cli-status"));
  ASSERT_EQ(cli.status, 200);
  EXPECT_TRUE(cli.json["installed"].is_boolean());
  EXPECT_TRUE(cli.json["in_path"].is_boolean());
  EXPECT_FALSE(cli.json["app_dir"].get<std::string>().empty());
}

// The test program has no client beside it: install is refused with the
// reason (409, not a 5xx that hides it); uninstall leaves a foreign file at
// the link's name alone and says so, and with nothing there it is done.
TEST_F(TokenEndpointsTest, CLIInstallRefusalsNameWhatIsInTheWay) {
  base::testing::TempDir tmp;
  const std::string home = tmp.path().string();
  base::testing::ScopedEnv env("HOME", home.c_str());
  auto in = Call(Authed("POST", "/api/v1/settings/install-cli"));
  EXPECT_EQ(in.status, 409) << in.body;
  EXPECT_EQ(ErrorCode(in), "install_refused");
  EXPECT_NE(in.json["error"]["message"].get<std::string>().find("cannot install: no command-line client at "),
            std::string::npos)
      << in.body;

  auto none = Call(Authed("POST", "/api/v1/settings/uninstall-cli"));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json["message"], "CLI removed from PATH. Open a new terminal for the change to take effect.");
  EXPECT_FALSE(none.json["in_path"].get<bool>());

  std::filesystem::create_directories(home + "/.local/bin");
  { std::ofstream(home + "/.local/bin/tarnel") << "#!/bin/sh\n"; }
  auto foreign = Call(Authed("POST", "/api/v1/settings/uninstall-cli"));
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_EQ(ErrorCode(foreign), "uninstall_refused");
  EXPECT_TRUE(std::filesystem::exists(home + "/.local/bin/tarnel"));
}

}  // namespace
}  // namespace tarnel::api

namespace tarnel::api {
namespace {

class KeySecurityTest : public testing::SystemFixture {
 protected:
  void SetUp() override {
    machinekey::Init(data.path().string());
    Build();
  }
  base::testing::TempDir data{"api-keysec"};
};

// Linux has no keychain service: the machine key rests in the plain
// fallback file and the owner's consent is asked for once.
TEST_F(KeySecurityTest, PlainFallbackAsksForConsentOnce) {
  auto before = Call(Authed("GET", "/api/v1/settings/key-security"));
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json["key_storage"], "plaintext-fallback");
  EXPECT_EQ(before.json["needs_consent"], true);
  EXPECT_EQ(before.json["platform"], "linux");

  auto consent = Call(Authed("POST", "/api/v1/settings/key-security/consent"));
  ASSERT_EQ(consent.status, 200) << consent.body;
  EXPECT_EQ(base::JsonEncode(consent.json),
            R"({"consented":true,"key_storage":"plaintext-fallback","needs_consent":false})");
  EXPECT_EQ(Call(Authed("GET", "/api/v1/settings/key-security")).json["needs_consent"], false);
}

}  // namespace
}  // namespace tarnel::api
