// The source registry updater over engine snapshots and real stores: one
// update rewrites every registry of the source that loads, local ones and
// the data folder's copy of the remote ones, and writes none where there
// was none.
#include "pkg/infra/services/source/source_registry_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ombrel-core/simple/registry.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using testing::SnapshotEnv;
using testing::WriteBytes;

TEST(SourceRegistryUpdater, PinChangeReachesEveryRegistryThatLoads) {
  SnapshotEnv e;
  auto src = e.t.dir.path() / "src";
  WriteBytes(src / "a.txt", "a");
  std::string ra = e.Repo("ra"), rb = e.Repo("rb"), bare = e.Repo("bare");
  const std::string cloud = "cloud://4/base", peer = "peer://2/3";
  int64_t id = e.AddSource({ra, bare, cloud, rb, peer});
  e.UseEngineCloudID(id);
  const std::string cloudID = testing::ManifestEnv::CloudID(id);
  e.NextBackup(id, src.string(), ra);
  e.NextBackup(id, src.string(), rb);
  // The local copy of the remote repositories' registry, as a sync leaves it.
  auto seed = ombrel::simple::LoadSourceRegistry(ra + "/.tarnel-backup", cloudID);
  ASSERT_TRUE(seed.ok()) << seed.error().message();
  const std::string copyDir = e.dataDir + "/cloud-manifests/" + cloudID;
  ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(copyDir, *seed).ok());

  // New exclude patterns, then a pin.
  auto s = e.sources->GetByID(e.ctx, id);
  ASSERT_TRUE(s.ok() && s->has_value());
  source::Source changed = **s;
  changed.ExcludePatterns = {"*.tmp", "cache/"};
  ASSERT_TRUE(e.sources->Update(e.ctx, &changed).ok());
  snapshot::Pin p{id, ra, 42, "before the upgrade", 7};
  ASSERT_TRUE(e.pins->Create(e.ctx, p).ok());

  auto updater = NewSourceRegistryUpdater(e.sources, e.pins, e.notes, e.dataDir);
  updater->UpdateSourceRegistry(e.ctx, id);

  for (const auto& dir : {ra + "/.tarnel-backup", rb + "/.tarnel-backup", copyDir}) {
    SCOPED_TRACE(dir);
    auto reg = ombrel::simple::LoadSourceRegistry(dir, cloudID);
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    ASSERT_EQ(reg->Pins.size(), 1u);
    EXPECT_EQ(reg->Pins[0].RepoPath, ra);
    EXPECT_EQ(reg->Pins[0].SnapshotTime, 42);
    EXPECT_EQ(reg->Pins[0].Note, "before the upgrade");
    ASSERT_TRUE(reg->Settings.has_value());
    EXPECT_EQ(reg->Settings->Excludes, (std::vector<std::string>{"*.tmp", "cache/"}));
    EXPECT_EQ(reg->CloudID, cloudID) << "identity written back as loaded";
  }
  // A repository without a registry gets none.
  EXPECT_FALSE(fs::exists(bare + "/.tarnel-backup/manifests/_sources"));
}

}  // namespace
}  // namespace tarnel::services
