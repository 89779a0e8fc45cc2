/*
 * Exercises the sync job queue against a real migrated database file: storing and reading records,
 * listing, status changes, claiming and recovery. Most tests add jobs through the repository and
 * read them back by id, while plain SQL is used for bulk rows and for rows the repository cannot
 * read. The last test opens the same file through several handles and lets many threads claim at
 * once, counting in a shared map how often each job was handed out.
 */
#include "pkg/infra/sqlite/sync_job_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using sync::SyncJob;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// Leaves status, phase and both times at the defaults of SyncJob. The claim tests rely on that
// default status being the queued one.
SyncJob Job(int64_t source, int64_t created_at, const std::string& key = "qz/ab/x.qz") {
  SyncJob j;
  j.SourceID = source;
  j.RepoPath = "cloud://1/base";
  j.BlobKey = key;
  j.CreatedAt = created_at;
  return j;
}

class SyncJobRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    repo = NewSyncJobRepo(db);
  }
  // Takes the job by value, so the id set by Create reaches the caller only through the return
  // value.
  int64_t Add(SyncJob j) {
    EXPECT_TRUE(repo->Create(bg, &j).ok());
    return j.ID;
  }
  // On a failed read this records a failure and returns a default job, so the test goes on to its
  // other checks instead of dereferencing an error.
  SyncJob Get(int64_t id) {
    auto j = repo->GetByID(bg, id);
    EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().message());
    return j.ok() ? *j : SyncJob{};
  }
  // Comes first so that it is destroyed last, after the fixture has released the repository and
  // the database.
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<SyncJobRepo> repo;
};

TEST_F(SyncJobRepoTest, CreateStoresTheRecordAsItIs) {
  // Status 3 with hand-picked times shows that Create does not stamp anything itself: 10 and 20
  // must come back unchanged.
  SyncJob full = Job(1, 0);
  full.Status = 3;
  full.Phase = 2;
  full.Retries = 4;
  full.Error = "boom";
  full.Reason = "manual";
  full.StartedAt = 10;
  full.FinishedAt = 20;
  ASSERT_TRUE(repo->Create(bg, &full).ok());
  EXPECT_GT(full.ID, 0);
  EXPECT_EQ(Get(full.ID), full);  // created_at 0 stays 0

  SyncJob bare = Job(1, 5);
  ASSERT_TRUE(repo->Create(bg, &bare).ok());
  SyncJob got = Get(bare.ID);
  EXPECT_EQ(got, bare);
  EXPECT_FALSE(got.StartedAt.has_value());
  // Only the bare job has both times NULL; the full one was stored with 10 and 20.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sync_jobs WHERE started_at IS NULL AND finished_at IS NULL"), 1);
  // The integer columns declared as text hold the numbers, not the defaults.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sync_jobs WHERE status = 'pending' OR phase = 'scan'"), 0);

  auto missing = repo->GetByID(bg, 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "sync job 999 not found");
}

TEST_F(SyncJobRepoTest, ListIsPerSourceInIdOrder) {
  // The first job has the later creation time, 300 against 100, yet it must be listed first
  // because List sorts by id.
  int64_t a = Add(Job(1, 300));
  Add(Job(2, 100));
  int64_t c = Add(Job(1, 100));
  auto jobs = repo->List(bg, 1);
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].ID, a);
  EXPECT_EQ((*jobs)[1].ID, c);
  auto none = repo->List(bg, 3);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SyncJobRepoTest, ClaimTakesTheOldestWaitingJobFirst) {
  int64_t late = Add(Job(1, 500));
  int64_t early = Add(Job(1, 100));
  int64_t zero = Add(Job(1, 0));
  // Created at 1, this finished job would be claimed second if the status were not part of the
  // selection.
  SyncJob done = Job(1, 1);
  done.Status = 2;
  Add(done);

  std::vector<int64_t> order;
  const int64_t before = base::Now().UnixMicro();
  for (int i = 0; i < 3; ++i) {
    auto j = repo->ClaimNext(bg, 0);
    ASSERT_TRUE(j.ok()) << j.error().message();
    ASSERT_TRUE(j->has_value());
    EXPECT_EQ((*j)->Status, 1);
    EXPECT_EQ((*j)->Phase, 0);
    ASSERT_TRUE((*j)->StartedAt.has_value());
    EXPECT_GE(*(*j)->StartedAt, before);
    EXPECT_EQ(Get((*j)->ID), **j);  // the row holds what the claim returned
    order.push_back((*j)->ID);
  }
  // Creation times 0, 100 and 500 give the reverse of the insertion order for the first three
  // jobs. A time of 0 sorts as the oldest, not as unset.
  EXPECT_EQ(order, (std::vector<int64_t>{zero, early, late}));

  auto empty = repo->ClaimNext(bg, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
}

TEST_F(SyncJobRepoTest, ClaimOnAnEmptyQueueChangesNothing) {
  SyncJob running = Job(1, 1);
  running.Status = 1;
  running.StartedAt = 42;
  int64_t id = Add(running);
  auto j = repo->ClaimNext(bg, 7);
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(j->has_value());
  // A running job must not be claimed again, so its start time is not stamped anew.
  EXPECT_EQ(*Get(id).StartedAt, 42);
}

TEST_F(SyncJobRepoTest, UpdateStatusStampsStartAndFinish) {
  int64_t id = Add(Job(1, 1));
  const int64_t t0 = base::Now().UnixMicro();

  // Goes from queued straight to 3, so only the finish time is set and the start stays absent.
  ASSERT_TRUE(repo->UpdateStatus(bg, id, 3, 5, "failed upload").ok());
  SyncJob j = Get(id);
  EXPECT_EQ(j.Status, 3);
  EXPECT_EQ(j.Phase, 5);
  EXPECT_EQ(j.Error, "failed upload");
  EXPECT_FALSE(j.StartedAt.has_value());
  ASSERT_TRUE(j.FinishedAt.has_value());
  EXPECT_GE(*j.FinishedAt, t0);
  const int64_t finished = *j.FinishedAt;

  ASSERT_TRUE(repo->UpdateStatus(bg, id, 1, 0, "").ok());
  j = Get(id);
  ASSERT_TRUE(j.StartedAt.has_value());
  // Equality is allowed because both calls may fall within the same microsecond.
  EXPECT_GE(*j.StartedAt, finished);
  EXPECT_EQ(*j.FinishedAt, finished);
  EXPECT_EQ(j.Error, "");
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sync_jobs WHERE error = ''"), 1);  // cleared, not NULL
  const int64_t started = *j.StartedAt;

  // Status 0 stamps neither time, so both earlier values must survive while the error text still
  // changes.
  ASSERT_TRUE(repo->UpdateStatus(bg, id, 0, 1, "again").ok());
  j = Get(id);
  EXPECT_EQ(j.Status, 0);
  EXPECT_EQ(*j.StartedAt, started);
  EXPECT_EQ(*j.FinishedAt, finished);

  ASSERT_TRUE(repo->UpdateStatus(bg, id, 4, 0, "").ok());
  EXPECT_GE(*Get(id).FinishedAt, finished);
  EXPECT_TRUE(repo->UpdateStatus(bg, 999, 2, 0, "").ok());  // unknown id: nothing to do
}

TEST_F(SyncJobRepoTest, RecoverStalledPutsRunningJobsBack) {
  // With no rows to change, recovery succeeds and reports 0.
  auto n = repo->RecoverStalled(bg);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);

  std::vector<int64_t> running;
  for (int i = 0; i < 3; ++i) {
    SyncJob j = Job(1, i);
    j.Status = 1;
    j.Phase = 4;
    j.StartedAt = 77;
    running.push_back(Add(j));
  }
  SyncJob finished = Job(1, 9);
  finished.Status = 2;
  int64_t fin = Add(finished);

  n = repo->RecoverStalled(bg);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  for (int64_t id : running) {
    SyncJob j = Get(id);
    EXPECT_EQ(j.Status, 0);
    EXPECT_EQ(j.Error, "recovered from stall");
    // Phase 4 and start time 77 survive recovery; they are replaced only when the job is claimed
    // again.
    EXPECT_EQ(j.Phase, 4);
    EXPECT_EQ(*j.StartedAt, 77);
  }
  EXPECT_EQ(Get(fin).Status, 2);
}

TEST_F(SyncJobRepoTest, ListByStatusLimitsAndOrdersByCreation) {
  // One transaction holds the 120 inserts, which spares a commit for each row.
  auto tx = db->Begin(bg);
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE((*tx)
                    ->Exec(bg,
                           "INSERT INTO sync_jobs (source_id, repo_path, blob_key, status, phase, created_at) "
                           "VALUES (1, '/r', 'k', ?, 0, ?)",
                           {i % 10 == 0 ? 2 : 0, 1000 - i})
                    .ok());
  }
  ASSERT_TRUE((*tx)->Commit().ok());
  struct Case {
    int64_t status, limit;
    size_t want;
  };
  // Limits 0 and -3 both fall back to 100, which cuts the 108 queued jobs. The 12 rows of status 2
  // stay below it, and no row has status 1.
  for (const Case& c : {Case{0, 0, 100}, Case{0, -3, 100}, Case{0, 5, 5}, Case{2, 0, 12}, Case{1, 0, 0}}) {
    auto jobs = repo->ListByStatus(bg, c.status, c.limit);
    ASSERT_TRUE(jobs.ok());
    EXPECT_EQ(jobs->size(), c.want) << c.status << " " << c.limit;
    for (size_t i = 0; i < jobs->size(); ++i) {
      EXPECT_EQ((*jobs)[i].Status, c.status);
      if (i > 0) {
        // A strict comparison works because no two rows share a creation time.
        EXPECT_LT((*jobs)[i - 1].CreatedAt, (*jobs)[i].CreatedAt);
      }
    }
  }
}

TEST_F(SyncJobRepoTest, RowsWithTextStatusCannotBeRead) {
  // Status and phase are left out, so the column defaults, which are words, fill them and
  // ReadNumber refuses the row.
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO sync_jobs (source_id, repo_path, blob_key) VALUES (1, '/r', 'k')").ok());
  auto jobs = repo->List(bg, 1);
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().message().rfind("sync job list scan: ", 0), 0u) << jobs.error().message();
  auto one = repo->GetByID(bg, 1);
  ASSERT_FALSE(one.ok());
  // A single read has no scan prefix of its own: the same bad row is reported as a failed get.
  EXPECT_EQ(one.error().message().rfind("sync job get: ", 0), 0u) << one.error().message();
}

// Many claimers on several database handles (separate connection pools) of
// one file: every job must be handed out exactly once.
TEST_F(SyncJobRepoTest, ConcurrentClaimsHandEachJobToOneClaimer) {
  constexpr int kJobs = 300;
  constexpr int kHandles = 4;
  // Sixteen threads over four handles put four threads on each handle, so claims compete both
  // within one handle and between handles.
  constexpr int kThreads = 16;
  const std::string path = dir.path().string() + "/tarnel.db";
  {
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx.ok());
    // Creation times run only from 0 to 6, so some 43 jobs share each one and claimers cannot be
    // kept apart by the sort order.
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE((*tx)
                      ->Exec(bg,
                             "INSERT INTO sync_jobs (source_id, repo_path, blob_key, status, phase, created_at) "
                             "VALUES (1, '/r', ?, 0, 0, ?)",
                             {"k" + std::to_string(i), i % 7})
                      .ok());
    }
    ASSERT_TRUE((*tx)->Commit().ok());
  }
  std::vector<std::shared_ptr<DB>> handles;
  std::vector<std::shared_ptr<SyncJobRepo>> repos;
  for (int h = 0; h < kHandles; ++h) {
    handles.push_back(OpenAt(path));
    ASSERT_NE(handles.back(), nullptr);
    repos.push_back(NewSyncJobRepo(handles.back()));
  }

  std::mutex mu;
  std::map<int64_t, int> claims;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      auto& r = *repos[t % kHandles];
      // The bound of 3000 attempts per thread ends the test with failures, not a hang, if claims
      // keep failing.
      for (int attempts = 0; attempts < 10 * kJobs; ++attempts) {
        auto j = r.ClaimNext(bg, t);
        if (!j.ok()) {
          ++failures;  // a lost claim is simply repeated
          continue;
        }
        // No jobs are added once the threads run, so an empty queue means this thread is finished.
        if (!j->has_value()) return;
        // The lock is taken only after the claim has returned. Held any earlier, it would make the
        // claims take turns and hide a double hand-out.
        std::lock_guard<std::mutex> lk(mu);
        ++claims[(*j)->ID];
      }
    });
  }
  // Releases the waiting threads together, so that early ones do not drain the queue before the
  // others exist.
  go = true;
  // After the joins the map can be read without the lock.
  for (auto& th : threads) th.join();

  EXPECT_EQ(claims.size(), static_cast<size_t>(kJobs));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << "job " << id;
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sync_jobs WHERE status = 1 AND started_at IS NOT NULL"), kJobs);
  EXPECT_EQ(failures.load(), 0);  // the write lock is taken before the read
}

}  // namespace
}  // namespace tarnel::sqlite
