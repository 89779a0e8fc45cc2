/*
 * Checks the snapshot blob reference table against a real, migrated SQLite file. Most tests insert
 * the rows of Fixture, whose hashes h1 to h6 are laid out so that each shows a different way of
 * being shared or unshared, and then compare counts and byte sums worked out by hand. The
 * remaining checks cover repeated keys, rollback of a failing batch and the error prefix of each
 * failing operation.
 */
#include "pkg/infra/sqlite/blob_ref_repo.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using snapshot::BlobStats;
using snapshot::SpaceEstimate;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

class BlobRefRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    // Built after the migration, on the handle that tests also use directly to inspect rows,
    // install a trigger or close the database.
    repo = NewSnapshotBlobRefRepo(db);
  }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<SnapshotBlobRefRepo> repo;
};

// Source 1 has snapshots at 100, 200 and 300 in /r1 and one at 300 in /r2;
// source 2 has snapshots at 100 and 400 in /r1.
//   h1: only in 1@100 (size 10) and 1@200 (size 15)
//   h2: 1@100 and 1@300                     (shared with a later snapshot)
//   h3: 1@200 and 2@400                     (shared with another source)
//   h4: 1@100, and 1@300 of /r2 only        (another repository: not shared)
//   h5: 1@100 and 2@100, the same time      (shared with another source)
//   h6: only in 1@300 of /r2
std::vector<SnapshotBlobRef> Fixture() {
  // Fields in order: source, time, repository, hash, size.
  return {
      {1, 100, "/r1", "h1", 10}, {1, 200, "/r1", "h1", 15}, {1, 100, "/r1", "h2", 20}, {1, 300, "/r1", "h2", 20},
      {1, 200, "/r1", "h3", 30}, {2, 400, "/r1", "h3", 30}, {1, 100, "/r1", "h4", 40}, {1, 300, "/r2", "h4", 40},
      {1, 100, "/r1", "h5", 50}, {2, 100, "/r1", "h5", 50}, {1, 300, "/r2", "h6", 60},
  };
}

TEST_F(BlobRefRepoTest, EstimateCountsSharedAndReclaimableBlobs) {
  ASSERT_TRUE(repo->InsertBatch(bg, Fixture()).ok());
  struct Case {
    const char* name;
    int64_t source;
    std::vector<int64_t> times;
    const char* repo;
    SpaceEstimate want;  // total, unique, shared, reclaimable, total bytes
  };
  // Worked example for the second case: h1 15, h2 20, h3 30, h4 40 and h5 50 make 155 bytes. h2 is
  // not shared because its copy at 300 is now selected too; h3 and h5 are still held by source 2,
  // so 155 - 80 = 75 bytes are reclaimable.
  const Case cases[] = {
      {"two snapshots", 1, {100, 200}, "/r1", {5, 2, 3, 55, 155}},
      {"every snapshot of the source", 1, {100, 200, 300}, "/r1", {5, 3, 2, 75, 155}},
      {"a repository only this source uses", 1, {300}, "/r2", {2, 2, 0, 100, 100}},
      {"times without rows", 1, {999}, "/r1", {0, 0, 0, 0, 0}},
      {"no times", 1, {}, "/r1", {0, 0, 0, 0, 0}},
      {"another source's view", 2, {100, 400}, "/r1", {2, 0, 2, 0, 80}},
      {"path compared exactly", 1, {100}, "/R1", {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto e = repo->EstimateSpaceForDeletion(bg, c.source, c.times, c.repo);
    // The case name is in each message because all cases run in one loop, and ASSERT here ends the
    // whole test at the first failing estimate.
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().message();
    EXPECT_EQ(e->TotalBlobCount, c.want.TotalBlobCount) << c.name;
    EXPECT_EQ(e->UniqueBlobCount, c.want.UniqueBlobCount) << c.name;
    EXPECT_EQ(e->SharedBlobCount, c.want.SharedBlobCount) << c.name;
    EXPECT_EQ(e->ReclaimableBytes, c.want.ReclaimableBytes) << c.name;
    EXPECT_EQ(e->TotalBytes, c.want.TotalBytes) << c.name;
  }
}

TEST_F(BlobRefRepoTest, UniqueBlobStatsSpanSourcesAndRepositories) {
  ASSERT_TRUE(repo->InsertBatch(bg, Fixture()).ok());
  struct Case {
    std::vector<int64_t> times;
    BlobStats want;
  };
  // The sums are spelled out blob by blob, so a wrong total can be traced to a hash. At 100, h5 is
  // recorded by both sources yet adds its 50 once.
  const Case cases[] = {
      {{100}, {4, 10 + 20 + 40 + 50}},            // h1 h2 h4 h5, of both sources
      {{100, 200}, {5, 15 + 20 + 30 + 40 + 50}},  // h1 at its larger size
      {{300}, {3, 20 + 40 + 60}},                 // both repositories
      {{}, {0, 0}},
      {{12345}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto s = repo->UniqueBlobStatsForSnapshots(bg, c.times);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(*s, c.want) << c.times.size();
  }
}

TEST_F(BlobRefRepoTest, InsertKeepsExistingRowsAndDeleteCountsPerSnapshot) {
  ASSERT_TRUE(repo->InsertBatch(bg, Fixture()).ok());
  // The same key again keeps its stored size.
  ASSERT_TRUE(repo->InsertBatch(bg, {{1, 100, "/r1", "h1", 999}, {1, 100, "/r1", "h7", 7}}).ok());
  // The ignored row carried size 999, so reading 10 shows that the conflict did not update the
  // stored row.
  EXPECT_EQ(Count(*db,
                  "SELECT blob_size FROM snapshot_blob_refs WHERE source_id = 1 AND snapshot_time = 100 AND "
                  "blob_hash = 'h1'"),
            10);
  EXPECT_TRUE(repo->InsertBatch(bg, {}).ok());

  // Four rows from the fixture plus h7: a skipped row does not stop the rest of its batch from
  // being stored.
  EXPECT_EQ(*repo->GetBlobCountForSnapshot(bg, 1, 100, "/r1"), 5);
  EXPECT_EQ(*repo->GetBlobCountForSnapshot(bg, 1, 300, "/r2"), 2);
  // Source 3 has no rows; an unknown snapshot is a count of zero, not an error.
  EXPECT_EQ(*repo->GetBlobCountForSnapshot(bg, 3, 100, "/r1"), 0);

  auto n = repo->DeleteBySnapshot(bg, 1, 300, "/r1");
  ASSERT_TRUE(n.ok());
  // Only h2 is recorded for source 1 at 300 in /r1.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*repo->GetBlobCountForSnapshot(bg, 1, 300, "/r2"), 2);  // other repository untouched
  // Deleting again finds nothing and still succeeds.
  EXPECT_EQ(*repo->DeleteBySnapshot(bg, 1, 300, "/r1"), 0);
  // With its later copy gone, h2 is no longer shared.
  auto e = repo->EstimateSpaceForDeletion(bg, 1, {100, 200}, "/r1");
  ASSERT_TRUE(e.ok());
  // h3 and h5 remain, both held by source 2; h7 joined the selection but nothing else references
  // it.
  EXPECT_EQ(e->SharedBlobCount, 2);
}

TEST_F(BlobRefRepoTest, FailingRowRollsTheWholeBatchBack) {
  // The trigger makes one chosen hash fail inside the database, which OR IGNORE does not suppress.
  ASSERT_TRUE(db->Exec(bg,
                       "CREATE TRIGGER refuse_bad BEFORE INSERT ON snapshot_blob_refs WHEN NEW.blob_hash = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // The bad row comes last, so two inserts have already succeeded when the batch fails.
  auto st = repo->InsertBatch(bg, {{1, 1, "/r", "a", 1}, {1, 1, "/r", "b", 1}, {1, 1, "/r", "bad", 1}});
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(st.error().message().rfind("insert ref: ", 0), 0u) << st.error().message();
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM snapshot_blob_refs"), 0);
}

TEST_F(BlobRefRepoTest, ReadFailuresAreErrorsNotFigures) {
  ASSERT_TRUE(repo->InsertBatch(bg, Fixture()).ok());
  // The repository holds the same handle, so its next calls run into the closed database.
  ASSERT_TRUE(db->Close().ok());
  auto e = repo->EstimateSpaceForDeletion(bg, 1, {100}, "/r1");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message().rfind("estimate space: ", 0), 0u) << e.error().message();
  auto s = repo->UniqueBlobStatsForSnapshots(bg, {100});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("unique blob stats: ", 0), 0u) << s.error().message();
  auto del = repo->DeleteBySnapshot(bg, 1, 100, "/r1");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message().rfind("delete refs: ", 0), 0u) << del.error().message();
  auto b = repo->InsertBatch(bg, {{1, 1, "/r", "a", 1}});
  ASSERT_FALSE(b.ok());
  // The batch fails before its first insert, hence this prefix and not the one for a row.
  EXPECT_EQ(b.error().message().rfind("begin tx: ", 0), 0u) << b.error().message();
}

}  // namespace
}  // namespace tarnel::sqlite
