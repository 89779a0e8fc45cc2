/*
 * Runs the revoked-session and login-audit repositories against a real SQLite file. The fixture
 * opens a database in a temporary directory and migrates it; each test builds its repositories on
 * that shared handle, writes through them and reads back through the same interface. The last test
 * closes the handle under two live repositories and expects their calls to fail.
 */
#include "pkg/infra/sqlite/auth_repos.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

class AuthReposTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt((dir.path() / "tarnel.db").string());
    // ASSERT leaves SetUp here, so the migration below does not dereference a null handle.
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
  }
  std::vector<auth::RevokedSession> Revoked(auth::RevokedSessionRepo& repo) {
    std::vector<auth::RevokedSession> out;
    EXPECT_TRUE(repo.Each(bg, [&](const auth::RevokedSession& s) { out.push_back(s); }).ok());
    // Sorted by hash, so the comparisons do not depend on the order in which Each visits the rows.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.TokenHash < b.TokenHash; });
    return out;
  }
  // Declared before db, so the fixture lets go of its database handle before the directory object
  // is destroyed.
  TempDir dir;
  std::shared_ptr<DB> db;
};

TEST_F(AuthReposTest, RevocationsKeepTheirFirstTimeAndExpireByCutoff) {
  auto repo = NewRevokedSessionRepo(db);
  ASSERT_TRUE(repo->Add(bg, "h-old", 100).ok());
  ASSERT_TRUE(repo->Add(bg, "h-new", 300).ok());
  ASSERT_TRUE(repo->Add(bg, "h-old", 999).ok()) << "a second revocation of one token is not an error";
  EXPECT_EQ(Revoked(*repo), (std::vector<auth::RevokedSession>{{"h-new", 300}, {"h-old", 100}}));

  // The cutoff itself is kept: only revocations made before it go.
  auto gone = repo->DeleteBefore(bg, 300);
  ASSERT_TRUE(gone.ok());
  // h-old still counts as revoked at 100, below 300; had the second Add stored 999, nothing would
  // have been deleted.
  EXPECT_EQ(*gone, 1);
  EXPECT_EQ(Revoked(*repo), (std::vector<auth::RevokedSession>{{"h-new", 300}}));
}

TEST_F(AuthReposTest, LoginAuditListsTheNewestFirstUpToTheLimit) {
  auto repo = NewLoginAuditRepo(db);
  ASSERT_TRUE(repo->Add(bg, "10.0.0.1", false, "bad_password", 50).ok());
  ASSERT_TRUE(repo->Add(bg, "10.0.0.2", true, "", 70).ok());
  ASSERT_TRUE(repo->Add(bg, "10.0.0.3", false, "account_locked", 60).ok());

  auto all = repo->ListRecent(bg, 10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // IDs follow insertion while the list follows time: 70, 60, 50 gives IDs 2, 3, 1.
  EXPECT_EQ((*all)[0], (auth::LoginAuditRecord{2, "10.0.0.2", true, "", 70}));
  EXPECT_EQ((*all)[1], (auth::LoginAuditRecord{3, "10.0.0.3", false, "account_locked", 60}));
  EXPECT_EQ((*all)[2], (auth::LoginAuditRecord{1, "10.0.0.1", false, "bad_password", 50}));

  auto two = repo->ListRecent(bg, 2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].ID, 3);
}

TEST_F(AuthReposTest, FailuresOfAClosedDatabaseAreReported) {
  auto revoked = NewRevokedSessionRepo(db);
  auto audit = NewLoginAuditRepo(db);
  ASSERT_TRUE(Close(db).ok());
  EXPECT_FALSE(revoked->Add(bg, "h", 1).ok());
  EXPECT_FALSE(revoked->Each(bg, [](const auth::RevokedSession&) {}).ok());
  EXPECT_FALSE(revoked->DeleteBefore(bg, 1).ok());
  EXPECT_FALSE(audit->Add(bg, "ip", true, "", 1).ok());
  EXPECT_FALSE(audit->ListRecent(bg, 1).ok());
}

}  // namespace
}  // namespace tarnel::sqlite
