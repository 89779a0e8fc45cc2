// The patrol pass and loop: the timing of passes on the clock, triggers
// during a pass, the newest-manifest blob check, the clean-up log entry and
// the stored history.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/infra/services/safety/testing/patrol_fixture.h"

namespace tarnel::safety {
namespace {

using testing::PatrolFixture;

class PatrolServiceTest : public PatrolFixture {
 protected:
  // One source in these tests: one row per pass.
  int64_t Passes() { return db.Count("SELECT COUNT(*) FROM patrol_results"); }
  // Waits (real time, up to 30 s) until at least n passes are stored.
  bool WaitPasses(int64_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (Passes() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<config::CleanupLogEntry> Cleanups() {
    auto rows = logs->GetCleanupLogs(ctx, 50);
    EXPECT_TRUE(rows.ok());
    return *rows;
  }
};

TEST_F(PatrolServiceTest, PassesFollowTheClockAndTriggers) {
  AddSource("docs", {Folder("r")});
  auto d = Deps();
  d.cloudSyncRetryFn = nullptr;
  svc = NewPatrolService(std::move(d));
  svc->Start(ctx);
  // The recovery loop and the patrol loop both sleep on the clock.
  ASSERT_TRUE(clock->WaitForSleepers(2));
  clock->Advance(std::chrono::minutes(9));
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_EQ(Passes(), 0);
  // A trigger 9 minutes in runs the first pass at once; the 10-minute
  // timer then does nothing.
  svc->Trigger();
  ASSERT_TRUE(WaitPasses(1));
  ASSERT_TRUE(clock->WaitForSleepers(2));
  clock->Advance(std::chrono::minutes(2));
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_EQ(Passes(), 1);
  auto status = svc->GetStatus();
  ASSERT_TRUE(status.LastRunTime.has_value());
  EXPECT_EQ(status.NextRunTime->UnixMicro(), status.LastRunTime->Add(std::chrono::hours(24)).UnixMicro());
  EXPECT_FALSE(status.IsRunning);
  ASSERT_EQ(status.LastResults.size(), 1u);
  // The daily pass counts from the end of the first one.
  clock->Advance(std::chrono::hours(24) - std::chrono::minutes(2));
  ASSERT_TRUE(WaitPasses(2));
  svc->Stop();
}

TEST_F(PatrolServiceTest, TwoTriggersDuringAPassGiveOneMorePass) {
  const std::string remote = "cloud://9/x";
  auto src = AddSource("docs", {Folder("r"), remote});
  // The first pass blocks in its recovery's retry until released.
  retry.Hold();
  svc = NewPatrolService(Deps());
  svc->Start(ctx);
  ASSERT_TRUE(clock->WaitForSleepers(2));
  ASSERT_TRUE(pending->UpsertForRetry(ctx, src.ID, remote, "2023-11-14T22:13:20Z", "x").ok());
  svc->Trigger();
  ASSERT_TRUE(retry.WaitCalls(1));
  EXPECT_TRUE(svc->GetStatus().IsRunning);
  svc->Trigger();
  svc->Trigger();
  retry.Release();
  ASSERT_TRUE(WaitPasses(2));
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_EQ(Passes(), 2);
  svc->Stop();
}

TEST_F(PatrolServiceTest, BlobCheckCountsEveryMissingReferenceOfTheNewestManifest) {
  const std::string r = Folder("r"), paused = Folder("p");
  auto src = AddSource("docs", {r, paused, "cloud://9/x"});
  ASSERT_TRUE(syncs->Pause(ctx, src.ID, paused).ok());
  // The older manifest's blobs are all gone; only the newest counts.
  Manifest(r, src, 1'700'000'000, {{7}, {8}}, {});
  // Blobs 0..2 present; 3 and 4 absent; 5 a folder; 6 an empty file; file
  // two has three chunks of which two are absent; blob 3 is referenced twice.
  Manifest(r, src, 1'700'000'100, {{0}, {1, 3, 4}, {2}, {3}, {5}, {6}}, {0, 1, 2});
  std::filesystem::create_directories(ombrel::simple::BlobPath(r, Hash(5)));
  WriteBlob(r, Hash(6), "");
  Manifest(paused, src, 1'700'000'100, {{9}}, {});

  auto out = Service().patrolSource(ctx, src);
  EXPECT_EQ(out.result.ReposChecked, 2);
  EXPECT_EQ(out.result.MissingBlobs, 5);
  EXPECT_EQ(out.result.Unrecoverable, 5);
  EXPECT_EQ(out.result.Error, "");
  EXPECT_FALSE(PatrolService::blobExists(r, Hash(0).substr(1)));
}

TEST_F(PatrolServiceTest, AnEmptyManifestFolderIsAnErrorOnlyWhereSnapshotsWereRecorded) {
  struct Case {
    std::string name;
    bool recorded;
    bool makeFolder;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"absent, never backed up", false, false, ""},
      {"empty, never backed up", false, true, ""},
      {"absent after snapshots", true, false, "no manifests in %s"},
      {"empty after snapshots", true, true, "no manifests in %s"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string repo = Folder("e" + std::to_string(i));
    auto src = AddSource("s" + std::to_string(i), {repo});
    if (cases[i].makeFolder) {
      std::filesystem::create_directories(ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), src.CloudID));
    }
    if (cases[i].recorded) Target(src.ID, repo, 1'700'000'000, "complete");
    auto out = Service().patrolSource(ctx, src);
    const std::string want = cases[i].wantError.empty() ? "" : base::Format("no manifests in %s", repo);
    EXPECT_EQ(out.result.Error, want);
    EXPECT_EQ(out.result.MissingBlobs, 0);
  }
}

TEST_F(PatrolServiceTest, ThePassStoresResultsAndSumsThemUp) {
  const std::string good = Folder("good"), bad = Folder("bad"), lost = Folder("lost");
  auto a = AddSource("alpha", {good});
  auto b = AddSource("beta", {bad});
  auto c = AddSource("gamma", {lost});
  Manifest(good, a, 1'700'000'000, {{0}}, {0});
  Manifest(bad, b, 1'700'000'000, {{1}, {2}}, {});
  Target(c.ID, lost, 1'700'000'000, "complete");
  auto q = *bus->Subscribe(event::kPatrolCompleted);

  Service().runPatrolOnce(ctx);
  auto status = Service().GetStatus();
  ASSERT_EQ(status.LastResults.size(), 3u);
  EXPECT_EQ(status.LastResults[1].MissingBlobs, 2);

  auto cleanups = Cleanups();
  ASSERT_FALSE(cleanups.empty());
  EXPECT_EQ(cleanups.front().RepoPath, "all-repos");
  EXPECT_EQ(cleanups.front().Action, "patrol");
  EXPECT_EQ(cleanups.front().Error,
            base::Format("beta: missing=2 synced=0 unrecoverable=2; gamma: error=no manifests in %s", lost));
  auto published = q->TryReceive();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(std::any_cast<std::vector<patrol::PatrolResult>>(*published).size(), 3u);

  // History: newest first, run_at in milliseconds of the pass, pages.
  const int64_t firstRun = status.LastRunTime->UnixMilli();
  clock->Advance(std::chrono::hours(1));
  Service().runPatrolOnce(ctx);
  auto page = Service().ListPatrolHistory(ctx, 0, 0, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 6);
  EXPECT_EQ(page->Items.size(), 6u);
  EXPECT_FALSE(page->HasMore);
  EXPECT_EQ(page->Items.back().RunAt, firstRun);
  EXPECT_EQ(page->Items.front().RunAt, firstRun + 3'600'000);
  auto one = Service().ListPatrolHistory(ctx, b.ID, 1, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Total, 2);
  ASSERT_EQ(one->Items.size(), 1u);
  EXPECT_TRUE(one->HasMore);
  EXPECT_EQ(one->Items[0].MissingBlobs, 2);
  EXPECT_EQ(one->Items[0].SourceName, "beta");
  auto last = Service().ListPatrolHistory(ctx, b.ID, 1, 1);
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->HasMore);
  EXPECT_EQ(last->Items[0].RunAt, firstRun);
}

TEST_F(PatrolServiceTest, WithoutADatabaseTheHistoryIsEmptyAndThePassStillRuns) {
  AddSource("docs", {Folder("r")});
  auto d = Deps();
  d.db = nullptr;
  svc = NewPatrolService(std::move(d));
  svc->runPatrolOnce(ctx);
  auto page = svc->ListPatrolHistory(ctx, 0, 10, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->Items.empty());
  EXPECT_EQ(page->Total, 0);
  EXPECT_FALSE(Cleanups().empty());
  EXPECT_EQ(svc->GetStatus().LastResults.size(), 1u);
}

}  // namespace
}  // namespace tarnel::safety
