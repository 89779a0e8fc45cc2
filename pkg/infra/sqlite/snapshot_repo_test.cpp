/*
 * Runs the snapshot repository against a real database file in a temporary directory, migrated
 * afresh for each test. Two builders supply snapshot and target rows with known values, the
 * fixture opens the database and adds the two sources those rows refer to, and the tests then
 * write through the repository. Results are checked partly through its own reads and partly by
 * plain SQL counts, which show stored details such as NULLs that the reads hide. Snapshots and
 * targets sit in separate tables tied by source and time, so several tests fill one side without
 * the other to see which table a call depends on.
 */
#include "pkg/infra/sqlite/snapshot_repo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using snapshot::ListOptions;
using snapshot::Snapshot;
using snapshot::SnapshotTarget;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// The counters hold distinct values, 1 to 8 with the default file count, so two columns swapped in
// a statement or a reader break the equality check in the create test. The creation time is one
// above the snapshot time for the same reason.
Snapshot Snap(int64_t src, int64_t time, int64_t files = 1) {
  Snapshot s;
  s.SourceID = src;
  s.Timestamp = time;
  s.FileCount = files;
  s.DirCount = 2;
  s.DeletedCount = 3;
  s.TotalSize = 4;
  s.NewFiles = 5;
  s.ChangedFiles = 6;
  s.NewBytes = 7;
  s.DurationMs = 8;
  s.Status = "complete";
  s.Trigger = "manual";
  s.CreatedAt = time + 1;
  return s;
}

// Counters run from 10 to 70 without a repeat, so a mixed-up column shows. The creation time is a
// fixed 111, unrelated to the snapshot time, which lets the upsert test tell a kept value from a
// replaced one.
SnapshotTarget TargetAt(int64_t src, const std::string& path, int64_t time) {
  SnapshotTarget t;
  t.SourceID = src;
  t.RepoPath = path;
  t.SnapshotTime = time;
  t.Status = "complete";
  t.FileCount = 10;
  t.TotalSize = 20;
  t.DurationMs = 30;
  t.DeletedCount = 40;
  t.NewFiles = 50;
  t.ChangedFiles = 60;
  t.NewBytes = 70;
  t.ManifestPath = "manifests/a.json";
  t.Error = "first error";
  t.CreatedAt = 111;
  return t;
}

// Members are destroyed in reverse order of declaration, so the repository and the database handle
// are released before the directory object; keep dir first.
class SnapshotRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    // A fatal failure in SetUp stops the test body from running, so the tests can use db and repo
    // without checking them.
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    // Snapshot rows need an existing source: creating one for an unknown id is expected to fail.
    // Tests can therefore use ids 1 and 2 and no others, unless they want that failure.
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO sources (id, path, name) VALUES (1, '/a', 'a'), (2, '/b', 'b')").ok());
    repo = NewSnapshotRepo(db);
  }
  // Reduces a page to its snapshot times for one-line comparisons. A failed result gives an empty
  // list but also records a test failure, so a check that expects no rows can't pass by way of an
  // error. EXPECT is used because the ASSERT macros can't return from a function with a value.
  static std::vector<int64_t> Times(const base::Result<snapshot::SnapshotPage>& p) {
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    std::vector<int64_t> out;
    if (p.ok())
      for (const auto& s : p->Items) out.push_back(s.Timestamp);
    return out;
  }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<SnapshotRepo> repo;
};

using Times64 = std::vector<int64_t>;

TEST_F(SnapshotRepoTest, CreateStoresEveryFieldAndSecondCreateKeepsFirstRow) {
  Snapshot s = Snap(1, 1000);
  s.CreatedAt = 0;  // a zero creation time stays zero, the column default is not used
  ASSERT_TRUE(repo->Create(bg, &s).ok());
  // The id is written back into the caller's object, which is why Create takes a pointer.
  EXPECT_GT(s.ID, 0);

  // Same source and time as the stored row, with 99 files instead of 1. The second create must
  // report success and still leave the first counters in place.
  Snapshot dup = Snap(1, 1000, /*files=*/99);
  ASSERT_TRUE(repo->Create(bg, &dup).ok());

  auto all = repo->ListAll(bg);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], s);  // every column read back, the duplicate's counters not written
  EXPECT_EQ(*repo->Count(bg, 1), 1);
  EXPECT_TRUE(*repo->ExistsByTime(bg, 1, 1000));
  // Near misses on either half of the key: the neighbouring time, then the right time under the
  // other source.
  EXPECT_FALSE(*repo->ExistsByTime(bg, 1, 1001));
  EXPECT_FALSE(*repo->ExistsByTime(bg, 2, 1000));
}

TEST_F(SnapshotRepoTest, CreateForUnknownSourceFails) {
  Snapshot s = Snap(77, 1000);
  auto st = repo->Create(bg, &s);
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test. The database's own text after the prefix is left open.
  EXPECT_EQ(st.error().message().rfind("insert snapshot: ", 0), 0u) << st.error().message();
  EXPECT_EQ(*repo->CountAll(bg), 0);
}

// Sixty rows are ten more than the default page, so the cut shows. The row of source 2 has the
// highest time, 500, and would lead the list or raise the total to 61 if the source filter were
// lost.
TEST_F(SnapshotRepoTest, ListPagesNewestFirstWithTotals) {
  for (int64_t t = 1; t <= 60; ++t) {
    Snapshot s = Snap(1, t);
    ASSERT_TRUE(repo->Create(bg, &s).ok());
  }
  Snapshot other = Snap(2, 500);
  ASSERT_TRUE(repo->Create(bg, &other).ok());

  // With times 60 down to 1, offset 50 skips 60 to 11, so the page starts at 10, and 50 + 10
  // reaches the total of 60: nothing more. Offset 55 leaves five rows starting at 5. From offset
  // 60 on no row comes back, and the expected total is then 0, not 60, so callers can't take the
  // total from an empty page.
  struct Case {
    int64_t limit, offset;
    size_t rows;
    int64_t first, total;
    bool more;
  } cases[] = {
      {0, 0, 50, 60, 60, true},                               // zero limit means 50
      {-5, 0, 50, 60, 60, true},                              // so does a negative one
      {10, 50, 10, 10, 60, false},                            // the last page exactly
      {10, 55, 5, 5, 60, false},   {10, 60, 0, 0, 0, false},  // at the end: empty page, no total
      {10, 100, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto p = repo->List(bg, 1, ListOptions{c.limit, c.offset});
    ASSERT_TRUE(p.ok());
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " offset " << c.offset);
    EXPECT_EQ(p->Items.size(), c.rows);
    if (!p->Items.empty()) {
      EXPECT_EQ(p->Items.front().Timestamp, c.first);
      EXPECT_TRUE(std::is_sorted(p->Items.begin(), p->Items.end(),
                                 [](const Snapshot& a, const Snapshot& b) { return a.Timestamp > b.Timestamp; }));
    }
    EXPECT_EQ(p->Total, c.total);
    EXPECT_EQ(p->HasMore, c.more);
  }
  EXPECT_EQ(*repo->CountAll(bg), 61);
  auto all = repo->ListAll(bg);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 61u);
  // The order is the reverse of List, which starts with the newest.
  EXPECT_EQ(all->front().Timestamp, 1);  // oldest first, across sources
  EXPECT_EQ(all->back().Timestamp, 500);
}

// A snapshot is listed for a repository when it has both its own row and a target row there for
// the same source and time. The setup breaks that match in several ways, and three spellings of
// one path must give the same answer.
TEST_F(SnapshotRepoTest, ListForRepoMatchesTheNormalFormOfThePath) {
  const std::string stored = repository::normalizeRepoPath(dir.path().string() + "/Repo");
  for (int64_t t : {10, 20, 30}) {
    Snapshot s = Snap(1, t);
    ASSERT_TRUE(repo->Create(bg, &s).ok());
  }
  // Written in another form; stored in the normal one.
  ASSERT_TRUE(repo->CreateTarget(bg, TargetAt(1, dir.path().string() + "//Repo/", 10)).ok());
  ASSERT_TRUE(repo->UpsertTarget(bg, TargetAt(1, dir.path().string() + "/x/../Repo", 30)).ok());
  ASSERT_TRUE(repo->CreateTarget(bg, TargetAt(1, "cloud://b1/base", 20)).ok());
  ASSERT_TRUE(repo->CreateTarget(bg, TargetAt(2, stored, 20)).ok());  // other source, same time
  ASSERT_TRUE(repo->CreateTarget(bg, TargetAt(1, stored, 40)).ok());  // no snapshot row
  // Times 10 and 30 of source 1, 20 of source 2 and 40 without a snapshot. Four rows under one
  // path show that both Create and the upsert normalised what they were given.
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM snapshot_targets WHERE repo_path = ?", {stored}), 4);

  for (const std::string& form : {stored, dir.path().string() + "/Repo/", dir.path().string() + "/./Repo"}) {
    SCOPED_TRACE(form);
    auto p = repo->ListForRepo(bg, 1, form, {});
    // Time 20 drops out because its target here belongs to source 2, and 40 because no snapshot
    // row exists for it.
    EXPECT_EQ(Times(p), (Times64{30, 10}));
    if (p.ok()) {
      EXPECT_EQ(p->Total, 2);
      EXPECT_FALSE(p->HasMore);
    }
  }
  EXPECT_EQ(Times(repo->ListForRepo(bg, 1, "cloud://b1/base", {})), (Times64{20}));
  // Differs from the stored path by one capital letter, so the lookup is case-sensitive for this
  // part of a cloud path.
  EXPECT_TRUE(Times(repo->ListForRepo(bg, 1, "cloud://B1/base", {})).empty());
  auto page = repo->ListForRepo(bg, 1, stored, ListOptions{1, 0});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Total, 2);
  EXPECT_TRUE(page->HasMore);
}

TEST_F(SnapshotRepoTest, TargetWritesAndDetails) {
  const std::string repo_path = "cloud://b1/base";
  // Empty manifest and error texts are stored as NULL, and the details further down must turn them
  // back into empty strings.
  SnapshotTarget bare = TargetAt(1, "peer://p/r", 5);
  bare.ManifestPath.clear();
  bare.Error.clear();
  ASSERT_TRUE(repo->CreateTarget(bg, bare).ok());
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM snapshot_targets WHERE manifest_path IS NULL AND error IS NULL"),
            1);

  SnapshotTarget first = TargetAt(1, repo_path, 5);
  first.Backfilled = true;
  ASSERT_TRUE(repo->CreateTarget(bg, first).ok());
  SnapshotTarget ignored = TargetAt(1, repo_path, 5);
  ignored.Status = "error";
  ignored.FileCount = 999;
  ASSERT_TRUE(repo->CreateTarget(bg, ignored).ok());  // existing key: unchanged
  EXPECT_EQ(testing::Count(*db, "SELECT file_count FROM snapshot_targets WHERE repo_path = ?", {repo_path}), 10);
  EXPECT_EQ(testing::Count(*db, "SELECT backfilled FROM snapshot_targets WHERE repo_path = ?", {repo_path}), 1);

  // Counters are one above those of the first row, so each expected number tells which write it
  // came from.
  SnapshotTarget up = TargetAt(1, repo_path, 5);
  up.Status = "syncing";
  up.FileCount = 11;
  up.TotalSize = 21;
  up.DurationMs = 31;
  up.DeletedCount = 41;
  up.NewFiles = 51;
  up.ChangedFiles = 61;
  up.NewBytes = 71;
  up.ManifestPath = "manifests/b.json";
  up.Error = "second error";
  up.CreatedAt = 222;
  up.Backfilled = true;  // ignored by an upsert
  ASSERT_TRUE(repo->UpsertTarget(bg, up).ok());
  // The upsert replaced the 1 stored by the first create with 0, although its own argument said
  // true; the creation time stays at 111 instead of 222.
  EXPECT_EQ(testing::Count(*db, "SELECT backfilled FROM snapshot_targets WHERE repo_path = ?", {repo_path}), 0);
  EXPECT_EQ(testing::Count(*db, "SELECT created_at FROM snapshot_targets WHERE repo_path = ?", {repo_path}), 111);

  ASSERT_TRUE(repo->UpdateTargetStatus(bg, 1, repo_path, 5, "complete").ok());
  ASSERT_TRUE(repo->UpdateTargetStatus(bg, 1, repo_path, 6, "error").ok());  // missing row: no error

  auto details = repo->GetDetails(bg, 1, 5);
  ASSERT_TRUE(details.ok());
  ASSERT_EQ(details->size(), 2u);
  // The test relies on no order from GetDetails, so it sorts by path, which puts the cloud row
  // before the peer row.
  std::sort(details->begin(), details->end(), [](const auto& a, const auto& b) { return a.RepoPath < b.RepoPath; });
  // Counters and manifest come from the upsert and the status from the later status update, while
  // the error text is still the one from the first create.
  snapshot::SubSnapshot want{repo_path, 5, "complete", 11, 21, 31, 41, 51, 61, 71, "manifests/b.json", "first error"};
  EXPECT_EQ((*details)[0], want);
  EXPECT_EQ((*details)[1].RepoPath, "peer://p/r");
  EXPECT_EQ((*details)[1].ManifestPath, "");
  EXPECT_EQ((*details)[1].Error, "");

  // Also shows that the status update for time 6 added no row.
  auto none = repo->GetDetails(bg, 1, 6);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// The two numbers passed are the file count and the total size. The run at time 1 must keep 1 and
// 4, and the other counters of the changed run must stay as they were.
TEST_F(SnapshotRepoTest, UpdateStatsTouchesOnlyThatRun) {
  for (int64_t t : {1, 2}) {
    Snapshot s = Snap(1, t);
    ASSERT_TRUE(repo->Create(bg, &s).ok());
  }
  ASSERT_TRUE(repo->UpdateStats(bg, 1, 2, 123, 456).ok());
  ASSERT_TRUE(repo->UpdateStats(bg, 1, 3, 1, 1).ok());  // missing row: no error
  auto all = repo->ListAll(bg);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].FileCount, 1);
  EXPECT_EQ((*all)[0].TotalSize, 4);
  EXPECT_EQ((*all)[1].FileCount, 123);
  EXPECT_EQ((*all)[1].TotalSize, 456);
  EXPECT_EQ((*all)[1].DirCount, 2);
}

TEST_F(SnapshotRepoTest, DeletesKeepTheOtherTable) {
  const std::string local = repository::normalizeRepoPath(dir.path().string() + "/r");
  for (int64_t t : {1, 2, 3}) {
    Snapshot s = Snap(1, t);
    ASSERT_TRUE(repo->Create(bg, &s).ok());
    ASSERT_TRUE(repo->CreateTarget(bg, TargetAt(1, local, t)).ok());
  }
  Snapshot other = Snap(2, 2);
  ASSERT_TRUE(repo->Create(bg, &other).ok());
  ASSERT_TRUE(repo->CreateTarget(bg, TargetAt(2, local, 2)).ok());

  // An empty list must delete nothing; it does not mean "no filter".
  EXPECT_EQ(*repo->DeleteBySourceAndTimestamps(bg, 1, {}), 0);
  EXPECT_EQ(*repo->DeleteByTime(bg, 1, local, {}), 0);
  // Times 1 and 3 exist and 99 does not, so the count is of rows removed, not of times asked for.
  // Source 1 keeps time 2.
  EXPECT_EQ(*repo->DeleteBySourceAndTimestamps(bg, 1, {1, 3, 99}), 2);
  EXPECT_EQ(*repo->Count(bg, 1), 1);
  EXPECT_EQ(*repo->Count(bg, 2), 1);
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM snapshot_targets"), 4);  // targets untouched

  // The target at time 3 is removed although its snapshot row went in the step before: the two
  // deletes work independently.
  EXPECT_EQ(*repo->DeleteByTime(bg, 1, dir.path().string() + "/r/", {2, 3}), 2);  // path normalised
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM snapshot_targets WHERE source_id = 1"), 1);
  EXPECT_EQ(testing::Count(*db, "SELECT COUNT(*) FROM snapshot_targets WHERE source_id = 2"), 1);
  EXPECT_EQ(*repo->Count(bg, 1), 1);  // snapshot rows untouched
}

TEST_F(SnapshotRepoTest, FailuresCarryTheOperationPrefix) {
  // With the table gone, any statement that names it fails, which gives a sure error without a
  // special hook. The delete passes a non-empty list because an empty one succeeds with 0.
  ASSERT_TRUE(db->Exec(bg, "DROP TABLE snapshot_targets").ok());
  auto d = repo->GetDetails(bg, 1, 1);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("query snapshot targets: ", 0), 0u) << d.error().message();
  auto del = repo->DeleteByTime(bg, 1, "cloud://b/x", {1});
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message().rfind("delete snapshot targets by time: ", 0), 0u) << del.error().message();
  auto l = repo->ListForRepo(bg, 1, "cloud://b/x", {});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message().rfind("query snapshots for repo: ", 0), 0u) << l.error().message();
}

}  // namespace
}  // namespace tarnel::sqlite
