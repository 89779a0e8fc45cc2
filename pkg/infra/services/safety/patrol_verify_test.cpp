// The weekly verify: when it is due, what an alert holds, what a skipped or
// failed repository keeps, and what the stored state answers.
#include <gtest/gtest.h>

#include "pkg/infra/services/safety/testing/patrol_fixture.h"

namespace tarnel::safety {
namespace {

using testing::PatrolFixture;

// Holds a ready-made damage report and a view of the alerts by path. The tests below call
// runPeriodicVerify themselves and move the clock by hand, so how often a verify falls due is
// decided by the Advance calls alone.
class PatrolVerifyTest : public PatrolFixture {
 protected:
  // Reports n of 100 blobs missing and the rest verified: Missing(25) gives 75 verified and the
  // hashes Hash(0) to Hash(24). Keep n between 0 and 100, or the verified count goes below zero.
  static retention::VerifyRepoResult Missing(int n) {
    retention::VerifyRepoResult r;
    r.TotalBlobs = 100;
    r.VerifiedBlobs = 100 - n;
    for (int i = 0; i < n; ++i) r.MissingBlobs.push_back(Hash(i));
    return r;
  }
  // Keyed by path so that no test depends on the order of the alerts. Two alerts for one path
  // would fold into one here.
  std::map<std::string, patrol::VerifyAlert> AlertsByRepo() {
    std::map<std::string, patrol::VerifyAlert> out;
    for (auto& a : Service().GetVerifyAlerts()) out[a.RepoPath] = a;
    return out;
  }
};

TEST_F(PatrolVerifyTest, DueOncePerIntervalAndAlertsListTenOfMany) {
  const std::string a = Folder("a"), b = Folder("b");
  AddSource("one", {a, b});
  AddSource("two", {b});  // a shared path is verified once
  // No result is set for b, which the pass then takes as healthy: one alert is expected from two
  // verified repositories.
  retention->results[a] = Missing(25);
  // Subscribed before the pass, so that the event it publishes finds a queue to wait in.
  auto q = *bus->Subscribe(event::kVerifyAlert);
  EXPECT_TRUE(Service().GetVerifyAlerts().empty());
  EXPECT_TRUE(Service().GetLastVerifyTime().IsZero());

  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 2u);
  auto alerts = AlertsByRepo();
  ASSERT_EQ(alerts.size(), 1u);
  // The count stays at the full 25 while the list is cut to its first ten hashes; the event below
  // follows the same rule.
  EXPECT_EQ(alerts[a].Missing, 25);
  EXPECT_EQ(alerts[a].MissingBlobs.size(), 10u);
  EXPECT_EQ(alerts[a].MissingBlobs.front(), Hash(0));
  EXPECT_EQ(alerts[a].Verified, 75);
  auto published = q->TryReceive();
  ASSERT_TRUE(published.has_value());
  const auto* e = std::any_cast<event::VerifyAlertEvent>(&*published);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RepoPath, a);
  EXPECT_EQ(e->MissingCount, 25);
  EXPECT_EQ(e->MissingBlobs.size(), 10u);

  // Six days after the first pass nothing is due, so the number of verified repositories stays at
  // 2.
  clock->Advance(std::chrono::hours(24 * 6));
  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 2u);
  // With this day the gap is exactly seven days, which already counts as due: 2 + 2 repositories
  // make 4.
  clock->Advance(std::chrono::hours(24));
  retention->results.clear();  // everything healthy again
  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 4u);
  EXPECT_TRUE(Service().GetVerifyAlerts().empty());
}

TEST_F(PatrolVerifyTest, SkippedAndFailedRepositoriesKeepTheirAlertAndAreTriedNextPass) {
  const std::string a = Folder("a"), b = Folder("b");
  AddSource("one", {a, b});
  retention->results[a] = Missing(2);
  retention->results[b] = Missing(3);
  Service().runPeriodicVerify(ctx);
  ASSERT_EQ(AlertsByRepo().size(), 2u);

  // A week later a collection runs through the whole verify, and b's
  // verification fails: nothing is lost, and both are tried the next day.
  clock->Advance(std::chrono::hours(24 * 7));
  // Both repositories are skipped while this is set, so the count stays at 2 and both alerts
  // survive a pass that was due.
  retention->gcRunning = true;
  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 2u);
  EXPECT_EQ(AlertsByRepo().size(), 2u);
  // Taken after the skipped pass, to show that the retry a day later leaves this time alone.
  const base::Time after = Service().GetLastVerifyTime();

  retention->gcRunning = false;
  retention->results.erase(a);
  // b keeps its entry in results as well, but the attempt fails, so the alert checked below is the
  // one from the first pass.
  retention->failures.emplace(b, base::Error("repo b busy, cannot verify: timeout"));
  clock->Advance(std::chrono::hours(24));
  Service().runPeriodicVerify(ctx);
  // The failed attempt on b is counted together with the verify of a: 2 + 2.
  EXPECT_EQ(retention->Verified().size(), 4u);
  auto alerts = AlertsByRepo();
  EXPECT_EQ(alerts.count(a), 0u) << "a verified healthy drops its alert";
  ASSERT_EQ(alerts.count(b), 1u);
  EXPECT_EQ(alerts[b].Missing, 3);
  EXPECT_EQ(Service().GetLastVerifyTime().UnixMicro(), after.UnixMicro()) << "a retry is no weekly verify";

  // b still reports 3 missing blobs, but the verification itself now succeeds. That settles the
  // retry, so the pass a day later verifies nothing.
  retention->failures.clear();
  clock->Advance(std::chrono::hours(24));
  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 5u) << "only b was still to verify";
  clock->Advance(std::chrono::hours(24));
  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 5u);
}

TEST_F(PatrolVerifyTest, CorruptManifestsAloneRaiseAnAlert) {
  const std::string a = Folder("a");
  AddSource("one", {a});
  retention::VerifyRepoResult r;
  // All 4 blobs are verified, which leaves the manifests as the sole reason for an alert.
  r.TotalBlobs = 4;
  r.VerifiedBlobs = 4;
  for (int i = 0; i < 12; ++i) r.CorruptManifests.push_back(std::to_string(1'700'000'000 + i) + "_dev1.json.zst");
  retention->results[a] = r;
  Service().runPeriodicVerify(ctx);
  auto alerts = AlertsByRepo();
  ASSERT_EQ(alerts.count(a), 1u);
  // The same cut as for blobs: 12 counted, 10 listed.
  EXPECT_EQ(alerts[a].CorruptManifestCount, 12);
  EXPECT_EQ(alerts[a].CorruptManifests.size(), 10u);
  EXPECT_EQ(alerts[a].Missing + alerts[a].Corrupt, 0);
}

TEST_F(PatrolVerifyTest, AlertsOfRepositoriesNoLongerUsedAreDropped) {
  const std::string a = Folder("a"), b = Folder("b");
  auto src = AddSource("one", {a, b});
  retention->results[a] = Missing(1);
  retention->results[b] = Missing(1);
  Service().runPeriodicVerify(ctx);
  ASSERT_EQ(AlertsByRepo().size(), 2u);
  // b leaves its one source while its alert is still stored.
  ASSERT_TRUE(sources->SetRepoPaths(ctx, src.ID, {a}).ok());
  retention->gcRunning = true;  // nothing verified, yet b's alert goes
  // A full week, so that the pass is due; a is skipped by it and therefore keeps its alert.
  clock->Advance(std::chrono::hours(24 * 7));
  Service().runPeriodicVerify(ctx);
  auto alerts = AlertsByRepo();
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.count(a), 1u);
}

TEST_F(PatrolVerifyTest, AStoredStateThatDoesNotDecodeCountsAsNeverVerified) {
  AddSource("one", {Folder("a")});
  ASSERT_TRUE(configs->Set(ctx, kVerifyStateKey, "{not json").ok());
  // Capturing starts before the first read of the state, so the one warning expected below belongs
  // to that read.
  base::testing::CaptureLog log;
  EXPECT_TRUE(Service().GetLastVerifyTime().IsZero());
  EXPECT_EQ(log.Count("verify state unreadable"), 1u);
  // No clock step is needed: a zero last time makes the verify due at once.
  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 1u);
  auto stored = configs->Get(ctx, kVerifyStateKey);
  ASSERT_TRUE(stored.ok());
  // The pass has replaced the unreadable text with a state that carries its time.
  EXPECT_NE(stored->find("\"last_verify_time\""), std::string::npos);
}

}  // namespace
}  // namespace tarnel::safety
