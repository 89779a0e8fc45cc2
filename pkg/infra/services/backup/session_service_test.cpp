/*
 * Exercises the session service over SQLite stores in a test database, with a clock the tests move
 * by hand. The fixture stores one source and builds one service. Tests stand in for a restart
 * either by building a second service over the same stores, which holds nothing in memory, or by
 * writing running sessions straight to the store. They then read the records back to check how
 * sessions and phases end, and how recovery picks an outcome for each session left running.
 */
#include "pkg/infra/services/backup/session_service.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/session_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services {
namespace {

using namespace std::chrono_literals;
using base::testing::bg;

class SessionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.db);
    repo = sqlite::NewSessionRepo(db.db);
    snaps = sqlite::NewSnapshotRepo(db.db);
    sources = sqlite::NewSourceRepo(db.db);
    src.Path = "/data/docs";
    src.Name = "docs";
    src.Enabled = true;
    // The source must be stored first: Create takes a pointer, and src.ID, read after it, goes
    // into each session and snapshot made below.
    ASSERT_TRUE(sources->Create(bg, &src).ok());
    svc = NewSessionService(repo, snaps, sources, clock);
  }
  // A session an earlier process left running.
  session::BackupSession stale(const std::string& id, int64_t started, const std::string& trigger) {
    // Goes through the repo rather than svc, so svc does not hold the session in memory and
    // recovery must treat it as left over.
    session::BackupSession s;
    s.ID = id;
    s.SourceID = src.ID;
    s.SourceName = "docs";
    s.Status = "running";
    s.Trigger = trigger;
    s.StartedAt = started;
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value and so do not compile in
    // a function that returns one.
    EXPECT_TRUE(repo->CreateSession(bg, s).ok());
    return s;
  }
  void snapshotAt(int64_t t) {
    snapshot::Snapshot s;
    s.SourceID = src.ID;
    s.Timestamp = t;
    s.FileCount = 12;
    s.TotalSize = 3400;
    s.Status = "complete";
    ASSERT_TRUE(snaps->Create(bg, &s).ok());
  }

  testing::TestDB db;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<sqlite::SessionRepo> repo;
  std::shared_ptr<snapshot::SnapshotRepo> snaps;
  std::shared_ptr<source::SourceRepo> sources;
  source::Source src;
  std::shared_ptr<session::Service> svc;
};

TEST_F(SessionServiceTest, OpensAndClosesAcrossARestart) {
  auto s = svc->StartSession(bg, src.ID, "docs", "api");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ID, base::Format("%d_%d", clock->Now().UnixMicro(), src.ID));
  EXPECT_EQ(s->Status, "running");

  // A new service instance holds nothing in memory: it completes from the store.
  auto again = NewSessionService(repo, snaps, sources, clock);
  session::BackupSession done;
  done.SnapshotTime = 42;
  done.FinishedAt = clock->Now().UnixMicro() + 1500;
  done.DurationMs = 1;
  done.TotalFiles = 9;
  done.RepoPaths = {"/r"};
  ASSERT_TRUE(again->CompleteSession(bg, s->ID, done).ok());
  auto stored = repo->GetSession(bg, s->ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Status, "completed");
  EXPECT_EQ(stored->TotalFiles, 9);
  // The completion record leaves Trigger unset, so "api" can only come from the stored row:
  // completing must keep what the start wrote.
  EXPECT_EQ(stored->Trigger, "api");
  EXPECT_EQ(stored->RepoPaths, std::vector<std::string>{"/r"});

  auto missing = svc->FailSession(bg, "9_9", "boom", "other");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a prefix test; the text after the colon is left open.
  EXPECT_EQ(missing.error().message().rfind("session 9_9 not found: ", 0), 0u) << missing.error().message();

  // A session ID is the start time in microseconds plus the source ID. The clock stands still by
  // itself, so without this step the second session would get the ID of the first.
  clock->Advance(1ms);
  auto c = svc->StartSession(bg, src.ID, "docs", "manual");
  ASSERT_TRUE(c.ok());
  clock->Advance(2500ms);
  ASSERT_TRUE(svc->CancelSession(bg, c->ID).ok());
  auto cancelled = repo->GetSession(bg, c->ID);
  EXPECT_EQ(cancelled->Status, "cancelled");
  // CancelSession is given no times, so the duration has to come from the clock: 2500 ms since the
  // start.
  EXPECT_EQ(cancelled->DurationMs, 2500);
}

TEST_F(SessionServiceTest, PhasesFinishFromMemoryOrStoreOnce) {
  auto s = svc->StartSession(bg, src.ID, "docs", "api");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(svc->StartPhase(bg, s->ID, "scan").ok());
  // This instance did not open the phase, so it has to find it in the store.
  auto other = NewSessionService(repo, snaps, sources, clock);
  clock->Advance(40ms);
  ASSERT_TRUE(other->FinishPhase(bg, s->ID, "scan", std::string(R"({"files":3})")).ok());
  // The first finish leaves no open phase named "scan", so a repeat is an error instead of
  // overwriting the stored duration.
  auto second = other->FinishPhase(bg, s->ID, "scan", std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), base::Format("phase scan not found for session %s", s->ID));
  // Read through the instance that started the phase: it must show the finish the other instance
  // wrote, not its own older copy.
  auto got = svc->GetSession(bg, s->ID);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->Phases.size(), 1u);
  EXPECT_EQ(got->Phases[0].Status, "completed");
  EXPECT_EQ(got->Phases[0].DurationMs, 40);
}

TEST_F(SessionServiceTest, RecoveryClosesStaleSessionsByTheirSnapshot) {
  // Times are in microseconds: 7'200'000'000 is 2 h, and b, c and d start 1000, 2000 and 3000 s
  // after the only snapshot, so none of them can claim it.
  const int64_t t0 = 1'700'000'000'000'000;
  stale("a", t0, "schedule");
  snapshotAt(t0 + 7'200'000'000);  // exactly 2 h after the start: completes "a"
  stale("b", t0 + 7'200'000'000 + 1'000'000'000, "schedule");
  stale("c", t0 + 7'200'000'000 + 2'000'000'000, "schedule");
  stale("d", t0 + 7'200'000'000 + 3'000'000'000, "watch");
  stale("e", 0, "schedule");
  stale("f", t0 - 1, "watch");                               // the snapshot lies 2 h and 1 µs after its start
  auto mine = svc->StartSession(bg, src.ID, "docs", "api");  // this process's own run
  ASSERT_TRUE(mine.ok());

  auto r = svc->RecoverStaleSessions(bg);
  // Sessions a to f count; the one svc opened itself does not.
  EXPECT_EQ(r.Recovered, 6);
  // b, c and e are failed schedule runs of the same source, yet its ID comes back once; d and f
  // are watch runs and add nothing.
  EXPECT_EQ(r.Requeue, std::vector<int64_t>{src.ID}) << "a source is requeued once, never for a watch run";
  auto a = *repo->GetSession(bg, "a");
  EXPECT_EQ(a.Status, "completed");
  // The finish time is the snapshot's timestamp, not the time of recovery.
  EXPECT_EQ(a.FinishedAt, t0 + 7'200'000'000);
  EXPECT_EQ(a.TotalFiles, 12);
  for (const char* id : {"b", "c", "d", "e", "f"}) {
    auto s = *repo->GetSession(bg, id);
    EXPECT_EQ(s.Status, "failed") << id;
    EXPECT_EQ(s.ErrorMessage, "session interrupted: process restarted while backup was running") << id;
  }
  EXPECT_EQ(repo->GetSession(bg, "e")->DurationMs, 0) << "no start time: the stored duration stays";
  EXPECT_EQ(repo->GetSession(bg, mine->ID)->Status, "running");
  EXPECT_EQ((*sources->GetByID(bg, src.ID))->FileCount, 12) << "the completed session's snapshot fills the stats";
}

TEST_F(SessionServiceTest, RecoveryReadsEveryPage) {
  // Each start time differs, and no snapshot exists, so all 250 fail. Closed sessions leave the
  // "running" list while recovery works through it, so paging that skips ahead over the shrinking
  // list would miss some.
  for (int i = 0; i < 250; ++i) stale(base::Format("s%d", i), 1000 + i, "watch");
  EXPECT_EQ(svc->RecoverStaleSessions(bg).Recovered, 250);
  session::ListSessionsOptions o;
  o.Status = "running";
  EXPECT_EQ(repo->ListSessions(bg, o)->Total, 0);
}

}  // namespace
}  // namespace tarnel::services
