// The guards of a collection (deletion lock, cooldown, interval, age floor)
// on a real database and log service, and the orphan deletion over a
// scripted deleter.
#include "pkg/infra/retention/gc_guards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/infra/services/config/log_service.h"

namespace tarnel::retention {
namespace {

using base::testing::bg;
using std::chrono::hours;
using std::chrono::minutes;
using testing::Hash;
using testing::RetentionFixture;

constexpr const char* kRepo = "/srv/repo";

// Checks the guards against a real log table and a service clock that each test sets by hand.
// Backups and cleanup rows are written first and the clock is then moved ahead of real time, so a
// record gets its age without the test waiting.
class GCGuards : public RetentionFixture {
 protected:
  // The base set-up has to come first, because the log service is opened on the database in `tdb`.
  void SetUp() override {
    RetentionFixture::SetUp();
    logs = services::NewLogService(tdb.db);
  }
  void TearDown() override { logs->Close(); }
  // Builds a new service on each call, with the fixture's shared log service put into its
  // dependencies. Cleanup rows written through `logs` are therefore seen by whichever service is
  // built next.
  std::shared_ptr<RetentionService> Svc() {
    auto d = Deps();
    d.logService = logs;
    return std::make_shared<RetentionService>(bg, d);
  }
  // An enabled source whose last backup into `repo` is now (real time).
  void BackedUpNow(const std::string& cloudID, const std::string& repo) {
    const int64_t id = AddSource(cloudID, {repo});
    // A failed ASSERT returns from the enclosing function, which is why this helper returns void.
    ASSERT_TRUE(sources->UpdateLastBackupAt(bg, id).ok());
  }
  std::shared_ptr<services::logService> logs;
};

TEST_F(GCGuards, PreflightRefusesByLockCooldownAndInterval) {
  struct Case {
    std::string name;
    bool locked, backupNow, dry, skipPost, force;
    bool realRowAgo1h, dryRowAgo1h;
    std::string wantErr;  // "" runs
    bool skipped;
    std::string event;
    int64_t retryAfter = -1;  // the refusal's wait in seconds; -1: no refusal payload
  };
  const std::string lockErr = "GC blocked: ransomware lock is active -- blob deletion suspended for data protection";
  // The two waits follow from the defaults: 3480 s is the 1 h cooldown less the 2 minutes since
  // the backup, and 3 * 3600 s is the 4 h margin less the 1 h since the last collection. The
  // dry-run rows show both sides: a dry run passes the lock, and an earlier dry run does not start
  // the interval.
  const Case cases[] = {
      {"free", false, false, false, false, false, false, false, "", false, ""},
      {"lock, real run", true, false, false, false, false, false, false, lockErr, false, "ransomware_block"},
      {"lock, dry run", true, false, true, false, false, false, false, "", false, ""},
      {"backup just now", false, true, false, false, false, false, false, "GC cooldown active", true,
       "post_backup_cooldown", 3480},
      {"backup now, skip check", false, true, false, true, false, false, false, "", false, ""},
      {"backup now, force", false, true, false, false, true, false, false, "", false, ""},
      {"real gc 1 h ago", false, false, false, false, false, true, false,
       "GC interval protection: last GC was 1h0m0s ago (need 4h0m0s margin)", true, "gc_interval", 3 * 3600},
      {"real gc 1 h ago, force", false, false, false, false, true, true, false, "", false, ""},
      {"dry gc 1 h ago", false, false, false, false, false, false, true, "", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a repository of its own (/srv/repo0, /srv/repo1 and so on), so a backup or
    // cleanup row from one case cannot refuse another.
    const std::string repo = std::string(kRepo) + std::to_string(n++);
    if (c.backupNow) BackedUpNow("dev/" + std::to_string(n), repo);
    if (c.realRowAgo1h) ASSERT_TRUE(logs->WriteCleanupLog(bg, repo, "gc", 1, 1, false, "").ok());
    if (c.dryRowAgo1h) ASSERT_TRUE(logs->WriteCleanupLog(bg, repo, "gc", 1, 1, true, "").ok());
    // The cleanup rows above were written at the present time; moving the clock one hour on makes
    // them 1 h old, inside the 4 h margin.
    clock->Set(base::Now().Add(hours(1)));
    auto svc = Svc();
    if (c.locked) ASSERT_TRUE(svc->SetRansomwareLock(bg, true).ok());
    SafetyParams p = DefaultSafetyParams();
    p.DryRun = c.dry;
    p.SkipPostBackupCheck = c.skipPost;
    p.Force = c.force;
    // Replaces the hour set above, at which the cooldown would already be at its end.
    if (c.backupNow) clock->Set(base::Now().Add(minutes(2)));  // 2 min after the backup: inside the 1 h cooldown
    // Answers a pair of details and status. The 0 is also what runGCInternal passes for a local
    // repository.
    auto [res, st] = svc->gcPreflightCheck(bg, repo, 0, p);
    // Released before the checks, since a failed ASSERT would leave the test body and skip it.
    if (c.locked) ASSERT_TRUE(svc->SetRansomwareLock(bg, false).ok());
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      EXPECT_TRUE(res.Events.empty());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.wantErr), std::string::npos) << st.error().message();
    EXPECT_EQ(res.Skipped, c.skipped);
    // An ASSERT because the next line indexes the first event.
    ASSERT_EQ(res.Events.size(), 1u);
    EXPECT_EQ(res.Events[0].Type, c.event);
    // For a cooldown or interval refusal the reason repeats the error text. The lock refusal
    // leaves Skipped false, so it is not compared.
    if (c.skipped) EXPECT_EQ(res.Reason, st.error().message());
    // A refusal the caller can wait out says how long; the lock is its own
    // kind.
    const Refusal* refusal = AsRefusal(st.error());
    if (c.retryAfter < 0) {
      EXPECT_EQ(refusal, nullptr);
      EXPECT_TRUE(base::Is(st.error(), ErrDeletionLocked));
    } else {
      ASSERT_NE(refusal, nullptr);
      // The tolerance absorbs the real time that passes between writing the record and reading
      // base::Now() for the clock.
      EXPECT_NEAR(refusal->RetryAfterSeconds, c.retryAfter, 2);
    }
  }
}

// The floor is kMinPostBackupCooldown: a requested cooldown of 0 is raised to 5 minutes, so 4
// minutes after the backup is refused and 6 minutes passes.
TEST_F(GCGuards, CooldownHasAFloorOfFiveMinutesAndIgnoresDisabledSources) {
  BackedUpNow("dev/1", kRepo);
  auto svc = Svc();
  SafetyParams p = DefaultSafetyParams();
  p.PostBackupCooldown = base::Duration(0);
  // Switches the interval guard off, which leaves the cooldown as the guard under test.
  p.MarginBetweenGC = base::Duration(0);
  clock->Set(base::Now().Add(minutes(4)));
  auto [r1, st1] = svc->gcPreflightCheck(bg, kRepo, 0, p);
  ASSERT_FALSE(st1.ok()) << "a cooldown of 0 still holds for 5 minutes";
  EXPECT_NE(st1.error().message().find("need 5m0s"), std::string::npos) << st1.error().message();
  clock->Set(base::Now().Add(minutes(6)));
  EXPECT_TRUE(svc->gcPreflightCheck(bg, kRepo, 0, p).second.ok());

  auto list = sources->ListEnabled(bg);
  ASSERT_TRUE(list.ok());
  // Iterates by copy, because Update takes a pointer to a source that has been changed.
  for (auto s : *list) {
    s.Enabled = false;
    ASSERT_TRUE(sources->Update(bg, &s).ok());
  }
  // Goes back to a moment at which the enabled source would have refused, so the pass can be put
  // down to disabling it.
  clock->Set(base::Now().Add(minutes(1)));
  EXPECT_TRUE(svc->gcPreflightCheck(bg, kRepo, 0, p).second.ok()) << "a disabled source holds nothing back";
}

TEST_F(GCGuards, CloudCooldownMatchesTheBackendExactly) {
  // The text "70" begins with "7", so comparing paths by a bare prefix would wrongly hold back
  // backend 7. The second source shows that a path below the backend's root still counts for that
  // backend.
  BackedUpNow("dev/1", "cloud://70/a");
  BackedUpNow("dev/2", "cloud://8/sub");
  auto svc = Svc();
  clock->Set(base::Now().Add(minutes(1)));
  EXPECT_TRUE(svc->checkCloudPostBackupCooldown(bg, 7, hours(1)).ok()) << "backend 70 does not hold back 7";
  EXPECT_FALSE(svc->checkCloudPostBackupCooldown(bg, 70, hours(1)).ok());
  EXPECT_FALSE(svc->checkCloudPostBackupCooldown(bg, 8, hours(1)).ok());
}

TEST_F(GCGuards, IntervalLooksOnlyAtTheHundredNewestRows) {
  // Written first, so the 100 rows of the other repository below push it to place 101, out of the
  // window that is looked at. At 1 h old it would otherwise refuse under the 4 h margin.
  ASSERT_TRUE(logs->WriteCleanupLog(bg, kRepo, "gc", 1, 1, false, "").ok());
  for (int i = 0; i < 100; i++) ASSERT_TRUE(logs->WriteCleanupLog(bg, "/other", "gc", 0, 0, false, "").ok());
  clock->Set(base::Now().Add(hours(1)));
  EXPECT_TRUE(Svc()->checkGCInterval(bg, kRepo, hours(4)).ok());
  ASSERT_TRUE(logs->WriteCleanupLog(bg, kRepo, "verify", 1, 1, false, "").ok());
  EXPECT_TRUE(Svc()->checkGCInterval(bg, kRepo, hours(4)).ok()) << "only gc rows count";
  // Now a gc row of this repository is the newest of all, and the same check refuses.
  ASSERT_TRUE(logs->WriteCleanupLog(bg, kRepo, "gc", 1, 1, false, "").ok());
  EXPECT_FALSE(Svc()->checkGCInterval(bg, kRepo, hours(4)).ok());
}

TEST_F(GCGuards, UploadInFlightRaisesTheAgeFloor) {
  struct Case {
    std::string name;
    base::Duration uploadAgo;  // 0: none
    base::Duration minAge;
    base::Duration want;
    bool raised;
  };
  // The expected floor is the larger of the caller's minimum and the upload's age plus one minute:
  // 30 min gives 31 min over a minimum of 5 min, but stays below a minimum of 2 h.
  const Case cases[] = {
      {"no upload", base::Duration(0), minutes(5), minutes(5), false},
      {"upload 30 min", minutes(30), minutes(5), minutes(31), true},
      {"caller's 2 h stays", minutes(30), hours(2), hours(2), false},
      {"upload 3 h still counts", hours(3), minutes(5), hours(3) + minutes(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = Svc();
    const base::Time start = clock->Now().Add(-c.uploadAgo);
    // A zero time from the provider means that no upload is running.
    const bool none = c.uploadAgo == base::Duration(0);
    svc->SetActiveUploadWindowProvider([&](const base::Context&, const std::string& repo) {
      EXPECT_EQ(repo, kRepo);
      return base::Result<base::Time>(none ? base::Time() : start);
    });
    auto got = svc->blobAgeFloor(bg, kRepo, c.minAge);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The second value is the upload's start, and it is zero unless the upload raised the floor:
    // in the 2 h case an upload runs and it is still zero. runGCInternal logs the session when it
    // is set.
    auto [floor, since] = *got;
    EXPECT_EQ(floor, c.want);
    EXPECT_EQ(since.IsZero(), !c.raised);
    if (c.raised) EXPECT_EQ(since, start);
  }
  // An upload window that cannot be told is no window at all: the floor
  // fails with the provider's error.
  auto svc = Svc();
  svc->SetActiveUploadWindowProvider([](const base::Context&, const std::string&) -> base::Result<base::Time> {
    return base::Error("list peer sessions: disk I/O error");
  });
  auto failed = svc->blobAgeFloor(bg, kRepo, minutes(5));
  ASSERT_FALSE(failed.ok());
  // The provider's text is kept behind a prefix. runGCInternal returns on this error before it
  // computes the alive set, so nothing is deleted.
  EXPECT_EQ(failed.error().message(), "active upload window: list peer sessions: disk I/O error");
}

// A deleter over a set of present hashes; scripts can fail, lock, hold or
// cancel individual calls.
class ScriptedDeleter : public blobDeleter {
 public:
  // Runs on several worker threads at once. The hash leaves `present` only when the call succeeds,
  // so after a run `present` shows what was really deleted.
  base::Status Delete(const base::Context& ctx, const std::string& hash) override {
    const int n = ++calls;
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, and the loop
    // ends once the maximum is at least this call's count.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Called without holding `mu`: a hook that blocks would otherwise stop the other deletions and
    // they could never overlap.
    base::Status st = onDelete ? onDelete(ctx, hash, n) : base::OkStatus();
    --inFlight;
    if (st.ok()) {
      std::lock_guard lk(mu);
      present.erase(hash);
    }
    return st;
  }
  base::Result<bool> Exists(const base::Context&, const std::string& hash) override {
    ++existsCalls;
    std::lock_guard lk(mu);
    // A scripted failure comes before presence, so the answer is an error and not "absent"; the
    // verify code counts the two differently.
    if (failExists.count(hash)) return base::Error("input/output error");
    return present.count(hash) > 0;
  }
  std::atomic<int> existsCalls{0};
  std::unordered_set<std::string> failExists;
  // The last argument is the number of the call, starting at 1. When no hook is set, each deletion
  // succeeds.
  std::function<base::Status(const base::Context&, const std::string&, int)> onDelete;
  std::atomic<int> calls{0}, inFlight{0}, maxInFlight{0};
  std::mutex mu;
  std::unordered_set<std::string> present;
};

// Pads the number to the 64 hex digits of a full hash; 25 ends in 19.
std::string NumHash(int i) {
  std::string h = base::Format("%064x", i);
  return h;
}

TEST_F(GCGuards, OrphanSelectionByAliveSetAndAge) {
  // Stands for the start of the alive-set computation, from which blob ages are measured.
  const base::Time mark = clock->Now();
  const std::vector<ombrel::simple::BlobInfo> listed = {
      {Hash('1'), mark.Add(-hours(1)).Unix(), 10},                 // alive
      {Hash('2'), mark.Add(-minutes(4)).Unix(), 20},               // young
      {Hash('3'), mark.Add(-minutes(5)).Unix(), 30},               // exactly old enough
      {Hash('4'), 0, 40},                                          // unknown age: young
      {Hash('5'), mark.Add(std::chrono::seconds(30)).Unix(), 50},  // written during the mark
      {Hash('6'), mark.Add(-hours(5)).Unix(), 60},
  };
  const std::unordered_set<std::string> alive = {Hash('1')};
  struct Case {
    std::string name;
    bool skipAge, dry;
    std::vector<std::string> want;
  };
  // Turning the age test off adds the 4-minute-old blob 2, but blob 4 of unknown age and blob 5
  // written after the mark stay excluded. A local run never gets that far, as runGCInternal resets
  // SkipMinBlobAge.
  const Case cases[] = {
      {"default age", false, false, {Hash('3'), Hash('6')}},
      {"dry run", false, true, {Hash('3'), Hash('6')}},
      {"age test off", true, false, {Hash('2'), Hash('3'), Hash('6')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDeleter del;
    SafetyParams p = DefaultSafetyParams();
    p.SkipMinBlobAge = c.skipAge;
    p.DryRun = c.dry;
    auto out = Svc()->deleteOrphanBlobs(bg, del, alive, listed, p, kRepo, mark);
    EXPECT_EQ(out.candidates, static_cast<int64_t>(c.want.size()));
    // Adds up the sizes of the expected candidates: 30 + 60 = 90 by default and in the dry run,
    // 110 with the age test off.
    int64_t want = 0;
    for (const auto& b : listed) {
      if (std::find(c.want.begin(), c.want.end(), b.Hash) != c.want.end()) want += b.Size;
    }
    EXPECT_EQ(out.bytesFreed, want);
    if (c.dry) {
      EXPECT_EQ(del.calls, 0) << "a dry run deletes nothing";
      EXPECT_TRUE(out.deleted.empty());
      continue;
    }
    std::vector<std::string> got = out.deleted;
    // Deletions finish in no set order, while the expected hashes are listed in ascending order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(GCGuards, DeletesTwentyAtATimeCountingLocksAndFailures) {
  const base::Time mark = clock->Now();
  std::vector<ombrel::simple::BlobInfo> listed;
  // More blobs than workers, so the limit is put to the test. The sizes run from 100 to 124, so a
  // total shows which blobs were left out.
  for (int i = 0; i < 25; i++) listed.push_back({NumHash(i), mark.Add(-hours(1)).Unix(), 100 + i});
  ScriptedDeleter del;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  del.onDelete = [&](const base::Context&, const std::string& hash, int) -> base::Status {
    std::unique_lock lk(mu);
    // Hold the first deletions until 20 are in flight at once.
    cv.notify_all();
    // The gate opens when 20 calls are in flight and stays open for the last five. It needs at
    // least kGCDeleteWorkers candidates and as many parallel workers; with fewer, the wait below
    // would never end.
    if (!open && del.inFlight.load() >= kGCDeleteWorkers) open = true;
    cv.wait(lk, [&] { return open; });
    cv.notify_all();
    if (hash == NumHash(3)) return cloud::ErrObjectLocked;
    if (hash == NumHash(4)) return base::Error("disk on fire");
    return base::OkStatus();
  };
  auto out = Svc()->deleteOrphanBlobs(bg, del, {}, listed, DefaultSafetyParams(), kRepo, mark);
  // The gate proves that 20 ran together, and equality shows that there were never more.
  EXPECT_EQ(del.maxInFlight.load(), kGCDeleteWorkers);
  EXPECT_EQ(out.candidates, 25);
  EXPECT_EQ(out.deleted.size(), 23u);
  EXPECT_EQ(out.locked, 1);
  EXPECT_EQ(out.lockedBytes, 103);
  ASSERT_EQ(out.errors.size(), 1u) << "a locked blob leaves no error text";
  EXPECT_EQ(out.errors[0], "delete " + NumHash(4).substr(0, 16) + ": disk on fire");
  int64_t all = 0;
  for (const auto& b : listed) all += b.Size;
  // The sizes total 2800; without the locked 103 and the failed 104, 2593 bytes count as freed.
  EXPECT_EQ(out.bytesFreed, all - 103 - 104);
}

TEST_F(GCGuards, CancelledContextStopsSchedulingAndCountsOnlyDeleted) {
  const base::Time mark = clock->Now();
  std::vector<ombrel::simple::BlobInfo> listed;
  for (int i = 0; i < 30; i++) listed.push_back({NumHash(i), mark.Add(-hours(1)).Unix(), 1000 + i});
  auto pair = base::WithCancel(bg);
  const base::Context ctx = pair.first;
  const base::CancelFunc cancel = pair.second;
  ScriptedDeleter del;
  // Filled beforehand so that the blobs still present at the end give a count independent of the
  // reported one.
  for (const auto& b : listed) del.present.insert(b.Hash);
  del.onDelete = [&](const base::Context& dctx, const std::string&, int n) -> base::Status {
    if (n == 10) cancel();
    // The tenth call ends the context, and calls from the tenth on keep their worker until it has
    // ended. Without the wait they could run through the whole list before the cancellation was
    // noticed.
    if (n >= 10) dctx.Wait();  // started deletions finish once the context ended
    return base::OkStatus();
  };
  auto out = Svc()->deleteOrphanBlobs(ctx, del, {}, listed, DefaultSafetyParams(), kRepo, mark);
  EXPECT_EQ(out.candidates, 30);
  EXPECT_LT(del.calls.load(), 30) << "candidates after the end of the context are not attempted";
  // Each started call returns success, so the deleted blobs must equal the calls made, even those
  // that finished after the cancellation.
  EXPECT_EQ(static_cast<int>(out.deleted.size()), del.calls.load());
  ASSERT_FALSE(out.errors.empty());
  // `rfind` with position 0 tests for a prefix. The cancellation is the last entry of the errors.
  EXPECT_EQ(out.errors.back().rfind("context canceled: ", 0), 0u) << out.errors.back();
  int64_t freed = 0;
  for (const auto& b : listed) {
    if (!del.present.count(b.Hash)) freed += b.Size;
  }
  EXPECT_EQ(out.bytesFreed, freed);
}

TEST(GCVerify, PreDeletionSampleSizes) {
  // The two sides of the boundary: 10,000 hashes still take the small sample, one more takes the
  // large.
  for (auto [n, want] : {std::pair{10'000, 100}, std::pair{10'001, 500}}) {
    SCOPED_TRACE(n);
    ScriptedDeleter del;
    std::unordered_set<std::string> alive;
    for (int i = 0; i < n; i++) alive.insert(NumHash(i));
    del.present = alive;
    EXPECT_TRUE(preGCVerify(bg, del, alive, kRepo).ok());
    // The exact count also shows that a sample with nothing missing is not followed by a second
    // one.
    EXPECT_EQ(del.existsCalls.load(), want);
  }
}

TEST(GCVerify, PreDeletionFailsOnMissingOrUncheckedBlobs) {
  struct Case {
    std::string name;
    bool missing, failing;
    std::string want;  // "" passes
  };
  // Three hashes fit into either sample size, so all are asked and the outcome does not depend on
  // chance. With b missing and c failing, two were examined, hence 1/2; with c failing alone, the
  // total is the three sampled, hence 1/3.
  const Case cases[] = {
      {"all present", false, false, ""},
      {"one missing", true, false, "pre-GC verify: 1/2 alive blob(s) missing from store"},
      {"one cannot be checked", false, true, "pre-GC verify: 1/3 sampled alive blob(s) could not be checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDeleter del;
    const std::unordered_set<std::string> alive = {Hash('a'), Hash('b'), Hash('c')};
    del.present = alive;
    if (c.missing) del.present.erase(Hash('b'));
    // With a missing blob the unchecked one does not count in the total.
    if (c.failing || c.missing) del.failExists.insert(Hash('c'));
    auto st = preGCVerify(bg, del, alive, kRepo);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
  }
}

// Each list has two hashes and one finding. A deleted blob that still exists is just recorded,
// while a missing alive blob is recorded and also returned as the error.
TEST(GCVerify, PostDeletionRecordsFindings) {
  ScriptedDeleter del;
  const std::unordered_set<std::string> alive = {Hash('a'), Hash('b')};
  del.present = {Hash('a'), Hash('7')};  // b lost, 7 not deleted after all
  GCResult res;
  auto st = postGCVerify(bg, del, alive, {Hash('7'), Hash('8')}, res);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "post-GC verify: 1/2 alive blob(s) missing after GC");
  // Set even though the check failed: it says that the verification ran, not that it passed.
  EXPECT_TRUE(res.PostGCVerified);
  EXPECT_EQ(res.PostGCMissing, 1);
  // The order matters to the comparison: deleted blobs are reported before alive ones. The text
  // recorded for the alive blob also differs from that of the returned error.
  const std::vector<std::string> want = {"post-GC verify: 1/2 deleted blob(s) still exist (delete may have failed)",
                                         "post-GC verify: 1/2 alive blob(s) missing (data loss risk)"};
  EXPECT_EQ(res.Errors, want);
}

}  // namespace
}  // namespace tarnel::retention
