/*
 * Exercises the pending-sync repository against a database file in a temporary directory, migrated
 * anew for each test. Most rows go in through the repository; raw SQL is used where a test needs
 * NULLs, column defaults, a prepared retry history or a missing table. Results are read back
 * through the repository and compared as whole records, as lists of snapshot names, or by error
 * prefix. Snapshot names are mostly single letters, so an expected order can be read straight from
 * a list.
 */
#include "pkg/infra/sqlite/pending_sync_repo.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using sync::PendingSync;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// ID, retry fields and ErrorKind keep their defaults. Whole-record comparisons depend on that: a
// test sets only the ID on an expected record before comparing.
PendingSync Rec(int64_t src, const std::string& path, const std::string& snap, const std::string& status,
                int64_t created, const std::string& err = "") {
  PendingSync p;
  p.SourceID = src;
  p.RepoPath = path;
  p.SnapshotTimestamp = snap;
  p.Status = status;
  p.ErrorMsg = err;
  p.CreatedAt = created;
  return p;
}

class PendingSyncRepoTest : public ::testing::Test {
 protected:
  // The handle is checked before it is dereferenced, and the migrations must run before the
  // repository is used because they create the table. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    repo = NewPendingSyncRepo(db);
  }
  // Create does not report the new id, so it is looked up by the three key columns. The result is
  // -1 when no row is found.
  int64_t Put(PendingSync p) {
    EXPECT_TRUE(repo->Create(bg, &p).ok());
    int64_t id = -1;
    (void)db->QueryRow(bg, "SELECT id FROM pending_syncs WHERE source_id = ? AND repo_path = ? AND snapshot_id = ?",
                       {p.SourceID, p.RepoPath, p.SnapshotTimestamp}, [&](const Row& r) -> base::Status {
                         id = r.Int(0);
                         return base::Status();
                       });
    return id;
  }
  // A failed read is recorded, but the test goes on with a default record instead of dereferencing
  // an error.
  PendingSync Get(int64_t id) {
    auto r = repo->GetByID(bg, id);
    EXPECT_TRUE(r.ok()) << id;
    return r.ok() ? *r : PendingSync{};
  }
  // Keeps the order of the result, so comparing the names also checks the sorting.
  static std::vector<std::string> Snaps(const base::Result<std::vector<PendingSync>>& r) {
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& p : *r) out.push_back(p.SnapshotTimestamp);
    return out;
  }
  // Members are destroyed in reverse order, so the repository and the database handle are released
  // before the directory object.
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<PendingSyncRepo> repo;
};

using Strings = std::vector<std::string>;

// With no rows, lists and counts succeed with empty results and 0; only the lookup by id is an
// error.
TEST_F(PendingSyncRepoTest, EmptyTable) {
  EXPECT_TRUE(Snaps(repo->ListAll(bg, 10, 0)).empty());
  EXPECT_TRUE(Snaps(repo->ListByStatus(bg, "pending", 10)).empty());
  EXPECT_TRUE(Snaps(repo->ListBySource(bg, 1)).empty());
  EXPECT_TRUE(Snaps(repo->ListByRepo(bg, "cloud://1/x")).empty());
  EXPECT_EQ(*repo->Count(bg), 0);
  EXPECT_EQ(*repo->CountByStatus(bg, "pending"), 0);
  auto g = repo->GetByID(bg, 42);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(), "pending sync 42 not found");
}

TEST_F(PendingSyncRepoTest, CreateStoresRecordAndIgnoresDuplicateTriple) {
  int64_t id = Put(Rec(1, "cloud://1/x", "2026-01-01T00:00:00Z", "syncing", 0, "boom"));
  // Same source, path and snapshot, but a different status, time and error, so an overwrite would
  // show in the comparison below.
  PendingSync dup = Rec(1, "cloud://1/x", "2026-01-01T00:00:00Z", "abandoned", 99, "other");
  ASSERT_TRUE(repo->Create(bg, &dup).ok());
  EXPECT_EQ(dup.ID, 0);
  EXPECT_EQ(*repo->Count(bg), 1);
  PendingSync want = Rec(1, "cloud://1/x", "2026-01-01T00:00:00Z", "syncing", 0, "boom");
  want.ID = id;
  EXPECT_EQ(Get(id), want);  // first call's values, CreatedAt 0 kept as passed
}

TEST_F(PendingSyncRepoTest, ListsFilterAndOrder) {
  // Insertion order differs from creation order, so a list that came back unsorted would fail. By
  // time the rows run e 0, d 50, b 100, c 200, a 300, f 400.
  Put(Rec(1, "cloud://1/x", "a", "pending", 300));
  Put(Rec(1, "cloud://1/x", "b", "syncing", 100));
  Put(Rec(1, "cloud://1/x", "c", "complete", 200));
  Put(Rec(1, "cloud://1/X", "d", "pending", 50));  // differs only in case
  Put(Rec(2, "cloud://1/x", "e", "abandoned", 0));
  Put(Rec(2, "peer://1/2", "f", "pending", 400));

  struct Case {
    std::string name;
    base::Result<std::vector<PendingSync>> got;
    Strings want;
  } cases[] = {
      {"by status oldest first", repo->ListByStatus(bg, "pending", 10), {"d", "a", "f"}},
      {"by status limited", repo->ListByStatus(bg, "pending", 2), {"d", "a"}},
      {"by source newest first", repo->ListBySource(bg, 1), {"a", "c", "b", "d"}},
      {"by repo skips complete, exact path", repo->ListByRepo(bg, "cloud://1/x"), {"e", "b", "a"}},
      {"by repo other case", repo->ListByRepo(bg, "cloud://1/X"), {"d"}},
      {"by repo unknown", repo->ListByRepo(bg, "cloud://1/x/"), {}},
      {"all newest first", repo->ListAll(bg, 10, 0), {"f", "a", "c", "b", "d", "e"}},
      {"all paged", repo->ListAll(bg, 2, 1), {"a", "c"}},
      {"all past end", repo->ListAll(bg, 5, 6), {}},
  };
  for (auto& c : cases) EXPECT_EQ(Snaps(c.got), c.want) << c.name;

  EXPECT_EQ(*repo->Count(bg), 6);
  EXPECT_EQ(*repo->CountByStatus(bg, "pending"), 3);
  EXPECT_EQ(*repo->CountByStatus(bg, "complete"), 1);
  // Statuses are compared with regard to case.
  EXPECT_EQ(*repo->CountByStatus(bg, "Pending"), 0);
}

// Rows made in the same instant page newest first by id: consecutive pages
// neither repeat nor skip a row.
TEST_F(PendingSyncRepoTest, PagesOfEqualTimesAreStable) {
  // Five rows share time 500, so only their ids, which rise in insertion order, can sort them: e
  // comes first and a last.
  for (const char* snap : {"a", "b", "c", "d", "e"}) Put(Rec(1, "cloud://1/x", snap, "pending", 500));
  Put(Rec(1, "cloud://1/x", "older", "pending", 100));
  Strings paged;
  // Offsets 0, 2, 4 and 6 give e d, c b, a older, and an empty page after the end.
  for (int offset = 0; offset < 8; offset += 2) {
    for (auto& s : Snaps(repo->ListAll(bg, 2, offset))) paged.push_back(s);
  }
  EXPECT_EQ(paged, (Strings{"e", "d", "c", "b", "a", "older"}));
}

TEST_F(PendingSyncRepoTest, NullColumnsReadAsEmptyAndAbsent) {
  // Raw SQL is needed to store a NULL error text, which Create does not do here. Leaving out
  // status, retry_count and created_at also brings out the table's defaults.
  ASSERT_TRUE(db->Exec(bg,
                       "INSERT INTO pending_syncs (source_id, repo_path, snapshot_id, last_retry_at, error_msg) "
                       "VALUES (7, 'peer://1/2', 's', NULL, NULL)")
                  .ok());
  auto all = repo->ListAll(bg, 10, 0);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const PendingSync& p = (*all)[0];
  EXPECT_EQ(p.Status, "pending");
  EXPECT_EQ(p.RetryCount, 0);
  EXPECT_FALSE(p.LastRetryAt.has_value());
  EXPECT_EQ(p.ErrorMsg, "");
  // The default creation time is in microseconds but has whole-second precision, so it divides
  // evenly by 1000000.
  EXPECT_EQ(p.CreatedAt % 1000000, 0);
  EXPECT_GT(p.CreatedAt, 0);
}

TEST_F(PendingSyncRepoTest, UpdateStatusIncrementRetryAndDelete) {
  int64_t id = Put(Rec(1, "cloud://1/x", "a", "syncing", 10));
  PendingSync full = Rec(1, "cloud://1/x", "b", "syncing", 20, "write: no space left on device");
  full.ErrorKind = "no_space";
  // A second row with its own error kind serves as a control: changes to the first must not reach
  // it.
  int64_t other = Put(full);
  EXPECT_EQ(Get(other).ErrorKind, "no_space");

  // Clock readings on both sides of the calls bound the stored retry time without needing an exact
  // value.
  const int64_t before = base::Now().UnixMicro();
  ASSERT_TRUE(repo->IncrementRetry(bg, id, "timeout", "unreachable").ok());
  ASSERT_TRUE(repo->IncrementRetry(bg, id, "timeout again", "auth").ok());
  const int64_t after = base::Now().UnixMicro();
  PendingSync p = Get(id);
  EXPECT_EQ(p.Status, "pending");
  EXPECT_EQ(p.RetryCount, 2);
  EXPECT_EQ(p.ErrorMsg, "timeout again");
  EXPECT_EQ(p.ErrorKind, "auth");  // the last failure's kind
  ASSERT_TRUE(p.LastRetryAt.has_value());
  EXPECT_GE(*p.LastRetryAt, before);
  EXPECT_LE(*p.LastRetryAt, after);
  EXPECT_EQ(Get(other).RetryCount, 0);  // only that row

  // The omitted error kind defaults to empty, which must wipe the stored "no_space".
  ASSERT_TRUE(repo->UpdateStatus(bg, other, "complete", "").ok());
  EXPECT_EQ(Get(other).Status, "complete");
  EXPECT_EQ(Get(other).ErrorKind, "");
  EXPECT_EQ(Get(id).Status, "pending");
  // A retry armed again carries a note, no failure: its kind goes.
  auto armed = repo->UpsertForRetry(bg, 1, "cloud://1/x", "a", "manual retry");
  ASSERT_TRUE(armed.ok()) << armed.error().message();
  EXPECT_EQ(armed->ErrorKind, "");
  ASSERT_TRUE(repo->UpdateStatus(bg, id, "pending", "dial tcp: connect: connection refused", "unreachable").ok());
  EXPECT_EQ(Get(id).ErrorKind, "unreachable");

  // Unknown ids change nothing and are no error.
  EXPECT_TRUE(repo->UpdateStatus(bg, 999, "complete", "").ok());
  EXPECT_TRUE(repo->IncrementRetry(bg, 999, "x").ok());
  EXPECT_TRUE(repo->Delete(bg, 999).ok());

  ASSERT_TRUE(repo->Delete(bg, id).ok());
  EXPECT_FALSE(repo->GetByID(bg, id).ok());
  EXPECT_EQ(*repo->Count(bg), 1);
}

TEST_F(PendingSyncRepoTest, UpsertForRetryInsertsOrResetsKeepingIdentity) {
  int64_t id = Put(Rec(1, "cloud://1/x", "snap", "abandoned", 12345, "old"));
  // Set by SQL so that the reset has a known count and time to clear.
  ASSERT_TRUE(db->Exec(bg, "UPDATE pending_syncs SET retry_count = 5, last_retry_at = 777 WHERE id = ?", {id}).ok());

  auto reset = repo->UpsertForRetry(bg, 1, "cloud://1/x", "snap", "new error");
  ASSERT_TRUE(reset.ok());
  // The old creation time 12345 must survive, while the status and error are new. The retry fields
  // of the expected record are at their defaults, which checks that 5 and 777 are gone.
  PendingSync want = Rec(1, "cloud://1/x", "snap", "pending", 12345, "new error");
  want.ID = id;
  EXPECT_EQ(*reset, want);
  EXPECT_EQ(Get(id), want);

  // Rounded down to a whole second, because the default creation time is too: at 7300000 the row
  // would get 7000000, which is below an unrounded reading.
  const int64_t before_s = base::Now().UnixMicro() / 1000000 * 1000000;
  // The path differs only in case, so it is another key and must add a row, not reset the first.
  auto fresh = repo->UpsertForRetry(bg, 1, "cloud://1/X", "snap", "first");
  const int64_t after = base::Now().UnixMicro();
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->ID, id);
  EXPECT_GT(fresh->ID, 0);
  EXPECT_EQ(fresh->Status, "pending");
  EXPECT_EQ(fresh->RetryCount, 0);
  EXPECT_FALSE(fresh->LastRetryAt.has_value());
  EXPECT_EQ(fresh->ErrorMsg, "first");
  EXPECT_EQ(fresh->CreatedAt % 1000000, 0);
  EXPECT_GE(fresh->CreatedAt, before_s);
  EXPECT_LE(fresh->CreatedAt, after);
  EXPECT_EQ(Get(fresh->ID), *fresh);
  EXPECT_EQ(*repo->Count(bg), 2);
}

TEST_F(PendingSyncRepoTest, ErrorsAreWrappedPerOperation) {
  // With the table gone, each statement fails while the database itself stays open.
  ASSERT_TRUE(db->Exec(bg, "DROP TABLE pending_syncs").ok());
  // Generic, so that it takes both a Status and a Result of any type.
  auto msg = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  PendingSync p = Rec(1, "x", "s", "pending", 1);
  struct Case {
    std::string got, prefix;
  } cases[] = {
      {msg(repo->Create(bg, &p)), "pending_sync create: "},
      {msg(repo->GetByID(bg, 1)), "pending_sync get by id: "},
      {msg(repo->ListByStatus(bg, "pending", 1)), "pending_sync list by status: "},
      {msg(repo->ListBySource(bg, 1)), "pending_sync list by source: "},
      {msg(repo->ListByRepo(bg, "x")), "pending_sync list by repo: "},
      {msg(repo->ListAll(bg, 1, 0)), "pending_sync list all: "},
      {msg(repo->UpdateStatus(bg, 1, "complete", "")), "pending_sync update status: "},
      {msg(repo->IncrementRetry(bg, 1, "e")), "pending_sync increment retry: "},
      {msg(repo->UpsertForRetry(bg, 1, "x", "s", "e")), "pending_sync upsert for retry: "},
      {msg(repo->Delete(bg, 1)), "pending_sync delete: "},
      {msg(repo->CountByStatus(bg, "pending")), "pending_sync count by status: "},
      {msg(repo->Count(bg)), "pending_sync count: "},
  };
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with the prefix.
  for (const auto& c : cases) EXPECT_EQ(c.got.rfind(c.prefix, 0), 0u) << c.got;
}

}  // namespace
}  // namespace tarnel::sqlite
