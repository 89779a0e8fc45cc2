// The rewrite of a source's registry over the real snapshot and source
// services and the one registry writer, with registries in local
// repositories and in the local copy of the remote repositories.
#include "pkg/api/sources/source_registry.h"

#include <gtest/gtest.h>

#include "ombrel-core/simple/registry.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/services/source/source_registry_updater.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
namespace simple = ombrel::simple;

class RefreshSourceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshots = env.Service();
    services::SourceServiceDeps sd;
    sd.repo = env.sources;
    sd.configRepo = std::make_shared<services::testing::FakeConfigRepo>();
    sd.dataDir = dataDir();
    sd.deviceID = "dev1";
    sd.hostname = [] { return std::string("host-a"); };
    sources = services::NewSourceService(std::move(sd));
    deps.snapshots = snapshots;
    deps.registry = services::NewSourceRegistryUpdater(env.sources, env.pins, env.notes, dataDir());
  }
  void TearDown() override { snapshots->Close(); }
  std::string dataDir() { return (env.t.dir.path() / "data").string(); }

  // A registry of the source for the repository path, written where the
  // registry writer keeps it, with one pin and one note that the database
  // does not hold.
  void staleRegistry(const std::string& repoPath, const std::string& cloudID) {
    simple::SourceRegistry reg;
    reg.CloudID = cloudID;
    reg.Name = "docs";
    reg.Pins = {{"/old", 1, "old pin", 1}};
    reg.Notes = {{"/old", 1, "old note", "", "ai", 1, "", ""}};
    ASSERT_TRUE(deps.registry->SaveRegistryCopy(ctx, repoPath, reg).ok());
  }
  simple::SourceRegistry load(const std::string& folder, const std::string& cloudID) {
    auto reg = simple::LoadSourceRegistry(folder, cloudID);
    EXPECT_TRUE(reg.ok()) << folder;
    return reg.ok() ? *reg : simple::SourceRegistry{};
  }

  services::testing::SnapshotEnv env;
  std::shared_ptr<services::snapshotService> snapshots;
  std::shared_ptr<source::Service> sources;
  SourceRegistryDeps deps;
  const base::Context ctx = base::Context::Background();
};

// Only the first readable registry is rewritten, with the database's pins
// and notes; a repository without one is skipped and later ones stay.
TEST_F(RefreshSourceRegistryTest, RewritesTheFirstReadableRegistryOnly) {
  const std::string none = env.Repo("a-none"), first = env.Repo("b-first"), later = env.Repo("c-later");
  const int64_t id = env.AddSource({none, first, later});
  env.UseEngineCloudID(id);
  ASSERT_EQ((*sources->GetByID(ctx, id))->RepoPaths, (std::vector<std::string>{none, first, later}));
  const std::string cloudID = services::registryCloudID(**env.sources->GetByID(ctx, id));
  const fs::path src = env.t.dir.path() / "src";
  services::testing::WriteBytes(src / "a.txt", "alpha");
  const int64_t t = env.NextBackup(id, src.string(), first);
  staleRegistry(first, cloudID);
  staleRegistry(later, cloudID);
  ASSERT_TRUE(snapshots->Pin(ctx, id, first, t, "keep").ok());
  snapshot::SnapshotNote n;
  n.SourceID = id;
  n.RepoPath = first;
  n.SnapshotTime = t;
  n.Content = "release\nnotes";
  n.PushedFiles = "a.txt";
  n.Source = "push";
  n.CreatedAt = 42;
  n.AuthorName = "ann";
  ASSERT_TRUE(snapshots->CreateNote(ctx, &n).ok());

  refreshSourceRegistry(deps, ctx, id);

  simple::SourceRegistry got = load(first + "/.tarnel-backup", cloudID);
  ASSERT_EQ(got.Pins.size(), 1u);
  EXPECT_EQ(got.Pins[0].RepoPath, first);
  EXPECT_EQ(got.Pins[0].SnapshotTime, t);
  EXPECT_EQ(got.Pins[0].Note, "keep");
  EXPECT_EQ(got.Notes,
            (std::vector<simple::RegistryNote>{{first, t, "release\nnotes", "a.txt", "push", 42, "", "ann"}}));
  EXPECT_EQ(got.Name, "docs") << "the rest of the registry is kept";
  EXPECT_EQ(load(later + "/.tarnel-backup", cloudID).Pins[0].Note, "old pin") << "only one registry is rewritten";
  EXPECT_FALSE(simple::LoadSourceRegistry(none + "/.tarnel-backup", cloudID).ok()) << "none is created";
}

// A remote repository's registry, a cloud or a peer one, lies in its local
// copy below the data folder (the local repository before it holds none);
// empty lists clear the registry's pins and notes.
TEST_F(RefreshSourceRegistryTest, RemoteRepositoriesUseTheirLocalCopy) {
  for (const std::string remote : {"cloud://3/base", "peer://2/9"}) {
    SCOPED_TRACE(remote);
    const std::string local = env.Repo("local-" + remote.substr(0, 4));
    const int64_t id = env.AddSource({remote, local});
    env.UseEngineCloudID(id);
    const std::string cloudID = services::registryCloudID(**env.sources->GetByID(ctx, id));
    const std::string copy = repository::SourceRegistryDir(dataDir(), remote, cloudID);
    EXPECT_EQ(copy, dataDir() + "/cloud-manifests/" + cloudID);
    staleRegistry(remote, cloudID);

    refreshSourceRegistry(deps, ctx, id);

    simple::SourceRegistry got = load(copy, cloudID);
    EXPECT_TRUE(got.Pins.empty());
    EXPECT_TRUE(got.Notes.empty());
    EXPECT_FALSE(simple::LoadSourceRegistry(local + "/.tarnel-backup", cloudID).ok());
  }
}

}  // namespace
}  // namespace tarnel::api
