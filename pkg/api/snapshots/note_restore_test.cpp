// Restoring notes from a source registry over the real source and snapshot
// services: registries written into a local repository and into the local
// copy of a cloud repository, and a cloud registry read through the hook.
#include "pkg/api/snapshots/note_restore.h"

#include <gtest/gtest.h>

#include <string>

#include "ombrel-core/simple/registry.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"
#include "pkg/infra/services/source/source_registry_updater.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;

// Gives each test one source with two snapshots and the dependencies in d, which a test may change
// before it calls the restore. The cloud hook is left unset, so the cloud path is looked up only
// through its local copy unless a test sets the hook.
class NoteRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = env.Repo("repo");
    // The order of the paths is the search order for local registries: the local repository comes
    // last, so a copy saved for an earlier path would win over it.
    sourceID = env.AddSource({"peer://1/2", "cloud://5/base", repo});
    env.UseEngineCloudID(sourceID);
    services::testing::WriteBytes(src / "a.txt", "alpha");
    // Two backups of the same unchanged file: the tests need two snapshot times to attach notes
    // to, not different contents.
    t1 = env.NextBackup(sourceID, src.string(), repo);
    t2 = env.NextBackup(sourceID, src.string(), repo);
    snapshots = env.Service();
    services::SourceServiceDeps sd;
    sd.repo = env.sources;
    sd.configRepo = std::make_shared<services::testing::FakeConfigRepo>();
    sd.dataDir = env.dataDir;
    sd.deviceID = "dev1";
    d.sources = services::NewSourceService(std::move(sd));
    d.snapshots = snapshots;
    d.dataDir = env.dataDir;
    d.registry = services::NewSourceRegistryUpdater(env.sources, env.pins, env.notes, env.dataDir);
    // Records the call instead of rewriting a registry, so a test can tell whether the restore got
    // as far as its last step.
    d.refreshRegistry = [this](const base::Context&, int64_t id) { refreshed.push_back(id); };
  }
  // The pointer is still null if SetUp stopped early, and gtest runs TearDown even then.
  void TearDown() override {
    if (snapshots) snapshots->Close();
  }

  // RepoPath is the local repository whichever registry the note is saved in, because notes are
  // matched by repository path and snapshot time together. No creation time is set.
  ombrel::simple::RegistryNote Note(int64_t t, std::string content, std::string pushed = "") {
    ombrel::simple::RegistryNote n;
    n.RepoPath = repo;
    n.SnapshotTime = t;
    n.Content = std::move(content);
    n.PushedFiles = std::move(pushed);
    n.Source = "push";
    n.AuthorName = "ann";
    return n;
  }
  // Writes the source's registry for the repository path through the
  // registry writer.
  void SaveRegistry(const std::string& repoPath, std::vector<ombrel::simple::RegistryNote> notes) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = services::testing::ManifestEnv::CloudID(sourceID);
    reg.Name = "docs";
    reg.Notes = std::move(notes);
    // ASSERT_TRUE leaves only this helper, not the test that called it; a failed save is reported,
    // but the test runs on.
    ASSERT_TRUE(d.registry->SaveRegistryCopy(ctx, repoPath, reg).ok());
  }
  std::vector<snapshot::SnapshotNote> Notes() {
    auto n = snapshots->ListNotes(ctx, sourceID);
    // EXPECT_TRUE, since gtest's fatal assertions cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : std::vector<snapshot::SnapshotNote>{};
  }

  base::Context ctx = base::Context::Background();
  services::testing::SnapshotEnv env;
  std::string repo;
  int64_t sourceID = 0;
  int64_t t1 = 0, t2 = 0;
  // Initialised from env, so env must stay declared above it: members are initialised in the order
  // of their declaration.
  fs::path src = env.t.dir.path() / "src";
  std::shared_ptr<services::snapshotService> snapshots;
  NoteRestoreDeps d;
  std::vector<int64_t> refreshed;
};

TEST_F(NoteRestoreTest, NothingFoundAnswersZeroAndRewritesNothing) {
  auto r = restoreNotesFromRegistry(d, ctx, sourceID);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->imported, 0);
  EXPECT_EQ(r->updated, 0);
  // With no registry, or one without notes, the restore returns before it reaches refreshRegistry.
  EXPECT_TRUE(refreshed.empty());
  EXPECT_TRUE(Notes().empty());

  // An unknown source is an error, not a restore with zero counts.
  auto unknown = restoreNotesFromRegistry(d, ctx, 9999);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message().find("source 9999 not found"), std::string::npos) << unknown.error().message();
}

TEST_F(NoteRestoreTest, MergesTheFirstRegistryIntoTheDatabase) {
  // The engine's backups left the repository's registry; its notes are
  // the ones merged.
  SaveRegistry(repo, {Note(t1, "from the cloud copy\nsecond line", "a.txt\n\n  b.txt  "), Note(t2, ""),
                      Note(t2 + 1, "no such snapshot")});
  // An existing note with pushed files stays as it is.
  snapshot::SnapshotNote mine;
  mine.SourceID = sourceID;
  mine.RepoPath = repo;
  mine.SnapshotTime = t1;
  mine.Content = "mine";
  mine.PushedFiles = "keep.txt";
  ASSERT_TRUE(snapshots->CreateNote(ctx, &mine).ok());

  // The three registry notes take three ways: t1 exists with pushed files and is left alone, t2 is
  // new but has no content and is skipped, and t2 + 1 is created. That gives 0 updated and 1
  // imported.
  auto r = restoreNotesFromRegistry(d, ctx, sourceID);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->updated, 0);
  EXPECT_EQ(r->imported, 1) << "empty content is skipped";
  EXPECT_EQ(refreshed, std::vector<int64_t>{sourceID});
  // The note of a snapshot that is gone is stored, though the snapshot
  // service lists only notes of existing snapshots.
  std::map<int64_t, snapshot::SnapshotNote> byTime;
  auto stored = env.notes->List(ctx, sourceID);
  ASSERT_TRUE(stored.ok());
  for (auto& n : *stored) byTime[n.SnapshotTime] = n;
  ASSERT_EQ(byTime.size(), 2u);
  EXPECT_EQ(byTime[t1].Content, "mine");
  EXPECT_EQ(byTime[t1].PushedFiles, "keep.txt");
  EXPECT_EQ(byTime[t2 + 1].Content, "no such snapshot");
  EXPECT_EQ(Notes().size(), 1u);
}

TEST_F(NoteRestoreTest, PushedFilesAreTakenOverOnlyWhereMissing) {
  snapshot::SnapshotNote bare;
  bare.SourceID = sourceID;
  bare.RepoPath = repo;
  bare.SnapshotTime = t1;
  bare.Content = "kept text";
  ASSERT_TRUE(snapshots->CreateNote(ctx, &bare).ok());
  // t1 has pushed files here and none in the database, so it counts as updated; t2 is missing
  // there and counts as imported.
  SaveRegistry(repo, {Note(t1, "registry text", "[\"a\",\"b\"]"), Note(t2, "new note")});

  auto r = restoreNotesFromRegistry(d, ctx, sourceID);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->updated, 1);
  EXPECT_EQ(r->imported, 1);
  std::map<int64_t, snapshot::SnapshotNote> byTime;
  for (auto& n : Notes()) byTime[n.SnapshotTime] = n;
  ASSERT_EQ(byTime.size(), 2u);
  // The registry's "registry text" must not replace the content of a note that exists; only its
  // pushed files move over.
  EXPECT_EQ(byTime[t1].Content, "kept text");
  EXPECT_EQ(byTime[t1].PushedFiles, "[\"a\",\"b\"]");
  EXPECT_EQ(byTime[t2].Content, "new note");
  EXPECT_EQ(byTime[t2].AuthorName, "ann");
  // The registry entry held no creation time, so the time of the restore is used.
  EXPECT_GT(byTime[t2].CreatedAt, 0);

  // A second restore finds nothing left to do.
  auto again = restoreNotesFromRegistry(d, ctx, sourceID);
  // By now t1 has pushed files, and the registry's t2 has none to give, so both are passed over
  // before any write.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->imported + again->updated, 0);
}

TEST_F(NoteRestoreTest, ACloudRegistryIsReadFirstAndKeptAsTheLocalCopy) {
  // A competing note for the same snapshot: if the local registry were read first, "from the
  // folder" would turn up below.
  SaveRegistry(repo, {Note(t1, "from the folder")});
  std::vector<std::tuple<int64_t, std::string, std::string>> asked;
  // Setting the hook turns on the cloud search, which runs before any local registry is loaded.
  // The arguments are recorded to check how the path was taken apart.
  d.downloadCloudRegistry = [&](const base::Context&, int64_t id, const std::string& prefix,
                                const std::string& cloud_id) -> base::Result<ombrel::simple::SourceRegistry> {
    asked.emplace_back(id, prefix, cloud_id);
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cloud_id;
    reg.Notes = {Note(t1, "from the cloud")};
    return reg;
  };
  auto r = restoreNotesFromRegistry(d, ctx, sourceID);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->imported, 1);
  const std::string cloudID = services::testing::ManifestEnv::CloudID(sourceID);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_tuple(int64_t{5}, std::string("base/"), cloudID));
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Content, "from the cloud");
  // Loaded straight from the data directory, to show that the downloaded registry was also saved
  // there and can be found later without the hook.
  auto copy = ombrel::simple::LoadSourceRegistry(env.dataDir + "/cloud-manifests/" + cloudID, cloudID);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  ASSERT_EQ(copy->Notes.size(), 1u);
  EXPECT_EQ(copy->Notes[0].Content, "from the cloud");
}

TEST_F(NoteRestoreTest, ACloudIDThatLeavesTheMetadataFolderIsRefused) {
  // Three ways out of a folder: a leading parent step, parent steps behind a harmless first part,
  // and an absolute path.
  for (const std::string bad : {"../x", "dev1/../../etc", "/abs"}) {
    auto s = env.sources->GetByID(ctx, sourceID);
    ASSERT_TRUE(s.ok() && s->has_value());
    source::Source changed = **s;
    changed.CloudID = bad;
    // Stored through the repository and not through the source service, so the restore itself has
    // to refuse the id.
    ASSERT_TRUE(env.sources->Update(ctx, &changed).ok());
    auto r = restoreNotesFromRegistry(d, ctx, sourceID);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // The id is checked before a registry is looked for, so no refresh can follow.
  EXPECT_TRUE(refreshed.empty());
}

}  // namespace
}  // namespace tarnel::api
