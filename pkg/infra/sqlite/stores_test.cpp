/*
 * Checks how settings and repository keys are held in the app_config table, which both
 * repositories share: a setting lies under its own name, a repository key under vault_key: plus
 * its path. The tests write through a repository and compare what it reads back with the raw
 * column seen by Value. Machine keys are fixed fills, so opening the same database with another
 * fill plays the part of another machine. Damaged rows are put in with plain SQL, past the
 * repositories.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using testing::CaptureLog;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// Gives a key of 32 equal bytes, the AES-256 key size. Repositories built with the same fill can
// open each other's rows, those with different fills cannot. The fill is captured by value because
// the function runs after this call has returned.
MachineKeyFunc FixedMachineKey(uint8_t fill) {
  return [fill] { return base::SecretBytes(base::Bytes(32, fill)); };
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/db/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
  }
  // Reads the stored text past the repositories, so a sealed value comes back still sealed. The
  // query status is dropped on purpose: a missing row leaves v empty, and callers treat an empty
  // result as no row.
  std::string Value(const std::string& key) {
    std::string v;
    (void)db->QueryRow(bg, "SELECT value FROM app_config WHERE key = ?", {key}, [&](const Row& r) -> base::Status {
      v = r.Text(0);
      return base::Status();
    });
    return v;
  }
  // Declared before db because members are destroyed in reverse order: the fixture lets go of the
  // database before the directory object goes.
  TempDir dir;
  std::shared_ptr<DB> db;
};

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf);
}

TEST_F(StoreTest, ConfigPlainAndSealedRows) {
  auto repo = NewConfigRepo(db, FixedMachineKey(1));
  // A missing key is a successful read of an empty string. Get gives the same answer for a sealed
  // row, so only HasKey tells the two apart.
  EXPECT_EQ(*repo->Get(bg, "missing"), "");
  EXPECT_FALSE(repo->GetEncrypted(bg, "missing")->has_value());
  EXPECT_FALSE(*repo->HasKey(bg, "missing"));

  ASSERT_TRUE(repo->Set(bg, "theme", "dark").ok());
  EXPECT_EQ(*repo->Get(bg, "theme"), "dark");
  EXPECT_FALSE(repo->GetEncrypted(bg, "theme")->has_value());  // plain only

  ASSERT_TRUE(repo->SetEncrypted(bg, "api_token", base::AsBytes("tok-123")).ok());
  EXPECT_EQ(*repo->Get(bg, "api_token"), "");  // sealed only
  EXPECT_TRUE(*repo->HasKey(bg, "api_token"));
  auto opened = repo->GetEncrypted(bg, "api_token");
  ASSERT_TRUE(opened.ok() && opened->has_value());
  EXPECT_EQ(base::AsString((*opened)->view()), "tok-123");
  EXPECT_EQ(Value("api_token").find("tok-123"), std::string::npos);  // never in clear
  EXPECT_EQ(Count(*db, "SELECT encrypted FROM app_config WHERE key = 'api_token'"), 1);

  // Sealing again uses a fresh nonce; both texts open.
  std::string first = Value("api_token");
  ASSERT_TRUE(repo->SetEncrypted(bg, "api_token", base::AsBytes("tok-123")).ok());
  EXPECT_NE(Value("api_token"), first);
  // Opens the earlier text with the bare 32-byte key, past the repository, which ties the stored
  // form to what DecryptAESGCM accepts.
  EXPECT_EQ(base::AsString(*machinekey::DecryptAESGCM(first, base::Bytes(32, 1))), "tok-123");

  // Turning rows over between plain and sealed.
  ASSERT_TRUE(repo->SetEncrypted(bg, "theme", base::AsBytes("s")).ok());
  // Both forms share one row per key, so sealing replaces the plain text, and a later Set must
  // also put the encrypted flag back to 0.
  EXPECT_EQ(*repo->Get(bg, "theme"), "");
  ASSERT_TRUE(repo->Set(bg, "theme", "light").ok());
  EXPECT_EQ(*repo->Get(bg, "theme"), "light");
  EXPECT_EQ(Count(*db, "SELECT encrypted FROM app_config WHERE key = 'theme'"), 0);

  // DeleteUnencrypted succeeds but leaves a sealed row alone; Delete removes it.
  ASSERT_TRUE(repo->DeleteUnencrypted(bg, "api_token").ok());
  EXPECT_TRUE(*repo->HasKey(bg, "api_token"));
  ASSERT_TRUE(repo->Delete(bg, "api_token").ok());
  EXPECT_FALSE(*repo->HasKey(bg, "api_token"));
}

TEST_F(StoreTest, SealedSettingIsUnreadableWithAnotherMachineKey) {
  ASSERT_TRUE(NewConfigRepo(db, FixedMachineKey(1))->SetEncrypted(bg, "email_config", base::AsBytes("{}")).ok());
  auto other = NewConfigRepo(db, FixedMachineKey(2))->GetEncrypted(bg, "email_config");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message().rfind("config decrypt: ", 0), 0u);
  EXPECT_FALSE(Value("email_config").empty());  // the row stays
}

TEST_F(StoreTest, DamagedSealedRowsFailWithTheDecryptPrefix) {
  auto repo = NewConfigRepo(db, FixedMachineKey(1));
  // Each value fails at a different step: the first is not base64, the second decodes to 11 bytes,
  // one short of the usual 12-byte GCM nonce, and the third has room for nonce and tag but does
  // not authenticate.
  const std::string bad[] = {"not base64!!", base::Base64Encode(base::Bytes(11, 0)),
                             base::Base64Encode(base::Bytes(40, 7))};
  for (const auto& v : bad) {
    ASSERT_TRUE(db->Exec(bg, "INSERT OR REPLACE INTO app_config (key, value, encrypted) VALUES ('k', ?, 1)", {v}).ok());
    auto got = repo->GetEncrypted(bg, "k");
    ASSERT_FALSE(got.ok()) << v;
    EXPECT_EQ(got.error().message().rfind("config decrypt: ", 0), 0u) << got.error().message();
  }
  // The loop ended on the 40-byte value, so the short one is written again to pin its exact
  // message.
  ASSERT_TRUE(db->Exec(bg, "INSERT OR REPLACE INTO app_config (key, value, encrypted) VALUES ('k', ?, 1)",
                       {base::Base64Encode(base::Bytes(11, 0))})
                  .ok());
  EXPECT_EQ(repo->GetEncrypted(bg, "k").error().message(), "config decrypt: ciphertext too short");
}

TEST_F(StoreTest, KeyStoreRoundTripUnderNormalisedPaths) {
  auto ks = NewKeyStoreRepo(db, FixedMachineKey(9));
  base::Bytes master(32, 0x42);
  ASSERT_TRUE(ks->SaveKey(bg, "/Backups/Repo1/", master).ok());
  // Stored under the cleaned path, case kept, as 120 hex characters.
  std::string v = Value("vault_key:/Backups/Repo1");
  // 120 hex characters are 60 bytes: the 32-byte key plus 28 bytes of overhead, which is a 12-byte
  // nonce and a 16-byte tag.
  EXPECT_EQ(v.size(), 120u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Another spelling of the saved path: the doubled slash and the trailing dot clean away to
  // /Backups/Repo1, so the same row is found.
  auto loaded = ks->LoadKey(bg, "/Backups//Repo1/.");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(base::Bytes(loaded->view().begin(), loaded->view().end()), master);
  // A path that differs in case is another folder.
  auto other_case = ks->LoadKey(bg, "/backups/repo1");
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error().message(), "key not found for repo: /backups/repo1");
  EXPECT_TRUE(ks->HasKey(bg, "/Backups/Repo1"));
  EXPECT_FALSE(ks->HasKey(bg, "/backups/repo1"));

  // Scheme paths are kept exactly, s3:// included.
  ASSERT_TRUE(ks->SaveKey(bg, "cloud://4/Photos", master).ok());
  ASSERT_TRUE(ks->SaveKey(bg, "s3://Bucket/Dir", master).ok());
  EXPECT_FALSE(Value("vault_key:cloud://4/Photos").empty());
  EXPECT_FALSE(Value("vault_key:s3://Bucket/Dir").empty());
  // A relative path is stored under its absolute form.
  ASSERT_TRUE(ks->SaveKey(bg, "relrepo", master).ok());
  EXPECT_FALSE(Value("vault_key:" + Cwd() + "/relrepo").empty());

  // A second save replaces the first.
  ASSERT_TRUE(ks->SaveKey(bg, "cloud://4/Photos", base::Bytes(16, 1)).ok());
  EXPECT_EQ(ks->LoadKey(bg, "cloud://4/Photos")->size(), 16u);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM app_config WHERE key = 'vault_key:cloud://4/Photos'"), 1);

  auto listed = ks->ListKeys(bg);
  std::sort(listed.begin(), listed.end());
  // Paths come back without the vault_key: prefix, and the key saved twice is listed once. Both
  // sides are sorted so that the test does not depend on the listing order.
  std::vector<std::string> want{Cwd() + "/relrepo", "/Backups/Repo1", "cloud://4/Photos", "s3://Bucket/Dir"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  ASSERT_TRUE(ks->DeleteKey(bg, "/Backups/Repo1/").ok());
  EXPECT_FALSE(ks->HasKey(bg, "/Backups/Repo1"));
  // Deleting a key that was never saved counts as success.
  EXPECT_TRUE(ks->DeleteKey(bg, "/never").ok());
}

TEST_F(StoreTest, RepositoryKeysAreUnreadableWithAnotherMachineKey) {
  ASSERT_TRUE(NewKeyStoreRepo(db, FixedMachineKey(1))->SaveKey(bg, "/r", base::Bytes(32, 5)).ok());
  auto got = NewKeyStoreRepo(db, FixedMachineKey(2))->LoadKey(bg, "/r");
  ASSERT_FALSE(got.ok());
  // The message names the repository path, so a failed load can be traced to its row.
  EXPECT_EQ(got.error().message().rfind("decrypt key for repo /r: ", 0), 0u);
}

TEST_F(StoreTest, DamagedKeyRows) {
  auto ks = NewKeyStoreRepo(db, FixedMachineKey(1));
  // zz is not hex, so loading stops at decoding, before any decryption, and carries a different
  // prefix.
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO app_config (key, value, encrypted) VALUES ('vault_key:/x', 'zz', 1)").ok());
  EXPECT_EQ(ks->LoadKey(bg, "/x").error().message().rfind("decode key: ", 0), 0u);
  // 27 bytes is one less than the 28 bytes of overhead, the longest value that must be refused for
  // its length alone.
  ASSERT_TRUE(
      db->Exec(bg, "UPDATE app_config SET value = ? WHERE key = 'vault_key:/x'", {base::HexEncode(base::Bytes(27, 0))})
          .ok());
  EXPECT_EQ(ks->LoadKey(bg, "/x").error().message(), "decrypt key for repo /x: encrypted key too short");
  // Listing does not need to open the keys: the damaged row still counts.
  EXPECT_TRUE(NewKeyStoreRepo(db, FixedMachineKey(1))->ListKeys(bg).size() == 1);
}

TEST_F(StoreTest, EmptyKeyStoreListsNothing) {
  auto ks = NewKeyStoreRepo(db, FixedMachineKey(1));
  // This setting begins with vault_key but has no colon after it, so it must not be taken for a
  // repository key.
  ASSERT_TRUE(NewConfigRepo(db, FixedMachineKey(1))->Set(bg, "vault_keyless", "x").ok());
  EXPECT_TRUE(ks->ListKeys(bg).empty());
}

TEST_F(StoreTest, LegacyPeerKeysMoveToCanonicalPaths) {
  auto ks = NewKeyStoreRepo(db, FixedMachineKey(3));
  // Rows written under the old form of peer paths.
  ASSERT_TRUE(ks->SaveKey(bg, "/srv/tarnel/peer:/3/7", base::Bytes(32, 7)).ok());
  ASSERT_TRUE(ks->SaveKey(bg, "/srv/tarnel/PEER:/4/8", base::Bytes(32, 8)).ok());
  // The canonical row for 4/8 already exists with fill 9, while its old row holds fill 8, so the
  // migration meets a conflict.
  ASSERT_TRUE(ks->SaveKey(bg, "peer://4/8", base::Bytes(32, 9)).ok());
  ASSERT_TRUE(ks->SaveKey(bg, "/srv/notpeer:/1/2", base::Bytes(32, 1)).ok());
  CaptureLog log;
  // Both old rows count, also the one whose target was taken: that one is dropped without
  // overwriting the newer key. PEER: matches despite its case, while notpeer: does not, since the
  // whole path segment must match.
  EXPECT_EQ(ks->migrateLegacyPeerKeys(), 2);
  EXPECT_EQ(log.Count("migrated legacy peer keystore entries to canonical peer:// keys"), 1u);
  EXPECT_EQ(*ks->LoadKey(bg, "peer://3/7"), base::SecretBytes(base::Bytes(32, 7)));
  EXPECT_EQ(*ks->LoadKey(bg, "peer://4/8"), base::SecretBytes(base::Bytes(32, 9)));  // existing row kept
  EXPECT_FALSE(ks->HasKey(bg, "/srv/tarnel/peer:/3/7"));
  EXPECT_FALSE(ks->HasKey(bg, "/srv/tarnel/PEER:/4/8"));
  EXPECT_TRUE(ks->HasKey(bg, "/srv/notpeer:/1/2"));
  // A second run finds nothing left to move, so the migration can be repeated.
  EXPECT_EQ(ks->migrateLegacyPeerKeys(), 0);
}

}  // namespace
}  // namespace tarnel::sqlite
