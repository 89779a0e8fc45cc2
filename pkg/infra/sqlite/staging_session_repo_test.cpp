/*
 * Exercises the staging session repository against a real SQLite file with the migrations applied,
 * mostly by writing rows through the repository and reading them back. Direct SQL serves only to
 * insert a row with column defaults and to drop the table to force an error. Times are small plain
 * integers passed in by the tests, so the selection rules can be checked exactly at their
 * boundaries without waiting on a clock.
 */
#include "pkg/infra/sqlite/staging_session_repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// Fields not set here keep the defaults of StagingSession, so tests change only what they are
// about. MaxRetries of 3 is the limit that the retry selection test counts against.
StagingSession StagedSession(const std::string& id, const std::string& status, int64_t staged_at) {
  StagingSession s;
  s.ID = id;
  s.SourceID = 7;
  s.SourceName = "docs";
  s.Status = status;
  s.Trigger = "api";
  s.Message = "push";
  s.StagedAt = staged_at;
  s.MaxRetries = 3;
  s.StagingDir = "/data/staging/" + id;
  return s;
}

// Keeps the order of the result, so comparisons also check the sorting. A failed query is recorded
// as a test failure before the empty list is returned, so it cannot pass for a query that matched
// nothing.
std::vector<std::string> Ids(const base::Result<std::vector<StagingSession>>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& s : *r) out.push_back(s.ID);
  return out;
}

using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so rows do not carry over. The migrations must
// run before the repository is used. dir is declared first and therefore destroyed last, after the
// fixture has let go of the database inside it.
class StagingSessionRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    repo = NewStagingSessionRepo(db);
  }
  // A failed ASSERT returns only from Put, not from the calling test, so the id is printed to show
  // which insert went wrong.
  void Put(const StagingSession& s) { ASSERT_TRUE(repo->CreateSession(bg, s).ok()) << s.ID; }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<StagingSessionRepo> repo;
};

TEST_F(StagingSessionRepoTest, CreateGetUpdateDelete) {
  StagingSession s = StagedSession("a", "staged", 100);
  s.StartedAt = 5;  // not written at creation
  s.FileCount = 2;
  s.TotalBytes = 30;
  s.ErrorMessage = "none";
  Put(s);
  // Reuses the id with a staging time of 1. The read that follows still expects 100, which shows
  // that the rejected insert did not alter the first row.
  auto dup = repo->CreateSession(bg, StagedSession("a", "staged", 1));
  EXPECT_FALSE(dup.ok());

  auto got = repo->GetSession(bg, "a");
  ASSERT_TRUE(got.ok());
  StagingSession want = s;
  want.StartedAt = 0;
  EXPECT_EQ(*got, want);

  // Changes all fields but the ID, so the comparison below separates the columns UpdateSession
  // writes from those it leaves alone.
  StagingSession up = *got;
  up.Status = "completed";
  up.StartedAt = 110;
  up.FinishedAt = 120;
  up.FileCount = 9;
  up.TotalBytes = 900;
  up.RetryCount = 1;
  up.MaxRetries = 5;
  up.NextRetryAt = 130;
  up.ErrorMessage = "e";
  up.StagingDir = "/elsewhere";
  up.SourceID = 8;
  up.SourceName = "changed";
  up.Trigger = "cli";
  up.Message = "changed";
  up.StagedAt = 1;
  ASSERT_TRUE(repo->UpdateSession(bg, up).ok());
  got = repo->GetSession(bg, "a");
  ASSERT_TRUE(got.ok());
  want = up;  // the creation fields stay as first written
  want.SourceID = 7;
  want.SourceName = "docs";
  want.Trigger = "api";
  want.Message = "push";
  want.StagedAt = 100;
  EXPECT_EQ(*got, want);

  ASSERT_TRUE(repo->UpdateSession(bg, StagedSession("nobody", "failed", 1)).ok());
  ASSERT_TRUE(repo->DeleteSession(bg, "a").ok());
  ASSERT_TRUE(repo->DeleteSession(bg, "a").ok());  // an unknown id is no error
  auto gone = repo->GetSession(bg, "a");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "staging session a not found");
}

TEST_F(StagingSessionRepoTest, PendingAndRetryableSelection) {
  Put(StagedSession("staged-now", "staged", 30));
  Put(StagedSession("failed", "failed", 5));
  Put(StagedSession("running", "running", 6));
  // Staged earliest, at 10, but not due until 500, so it moves from absent to first place in the
  // pending list as now advances.
  StagingSession later = StagedSession("retry-later", "staged", 10);
  later.RetryCount = 1;
  later.NextRetryAt = 500;
  Put(later);
  StagingSession due = StagedSession("retry-due", "staged", 40);
  due.RetryCount = 2;
  due.NextRetryAt = 200;
  Put(due);
  StagingSession spent = StagedSession("retry-spent", "staged", 50);
  spent.RetryCount = 3;  // reached max_retries
  spent.NextRetryAt = 100;
  Put(spent);
  StagingSession never = StagedSession("never-retried", "staged", 60);
  never.NextRetryAt = 100;  // retry time but no retry counted
  Put(never);
  // A row with the table's default status.
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO staging_sessions (id, source_id, staged_at) VALUES ('defaulted', 7, 20)").ok());

  // At 300 the status rule drops "failed" and "running", and the retry time of 500 drops
  // "retry-later". The rest follow staging times 20, 30, 40, 50 and 60.
  EXPECT_EQ(Ids(repo->ListPendingSessions(bg, 300, 100)),
            (Strings{"defaulted", "staged-now", "retry-due", "retry-spent", "never-retried"}));
  EXPECT_EQ(Ids(repo->ListPendingSessions(bg, 300, 2)), (Strings{"defaulted", "staged-now"}));
  // now equals the retry time of "retry-later", which shows that the bound is inclusive.
  EXPECT_EQ(Ids(repo->ListPendingSessions(bg, 500, 100)),
            (Strings{"retry-later", "defaulted", "staged-now", "retry-due", "retry-spent", "never-retried"}));

  EXPECT_EQ(Ids(repo->ListRetryableSessions(bg, 300, 100)), (Strings{"retry-due"}));
  // Sorted by retry time, 200 before 500, although "retry-later" was staged first.
  EXPECT_EQ(Ids(repo->ListRetryableSessions(bg, 500, 100)), (Strings{"retry-due", "retry-later"}));
  // One short of 200, "retry-due" is not due yet. "retry-spent" and "never-retried" were due at
  // 100, so only their retry counts keep them out.
  EXPECT_TRUE(Ids(repo->ListRetryableSessions(bg, 199, 100)).empty());
}

TEST_F(StagingSessionRepoTest, FinishedSessionsBeforeCutoff) {
  struct Row {
    const char* id;
    const char* status;
    int64_t finished;
  } rows[] = {
      {"done-old", "completed", 100}, {"failed-old", "failed", 50}, {"done-new", "completed", 1000},
      {"done-unset", "completed", 0}, {"staged", "staged", 10},
  };
  for (const auto& r : rows) {
    StagingSession s = StagedSession(r.id, r.status, 1);
    Put(s);
    // Takes a second step because CreateSession does not write the finish time.
    s.FinishedAt = r.finished;
    ASSERT_TRUE(repo->UpdateSession(bg, s).ok());
  }
  // "done-new" finished too late, "done-unset" has no finish time, and "staged" has an early one
  // but the wrong status.
  EXPECT_EQ(Ids(repo->ListFinishedSessions(bg, 500, 100)), (Strings{"failed-old", "done-old"}));
  EXPECT_EQ(Ids(repo->ListFinishedSessions(bg, 100, 100)), (Strings{"failed-old"}));  // strictly before
  // Three rows lie before 5000; the limit applies after sorting, so the one that finished at 50
  // remains.
  EXPECT_EQ(Ids(repo->ListFinishedSessions(bg, 5000, 1)), (Strings{"failed-old"}));
}

TEST_F(StagingSessionRepoTest, AppendFilesOnlyWhileStaged) {
  Put(StagedSession("s", "staged", 1));
  Put(StagedSession("r", "running", 1));
  Put(StagedSession("c", "completed", 1));
  ASSERT_TRUE(repo->AppendFiles(bg, "s", 2, 200).ok());
  ASSERT_TRUE(repo->AppendFiles(bg, "s", 3, 300).ok());
  ASSERT_TRUE(repo->AppendFiles(bg, "r", 1, 1).ok());
  ASSERT_TRUE(repo->AppendFiles(bg, "c", 1, 1).ok());
  ASSERT_TRUE(repo->AppendFiles(bg, "missing", 1, 1).ok());
  EXPECT_EQ(repo->GetSession(bg, "s")->FileCount, 5);
  EXPECT_EQ(repo->GetSession(bg, "s")->TotalBytes, 500);
  EXPECT_EQ(repo->GetSession(bg, "r")->FileCount, 0);
  EXPECT_EQ(repo->GetSession(bg, "c")->TotalBytes, 0);

  // Concurrent appends add inside the statement and lose nothing.
  std::vector<std::thread> ts;
  // Four threads make ten appends each, so 40 files and 400 bytes join the earlier 5 and 500,
  // giving 45 and 900.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 10; ++j) EXPECT_TRUE(repo->AppendFiles(bg, "s", 1, 10).ok());
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(repo->GetSession(bg, "s")->FileCount, 45);
  EXPECT_EQ(repo->GetSession(bg, "s")->TotalBytes, 900);
}

TEST_F(StagingSessionRepoTest, AppendFilesFailureNamesTheSession) {
  // Dropping the table makes the UPDATE itself fail, unlike an unknown id, which succeeds.
  ASSERT_TRUE(db->Exec(bg, "DROP TABLE staging_sessions").ok());
  auto st = repo->AppendFiles(bg, "abc", 1, 1);
  ASSERT_FALSE(st.ok());
  // rfind from position 0 matches only at the start, so the test fixes the prefix and leaves the
  // database's own wording open.
  EXPECT_EQ(st.error().message().rfind("append files to session abc: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace tarnel::sqlite
