/*
 * Checks the maintenance side of the snapshot_targets table on a freshly migrated database file in
 * a temporary directory. Rows go in mostly through the repository's own Create, and the fixture
 * keeps one local path in normal form so that tests can compare it with other spellings. Lists are
 * compared as sorted keys, because several queries set no order. The last test drops the table to
 * see how errors are labelled.
 */
#include "pkg/infra/sqlite/snapshot_target_repo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using snapshot::ListOptions;
using snapshot::SnapshotTarget;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// Counters run from 1 to 7 without a repeat, so a swapped column breaks the round trip. The
// default creation time of 100 lies just after the epoch in microseconds, so a "syncing" row left
// with it would count as old for practically any age; the tests of stuck uploads pass their own.
SnapshotTarget Target(int64_t src, const std::string& path, int64_t time, const std::string& status = "complete",
                      int64_t created = 100) {
  SnapshotTarget t;
  t.SourceID = src;
  t.RepoPath = path;
  t.SnapshotTime = time;
  t.Status = status;
  t.FileCount = 1;
  t.TotalSize = 2;
  t.DurationMs = 3;
  t.DeletedCount = 4;
  t.NewFiles = 5;
  t.ChangedFiles = 6;
  t.NewBytes = 7;
  t.ManifestPath = "m.json";
  t.Error = "e";
  t.CreatedAt = created;
  return t;
}

// Sorted text keys make a comparison independent of row order. The sort is by byte, so '/' comes
// before letters and capitals before small letters; expected lists must be written in that order.
std::vector<std::string> Keys(const std::vector<SnapshotTarget>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts)
    out.push_back(std::to_string(t.SourceID) + " " + t.RepoPath + " " + std::to_string(t.SnapshotTime));
  std::sort(out.begin(), out.end());
  return out;
}

// Drops the value and keeps the outcome, so results of different types fit into one table of
// cases.
template <class T>
base::Status St(const base::Result<T>& r) {
  return r.ok() ? base::Status() : base::Status(r.error());
}

using Strings = std::vector<std::string>;
using Times = std::vector<int64_t>;

// No source rows are added, unlike in the snapshot tests: targets are expected to be accepted
// without one.
class SnapshotTargetRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    repo = NewSnapshotTargetRepo(db);
    // The form Create stores, so it can be used in expected values and in the one lookup that
    // doesn't normalise.
    local = repository::normalizeRepoPath(dir.path().string() + "/Repo");
  }
  // A failed assertion leaves this helper only. The test is marked as failed but runs on, so later
  // mismatches may just follow from a missing row.
  void Put(const SnapshotTarget& t) { ASSERT_TRUE(repo->Create(bg, t).ok()); }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<SnapshotTargetRepo> repo;
  std::string local;
};

TEST_F(SnapshotTargetRepoTest, CreateRoundTripsAndKeepsAnExistingRow) {
  // Written with a trailing slash, while the duplicate below uses the normal form. They collide
  // only if Create normalises first.
  SnapshotTarget t = Target(1, dir.path().string() + "/Repo/", 10);
  t.Backfilled = true;
  Put(t);
  SnapshotTarget dup = Target(1, local, 10, "error");
  dup.FileCount = 99;
  Put(dup);  // same key once normalised: unchanged

  SnapshotTarget bare = Target(1, "cloud://b/x", 10);
  bare.ManifestPath.clear();
  bare.Error.clear();
  Put(bare);
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM snapshot_targets WHERE manifest_path IS NULL AND error IS NULL"),
            1);

  auto got = repo->ListBySnapshot(bg, 1, 10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  std::sort(got->begin(), got->end(), [](const auto& a, const auto& b) { return a.RepoPath < b.RepoPath; });
  EXPECT_EQ((*got)[1], bare);  // local paths begin with '/'
  // The stored row is the first one with just its path changed: file count 1 and not 99, still
  // marked back-filled.
  SnapshotTarget want = t;
  want.RepoPath = local;
  EXPECT_EQ((*got)[0], want);
  EXPECT_TRUE(repo->ListBySnapshot(bg, 2, 10)->empty());
}

TEST_F(SnapshotTargetRepoTest, ListBySourceGroupsByTime) {
  Put(Target(1, local, 10));
  Put(Target(1, "cloud://b/x", 10));
  Put(Target(1, local, 20));
  Put(Target(1, local, 30));
  Put(Target(2, local, 10));

  auto empty = repo->ListBySource(bg, 1, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Time 20 has a row but isn't asked for, and 99 is asked for but has none; neither may appear as
  // a key.
  auto got = repo->ListBySource(bg, 1, {10, 30, 99});
  ASSERT_TRUE(got.ok());
  // The size has to be checked before the lookups below, since operator[] on a map inserts an
  // empty entry for a missing key.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(Keys((*got)[10]), (Strings{"1 " + local + " 10", "1 cloud://b/x 10"}));
  EXPECT_EQ(Keys((*got)[30]), (Strings{"1 " + local + " 30"}));
}

TEST_F(SnapshotTargetRepoTest, RepoLookupsNormaliseExceptListSnapshotTimes) {
  // Source 1 ends up with times 1 to 6 in this repository, the last one back-filled. Time 7
  // belongs to source 2 and would show in the counts if the source filter were lost.
  for (int64_t t = 1; t <= 5; ++t) Put(Target(1, local, t));
  SnapshotTarget back = Target(1, local, 6);
  back.Backfilled = true;
  Put(back);
  Put(Target(2, local, 7));
  const std::string other_form = dir.path().string() + "//Repo/";

  EXPECT_EQ(*repo->CountByRepo(bg, 1, other_form), 5);  // the back-filled row is not counted
  EXPECT_EQ(*repo->CountByRepo(bg, 1, local), 5);
  EXPECT_EQ(*repo->ListSnapshotTimes(bg, 1, local), (Times{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(repo->ListSnapshotTimes(bg, 1, other_form)->empty());

  // Newest first the times are 6, 5, 4, 3, 2, 1. Offset 1 skips 6 and limit 2 takes 5 and 4; 1 + 2
  // = 3 is below the total of 6, so more follow.
  auto page = repo->ListByRepo(bg, 1, other_form, ListOptions{2, 1});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].SnapshotTime, 5);  // newest first, one skipped
  EXPECT_EQ(page->Items[1].SnapshotTime, 4);
  EXPECT_EQ(page->Total, 6);
  EXPECT_TRUE(page->HasMore);

  auto all = repo->ListByRepo(bg, 1, local, ListOptions{0, 0});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Items.size(), 6u);
  EXPECT_FALSE(all->HasMore);

  // The offset equals the number of rows, so no row comes back to carry the total and it reads 0.
  auto past = repo->ListByRepo(bg, 1, local, ListOptions{10, 6});
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->Items.empty());
  EXPECT_EQ(past->Total, 0);
  EXPECT_FALSE(past->HasMore);
}

TEST_F(SnapshotTargetRepoTest, DeleteBySnapshot) {
  for (int64_t t : {1, 2, 3}) Put(Target(1, local, t));
  Put(Target(1, "cloud://b/x", 2));
  Put(Target(2, local, 2));
  EXPECT_EQ(*repo->DeleteBySnapshot(bg, 1, local, {}), 0);
  // Another spelling of the path, and 99 has no row, so two of the three times are removed.
  EXPECT_EQ(*repo->DeleteBySnapshot(bg, 1, dir.path().string() + "/Repo/", {2, 3, 99}), 2);
  // Five rows less two: local time 1, the cloud row and the row of source 2. The last two share
  // time 2 with a deleted row and differ only in path or source.
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM snapshot_targets"), 3);
  EXPECT_EQ(*repo->ListSnapshotTimes(bg, 1, local), (Times{1}));
}

// Four rows separate the two conditions: ten microseconds old, two hours old, one with a finished
// status, and one dated an hour ahead.
TEST_F(SnapshotTargetRepoTest, ResetStuckSyncingTurnsOldUploadsIntoErrors) {
  const int64_t now = base::Now().UnixMicro();
  const int64_t future = now + int64_t{3600} * 1000000;
  Put(Target(1, "cloud://b/x", 1, "syncing", now - 10));
  Put(Target(1, "peer://p/r", 2, "syncing", now - int64_t{7200} * 1000000));
  Put(Target(1, local, 3, "complete", now - 10));
  Put(Target(1, "cloud://b/x", 4, "syncing", future));  // created after the cut-off

  // Only the upload older than an hour.
  auto r = repo->ResetStuckSyncing(bg, std::chrono::hours(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Keys(*r), (Strings{"1 peer://p/r 2"}));
  EXPECT_EQ((*r)[0].Status, "");  // only the key is filled

  // With no age the cut-off is the current time, so the row dated ten microseconds before the
  // start now qualifies. The peer row is already an error and isn't returned again, and the row
  // dated ahead stays untouched.
  auto zero = repo->ResetStuckSyncing(bg, std::chrono::nanoseconds(0));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(Keys(*zero), (Strings{"1 cloud://b/x 1"}));

  auto rows = repo->ListBySnapshot(bg, 1, 1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "error");
  EXPECT_EQ((*rows)[0].Error, "syncing timed out (recovered on startup)");
  EXPECT_EQ(repo->ListBySnapshot(bg, 1, 3)->at(0).Status, "complete");
  EXPECT_EQ(repo->ListBySnapshot(bg, 1, 4)->at(0).Status, "syncing");

  // A repeat finds no row left to change, so the reset can be run again without reporting the same
  // uploads twice.
  auto again = repo->ResetStuckSyncing(bg, std::chrono::nanoseconds(0));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

// Each row that must stay out fails one condition: a status that isn't a failure, a local path, or
// a scheme other than cloud and peer. No source filter applies, so source 2 appears too.
TEST_F(SnapshotTargetRepoTest, ListFailedCloudOnlyRemoteFailures) {
  Put(Target(1, "cloud://b/x", 1, "failed"));
  // Rows of older writers may carry the scheme in other letter case; Create
  // would treat such a path as a local one, so they are written directly.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO snapshot_targets (source_id, repo_path, snapshot_time, status) VALUES "
                       "(1, 'CLOUD://b/x', 2, 'error'), (2, 'Peer://p/r', 3, 'error')")
                  .ok());
  Put(Target(1, "cloud://b/x", 4, "syncing"));
  Put(Target(1, "cloud://b/x", 5, "complete"));
  Put(Target(1, local, 6, "failed"));
  Put(Target(1, "s3://bucket/x", 7, "error"));
  auto r = repo->ListFailedCloud(bg);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Keys(*r), (Strings{"1 CLOUD://b/x 2", "1 cloud://b/x 1", "2 Peer://p/r 3"}));
}

// The calls run while the array is being filled, after the table is dropped. ListBySource and
// DeleteBySnapshot get a non-empty list because an empty one returns success before any SQL runs.
// ResetStuckSyncing fails in its first statement, so the prefix of its update isn't reached here.
TEST_F(SnapshotTargetRepoTest, FailuresCarryTheOperationPrefix) {
  ASSERT_TRUE(db->Exec(bg, "DROP TABLE snapshot_targets").ok());
  struct Case {
    std::string want;
    base::Status st;
  } cases[] = {
      {"insert snapshot target: ", repo->Create(bg, Target(1, local, 1))},
      {"query snapshot targets by source: ", St(repo->ListBySource(bg, 1, {1}))},
      {"count snapshot targets: ", St(repo->CountByRepo(bg, 1, local))},
      {"list snapshot times: ", St(repo->ListSnapshotTimes(bg, 1, local))},
      {"delete snapshot targets: ", St(repo->DeleteBySnapshot(bg, 1, local, {1}))},
      {"query stuck syncing targets: ", St(repo->ResetStuckSyncing(bg, {}))},
      {"query failed cloud targets: ", St(repo->ListFailedCloud(bg))},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.ok()) << c.want;
    // Matches only when the message starts with the prefix; the rest comes from the database and
    // is left open.
    EXPECT_EQ(c.st.error().message().rfind(c.want, 0), 0u) << c.st.error().message();
  }
}

}  // namespace
}  // namespace tarnel::sqlite
