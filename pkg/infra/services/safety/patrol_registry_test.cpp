// The registry step and snapshot discovery: stored fields kept, counts
// from the repository (a cloud one's store included), older remote forms
// and busy sources left alone, an unreadable registry not replaced, and
// snapshots another installation wrote found once across repositories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/registry.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/services/safety/testing/patrol_fixture.h"

namespace tarnel::safety {
namespace {

using testing::PatrolFixture;

// Runs the registry step and snapshot discovery against fake cloud backends and temporary folders,
// then reads back what they left. The registry tests store a registry or manifests first, run one
// pass and compare the fields, so each expectation separates what the pass rewrites from what it
// must keep. The discovery test works through database rows instead, because discovery writes
// snapshots and targets there. Fixture state carries over within a test, and later passes build on
// what earlier ones stored.
class PatrolRegistryTest : public PatrolFixture {};

TEST_F(PatrolRegistryTest, CloudRegistryKeepsItsFieldsAndCountsFromTheStore) {
  const int64_t backend = AddBackend();
  const std::string path = repository::FormatCloudPath(backend, "team");
  auto src = AddSource("docs", {path});
  auto remote = factory->BackendFor("nas", "team");
  cloudstore::CloudBlobStore store(remote, "");
  ombrel::simple::SourceRegistry stored;
  stored.CloudID = src.CloudID;
  stored.Settings = ombrel::simple::RegistrySettings{};
  stored.Settings->Retention = "smart";
  ASSERT_TRUE(store.UploadSourceRegistry(ctx, stored).ok());
  // Each manifest name starts with a Unix second. The newest, 1'700'000'200, is 22:16:40 UTC on
  // 2023-11-14, which is the LastSnapshot expected below.
  for (int64_t t : {1'700'000'000, 1'700'000'100, 1'700'000'200}) {
    remote->SetObject(".tarnel-backup/manifests/" + src.CloudID + "/" + std::to_string(t) + "_dev1.json.zst", "m");
  }

  Service().syncSourceRegistries(ctx);
  auto reg = store.DownloadSourceRegistry(ctx, src.CloudID);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_EQ(reg->SnapshotCount, 3);
  EXPECT_EQ(reg->LastSnapshot, "2023-11-14T22:16:40Z");
  ASSERT_TRUE(reg->Settings.has_value());
  EXPECT_EQ(reg->Settings->Retention, "smart");
  EXPECT_EQ(reg->Name, "docs");
  // The pass must close each backend it opens, once the registry has been written through it.
  EXPECT_TRUE(remote->closed());

  // A cloud repository without a registry gets a new one; a path whose
  // backend is gone is passed over.
  const std::string fresh = repository::FormatCloudPath(backend, "fresh");
  // The listing for "fresh" succeeds but is empty, so the count is written as 0. No backend 999
  // was added, so opening the second path fails and the pass goes on without it.
  auto other = AddSource("other", {fresh, "cloud://999/gone"});
  Service().syncSourceRegistries(ctx);
  cloudstore::CloudBlobStore freshStore(factory->BackendFor("nas", "fresh"), "");
  auto made = freshStore.DownloadSourceRegistry(ctx, other.CloudID);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->Name, "other");
  EXPECT_EQ(made->SnapshotCount, 0);

  // A listing that fails keeps the stored count and newest snapshot.
  remote->Fail("list", "", "503 Service Unavailable");
  // Only listing fails here, so the registry is still rewritten but without a new count. Treating
  // the failure as an empty listing would turn the stored 3 into 0.
  Service().syncSourceRegistries(ctx);
  remote->ClearFailures();
  reg = store.DownloadSourceRegistry(ctx, src.CloudID);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->SnapshotCount, 3);
  EXPECT_EQ(reg->LastSnapshot, "2023-11-14T22:16:40Z");
}

TEST_F(PatrolRegistryTest, OlderRemoteFormsRunningBackupsAndUnreadableRegistriesAreLeft) {
  // The working folder is the test's: an "s3:" folder must not appear there.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(db.dir.path());
  const std::string busy = Folder("busy"), damaged = Folder("damaged");
  auto s3 = AddSource("s3src", {"s3://bucket/repo", "webdav://host/dav", "sftp://host/x", "peer://1/2"});
  auto running = AddSource("running", {busy});
  auto broken = AddSource("broken", {damaged});
  // Both folders hold a manifest, so a missing registry in the busy one can only come from the
  // running backup, not from a lack of snapshots.
  Manifest(busy, running, 1'700'000'000, {{0}}, {0});
  Manifest(damaged, broken, 1'700'000'000, {{0}}, {0});
  const std::string damagedFile = ombrel::simple::SourceRegistryPath(ombrel::simple::MetaDir(damaged), broken.CloudID);
  std::filesystem::create_directories(std::filesystem::path(damagedFile).parent_path());
  std::ofstream(damagedFile, std::ios::binary) << "not a registry";
  {
    // The progress entry is what makes this source count as running when the pass asks about it.
    std::lock_guard l(backups->mu);
    backup::BackupProgress p;
    p.SourceID = running.ID;
    p.Phase = "scanning";
    backups->progress[running.ID] = p;
  }
  base::testing::CaptureLog log;
  Service().syncSourceRegistries(ctx);
  // The working folder belongs to the whole process, so it is put back before the expectations and
  // later tests.
  std::filesystem::current_path(cwd);

  EXPECT_FALSE(std::filesystem::exists(db.dir.path() / "s3:"));
  EXPECT_FALSE(std::filesystem::exists(db.dir.path() / "webdav:"));
  EXPECT_FALSE(std::filesystem::exists(db.dir.path() / "sftp:"));
  EXPECT_FALSE(ombrel::simple::LoadSourceRegistry(ombrel::simple::MetaDir(busy), running.CloudID).ok())
      << "a source whose backup runs gets no registry this pass";
  std::ifstream in(damagedFile, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "not a registry");
  // Exactly one warning is due: the remote paths and the busy source are skipped before any
  // registry is loaded.
  EXPECT_EQ(log.Count("patrol: stored source registry unreadable, left alone"), 1u);
  EXPECT_TRUE(factory->opened().empty());
  (void)s3;
}

TEST_F(PatrolRegistryTest, DiscoveryOnAReadOnlySourceAcrossTwoRepositories) {
  const std::string a = Folder("a"), b = Folder("b");
  auto src = AddSource("imported", {a, b}, /*readOnly=*/true);
  Manifest(a, src, 1'700'000'000, {{0}}, {0});
  Manifest(a, src, 1'700'000'100, {{0}}, {0});
  Manifest(b, src, 1'700'000'100, {{0}}, {0});  // the same snapshot in both
  Manifest(b, src, 1'700'000'200, {{0}}, {0});
  auto writer = AddSource("writer", {a});  // not read-only: never discovers
  Manifest(a, writer, 1'700'000'300, {{0}}, {0});

  // Folder a adds the seconds ending in 000 and 100. Folder b then adds only 200, because 100 is
  // already in the set of known times.
  Service().discoverNewSnapshots(ctx, src, {a, b});
  Service().discoverNewSnapshots(ctx, writer, {a});
  auto page = snapshots->List(ctx, src.ID, {100, 0});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Total, 3);
  EXPECT_EQ(page->Items.front().Timestamp, 1'700'000'200'000'000);
  // Three targets, not four: a time already known is skipped before its target row is written, so
  // the shared snapshot keeps only the target for a.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM snapshot_targets WHERE source_id = ?", {src.ID}), 3);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM snapshot_targets WHERE source_id = ? AND repo_path = ? AND "
                     "snapshot_time = ?",
                     {src.ID, a, int64_t{1'700'000'100'000'000}}),
            1);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM snapshots WHERE source_id = ?", {writer.ID}), 0);
  // A second pass finds nothing new.
  Service().discoverNewSnapshots(ctx, src, {a, b});
  // The known times are now loaded from the database, so every manifest matches a stored row.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM snapshots WHERE source_id = ?", {src.ID}), 3);
}

}  // namespace
}  // namespace tarnel::safety
