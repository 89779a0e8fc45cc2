/*
 * Tests the tables for database backup configurations, their tasks, and the vault targets with
 * their runs, on a freshly migrated file. Records are created through the repositories, changed,
 * and read back to see which fields an update may touch. Further checks cover how many child rows
 * are kept or listed, and that they go when their parent is deleted.
 */
#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/dbconfig_repo.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/t.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    // In a new database these rows get ids 1 and 2, which the tests use as source ids.
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO sources (path, name) VALUES ('/a', 'a'), ('/b', 'b')").ok());
  }
  TempDir dir;
  std::shared_ptr<DB> db;
};

TEST_F(TablesTest, DBConfigsStoreAndKeepSourceAndCreation) {
  auto repo = NewDBConfigRepo(db);
  database::DBConfig c;
  c.SourceID = 1;
  c.Type = "postgresql";
  c.Host = "h";
  c.Password = "sealed-text";
  c.CreatedAt = 10;
  c.UpdatedAt = 10;
  ASSERT_TRUE(repo->CreateConfig(bg, &c).ok());
  EXPECT_GT(c.ID, 0);
  // The whole record compares equal, including the id that CreateConfig wrote into c.
  EXPECT_EQ(*repo->GetConfig(bg, c.ID), c);
  database::DBConfig changed = c;
  // The source and the creation time are set when the configuration is created. UpdateConfig
  // succeeds but ignores new values for them, so the row must still show 1 and 10.
  changed.SourceID = 2;
  changed.CreatedAt = 99;
  changed.Host = "h2";
  changed.UpdatedAt = 20;
  ASSERT_TRUE(repo->UpdateConfig(bg, changed).ok());
  auto got = repo->GetConfig(bg, c.ID);
  EXPECT_EQ(got->SourceID, 1);
  EXPECT_EQ(got->CreatedAt, 10);
  EXPECT_EQ(got->Host, "h2");
  EXPECT_EQ(got->UpdatedAt, 20);
  EXPECT_EQ(repo->ListConfigs(bg, 1)->size(), 1u);
  EXPECT_EQ(repo->ListAllConfigs(bg)->size(), 1u);
  EXPECT_EQ(repo->GetConfigBySourceID(bg, 2).error().message(), "db config for source 2 not found");
  EXPECT_EQ(repo->GetConfig(bg, 77).error().message(), "db config 77 not found");
}

TEST_F(TablesTest, TasksArePrunedToTheNewestFiftyPerConfiguration) {
  auto repo = NewDBConfigRepo(db);
  database::DBConfig a, b;
  a.SourceID = 1;
  a.Type = "sqlite";
  b.SourceID = 2;
  b.Type = "sqlite";
  ASSERT_TRUE(repo->CreateConfig(bg, &a).ok());
  ASSERT_TRUE(repo->CreateConfig(bg, &b).ok());
  EXPECT_TRUE(repo->ListTasks(bg, a.ID)->empty());
  // A task of the second configuration, created before the others. Pruning across configurations
  // would remove it first.
  database::DBBackupTask other;
  other.ConfigID = b.ID;
  other.SourceID = 2;
  ASSERT_TRUE(repo->CreateTask(bg, &other).ok());
  int64_t first = 0;
  // The 51st task goes one over the limit of 50, so exactly the first one must disappear.
  for (int i = 0; i < 51; ++i) {
    database::DBBackupTask t;
    t.ConfigID = a.ID;
    t.SourceID = 1;
    t.Status = "completed";
    ASSERT_TRUE(repo->CreateTask(bg, &t).ok());
    if (i == 0) first = t.ID;
  }
  auto tasks = repo->ListTasks(bg, a.ID);
  ASSERT_EQ(tasks->size(), 50u);
  EXPECT_GT(tasks->front().ID, tasks->back().ID);  // highest id first
  EXPECT_EQ(repo->GetTask(bg, first).error().message(), base::Format("db backup task %d not found", first));
  EXPECT_EQ(repo->ListTasks(bg, b.ID)->size(), 1u);
  database::DBBackupTask upd = tasks->front();
  upd.Status = "failed";
  upd.Error = "boom";
  ASSERT_TRUE(repo->UpdateTask(bg, upd).ok());
  EXPECT_EQ(repo->GetTask(bg, upd.ID)->Error, "boom");
  // Deleting the source removes its configurations and their tasks.
  ASSERT_TRUE(db->Exec(bg, "DELETE FROM sources WHERE id = 1").ok());
  EXPECT_TRUE(repo->ListConfigs(bg, 1)->empty());
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM db_backup_tasks WHERE config_id = ?", {a.ID}), 0);
}

TEST_F(TablesTest, VaultTargetsAndRuns) {
  auto targets = NewConfigVaultTargetRepo(db);
  auto runs = NewConfigVaultRunRepo(db);
  config::ConfigVaultTarget t;
  t.Type = "webdav";
  t.WebdavURL = "https://dav";
  t.WebdavPassword = base::Bytes{1, 2, 3};
  t.Enabled = true;
  t.CreatedAt = 5;
  ASSERT_TRUE(targets->Create(bg, &t).ok());
  EXPECT_EQ(*targets->GetByID(bg, t.ID), t);
  t.Enabled = false;
  // The creation time is altered in the record only; Update must leave the stored 5 alone.
  t.CreatedAt = 999;
  ASSERT_TRUE(targets->Update(bg, t).ok());
  auto got = targets->GetByID(bg, t.ID);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->CreatedAt, 5);
  // Written with plain SQL to get NULL texts and an odd flag: the NULLs must read as empty
  // strings, and 7 must read as enabled, so the flag cannot be compared with 1.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO config_vault_targets (type, path, webdav_url, enabled) VALUES ('local', NULL, "
                       "NULL, 7)")
                  .ok());
  auto listed = targets->List(bg);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].Path, "");
  EXPECT_EQ((*listed)[1].WebdavURL, "");
  EXPECT_TRUE((*listed)[1].Enabled);
  EXPECT_EQ(targets->GetByID(bg, 42).error().message(), "vault target 42 not found");

  // Timestamps run from 1000 to 1059. A limit of 0 gives 50 runs, the newest first, so the front
  // one is 1059.
  for (int i = 0; i < 60; ++i) {
    config::ConfigVaultRun r{0, t.ID, "ok", "", 1000 + i};
    ASSERT_TRUE(runs->Create(bg, &r).ok());
  }
  auto recent = runs->List(bg, t.ID, 0);
  ASSERT_EQ(recent->size(), 50u);
  EXPECT_EQ(recent->front().Timestamp, 1059);
  EXPECT_EQ(runs->List(bg, t.ID, 3)->size(), 3u);
  ASSERT_TRUE(targets->Delete(bg, t.ID).ok());
  // The runs go together with their target.
  EXPECT_TRUE(runs->List(bg, t.ID, 0)->empty());
}

}  // namespace
}  // namespace tarnel::sqlite
