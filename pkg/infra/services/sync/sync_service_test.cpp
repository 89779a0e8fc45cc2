/*
 * Tests the sync-control service against real SQL stores in a temporary database, then against
 * stores that fail or are absent. SyncWorld wires one service to a pending-sync store and a job
 * store over the same handle, so a test can act through the service and check the effect with
 * plain SQL, or fill a store and read it back through the service. FailingPending replaces the
 * pending store where single reads must fail on demand. The table-driven tests name each row with
 * SCOPED_TRACE, so a failure tells which case broke.
 */
#include "pkg/infra/services/sync/sync_service.h"

#include <gtest/gtest.h>

#include "pkg/domain/sync/unimplemented.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/sync_job_repo.h"

namespace tarnel::services {
namespace {

using sync::PendingSync;

// Drops the value and keeps only success or the error, so that calls with different result types
// fit into the one Status column of a case table.
template <class R>
base::Status statusOf(const R& r) {
  return r.ok() ? base::OkStatus() : base::Status(r.error());
}

// The order of the members matters: they are initialised from top to bottom, and both stores and
// the service take t.db, so t has to come first.
struct SyncWorld {
  testing::TestDB t;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<sync::PendingSyncRepo> pending = sqlite::NewPendingSyncRepo(t.db);
  std::shared_ptr<sync::SyncJobRepo> jobs = sqlite::NewSyncJobRepo(t.db);
  std::shared_ptr<sync::Service> svc = NewSyncService(jobs, pending, t.db);

  // Counts the rows of all pairs, paused or not, which shows whether a call inserted a row or
  // updated one.
  int64_t Rows() { return t.Count("SELECT COUNT(*) FROM sync_repo_controls"); }
  // A failed read marks the test as failed and then reads as not paused, so an EXPECT_FALSE on
  // this helper cannot pass unnoticed on an error.
  bool Paused(int64_t id, const std::string& path) {
    auto p = svc->IsRepoPaused(ctx, id, path);
    EXPECT_TRUE(p.ok());
    return p.ok() && *p;
  }
};

TEST(SyncService, PauseAndResumeKeepOneRowPerPair) {
  SyncWorld w;
  const std::string path = "cloud://2/team";
  EXPECT_FALSE(w.Paused(1, path));
  EXPECT_EQ(w.Rows(), 0);
  // Pausing twice must succeed both times and leave one row, which the count below confirms; the
  // read before it created no row.
  ASSERT_TRUE(w.svc->Pause(w.ctx, 1, path).ok());
  ASSERT_TRUE(w.svc->Pause(w.ctx, 1, path).ok());
  EXPECT_TRUE(w.Paused(1, path));
  EXPECT_FALSE(w.Paused(2, path));
  EXPECT_FALSE(w.Paused(1, "cloud://2/Team"));  // paths are compared exactly
  EXPECT_EQ(w.Rows(), 1);
  // The backfill columns belong to others: a pause leaves them.
  ASSERT_TRUE(
      w.t.db->Exec(w.ctx, "UPDATE sync_repo_controls SET backfill_status = 'running', backfill_progress = 0.5").ok());
  ASSERT_TRUE(w.svc->Resume(w.ctx, 1, path).ok());
  EXPECT_FALSE(w.Paused(1, path));
  EXPECT_EQ(w.Rows(), 1);
  EXPECT_EQ(w.t.Count("SELECT COUNT(*) FROM sync_repo_controls WHERE backfill_status = 'running' AND "
                      "backfill_progress = 0.5"),
            1);
  ASSERT_TRUE(w.svc->Resume(w.ctx, 3, "/mnt/usb").ok());  // never paused: a row with 0
  EXPECT_EQ(w.Rows(), 2);
  EXPECT_FALSE(w.Paused(3, "/mnt/usb"));

  // A pair without a row still gets a status and no error. After the pause only Paused differs
  // from the defaults, so the whole struct can be compared with one that has just two fields set.
  auto st = w.svc->GetStatus(w.ctx, 4, "peer://1/2");
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->Paused);
  ASSERT_TRUE(w.svc->Pause(w.ctx, 4, "peer://1/2").ok());
  st = w.svc->GetStatus(w.ctx, 4, "peer://1/2");
  ASSERT_TRUE(st.ok());
  sync::SyncRepoStatus want;
  want.RepoPath = "peer://1/2";
  want.Paused = true;
  EXPECT_EQ(*st, want);
  // The text is compared as a whole, so the names and the order of the JSON keys are fixed here
  // too.
  EXPECT_EQ(base::JsonEncode(sync::ToJson(*st)),
            R"({"repo_path":"peer://1/2","paused":true,"queued_jobs":0,"syncing_jobs":0,"failed_jobs":0,)"
            R"("backfill_status":"","backfill_percent":0})");
}

// Source 2 has a paused repository but is not asked for, source 3 has only a resumed row, and
// source 9 has no row. None of them may appear in the map: a source with nothing paused gets no
// key, not an empty list.
TEST(SyncService, PausedListsGroupBySource) {
  SyncWorld w;
  ASSERT_TRUE(w.svc->Pause(w.ctx, 1, "cloud://1/a").ok());
  ASSERT_TRUE(w.svc->Pause(w.ctx, 1, "cloud://1/b").ok());
  ASSERT_TRUE(w.svc->Pause(w.ctx, 2, "cloud://1/a").ok());
  ASSERT_TRUE(w.svc->Resume(w.ctx, 3, "cloud://1/a").ok());
  auto one = w.svc->ListPausedRepos(w.ctx, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, (std::vector<std::string>{"cloud://1/a", "cloud://1/b"}));
  auto all = w.svc->ListAllPausedRepos(w.ctx, {1, 3, 9});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::map<int64_t, std::vector<std::string>>{{1, {"cloud://1/a", "cloud://1/b"}}}));
  auto none = w.svc->ListAllPausedRepos(w.ctx, {3, 9});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Each operation adds its own prefix to a database error, and a service built without
// collaborators answers reads with empty values while its writes fail.
TEST(SyncService, DatabaseFailuresAndNoDatabase) {
  SyncWorld w;
  ASSERT_TRUE(sqlite::Close(w.t.db).ok());
  // An empty id list reads nothing, so a closed database does not matter.
  auto empty = w.svc->ListAllPausedRepos(w.ctx, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  struct Case {
    std::string name, prefix;
    base::Status st;
  };
  // The calls run while this table is being built, after the database was closed above; the loop
  // below only looks at the saved statuses.
  const std::vector<Case> cases = {
      {"pause", "pause repo cloud://1/a for source 5: ", w.svc->Pause(w.ctx, 5, "cloud://1/a")},
      {"resume", "resume repo cloud://1/a for source 5: ", w.svc->Resume(w.ctx, 5, "cloud://1/a")},
      {"paused?", "check repo paused: ", statusOf(w.svc->IsRepoPaused(w.ctx, 5, "cloud://1/a"))},
      {"list", "list paused repos: ", statusOf(w.svc->ListPausedRepos(w.ctx, 5))},
      {"list all", "list all paused repos: ", statusOf(w.svc->ListAllPausedRepos(w.ctx, {5}))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(tc.st.ok());
    // rfind with position 0 matches only at the start, so this is a starts-with test; the rest of
    // the message comes from the database layer and is left open.
    EXPECT_EQ(tc.st.error().message().rfind(tc.prefix, 0), 0u) << tc.st.error().message();
  }
  w.t.db = nullptr;  // the fixture does not close it again

  auto bare = NewSyncService(nullptr, nullptr, nullptr);
  EXPECT_EQ(bare->Pause(w.ctx, 1, "x").error().message(), "database not available");
  EXPECT_EQ(bare->Resume(w.ctx, 1, "x").error().message(), "database not available");
  EXPECT_FALSE(*bare->IsRepoPaused(w.ctx, 1, "x"));
  EXPECT_TRUE(bare->ListPausedRepos(w.ctx, 1)->empty());
  EXPECT_TRUE(bare->ListAllPausedRepos(w.ctx, {1})->empty());
  EXPECT_TRUE(bare->ListPendingSyncs(w.ctx, 0, "", 10, 0)->Items.empty());
  EXPECT_EQ(*bare->PendingSyncsSummary(w.ctx), sync::PendingSyncSummary{});
  EXPECT_TRUE(bare->CancelAll(w.ctx, 0).ok());
}

// A listing uses one filter: a source id other than 0 wins, then a non-empty status, and only
// without both do limit and offset page through everything.
TEST(SyncService, PendingSyncListingPriorities) {
  SyncWorld w;
  // The creation times rise from t1 to t5, so the order of the returned names shows how a listing
  // sorts.
  auto add = [&](int64_t source, const std::string& ts, const char* status, int64_t created) {
    PendingSync p;
    p.SourceID = source;
    p.RepoPath = "cloud://1/r";
    p.SnapshotTimestamp = ts;
    p.Status = status;
    p.CreatedAt = created;
    EXPECT_TRUE(w.pending->Create(w.ctx, &p).ok());
  };
  add(1, "t1", sync::kPendingSyncPending, 100);
  add(2, "t2", sync::kPendingSyncPending, 200);
  add(1, "t3", sync::kPendingSyncComplete, 300);
  add(2, "t4", sync::kPendingSyncAbandoned, 400);
  add(3, "t5", sync::kPendingSyncPending, 500);
  struct Case {
    std::string name;
    int64_t source;
    std::string status;
    int limit, offset;
    std::vector<std::string> want;
  };
  // Everything, newest first, is t5, t4, t3, t2, t1, so offset 1 with limit 2 gives t4 and t3. The
  // listing by source is newest first as well and returns two rows despite limit 1, while the
  // listing by status starts with the oldest.
  const std::vector<Case> cases = {
      {"source wins over status, limit and offset", 1, "abandoned", 1, 5, {"t3", "t1"}},
      {"status ignores the offset", 0, "pending", 2, 1, {"t1", "t2"}},
      {"all with limit and offset", 0, "", 2, 1, {"t4", "t3"}},
      {"nothing", 9, "", 10, 0, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto page = w.svc->ListPendingSyncs(w.ctx, tc.source, tc.status, tc.limit, tc.offset);
    ASSERT_TRUE(page.ok());
    std::vector<std::string> got;
    for (const auto& p : page->Items) got.push_back(p.SnapshotTimestamp);
    EXPECT_EQ(got, tc.want);
    // The total covers the whole table and not the filter, so it stays 5 even for the source that
    // has no rows.
    EXPECT_EQ(page->Total, 5);
  }
  auto sum = w.svc->PendingSyncsSummary(w.ctx);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(base::JsonEncode(sync::ToJson(*sum)), R"({"pending":3,"syncing":0,"complete":1,"abandoned":1,"total":5})");
}

// A store whose listings or counts fail.
class FailingPending : public sync::UnimplementedPendingSyncRepo {
 public:
  bool failList = false;
  base::Result<std::vector<PendingSync>> ListAll(const base::Context&, int64_t, int64_t) override {
    if (failList) return base::Error("pending_sync list all: disk I/O error");
    return std::vector<PendingSync>{PendingSync{.ID = 1}};
  }
  // Only the count for the syncing status fails, so the summary test can tell a failed count from
  // the ones that worked.
  base::Result<int64_t> CountByStatus(const base::Context&, const sync::PendingSyncStatus& s) override {
    if (s == sync::kPendingSyncSyncing) return base::Error("pending_sync count by status: locked");
    return int64_t{2};
  }
};

// The test keeps the store under its concrete type, so it can switch failList on while the service
// already holds the same object.
TEST(SyncService, PendingSyncStoreFailures) {
  auto store = std::make_shared<FailingPending>();
  auto svc = NewSyncService(nullptr, store, nullptr);
  const auto ctx = base::Context::Background();
  auto page = svc->ListPendingSyncs(ctx, 0, "", 10, 0);
  ASSERT_TRUE(page.ok());  // the count fails: total 0, no error
  EXPECT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Total, 0);
  store->failList = true;
  auto failed = svc->ListPendingSyncs(ctx, 0, "", 10, 0);
  ASSERT_FALSE(failed.ok());
  // A listing error comes back with its text unchanged, unlike a failed count, which only leaves
  // the total at 0.
  EXPECT_EQ(failed.error().message(), "pending_sync list all: disk I/O error");
  auto sum = svc->PendingSyncsSummary(ctx);
  ASSERT_TRUE(sum.ok());
  // The failed syncing count reads as 0 and the summary still succeeds. Total is not the sum of
  // the others, which would be 6, but a count of its own that this store does not provide.
  EXPECT_EQ(*sum, (sync::PendingSyncSummary{.Pending = 2, .Syncing = 0, .Complete = 2, .Abandoned = 2, .Total = 0}));
}

TEST(SyncService, JobsPassThroughAndNoOpsChangeNothing) {
  SyncWorld w;
  sync::SyncJob job;
  job.SourceID = 4;
  job.RepoPath = "cloud://1/r";
  job.BlobKey = "ab";
  job.CreatedAt = 10;
  ASSERT_TRUE(w.svc->Enqueue(w.ctx, &job).ok());
  // The new row's id comes back through the pointer passed to Enqueue.
  EXPECT_GT(job.ID, 0);
  auto jobs = w.svc->ListJobs(w.ctx, 4);
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).BlobKey, "ab");
  ASSERT_TRUE(w.svc->Pause(w.ctx, 4, "cloud://1/r").ok());
  // CancelAll, for all sources or for one, and StartBackfill report success but must leave the
  // pause, the backfill column and the queued job as they were, which the last three checks
  // confirm.
  EXPECT_TRUE(w.svc->CancelAll(w.ctx, 0).ok());
  EXPECT_TRUE(w.svc->CancelAll(w.ctx, 4).ok());
  EXPECT_TRUE(w.svc->StartBackfill(w.ctx, 4, "cloud://1/r").ok());
  EXPECT_TRUE(w.Paused(4, "cloud://1/r"));
  EXPECT_EQ(w.t.Count("SELECT COUNT(*) FROM sync_repo_controls WHERE backfill_status = 'none'"), 1);
  EXPECT_EQ(w.t.Count("SELECT COUNT(*) FROM sync_jobs"), 1);
}

}  // namespace
}  // namespace tarnel::services
