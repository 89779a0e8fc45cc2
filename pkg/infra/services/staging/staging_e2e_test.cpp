// Pushed files end to end: the staging service over the real backup service
// and engine, into a real repository, with the note on the snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing.h"
#include "pkg/infra/services/backup/testing/services_e2e_fixture.h"
#include "pkg/infra/services/staging/staging_service.h"
#include "pkg/infra/sqlite/staging_session_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using ::testing::HasSubstr;

staging::FilePush entry(std::string path, std::string action = "add", std::string content = "") {
  staging::FilePush f;
  f.RelPath = std::move(path);
  f.Action = std::move(action);
  f.Content = base::Bytes(content.begin(), content.end());
  return f;
}

class StagingE2E : public testing::BackupServiceFixture {
 protected:
  void SetUp() override {
    startBackups();
    srcDir = db.dir.path() / "src";
    repo = db.dir.path() / "repo";
    writeFile(srcDir / "a.txt", "old a");
    writeFile(srcDir / "keep.txt", "kept");
    source::Source s;
    s.Path = srcDir.string();
    s.Name = "docs";
    s.Enabled = true;
    s.DeviceID = "dev1";
    ASSERT_TRUE(sources->Create(bg, &s).ok());
    ASSERT_TRUE(sources->SetRepoPaths(bg, s.ID, {repo.string()}).ok());
    src = s;
    StagingServiceDeps d;
    d.Repo = sqlite::NewStagingSessionRepo(db.db);
    d.SourceRepo = sources;
    d.NoteRepo = notes;
    d.SnapshotRepo = snapshots;
    d.DataDir = data.string();
    stagingRepo = d.Repo;
    svc = NewStagingService(std::move(d));
    svc->SetBackupService(backups);
  }
  void TearDown() override {
    if (svc) svc->Close();
    BackupServiceFixture::TearDown();
  }

  // The newest manifest's files: relative path to size.
  std::map<std::string, int64_t> manifestFiles() {
    std::map<std::string, int64_t> out;
    auto m =
        ombrel::simple::LoadLatestManifest(ombrel::simple::MetaDir(repo.string()), "dev1/" + std::to_string(src.ID));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    if (!m.ok()) return out;
    for (const auto& f : (*m)->AllFiles()) out[f.Name] = f.Size;
    return out;
  }

  fs::path srcDir, repo;
  source::Source src;
  std::shared_ptr<staging::Repo> stagingRepo;
  std::shared_ptr<StagingService> svc;
};

TEST_F(StagingE2E, FolderPushEndsInSnapshotAndNote) {
  auto pushed = svc->PushFiles(
      bg, src.ID, "from the agent",
      {entry("a.txt", "modify", "new a, longer"), entry("notes\\n.txt", "add", "fresh"), entry("keep.txt", "delete")},
      "api", "ai");
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  auto s = *stagingRepo->GetSession(bg, pushed->SessionID);
  ASSERT_EQ(s.Status, "completed") << s.ErrorMessage;

  // The pushed contents are what the snapshot holds; the pushed deletion
  // leaves the folder's own file, and the note lists it.
  auto files = manifestFiles();
  EXPECT_EQ(files, (std::map<std::string, int64_t>{{"a.txt", 13}, {"keep.txt", 4}, {"notes/n.txt", 5}}));
  auto snaps = snapshotsOf(src.ID);
  ASSERT_EQ(snaps.size(), 1u);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return notes->List(bg, src.ID)->size() == 1; }));
  auto n = notes->List(bg, src.ID)->front();
  EXPECT_EQ(n.SnapshotTime, snaps[0].Timestamp);
  EXPECT_EQ(n.Source, "ai");
  EXPECT_EQ(n.Content,
            "from the agent\n\nPushed: 2 file(s), 18 B\nDeleted: 1 file(s)\n  + a.txt\n  + notes\\n.txt\n  - keep.txt");
  EXPECT_THAT(n.PushedFiles, HasSubstr(R"({"path":"notes/n.txt","action":"add","size":5})"));
  EXPECT_EQ(base::testing::ReadFileText(srcDir / "a.txt"), "old a") << "the source folder is never written";
}

TEST_F(StagingE2E, EscapingPathsWriteNothing) {
  fs::path outside = db.dir.path() / "outside";
  writeFile(outside / "secret.txt", "top secret");
  ASSERT_EQ(::symlink(outside.c_str(), (srcDir / "link").c_str()), 0);
  auto pushed = svc->PushFiles(
      bg, src.ID, "",
      {entry("../../escape.txt", "add", "x"), entry("/tmp/escape-abs.txt", "add", "x"), entry("link/secret.txt"),
       entry("link/new.txt", "add", "planted"), entry("../keep.txt", "delete"), entry("ok.txt", "add", "fine")});
  ASSERT_TRUE(pushed.ok()) << pushed.error().message();
  ASSERT_TRUE(svc->ProcessNext(bg).ok());
  ASSERT_EQ(stagingRepo->GetSession(bg, pushed->SessionID)->Status, "completed");
  auto files = manifestFiles();
  // Inline content under the link's name is staged in the session's own
  // folder and backed up under that name; nothing reads or writes through
  // the link, and the escaping entries are in the snapshot nowhere.
  EXPECT_EQ(files, (std::map<std::string, int64_t>{{"a.txt", 5}, {"keep.txt", 4}, {"link/new.txt", 7}, {"ok.txt", 4}}));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(db.dir.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(data / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/escape-abs.txt"));
  EXPECT_EQ(base::testing::ReadFileText(outside / "secret.txt"), "top secret");
}

}  // namespace
}  // namespace tarnel::services
