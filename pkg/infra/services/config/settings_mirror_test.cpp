// The settings service over the dual-write store: what the mirror file
// config.json and the database hold after every secret setting was written.
#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/bcrypt/bcrypt.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/settings_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"

namespace tarnel::services {
namespace {

using testing::TestDB;
namespace cfg = tarnel::config;
using base::testing::bg;

TEST(SettingsOverMirrorTest, SecretsNeverReachTheMirrorOrTheTableInClear) {
  TestDB t;
  ASSERT_NE(t.db, nullptr);
  auto inner = sqlite::NewConfigRepo(t.db, [] { return base::SecretBytes(base::Bytes(32, 0x21)); });
  // An older version left a token and an e-mail password in plain.
  ASSERT_TRUE(inner->Set(bg, "api_token", "legacy-tok-5e").ok());
  ASSERT_TRUE(
      inner->Set(bg, "email_config", R"({"host":"h","port":25,"username":"u","password":"legacy-smtp-6f"})").ok());
  auto store =
      std::make_shared<sqlite::DualWriteConfigRepo>(inner, t.db, t.dir.path().string(), sqlite::DualWriteOptions{});
  auto svc = NewSettingsService(store, nullptr, [] { return std::optional<std::string>(); });
  ASSERT_TRUE(svc->MigrateLegacySecrets(bg).ok());
  ASSERT_TRUE(svc->SetLanguage(bg, "en").ok());
  ASSERT_TRUE(svc->SetAPIToken(bg, "tok-mirror-7a").ok());
  ASSERT_TRUE(svc->SetWebUIPassword(bg, "pw-mirror-8b").ok());
  ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, "TOTPMIRROR9C").ok());
  ASSERT_TRUE(svc->SetWebhookConfig(bg, cfg::WebhookConfig{"https://w", "hook-mirror-0d", "", true}).ok());
  store->SyncToJSONNow();

  const std::string mirror = base::testing::ReadFileText(store->mirrorPath());
  ASSERT_NE(mirror.find("\"language\""), std::string::npos) << "the plain settings are mirrored: " << mirror;
  std::string table;
  (void)t.db->Query(bg, "SELECT key, value FROM app_config", {}, [&](const sqlite::Row& r) -> base::Status {
    table += r.Text(0) + "=" + r.Text(1) + ";";
    return base::Status();
  });
  for (const char* secret :
       {"legacy-tok-5e", "legacy-smtp-6f", "tok-mirror-7a", "pw-mirror-8b", "TOTPMIRROR9C", "hook-mirror-0d"}) {
    EXPECT_EQ(mirror.find(secret), std::string::npos) << secret;
    EXPECT_EQ(table.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(*svc->GetAPIToken(bg), "tok-mirror-7a");
  EXPECT_EQ((*svc->GetEmailConfig(bg))->Password, "legacy-smtp-6f");
  EXPECT_TRUE(bcrypt::Matches("pw-mirror-8b", *svc->GetWebUIPassword(bg)));
  EXPECT_TRUE(*svc->HasWebUIPassword(bg));
  EXPECT_EQ(*svc->GetWebUITOTPSecret(bg), "TOTPMIRROR9C");
  store->Close();
}

// The mirror records that a password and TOTP were set (never the secrets):
// after a restore from it into an empty database, the settings name what is
// missing until it is set up again (or TOTP switched off).
TEST(SettingsOverMirrorTest, ARestoreWithoutTheSecretsNamesWhatIsMissing) {
  TestDB before;
  ASSERT_NE(before.db, nullptr);
  auto key = [] { return base::SecretBytes(base::Bytes(32, 0x21)); };
  const std::string dataDir = before.dir.path().string();
  {
    auto store = std::make_shared<sqlite::DualWriteConfigRepo>(sqlite::NewConfigRepo(before.db, key), before.db,
                                                               dataDir, sqlite::DualWriteOptions{});
    auto svc = NewSettingsService(store, nullptr, [] { return std::optional<std::string>(); });
    EXPECT_TRUE(svc->LostLoginSecrets(bg).empty());
    ASSERT_TRUE(svc->SetWebUIPassword(bg, "pw-mirror-8b").ok());
    ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, "TOTPMIRROR9C").ok());
    ASSERT_TRUE(svc->SetAPIToken(bg, "token-before-restore").ok());
    EXPECT_TRUE(svc->LostLoginSecrets(bg).empty());
    store->SyncToJSONNow();
    const std::string mirror = base::testing::ReadFileText(store->mirrorPath());
    EXPECT_EQ(mirror.find("TOTPMIRROR9C"), std::string::npos);
    EXPECT_NE(mirror.find("\"web_ui_totp_set\""), std::string::npos) << mirror;
    store->Close();
  }

  // The database is lost; a new one is refilled from the mirror file.
  TestDB after;
  ASSERT_NE(after.db, nullptr);
  auto store = std::make_shared<sqlite::DualWriteConfigRepo>(sqlite::NewConfigRepo(after.db, key), after.db, dataDir,
                                                             sqlite::DualWriteOptions{});
  auto restored = store->RestoreFromJSON(bg);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  auto svc = NewSettingsService(store, nullptr, [] { return std::optional<std::string>(); });
  EXPECT_FALSE(*svc->HasWebUITOTP(bg));
  EXPECT_EQ(svc->LostLoginSecrets(bg), (std::vector<std::string>{"totp"}));
  // The token is gone too: an error (the start says so), not "no token";
  // a new one stored is read again.
  EXPECT_FALSE(svc->GetAPIToken(bg).ok());
  ASSERT_TRUE(svc->SetAPIToken(bg, "token-after-restore").ok());
  EXPECT_EQ(*svc->GetAPIToken(bg), "token-after-restore");
  // Set up again on this machine: nothing is missing any more.
  ASSERT_TRUE(svc->SetWebUITOTPSecret(bg, "TOTPAGAIN1234").ok());
  EXPECT_TRUE(svc->LostLoginSecrets(bg).empty());
  // Switching TOTP off drops its record with it.
  ASSERT_TRUE(svc->ClearWebUITOTP(bg).ok());
  EXPECT_TRUE(svc->LostLoginSecrets(bg).empty());
  // A password removed on purpose is not missing either.
  ASSERT_TRUE(svc->SetWebUIPassword(bg, "").ok());
  EXPECT_TRUE(svc->LostLoginSecrets(bg).empty());
  store->Close();
}

// A secret set before its record was kept gets one at the first look, so
// that a later restore can tell it is missing.
TEST(SettingsOverMirrorTest, SecretsSetBeforeTheirRecordGetOne) {
  TestDB t;
  ASSERT_NE(t.db, nullptr);
  auto inner = sqlite::NewConfigRepo(t.db, [] { return base::SecretBytes(base::Bytes(32, 0x21)); });
  ASSERT_TRUE(inner->SetEncrypted(bg, cfg::kKeyWebUITOTPSecret, base::AsBytes("OLDTOTP")).ok());
  auto svc = NewSettingsService(inner, nullptr, [] { return std::optional<std::string>(); });
  EXPECT_TRUE(svc->LostLoginSecrets(bg).empty());
  EXPECT_EQ(*inner->Get(bg, cfg::kKeyWebUITOTPSet), "true");
  ASSERT_TRUE(inner->Delete(bg, cfg::kKeyWebUITOTPSecret).ok());  // as a restore leaves it
  EXPECT_EQ(svc->LostLoginSecrets(bg), (std::vector<std::string>{"totp"}));
}

// A machine key that is not the one the secrets were sealed with (keys/mk
// removed and made anew, or overwritten with other bytes): the sealed rows
// are still there but open to nothing. They count as lost, and the API
// token reads as an error rather than as "none".
TEST(SettingsOverMirrorTest, SecretsSealedWithAnotherMachineKeyAreLost) {
  TestDB t;
  ASSERT_NE(t.db, nullptr);
  auto old = NewSettingsService(sqlite::NewConfigRepo(t.db, [] { return base::SecretBytes(base::Bytes(32, 0x21)); }),
                                nullptr, [] { return std::optional<std::string>(); });
  ASSERT_TRUE(old->SetAPIToken(bg, "old-token").ok());
  ASSERT_TRUE(old->SetWebUITOTPSecret(bg, "TOTPBEFORE22").ok());
  EXPECT_TRUE(old->LostLoginSecrets(bg).empty());
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "with its record" : "row only");
    auto inner = sqlite::NewConfigRepo(t.db, [] { return base::SecretBytes(base::Bytes(32, 0x5a)); });
    if (!recorded) ASSERT_TRUE(inner->Delete(bg, cfg::kKeyWebUITOTPSet).ok());
    auto svc = NewSettingsService(inner, nullptr, [] { return std::optional<std::string>(); });
    EXPECT_EQ(svc->LostLoginSecrets(bg), (std::vector<std::string>{"totp"}));
    auto token = svc->GetAPIToken(bg);
    EXPECT_FALSE(token.ok()) << "read as " << *token;
  }
}

}  // namespace
}  // namespace tarnel::services
