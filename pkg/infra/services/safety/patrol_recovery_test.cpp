// Pending-sync recovery: one pass over a table of target and entry states,
// each read back from the stored rows; the try-lock; the first pass's age;
// the manual retries with their checks, their queue and Stop.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/infra/services/safety/testing/patrol_fixture.h"

namespace tarnel::safety {
namespace {

using testing::PatrolFixture;

// Plants targets and entries in chosen states, runs a recovery pass or a manual retry, and
// compares the stored rows and the recorded retry calls with what is expected. Uploads are played
// by the fixture's retry object, which records calls, can answer with scripted errors and can hold
// a call open, so tests can look at the service while a retry is running. It does not touch target
// rows. A test that holds calls must release them, or stop the service, before it waits for the
// retry to end.
class PatrolRecoveryTest : public PatrolFixture {
 public:
  // A stored entry with the columns a case needs; answers its id.
  int64_t Entry(int64_t sourceID, const std::string& repo, const std::string& ts, const std::string& status,
                int64_t retries, std::optional<int64_t> lastRetryAt, std::optional<int64_t> createdAt = {}) {
    // The upsert makes the row and SetEntry then overwrites its state. The text "upload failed"
    // stays until the patrol writes another one, so finding it later shows that the pass left the
    // message alone.
    auto e = pending->UpsertForRetry(ctx, sourceID, repo, ts, "upload failed");
    EXPECT_TRUE(e.ok());
    SetEntry(e->ID, status, retries, lastRetryAt);
    // Set by SQL because the upsert takes no creation time. The staleness cases need it, as they
    // plant a syncing entry without a last retry.
    if (createdAt) {
      EXPECT_TRUE(db.db->Exec(ctx, "UPDATE pending_syncs SET created_at = ? WHERE id = ?", {*createdAt, e->ID}).ok());
    }
    return e->ID;
  }
  // A snapshot with a target in repo at the time in microseconds.
  void TargetAt(int64_t sourceID, const std::string& repo, int64_t micros, const std::string& status) {
    snapshot::Snapshot s;
    s.SourceID = sourceID;
    s.Timestamp = micros;
    s.Status = "complete";
    s.CreatedAt = micros;
    ASSERT_TRUE(snapshots->Create(ctx, &s).ok());
    snapshot::SnapshotTarget t;
    t.SourceID = sourceID;
    t.RepoPath = repo;
    t.SnapshotTime = micros;
    t.Status = status;
    // The row's creation time is the clock's now, not the snapshot time, so a planted upload
    // counts as just begun even though its snapshot dates from 2023.
    t.CreatedAt = clock->Now().UnixMicro();
    ASSERT_TRUE(snapshots->UpsertTarget(ctx, t).ok());
    ASSERT_TRUE(snapshots->UpdateTargetStatus(ctx, sourceID, repo, micros, status).ok());
  }
  // Answers the first entry of that repository, which is enough where a test plants at most one
  // entry per repository.
  std::optional<sync::PendingSync> EntryOf(const std::string& repo) {
    for (auto& e : Entries()) {
      if (e.RepoPath == repo) return e;
    }
    return std::nullopt;
  }
  size_t RetriesOf(const std::string& repo) {
    size_t n = 0;
    for (const auto& c : retry.Calls()) n += c.repo == repo;
    return n;
  }
};

// The same instant in the two forms used by the patrol: microseconds for targets, text in whole
// seconds for entries. They must stay equal, or entries no longer cover their targets.
constexpr int64_t kT = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z
constexpr const char* kTS = "2023-11-14T22:13:20Z";

// Plants every case first and then runs a single pass over them together. Own sources and
// repositories keep the cases apart. The 21 cases and the extra entry stay below the 50 pending
// entries one pass examines; a table grown past that would leave some of them unvisited.
TEST_F(PatrolRecoveryTest, OnePassOverTargetAndEntryStates) {
  struct Case {
    std::string name;
    std::function<void(PatrolRecoveryTest&, int64_t src, const std::string& repo)> plant;
    std::string wantEntry;  // status, "" for no entry
    int64_t wantRetries;
    std::string wantError;
    size_t wantCalls;
    std::string wantTarget;  // status of the target at kT, "" when none is planted
  };
  // Its target still reads "failed" after a successful retry, because the fake retry answers OK
  // without updating the target as the real uploader does.
  auto failedTarget = [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
    t.TargetAt(src, repo, kT, "failed");
  };
  auto entry = [](std::string status, int64_t retries, std::optional<int> minutesAgo) {
    // Copies its captures, since the planter runs after entry() has returned. The minutes are
    // turned into a time when the case is planted, against the fixture's clock.
    return [=](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
      std::optional<int64_t> last;
      if (minutesAgo) last = t.MinutesAgo(*minutesAgo);
      t.Entry(src, repo, kTS, status, retries, last);
    };
  };
  // Chains two planters in order. Captured by copy, they remain usable inside the std::function of
  // the table.
  auto both = [](auto a, auto b) {
    return [=](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
      a(t, src, repo);
      b(t, src, repo);
    };
  };
  const std::vector<Case> cases = {
      {"failed target without entry gets one and its retry", failedTarget, "complete", 0, "", 1, "failed"},
      {"covered by a pending entry", both(failedTarget, entry("pending", 1, 0)), "pending", 1, "upload failed", 0,
       "failed"},
      {"covered by a complete entry", both(failedTarget, entry("complete", 0, {})), "complete", 0, "upload failed", 0,
       "failed"},
      {"abandoned 59 min ago stays", both(failedTarget, entry("abandoned", 5, 59)), "abandoned", 5, "upload failed", 0,
       "failed"},
      {"abandoned 61 min ago is re-armed and retried", both(failedTarget, entry("abandoned", 5, 61)), "complete", 0, "",
       1, "failed"},
      {"superseded by a snapshot in a later second",
       [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
         // One full second later: 1'700'000'000 is less than 1'700'000'001, so the failed target
         // is superseded and gets neither entry nor retry.
         t.TargetAt(src, repo, kT, "failed");
         t.TargetAt(src, repo, kT + 1'000'000, "complete");
       },
       "", 0, "", 0, "superseded"},
      {"a newer snapshot in the same second supersedes nothing",
       [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
         // Half a second later falls into the same whole second, 1'700'000'000, so the failed
         // target is retried as if it were the newest.
         t.TargetAt(src, repo, kT, "failed");
         t.TargetAt(src, repo, kT + 500'000, "complete");
       },
       "complete", 0, "", 1, "failed"},
      {"superseded pending entry is closed",
       [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
         // No failed target is planted, so the entry can only be closed by the check in the loop
         // over pending entries.
         t.TargetAt(src, repo, kT + 5'000'000, "complete");
         t.Entry(src, repo, kTS, "pending", 0, {});
       },
       "complete", 0, "superseded by a newer snapshot", 0, ""},
      {"stale syncing entry is reset and retried",
       [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
         // The case needs two steps of one pass: the entry is 31 minutes old and set back to
         // pending, and with count 0 it is then due at once.
         t.Entry(src, repo, kTS, "syncing", 0, {}, t.MinutesAgo(31));
       },
       "complete", 0, "", 1, ""},
      {"young syncing entry is left",
       [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
         // Two minutes younger than the case before, which places the limit for staleness between
         // 29 and 31 minutes.
         t.Entry(src, repo, kTS, "syncing", 0, {}, t.MinutesAgo(29));
       },
       "syncing", 0, "upload failed", 0, ""},
      {"count 1, 30 s ago: backing off",
       [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
         // Computed by hand because entry() takes whole minutes and this wait is one minute long.
         t.Entry(src, repo, kTS, "pending", 1, t.clock->Now().Add(-std::chrono::seconds(30)).UnixMicro());
       },
       "pending", 1, "upload failed", 0, ""},
      {"count 1, 2 min ago: retried", entry("pending", 1, 2), "complete", 1, "", 1, ""},
      {"count 2, 4 min ago: backing off", entry("pending", 2, 4), "pending", 2, "upload failed", 0, ""},
      {"count 2, 6 min ago: retried", entry("pending", 2, 6), "complete", 2, "", 1, ""},
      {"count 3, 14 min ago: backing off", entry("pending", 3, 14), "pending", 3, "upload failed", 0, ""},
      {"count 3, 16 min ago: retried", entry("pending", 3, 16), "complete", 3, "", 1, ""},
      {"count 4, 59 min ago: backing off", entry("pending", 4, 59), "pending", 4, "upload failed", 0, ""},
      {"count 4, 61 min ago: retried", entry("pending", 4, 61), "complete", 4, "", 1, ""},
      {"count 7 waits 60 min", entry("pending", 7, 59), "pending", 7, "upload failed", 0, ""},
      {"count 5 is abandoned without a retry", entry("pending", 5, 61), "abandoned", 5, "max retries exceeded", 0, ""},
      {"paused repository is left alone",
       [](PatrolRecoveryTest& t, int64_t src, const std::string& repo) {
         // With count 4 and a last try 120 minutes ago the 60-minute wait is long over, so the
         // pause alone keeps this entry from being retried.
         ASSERT_TRUE(t.syncs->Pause(t.ctx, src, repo).ok());
         t.Entry(src, repo, kTS, "pending", 4, t.MinutesAgo(120));
       },
       "pending", 4, "upload failed", 0, ""},
  };
  std::vector<std::pair<int64_t, std::string>> planted;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string repo = "cloud://9/case" + std::to_string(i);
    auto src = AddSource("s" + std::to_string(i), {Folder("l" + std::to_string(i)), repo});
    cases[i].plant(*this, src.ID, repo);
    planted.emplace_back(src.ID, repo);
  }
  // A deleted source's entry.
  Entry(987654, "cloud://9/gone", kTS, "pending", 0, {});

  Service().recoverPendingSyncs(ctx);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // planted was filled in table order, so index i belongs to the same case in both.
    const auto& [srcID, repo] = planted[i];
    auto e = EntryOf(repo);
    if (cases[i].wantEntry.empty()) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->Status, cases[i].wantEntry);
      EXPECT_EQ(e->RetryCount, cases[i].wantRetries);
      EXPECT_EQ(e->ErrorMsg, cases[i].wantError);
    }
    // Checked apart from the status, because an entry can end as complete without an upload, as a
    // superseded one does.
    EXPECT_EQ(RetriesOf(repo), cases[i].wantCalls);
    // TargetStatus takes seconds while the targets are planted in microseconds, hence the
    // division.
    if (!cases[i].wantTarget.empty()) EXPECT_EQ(TargetStatus(srcID, repo, kT / 1'000'000), cases[i].wantTarget);
  }
  auto gone = EntryOf("cloud://9/gone");
  ASSERT_TRUE(gone.has_value());
  // Source 987654 was never added, so its entry is given up on the first try instead of being kept
  // for later passes.
  EXPECT_EQ(gone->Status, "abandoned");
  EXPECT_EQ(gone->ErrorMsg, "source not found");
}

// Also shows that a peer repository takes the same path as a cloud one. The stored LastRetryAt
// matters because the next wait is counted from it.
TEST_F(PatrolRecoveryTest, AFailedRetryCountsAndBacksOff) {
  auto src = AddSource("docs", {Folder("l"), "peer://3/7"});
  Entry(src.ID, "peer://3/7", kTS, "pending", 0, {});
  retry.script = {base::Error("remote unreachable")};
  Service().recoverPendingSyncs(ctx);
  auto e = EntryOf("peer://3/7");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, "pending");
  EXPECT_EQ(e->RetryCount, 1);
  EXPECT_EQ(e->ErrorMsg, "remote unreachable");
  ASSERT_TRUE(e->LastRetryAt.has_value());
}

TEST_F(PatrolRecoveryTest, TwoPassesAtOnceRunOne) {
  auto src = AddSource("docs", {Folder("l"), "cloud://9/x"});
  Entry(src.ID, "cloud://9/x", kTS, "pending", 0, {});
  // Holding the retry keeps the first pass inside its upload, and so keeps pendingRecoverMu locked
  // for as long as the test needs.
  retry.Hold();
  std::thread first([&] { Service().recoverPendingSyncs(ctx); });
  // Waiting for the call proves that the first pass has the lock. Without it the second pass might
  // get there first.
  ASSERT_TRUE(retry.WaitCalls(1));
  base::testing::CaptureLog log;
  Service().recoverPendingSyncs(ctx);  // returns at once: the first holds the lock
  // A pass that found work would write log lines with this prefix, so none at all shows that the
  // second call left before doing anything. It also has to return before Release, or the test
  // would hang.
  EXPECT_EQ(log.Count("recoverPendingSyncs"), 0u);
  retry.Release();
  first.join();
  EXPECT_EQ(retry.Calls().size(), 1u);
}

// Two uploads are in syncing, one begun an hour ago and one just now. With a first-pass age of 5
// minutes, just the older one may be reset, as the newer one could belong to this process.
TEST_F(PatrolRecoveryTest, FirstPassResetsOnlyUploadsOlderThanTheProcess) {
  auto src = AddSource("docs", {Folder("l"), "cloud://9/old", "cloud://9/new"});
  TargetAt(src.ID, "cloud://9/old", kT, "syncing");
  TargetAt(src.ID, "cloud://9/new", kT + 1'000'000, "syncing");
  // Moves the row's creation time back rather than its snapshot time, since it is the start of the
  // upload that decides whether it is stuck.
  ASSERT_TRUE(db.db
                  ->Exec(ctx, "UPDATE snapshot_targets SET created_at = ? WHERE repo_path = ?",
                         {base::Now().Add(-std::chrono::hours(1)).UnixMicro(), "cloud://9/old"})
                  .ok());
  auto d = Deps();
  // This process started 5 minutes ago; the "new" upload began after that.
  d.firstPassStuckAge = [] { return base::Duration(std::chrono::minutes(5)); };
  // Without a retry function the pass cannot upload, so the new entry stays in pending, where the
  // test can see it.
  d.cloudSyncRetryFn = nullptr;
  svc = NewPatrolService(std::move(d));
  svc->recoverPendingSyncs(ctx);
  // The reset writes "error" to the target, and the entry checked below is made from that reset.
  EXPECT_EQ(TargetStatus(src.ID, "cloud://9/old", kT / 1'000'000), "error");
  EXPECT_EQ(TargetStatus(src.ID, "cloud://9/new", kT / 1'000'000 + 1), "syncing");
  auto e = EntryOf("cloud://9/old");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, "pending");  // no retry function: it waits
  EXPECT_FALSE(EntryOf("cloud://9/new").has_value());
}

// Checks refusals first, then the limits on how much is queued and how much runs together, and
// last a single retry over an existing entry.
TEST_F(PatrolRecoveryTest, ManualRetriesAreCheckedQueuedAndBounded) {
  auto src = AddSource("docs", {Folder("l"), "cloud://9/x"});
  struct Bad {
    std::string repo, ts, want;
  };
  // One case per check: a local folder of the source, a remote repository the source does not
  // have, and a time that does not parse.
  const std::vector<Bad> bad = {
      {Folder("l"), kTS, base::Format("repository %s is not a remote repository of source %d", Folder("l"), src.ID)},
      {"cloud://9/other", kTS,
       base::Format("repository cloud://9/other is not a remote repository of source %d", src.ID)},
      {"cloud://9/x", "yesterday", R"(invalid snapshot timestamp "yesterday")"},
  };
  for (const auto& b : bad) {
    auto r = Service().RetrySnapshotSync(ctx, src.ID, b.repo, b.ts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), b.want);
  }
  // Nothing may be stored for a refused request, or a later pass would pick it up.
  EXPECT_TRUE(Entries().empty());

  // 150 pending and 20 abandoned: the 100 oldest pending, then the 20
  // abandoned, never more than two at once.
  for (int i = 0; i < 170; ++i) {
    // A different second per round makes 170 separate entries. With one shared timestamp the
    // upsert would keep working on a single row.
    const std::string ts = base::Time::FromUnix(1'700'000'000 + i).UTC().FormatRFC3339();
    Entry(src.ID, "cloud://9/x", ts, i < 150 ? "pending" : "abandoned", 0, {});
  }
  // Held calls keep both workers busy while the rest waits in the queue, so a third call running
  // beside them would show in MaxRunning.
  retry.Hold();
  auto n = Service().RetryAllPendingSyncs(ctx);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 120);
  ASSERT_TRUE(retry.WaitCalls(2));
  EXPECT_EQ(retry.MaxRunning(), 2);
  retry.Release();
  // After the release the two workers drain all 120 entries, and the highest number running
  // together must still be 2.
  ASSERT_TRUE(retry.WaitCalls(120));
  EXPECT_EQ(retry.MaxRunning(), 2);

  // This is the time of round 0, which already has a row, so the request re-arms that row and
  // answers it as pending with count 0.
  auto one = Service().RetrySnapshotSync(ctx, src.ID, "cloud://9/x", "2023-11-14T22:13:20Z");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->Status, "pending");
  EXPECT_EQ(one->RetryCount, 0);
}

// Stop has to cancel the running manual retry and wait for its worker, which then still records
// the result.
TEST_F(PatrolRecoveryTest, StopEndsAndWaitsForManualRetries) {
  auto src = AddSource("docs", {Folder("l"), "cloud://9/x"});
  retry.Hold();
  auto r = Service().RetrySnapshotSync(ctx, src.ID, "cloud://9/x", kTS);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(retry.WaitCalls(1));
  // The held call is never released, so it can end only through the cancelled context. Running()
  // at 0 right afterwards shows that Stop waited for it.
  Service().Stop();
  EXPECT_EQ(retry.Running(), 0);
  // The cancelled retry counts as a failed one.
  auto e = EntryOf("cloud://9/x");
  ASSERT_TRUE(e);
  // The count reached the store although the service context was already cancelled, because the
  // result is written under a background context.
  EXPECT_EQ(e->RetryCount, 1);
  EXPECT_EQ(e->Status, "pending");
}

// Covers the refusals of a manual retry by id, for a complete entry and an unknown id, and of a
// service built without a retry function.
TEST_F(PatrolRecoveryTest, ManualRetryAnswersForStatesAndMissingParts) {
  auto src = AddSource("docs", {Folder("l"), "cloud://9/x"});
  const int64_t done = Entry(src.ID, "cloud://9/x", kTS, "complete", 0, {});
  auto st = Service().RetryPendingSync(ctx, done);
  EXPECT_EQ(st.message(), base::Format("pending sync %d is in status complete, cannot retry (only pending/abandoned "
                                       "allowed)",
                                       done));
  st = Service().RetryPendingSync(ctx, 424242);
  // The id appears twice because the store's own message is wrapped in the service's.
  EXPECT_EQ(st.message(), "get pending sync 424242: pending sync 424242 not found");

  auto d = Deps();
  d.cloudSyncRetryFn = nullptr;
  // A second service over the same stores. The source, repository and time are valid, so the
  // missing function is the one reason left to refuse.
  auto bare = NewPatrolService(std::move(d));
  auto r = bare->RetrySnapshotSync(ctx, src.ID, "cloud://9/x", kTS);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cloud sync retry function not configured");
}

}  // namespace
}  // namespace tarnel::safety
