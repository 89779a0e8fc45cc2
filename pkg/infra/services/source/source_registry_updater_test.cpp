// The one registry writer over engine snapshots and real stores, for local,
// cloud and peer repositories: every registry lies in the folder
// repository::SourceRegistryDir names (a local repository's own metadata
// folder, the data folder's one copy for all remote ones). An update
// rewrites every registry of the source that loads and writes none where
// there was none; a refresh rewrites the first one only; a spread writes
// the first into every folder; a copy lands where its path's registry lies.
#include "pkg/infra/services/source/source_registry_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/domain/repository/layout.h"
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

// A source with an engine-made registry in one local repository, a local
// repository without one, and a cloud and a peer repository, whose
// registry is the data folder's copy (none yet).
struct WriterEnv : SnapshotEnv {
  WriterEnv() {
    WriteBytes(t.dir.path() / "src" / "a.txt", "a");
    withRegistry = Repo("with"), bare = Repo("bare");
    id = AddSource({peer, withRegistry, bare, cloud});
    UseEngineCloudID(id);
    cloudID = testing::ManifestEnv::CloudID(id);
    NextBackup(id, (t.dir.path() / "src").string(), withRegistry);
    updater = NewSourceRegistryUpdater(sources, pins, notes, dataDir);
  }
  std::string folder(const std::string& repo) const { return repository::SourceRegistryDir(dataDir, repo, cloudID); }
  std::optional<ombrel::simple::SourceRegistry> load(const std::string& repo) const {
    auto reg = ombrel::simple::LoadSourceRegistry(folder(repo), cloudID);
    if (!reg.ok()) return std::nullopt;
    return std::move(*reg);
  }
  void note(const std::string& repo, int64_t time, const std::string& text) {
    snapshot::SnapshotNote n;
    n.SourceID = id;
    n.RepoPath = repo;
    n.SnapshotTime = time;
    n.Content = text;
    n.CreatedAt = 5;
    ASSERT_TRUE(notes->Create(ctx, &n).ok());
  }

  const std::string cloud = "cloud://4/base", peer = "peer://2/3";
  std::string withRegistry, bare, cloudID;
  int64_t id = 0;
  std::shared_ptr<sourceRegistryUpdater> updater;
};

// The folders the writer uses for each kind of repository path.
TEST(SourceRegistryWriter, FoldersFollowTheLayoutSeam) {
  WriterEnv e;
  const std::string copy = e.dataDir + "/cloud-manifests/" + e.cloudID;
  EXPECT_EQ(e.folder(e.cloud), copy);
  EXPECT_EQ(e.folder(e.peer), copy) << "a peer repository's registry is the data folder's copy";
  EXPECT_EQ(e.folder(e.withRegistry), ombrel::simple::MetaDir(e.withRegistry));
  EXPECT_TRUE(e.load(e.withRegistry).has_value()) << "the engine's backup wrote it";
  EXPECT_FALSE(e.load(e.bare).has_value());
  EXPECT_FALSE(e.load(e.cloud).has_value());
}

// A spread (a note was created) writes the first registry that loads, with
// the note, into the folder of every repository path: the local one that had
// none gets one, and the cloud and the peer repository share one copy.
TEST(SourceRegistryWriter, SpreadReachesEveryRepositoryPath) {
  WriterEnv e;
  e.note(e.withRegistry, 77, "pushed by the phone");
  e.updater->SpreadSourceRegistry(e.ctx, e.id);
  for (const auto& repo : {e.peer, e.withRegistry, e.bare, e.cloud}) {
    SCOPED_TRACE(repo);
    auto reg = e.load(repo);
    ASSERT_TRUE(reg.has_value());
    ASSERT_EQ(reg->Notes.size(), 1u);
    EXPECT_EQ(reg->Notes[0].Content, "pushed by the phone");
    EXPECT_EQ(reg->Notes[0].SnapshotTime, 77);
  }
  // Nothing lies where the peer path would name a folder of its own.
  EXPECT_FALSE(fs::exists(fs::path(e.peer) / ombrel::simple::kMetaDirName));
}

// A refresh rewrites the first registry that loads only, in the stored
// order of the paths (local folders sort before "cloud://" and "peer://").
// A list not given keeps the registry's own, an empty one clears it.
TEST(SourceRegistryWriter, RefreshRewritesOnlyTheFirstRegistry) {
  WriterEnv e;
  auto paths = e.sources->GetRepoPaths(e.ctx, e.id);
  ASSERT_TRUE(paths.ok());
  ASSERT_EQ(*paths, (std::vector<std::string>{e.bare, e.withRegistry, e.cloud, e.peer}));
  auto seed = e.load(e.withRegistry);
  ASSERT_TRUE(seed.has_value());
  seed->Pins = {{e.withRegistry, 2, "old pin", 2}};
  seed->Notes = {{e.withRegistry, 1, "old note", "", "ai", 1, "", ""}};
  ASSERT_TRUE(e.updater->SaveRegistryCopy(e.ctx, e.peer, *seed).ok());
  ASSERT_TRUE(e.updater->SaveRegistryCopy(e.ctx, e.withRegistry, *seed).ok());

  // The local registry is the first that loads (the bare folder has none).
  const std::vector<snapshot::Pin> pins = {{e.id, e.withRegistry, 9, "keep", 3}};
  e.updater->RefreshSourceRegistry(e.ctx, e.id, pins, std::nullopt);
  auto local = e.load(e.withRegistry);
  ASSERT_TRUE(local.has_value());
  ASSERT_EQ(local->Pins.size(), 1u);
  EXPECT_EQ(local->Pins[0].Note, "keep");
  EXPECT_EQ(local->Notes.size(), 1u) << "notes not given stay";
  EXPECT_EQ(e.load(e.cloud)->Pins, seed->Pins) << "only the first registry is rewritten";
  EXPECT_FALSE(e.load(e.bare).has_value()) << "none is created";

  // Without it, the remote repositories' shared copy is the first.
  fs::remove_all(ombrel::simple::SourceRegistryDirIn(e.folder(e.withRegistry)));
  e.updater->RefreshSourceRegistry(e.ctx, e.id, std::nullopt, std::vector<snapshot::SnapshotNote>{});
  auto copy = e.load(e.peer);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->Notes.empty());
  EXPECT_EQ(copy->Pins, seed->Pins) << "pins not given stay as they were";
  EXPECT_FALSE(e.load(e.withRegistry).has_value());
}

// A registry copy is written under its own cloud id into the folder of the
// path; one whose cloud id would leave the folder is refused.
TEST(SourceRegistryWriter, CopiesLandWhereTheRegistryOfThePathLies) {
  WriterEnv e;
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = e.cloudID;
  reg.Name = "from the cloud";
  ASSERT_TRUE(e.updater->SaveRegistryCopy(e.ctx, e.cloud, reg).ok());
  ASSERT_TRUE(e.load(e.peer).has_value());
  EXPECT_EQ(e.load(e.peer)->Name, "from the cloud");
  EXPECT_TRUE(fs::exists(ombrel::simple::SourceRegistryDirIn(e.folder(e.cloud)) + "/" + e.cloudID + ".json.zst"));
  ASSERT_TRUE(e.updater->SaveRegistryCopy(e.ctx, e.bare, reg).ok());
  EXPECT_EQ(e.load(e.bare)->Name, "from the cloud");

  reg.CloudID = "../../escape";
  auto st = e.updater->SaveRegistryCopy(e.ctx, e.cloud, reg);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("source registry cloudID"), std::string::npos) << st.message();
}

// An unknown source changes nothing.
TEST(SourceRegistryWriter, UnknownSourceWritesNothing) {
  WriterEnv e;
  e.updater->SpreadSourceRegistry(e.ctx, e.id + 100);
  e.updater->RefreshSourceRegistry(e.ctx, e.id + 100, std::vector<snapshot::Pin>{}, std::nullopt);
  e.updater->UpdateSourceRegistry(e.ctx, e.id + 100);
  EXPECT_FALSE(e.load(e.bare).has_value());
  EXPECT_FALSE(e.load(e.cloud).has_value());
}

}  // namespace
}  // namespace tarnel::services
