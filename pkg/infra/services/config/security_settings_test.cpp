// The sealed and hashed settings: secrets never rest in clear, the
// password checks fail closed, and legacy plaintext is secured.
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/bcrypt/bcrypt.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/sqlite/config_repo.h"

namespace tarnel::services {
namespace {

using testing::FakeConfigRepo;
using testing::TestDB;
namespace cfg = tarnel::config;

using base::testing::bg;

// The key is the same on every call, so a value sealed by one call can be opened by a later one.
sqlite::MachineKeyFunc TestKey() {
  return [] { return base::SecretBytes(base::Bytes(32, 0x5a)); };
}

std::optional<std::string> NoTarget() { return std::nullopt; }

// Over the real settings table, to see what rests on disk.
class SealedSettingsDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(t.db, nullptr);
    // The service and the tests share this repository, so a test can write rows in an older form
    // behind the service and then see how it handles them.
    plainRepo = sqlite::NewConfigRepo(t.db, TestKey());
    svc = NewSettingsService(plainRepo, nullptr, NoTarget);
  }
  // Every stored value, sealed or not, as it lies in the table.
  std::string AllRows() {
    std::string all;
    (void)t.db->Query(bg, "SELECT key, value, encrypted FROM app_config", {},
                      [&](const sqlite::Row& r) -> base::Status {
                        // The value is taken as stored, without opening it, so a secret is found
                        // in the result only if it rests in clear.
                        all += r.Text(0) + "=" + r.Text(1) + ";";
                        return base::Status();
                      });
    return all;
  }
  int64_t Rows(const std::string& key, int encrypted) {
    return t.Count("SELECT COUNT(*) FROM app_config WHERE key = ? AND encrypted = ?", {key, encrypted});
  }
  TestDB t;
  std::shared_ptr<sqlite::ConfigRepo> plainRepo;
  std::shared_ptr<settingsService> svc;
};

TEST_F(SealedSettingsDBTest, LegacyPlainTokenIsReadThenSealedOnWrite) {
  ASSERT_TRUE(plainRepo->Set(bg, "api_token", "tok-legacy-7f3a").ok());
  auto tok = svc->GetAPIToken(bg);
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok, "tok-legacy-7f3a");

  ASSERT_TRUE(svc->SetAPIToken(bg, "tok-legacy-7f3a").ok());
  EXPECT_EQ(Rows("api_token", 1), 1);
  // The plain row must be gone and not merely hidden behind the sealed one, or the token would
  // still lie on disk.
  EXPECT_EQ(Rows("api_token", 0), 0);
  EXPECT_EQ(AllRows().find("tok-legacy-7f3a"), std::string::npos);
  EXPECT_EQ(*svc->GetAPIToken(bg), "tok-legacy-7f3a");
}

TEST_F(SealedSettingsDBTest, NoSecretRestsInClear) {
  const std::string pw = "correct horse battery", totp = "JBSWY3DPEHPK3PXP", smtp = "smtp-pass-91c",
                    hook = "hook-secret-44d", bot = "bot-token-e55";
  ASSERT_TRUE(svc->SetAPIToken(bg, "tok-0a1b2c").ok());
  ASSERT_TRUE(svc->SetWebUIPassword(bg, pw).ok());
  ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, totp).ok());
  ASSERT_TRUE(svc->SaveEmailConfig(bg, {"smtp.example.org", 587, "me", smtp, "a@x", "b@x", true}).ok());
  ASSERT_TRUE(svc->SetWebhookConfig(bg, cfg::WebhookConfig{"https://h.example/x", hook, "json", true}).ok());
  cfg::NotifyChannelsConfig chans;
  chans.Channels.push_back({"c1", "telegram", "phone", true, {{"bot_token", bot}}, {{"backup_failed", true}}, ""});
  ASSERT_TRUE(svc->SetNotifyChannels(bg, chans).ok());

  std::string rows = AllRows();
  for (const auto& secret : {std::string("tok-0a1b2c"), pw, totp, smtp, hook, bot}) {
    EXPECT_EQ(rows.find(secret), std::string::npos) << secret << " found in " << rows;
  }
  // Every value comes back.
  EXPECT_EQ(*svc->GetAPIToken(bg), "tok-0a1b2c");
  // The password is the one secret that does not come back: the getter returns its bcrypt hash, so
  // it is compared through Matches.
  EXPECT_TRUE(bcrypt::Matches(pw, *svc->GetWebUIPassword(bg)));
  EXPECT_EQ(*svc->GetWebUITOTPSecret(bg), totp);
  EXPECT_EQ((*svc->GetEmailConfig(bg))->Password, smtp);
  EXPECT_EQ((*svc->GetWebhookConfig(bg))->Secret, hook);
  EXPECT_EQ(svc->GetNotifyChannels(bg)->Channels, chans.Channels);
}

TEST_F(SealedSettingsDBTest, LegacyPlaintextSecretsAreSecuredAtStart) {
  const std::string email =
      R"({"host":"mx.example","port":25,"username":"u","password":"legacy-smtp-77","from":"f","to":"t","use_tls":false})";
  ASSERT_TRUE(plainRepo->Set(bg, "api_token", "legacy-token-3c").ok());
  ASSERT_TRUE(plainRepo->Set(bg, "email_config", email).ok());
  ASSERT_TRUE(
      plainRepo->Set(bg, "webhook_config", R"({"url":"https://w","secret":"legacy-hook-9","enabled":true})").ok());
  ASSERT_TRUE(plainRepo->Set(bg, "web_ui_password", "legacy-pw-12").ok());
  ASSERT_TRUE(plainRepo->Set(bg, "language", "en").ok());

  // Migration treats each value by its kind: the token and the email and webhook records are
  // sealed under their own names, while the password is hashed into web_ui_password_hash and its
  // old row deleted. The language row holds no secret and keeps its value.
  ASSERT_TRUE(svc->MigrateLegacySecrets(bg).ok());

  std::string rows = AllRows();
  for (const char* secret : {"legacy-token-3c", "legacy-smtp-77", "legacy-hook-9", "legacy-pw-12"}) {
    EXPECT_EQ(rows.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(Rows("web_ui_password", 0) + Rows("web_ui_password", 1), 0);
  EXPECT_EQ(*svc->GetAPIToken(bg), "legacy-token-3c");
  EXPECT_EQ((*svc->GetEmailConfig(bg))->Password, "legacy-smtp-77");
  EXPECT_EQ((*svc->GetWebhookConfig(bg))->Secret, "legacy-hook-9");
  auto hash = svc->GetWebUIPassword(bg);
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(bcrypt::Matches("legacy-pw-12", *hash)) << "the old password still logs in";
  auto has = svc->HasWebUIPassword(bg);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  EXPECT_EQ(svc->GetLanguage(bg), "en") << "plain settings are left alone";

  // A second start finds nothing to do and changes nothing.
  std::string before = AllRows();
  // Equal rows show that the second run hashed nothing again: bcrypt salts every hash, so a new
  // hash of the same password would differ.
  ASSERT_TRUE(svc->MigrateLegacySecrets(bg).ok());
  EXPECT_EQ(AllRows(), before);
}

TEST_F(SealedSettingsDBTest, LegacyPasswordNextToAHashIsOnlyRemoved) {
  ASSERT_TRUE(svc->SetWebUIPassword(bg, "new-password").ok());
  // Plants an older sealed password beside the current hash. Migration has to keep the hash:
  // hashing the old password over it would bring a replaced password back into force.
  ASSERT_TRUE(plainRepo->SetEncrypted(bg, "web_ui_password", base::AsBytes("old-password")).ok());
  ASSERT_TRUE(svc->MigrateLegacySecrets(bg).ok());
  EXPECT_EQ(Rows("web_ui_password", 1), 0);
  EXPECT_TRUE(bcrypt::Matches("new-password", *svc->GetWebUIPassword(bg)));
}

// Runs the service over a fake repository that keeps plain and sealed values apart, records plain
// writes and can be told to fail chosen operations. repo is declared before svc because members
// are initialised in that order and svc is built from repo.
class SealedSettingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConfigRepo> repo = std::make_shared<FakeConfigRepo>();
  std::shared_ptr<settingsService> svc = NewSettingsService(repo, nullptr, NoTarget);
};

TEST_F(SealedSettingsTest, FailedSealKeepsThePreviousValueAndWritesNoPlainCopy) {
  // Assigned straight to the map, so it does not count as a plain write in the checks below.
  repo->plain["api_token"] = "old-token";
  repo->failSetEncrypted = true;
  auto st = svc->SetAPIToken(bg, "new-token");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "config encrypt: machine key unusable");
  // The old plain token may go only after the new one has been sealed; in the other order a
  // failure at this point would lose both.
  EXPECT_EQ(repo->Plain("api_token"), "old-token");
  EXPECT_TRUE(repo->plainWrites.empty());

  EXPECT_FALSE(svc->SaveEmailConfig(bg, {"h", 1, "u", "smtp-secret", "", "", false}).ok());
  EXPECT_FALSE(svc->SetWebhookConfig(bg, cfg::WebhookConfig{"u", "s", "", true}).ok());
  EXPECT_FALSE(svc->SetNotifyChannels(bg, cfg::NotifyChannelsConfig{}).ok());
  EXPECT_FALSE(svc->SetWebUITOTPSecret(bg, "totp").ok());
  EXPECT_TRUE(repo->plainWrites.empty()) << "no plain fallback for any sealed setting";
}

TEST_F(SealedSettingsTest, SecretsNeverGoThroughPlainWritesOrTheLog) {
  base::testing::CaptureLog log;
  const std::vector<std::string> secrets = {"tok-abc",     "pw-secret-1", "totp-SECRET",
                                            "smtp-secret", "hook-secret", "chan-secret"};
  ASSERT_TRUE(svc->SetAPIToken(bg, secrets[0]).ok());
  // This does cause a plain write, but of the hash. The search below therefore looks for the
  // secret values and does not demand that there were no plain writes.
  ASSERT_TRUE(svc->SetWebUIPassword(bg, secrets[1]).ok());
  ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, secrets[2]).ok());
  ASSERT_TRUE(svc->SaveEmailConfig(bg, {"h", 25, "u", secrets[3], "", "", false}).ok());
  ASSERT_TRUE(svc->SetWebhookConfig(bg, cfg::WebhookConfig{"https://x", secrets[4], "", true}).ok());
  cfg::NotifyChannelsConfig chans;
  chans.Channels.push_back({"1", "bark", "", true, {{"device_key", secrets[5]}}, {}, ""});
  ASSERT_TRUE(svc->SetNotifyChannels(bg, chans).ok());
  // Failure paths log too; they must not carry values either.
  repo->failHasKey = {"web_ui_password_hash", "web_ui_password", "web_ui_totp_secret"};
  (void)svc->HasWebUIPassword(bg);
  (void)svc->HasWebUITOTP(bg);
  repo->plain["api_token"] = "legacy-plain-tok";
  (void)svc->MigrateLegacySecrets(bg);

  std::string writes;
  for (const auto& w : repo->plainWrites) writes += w + "\n";
  std::string lines;
  for (const auto& l : log.Lines()) lines += l;
  for (const auto& s : secrets) {
    EXPECT_EQ(writes.find(s), std::string::npos) << s;
    EXPECT_EQ(lines.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(lines.find("legacy-plain-tok"), std::string::npos);
  // The token's plain copy is gone, so the password checks that still fail here did not keep it
  // from being sealed.
  EXPECT_FALSE(repo->Plain("api_token").has_value());
}

TEST_F(SealedSettingsTest, LegacyMigrationNeverLosesAValue) {
  repo->plain["api_token"] = "keep-me";
  repo->failSetEncrypted = true;
  auto st = svc->MigrateLegacySecrets(bg);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("seal api_token"), std::string::npos) << st.message();
  EXPECT_EQ(repo->Plain("api_token"), "keep-me") << "a failed seal leaves the old value readable";
  EXPECT_EQ(*svc->GetAPIToken(bg), "keep-me");

  // A password too long for bcrypt is sealed instead of hashed.
  repo->failSetEncrypted = false;
  // 80 bytes is over the 72 that bcrypt takes, so no hash can be made. The password is kept sealed
  // under its old name, and the getter then returns the password itself and not a hash, so callers
  // must handle both forms.
  const std::string longPassword(80, 'p');
  repo->plain = {{"web_ui_password", longPassword}};
  ASSERT_TRUE(svc->MigrateLegacySecrets(bg).ok());
  EXPECT_FALSE(repo->Plain("web_ui_password").has_value());
  EXPECT_TRUE(repo->HasSealed("web_ui_password"));
  EXPECT_EQ(*svc->GetWebUIPassword(bg), longPassword);

  // An older version that already kept a bcrypt hash there: it moves as is.
  auto hash = bcrypt::Hash("hashed-before", 4);
  ASSERT_TRUE(hash.ok());
  repo->sealed.clear();
  // A value that is already a bcrypt hash must not be hashed again, or the original password would
  // no longer match it. It moves unchanged to web_ui_password_hash.
  repo->plain = {{"web_ui_password", *hash}};
  ASSERT_TRUE(svc->MigrateLegacySecrets(bg).ok());
  EXPECT_EQ(repo->Plain("web_ui_password_hash"), *hash);
  EXPECT_FALSE(repo->Plain("web_ui_password").has_value());
}

TEST_F(SealedSettingsTest, WebUIPasswordHashAndLegacyForms) {
  // Only an older sealed password: it is returned and counts as set.
  repo->sealed["web_ui_password"] = "older-sealed";
  EXPECT_EQ(*svc->GetWebUIPassword(bg), "older-sealed");
  EXPECT_TRUE(*svc->HasWebUIPassword(bg));

  ASSERT_TRUE(svc->SetWebUIPassword(bg, "brand new").ok());
  EXPECT_FALSE(repo->HasSealed("web_ui_password"));
  auto hash = repo->Plain("web_ui_password_hash");
  ASSERT_TRUE(hash.has_value());
  // The prefix of a bcrypt string gives its variant and cost: here 2b with cost 12, which means
  // 2^12 = 4096 rounds.
  EXPECT_EQ(hash->rfind("$2b$12$", 0), 0u) << *hash;
  EXPECT_TRUE(bcrypt::Matches("brand new", *hash));
  EXPECT_FALSE(bcrypt::Matches("brand old", *hash));

  // An older plain password under no hash.
  repo->plain.erase("web_ui_password_hash");
  repo->plain["web_ui_password"] = "older-plain";
  EXPECT_EQ(*svc->GetWebUIPassword(bg), "older-plain");

  // An empty password means removal, and it has to clear the legacy key as well: the getter falls
  // back to it when there is no hash, so a row left there would put the older password back in
  // force.
  ASSERT_TRUE(svc->SetWebUIPassword(bg, "").ok());
  EXPECT_FALSE(repo->Plain("web_ui_password").has_value());
  EXPECT_FALSE(repo->Plain("web_ui_password_hash").has_value());
  auto has = svc->HasWebUIPassword(bg);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  EXPECT_EQ(*svc->GetWebUIPassword(bg), "");
}

TEST_F(SealedSettingsTest, WebUIPasswordErrors) {
  // 73 bytes is the first length over the limit of 72. Such a password is refused rather than cut,
  // since two passwords with the same first 72 bytes would otherwise count as equal.
  auto tooLong = svc->SetWebUIPassword(bg, std::string(73, 'a'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.message(), "bcrypt hash password: bcrypt: password length exceeds 72 bytes");
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // only "ab".
  EXPECT_FALSE(svc->SetWebUIPassword(bg, std::string("ab\0cd", 5)).ok()) << "a NUL would cut the password short";
  EXPECT_FALSE(repo->Plain("web_ui_password_hash").has_value());

  repo->failSet.insert("web_ui_password_hash");
  auto st = svc->SetWebUIPassword(bg, "pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "set web_ui_password_hash: config set: database is locked");

  repo->failDelete.insert("web_ui_password_hash");
  st = svc->SetWebUIPassword(bg, "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "delete web_ui_password_hash: config delete: database is locked");
}

TEST_F(SealedSettingsTest, PasswordAndTOTPChecksFailClosed) {
  base::testing::CaptureLog log;
  // failing names the keys whose presence check gives an error, and plain is what is stored. A key
  // that is found settles the answer even if the other check fails, so the rows with a stored
  // value give true. If none is found and a check failed, the answer is unknown and must be an
  // error, because false would mean that no password is set.
  struct Case {
    std::set<std::string> failing;
    std::map<std::string, std::string> plain;
    bool wantErr;
    bool want;
  } cases[] = {
      {{"web_ui_password_hash", "web_ui_password"}, {}, true, false},
      {{"web_ui_password_hash"}, {}, true, false},  // the legacy key alone cannot say "no password"
      {{"web_ui_password_hash"}, {{"web_ui_password", "x"}}, false, true},
      {{"web_ui_password"}, {}, true, false},
      {{"web_ui_password"}, {{"web_ui_password_hash", "$2b$..."}}, false, true},
  };
  for (const auto& c : cases) {
    repo->plain = c.plain;
    repo->failHasKey = c.failing;
    auto got = svc->HasWebUIPassword(bg);
    EXPECT_EQ(!got.ok(), c.wantErr);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // Three of the five cases end in an error and must be logged; the bound is a minimum because the
  // other two may log their failed check as well.
  EXPECT_GE(log.Count("has_web_ui_password check failed"), 3u);

  repo->failHasKey = {"web_ui_totp_secret"};
  auto totp = svc->HasWebUITOTP(bg);
  ASSERT_FALSE(totp.ok()) << "a failed check must never read as 'no second factor'";
  EXPECT_EQ(totp.error().message(), "config has_key: database is locked");
  EXPECT_EQ(log.Count("has_web_ui_totp check failed"), 1u);
}

TEST_F(SealedSettingsTest, TOTPSecret) {
  auto none = svc->GetWebUITOTPSecret(bg);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(*svc->HasWebUITOTP(bg));

  ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, "JBSWY3DP").ok());
  EXPECT_TRUE(repo->HasSealed("web_ui_totp_secret"));
  EXPECT_EQ(*svc->GetWebUITOTPSecret(bg), "JBSWY3DP");
  EXPECT_TRUE(*svc->HasWebUITOTP(bg));
  ASSERT_TRUE(svc->ClearWebUITOTP(bg).ok());
  EXPECT_FALSE(*svc->HasWebUITOTP(bg));
  ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, "abc").ok());
  // Setting an empty secret works like clearing it: the second factor counts as off afterwards.
  ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, "").ok());
  EXPECT_FALSE(*svc->HasWebUITOTP(bg));

  repo->failGetEncrypted.insert("web_ui_totp_secret");
  EXPECT_FALSE(svc->GetWebUITOTPSecret(bg).ok()) << "an unreadable secret is an error, not 'none'";
}

TEST_F(SealedSettingsTest, TokenFallsBackToPlainWhenSealedCannotBeOpened) {
  // The token can come from a sealed or a plain copy. With the sealed one unreadable and no plain
  // one the result is an error; once a plain copy exists it is returned; when the plain read fails
  // too, the result is an error again.
  repo->sealed["api_token"] = "sealed";
  repo->failGetEncrypted.insert("api_token");
  // Nothing to fall back to: an error, so that no caller takes it for "no
  // token" and replaces it without a word.
  EXPECT_FALSE(svc->GetAPIToken(bg).ok());
  repo->plain["api_token"] = "plain-left";
  EXPECT_EQ(*svc->GetAPIToken(bg), "plain-left");
  repo->sealed.clear();
  EXPECT_EQ(*svc->GetAPIToken(bg), "plain-left");
  repo->failGet.insert("api_token");
  EXPECT_FALSE(svc->GetAPIToken(bg).ok());
  auto regen = svc->RegenerateAPIToken(bg);
  ASSERT_FALSE(regen.ok());
  EXPECT_EQ(regen.error().message(), "use API server RegenerateToken instead");
}

TEST_F(SealedSettingsTest, StoredEmailPasswordOnlyForTheSameServerAndUser) {
  const cfg::EmailConfig stored{"smtp.example.org", 587, "me", "stored-pass", "from@x", "to@x", true};
  // A blank password in the new record means keep the stored one, but only if host, port and user
  // are all the same; a change in any of them drops it. Otherwise a newly entered host would be
  // sent the password of the old one. A typed password replaces the stored one.
  struct Case {
    const char* name;
    cfg::EmailConfig in;
    std::string wantPassword;
  } cases[] = {
      {"same target keeps it", {"smtp.example.org", 587, "me", "", "new-from@x", "to@x", true}, "stored-pass"},
      {"other host", {"evil.example", 587, "me", "", "f", "t", true}, ""},
      {"other port", {"smtp.example.org", 2525, "me", "", "f", "t", true}, ""},
      {"other user", {"smtp.example.org", 587, "you", "", "f", "t", true}, ""},
      {"names nothing", {"", 0, "", "", "f", "t", false}, ""},
      {"new password wins", {"smtp.example.org", 587, "me", "typed", "f", "t", true}, "typed"},
  };
  for (const auto& c : cases) {
    repo->sealed.clear();
    ASSERT_TRUE(svc->SaveEmailConfig(bg, stored).ok());
    ASSERT_TRUE(svc->SaveEmailConfig(bg, c.in).ok()) << c.name;
    auto got = svc->GetEmailConfig(bg);
    ASSERT_TRUE(got.ok() && got->has_value()) << c.name;
    EXPECT_EQ((*got)->Password, c.wantPassword) << c.name;
    EXPECT_EQ((*got)->From, c.in.From) << c.name;
    if (c.wantPassword.empty()) {
      // Without a password the record is stored without the key.
      EXPECT_EQ(repo->sealed["email_config"].find("\"password\""), std::string::npos) << c.name;
    }
  }
}

TEST_F(SealedSettingsTest, EmailAndWebhookReadErrors) {
  auto none = svc->GetEmailConfig(bg);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A record that cannot be parsed is an error, unlike a missing one, which reads as ok without a
  // value.
  repo->sealed["email_config"] = "{broken";
  auto bad = svc->GetEmailConfig(bg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid email config: ", 0), 0u);
  EXPECT_FALSE(svc->SaveEmailConfig(bg, {"h", 1, "u", "", "", "", false}).ok()) << "cannot tell the stored password";

  repo->sealed.clear();
  // With no sealed record the getter goes on to the plain one, so a failing plain read surfaces
  // here with the step named in front.
  repo->failGet.insert("webhook_config");
  auto load = svc->GetWebhookConfig(bg);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().message(), "load webhook config: config get: disk I/O error");
}

TEST_F(SealedSettingsTest, RemovingWebhookAndChannelsRemovesPlainAndSealed) {
  // An older plain record is still read. Removal has to cover it and the sealed form alike, or a
  // removed webhook would come back from the copy that was left.
  repo->plain["webhook_config"] = R"({"url":"https://old","secret":"s","enabled":true})";
  auto legacy = svc->GetWebhookConfig(bg);
  ASSERT_TRUE(legacy.ok() && legacy->has_value());
  EXPECT_EQ((*legacy)->URL, "https://old");
  ASSERT_TRUE(svc->SetWebhookConfig(bg, std::nullopt).ok());
  EXPECT_FALSE(repo->Plain("webhook_config").has_value());
  ASSERT_TRUE(svc->SetWebhookConfig(bg, cfg::WebhookConfig{"https://new", "", "", false}).ok());
  ASSERT_TRUE(svc->SetWebhookConfig(bg, std::nullopt).ok());
  EXPECT_FALSE(repo->HasSealed("webhook_config"));

  ASSERT_TRUE(svc->SetNotifyChannels(bg, cfg::NotifyChannelsConfig{{{"1", "discord", "", true, {}, {}, ""}}}).ok());
  ASSERT_TRUE(svc->SetNotifyChannels(bg, std::nullopt).ok());
  EXPECT_FALSE(repo->HasSealed("notify_channels"));
}

TEST_F(SealedSettingsTest, NotifyChannelsNeverFail) {
  // No record, text that is not JSON, channels of the wrong type, and a channel whose flag is
  // text: each gives ok and an empty list.
  for (const char* stored : {"", "not json", R"({"channels":"x"})", R"({"channels":[{"enabled":"no"}]})"}) {
    repo->sealed.clear();
    if (*stored) repo->sealed["notify_channels"] = stored;
    auto got = svc->GetNotifyChannels(bg);
    ASSERT_TRUE(got.ok()) << stored;
    EXPECT_TRUE(got->Channels.empty()) << stored;
  }
  // Even when the repository fails the result is ok and empty, so a caller cannot tell an
  // unreadable record from none. The email and webhook getters return an error instead.
  repo->failAll = true;
  auto failed = svc->GetNotifyChannels(bg);
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->Channels.empty());
}

}  // namespace
}  // namespace tarnel::services
