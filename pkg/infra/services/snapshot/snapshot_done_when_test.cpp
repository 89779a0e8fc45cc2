// Pinning a snapshot through the snapshot service writes the pin into the
// source's registry in its local repository.
#include <gtest/gtest.h>

#include "ombrel-core/simple/registry.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"
#include "pkg/infra/services/source/source_registry_updater.h"

namespace tarnel::services {
namespace {

using testing::SnapshotEnv;
using testing::WriteBytes;

// Backs up one file, pins the snapshot through the service and compares the registry loaded before
// and after.
TEST(SnapshotsDoneWhen, PinReachesTheRegistry) {
  SnapshotEnv e;
  auto src = e.t.dir.path() / "src";
  WriteBytes(src / "report.txt", "quarterly figures");
  std::string repo = e.Repo("repo");
  int64_t id = e.AddSource({repo});
  e.UseEngineCloudID(id);
  int64_t t = e.NextBackup(id, src.string(), repo);
  const std::string metaDir = repo + "/.tarnel-backup";
  const std::string cloudID = testing::ManifestEnv::CloudID(id);
  auto before = ombrel::simple::LoadSourceRegistry(metaDir, cloudID);
  ASSERT_TRUE(before.ok()) << before.error().message();
  // An empty list at the start means the single pin found later can only come from the Pin call
  // below.
  ASSERT_TRUE(before->Pins.empty());

  // The updater has to be handed in here: with none set, the service stores the pin and skips the
  // registry.
  auto svc = e.Service(NewSourceRegistryUpdater(e.sources, e.pins, e.notes, e.dataDir));
  ASSERT_TRUE(svc->Pin(e.ctx, id, repo, t, "keep for the audit").ok());
  // Close waits for that refresh, so the load below cannot run ahead of the write.
  svc->Close();  // the refresh runs in the background

  auto after = ombrel::simple::LoadSourceRegistry(metaDir, cloudID);
  ASSERT_TRUE(after.ok()) << after.error().message();
  ASSERT_EQ(after->Pins.size(), 1u);
  EXPECT_EQ(after->Pins[0].RepoPath, repo);
  EXPECT_EQ(after->Pins[0].SnapshotTime, t);
  EXPECT_EQ(after->Pins[0].Note, "keep for the audit");
  // The service stamps this from its own clock, so only its sign is checked.
  EXPECT_GT(after->Pins[0].CreatedAt, 0);
  EXPECT_EQ(after->Snapshots, before->Snapshots) << "the snapshot summary is written back as loaded";
}

}  // namespace
}  // namespace tarnel::services
