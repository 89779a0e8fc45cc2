// The patrol as its users meet it: a failed upload retried until the
// repository holds the snapshot, an older failed upload closed as
// superseded without pretending it arrived, verify alerts that outlive a
// restart, and a registry whose other writers' fields survive a pass.
#include <gtest/gtest.h>

#include "ombrel-core/simple/registry.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/safety/testing/patrol_fixture.h"

namespace tarnel::safety {
namespace {

using testing::PatrolFixture;

// Runs the patrol's passes directly against stored sources, targets, pending entries and
// repository folders, then reads back what each pass left behind. The fixture's svc is the service
// under test: one test builds it with a real uploader, another drops it to play a restart, and the
// rest reach it through Service(). Time moves just when a test advances the clock, so back-off and
// verify intervals are crossed by exact steps between passes. The order of passes and advances
// within a test is therefore part of what it checks.
class PatrolDoneWhen : public PatrolFixture {};

// Uses a real CloudUploader behind cloudSyncRetryFn, so success has to show in three places: the
// pending entry, the target's status and a blob present in the remote backend. A canned retry
// answer could prove no more than the first.
TEST_F(PatrolDoneWhen, FailedUploadRetriedThenComplete) {
  const int64_t backend = AddBackend();
  const std::string local = Folder("local");
  const std::string remote = repository::FormatCloudPath(backend, "r");
  auto src = AddSource("docs", {local, remote});
  Manifest(local, src, 1'700'000'000, {{0}, {1, 2}}, {0, 1, 2});
  Target(src.ID, local, 1'700'000'000, "complete");
  Target(src.ID, remote, 1'700'000'000, "failed");

  services::CloudUploaderDeps u;
  u.Pass.DataDir = dataDir();
  u.Pass.DeviceID = testing::kDevice;
  u.Pass.PeerRepo = peers;
  u.Pass.CloudBackendRepo = clouds;
  u.Pass.BackendFactory = factory;
  u.Pass.SourceRepo = sources;
  u.SnapshotRepo = snapshots;
  u.RepositoryRepo = repos;
  u.RepoOpLocks = retention::NewRepoOpLocks();
  auto uploader = std::make_shared<services::CloudUploader>(std::move(u));
  auto d = Deps();
  // The lambda holds its own shared_ptr to the uploader, so the uploader lives at least as long as
  // the service that may call it.
  d.cloudSyncRetryFn = [uploader](const base::Context& c, int64_t id, const std::string& repo, const std::string& ts) {
    return uploader->RetryCloudSync(c, id, repo, ts);
  };
  svc = NewPatrolService(std::move(d));

  // With backend creation failing, one pass does two things: it finds the failed target and makes
  // an entry with count 0, then retries that entry at once because count 0 has no wait. The
  // failure raises the count to 1, and the target stays "failed".
  factory->failCreate = "dial tcp: connection refused";
  svc->recoverPendingSyncs(ctx);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].RepoPath, remote);
  EXPECT_EQ(entries[0].SnapshotTimestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(entries[0].Status, "pending");
  EXPECT_EQ(entries[0].RetryCount, 1);
  EXPECT_EQ(TargetStatus(src.ID, remote, 1'700'000'000), "failed");

  // Within the first minute of back-off nothing is tried again.
  factory->failCreate.reset();
  clock->Advance(std::chrono::seconds(30));
  svc->recoverPendingSyncs(ctx);
  EXPECT_EQ(Entries()[0].RetryCount, 1);
  EXPECT_EQ(Entries()[0].Status, "pending");

  // 30 s and 31 s make 61 s since the failed try, just past the one-minute wait for count 1, so
  // this pass uploads.
  clock->Advance(std::chrono::seconds(31));
  svc->recoverPendingSyncs(ctx);
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Status, "complete");
  EXPECT_EQ(TargetStatus(src.ID, remote, 1'700'000'000), "complete");
  EXPECT_TRUE(factory->BackendFor("nas", "r")->Object(ombrel::simple::BlobKey(Hash(2))).has_value());
  uploader->Close();
}

// The newer snapshot is 100 s later and already in the repository, so the older failed target is
// closed before an entry is made for it. That is why Entries() stays empty and no retry is called.
TEST_F(PatrolDoneWhen, SupersededNotComplete) {
  const std::string remote = "cloud://9/x";
  auto src = AddSource("docs", {Folder("local"), remote});
  Target(src.ID, remote, 1'700'000'000, "failed");
  Target(src.ID, remote, 1'700'000'100, "complete");
  Service().recoverPendingSyncs(ctx);
  EXPECT_EQ(TargetStatus(src.ID, remote, 1'700'000'000), "superseded");
  EXPECT_EQ(TargetStatus(src.ID, remote, 1'700'000'100), "complete");
  EXPECT_TRUE(Entries().empty());
  // A superseded target is no failed one: the next pass leaves it alone.
  Service().recoverPendingSyncs(ctx);
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(retry.Calls().empty());
}

TEST_F(PatrolDoneWhen, VerifyStateSurvivesRestart) {
  const std::string local = Folder("local");
  AddSource("docs", {local});
  retention::VerifyRepoResult damaged;
  // The numbers fit together: 30 blobs less 27 verified leaves the 3 missing hashes, and the alert
  // read back later must report Missing 3.
  damaged.TotalBlobs = 30;
  damaged.VerifiedBlobs = 27;
  damaged.MissingBlobs = {Hash(1), Hash(2), Hash(3)};
  retention->results[local] = damaged;
  Service().runPeriodicVerify(ctx);
  ASSERT_EQ(retention->Verified().size(), 1u);
  const base::Time verifiedAt = Service().GetLastVerifyTime();
  EXPECT_FALSE(verifiedAt.IsZero());

  // A restart: the database opened again, a new service over it.
  svc.reset();
  logs->Close();
  db.Reopen();
  openStores();
  clock->Advance(std::chrono::hours(24));
  auto alerts = Service().GetVerifyAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].RepoPath, local);
  EXPECT_EQ(alerts[0].Missing, 3);
  EXPECT_EQ(Service().GetLastVerifyTime().UnixMicro(), verifiedAt.UnixMicro());
  Service().runPeriodicVerify(ctx);
  EXPECT_EQ(retention->Verified().size(), 1u) << "verified again a day after the last verify";
  EXPECT_EQ(Service().GetVerifyAlerts().size(), 1u);
}

// The stored registry mixes fields the patrol refreshes with fields it must carry over. Name and
// SnapshotCount are planted stale so that a refresh shows, while Settings and Snapshots must come
// back unchanged.
TEST_F(PatrolDoneWhen, RegistryKeepsFields) {
  const std::string local = Folder("local");
  auto src = AddSource("docs", {local});
  Manifest(local, src, 1'700'000'000, {{0}}, {0});
  Manifest(local, src, 1'700'000'100, {{0}}, {0});
  const std::string regID = std::string(testing::kDevice) + "/" + std::to_string(src.ID);
  ombrel::simple::SourceRegistry stored;
  stored.CloudID = regID;
  stored.Name = "old name";
  stored.SnapshotCount = 0;
  stored.Settings = ombrel::simple::RegistrySettings{};
  stored.Settings->Schedule = "hourly";
  stored.Settings->Excludes = {"*.tmp"};
  stored.Snapshots = {{"2023-11-14T22:13:20Z", 1, 1}};
  ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(ombrel::simple::MetaDir(local), stored).ok());

  Service().syncSourceRegistries(ctx);
  auto reg = ombrel::simple::LoadSourceRegistry(ombrel::simple::MetaDir(local), regID);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  ASSERT_TRUE(reg->Settings.has_value());
  EXPECT_EQ(reg->Settings->Schedule, "hourly");
  EXPECT_EQ(reg->Settings->Excludes, std::vector<std::string>{"*.tmp"});
  // Two manifests exist but the planted list has one item, and it must still have one: the pass
  // updates the count to 2 without rebuilding the list.
  EXPECT_EQ(reg->Snapshots, stored.Snapshots);
  EXPECT_EQ(reg->Name, "docs");
  EXPECT_EQ(reg->OS, "linux");
  EXPECT_EQ(reg->SnapshotCount, 2);
  // 1'700'000'100 is 100 s after 22:13:20, which gives 22:15:00.
  EXPECT_EQ(reg->LastSnapshot, "2023-11-14T22:15:00Z");
  auto row = sources->GetByID(ctx, src.ID);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(reg->CreatedAt, base::Time::FromUnixMicro((*row)->CreatedAt).UTC().FormatRFC3339());
}

}  // namespace
}  // namespace tarnel::safety
