// Recovery end to end: one installation (data directory A) backs a tree up
// twice into an encrypted repository with the engine; a fresh installation
// (data directory B, its own database and machine key) recovers it from the
// folder or from a one-level-listing backend, and restores the newest
// snapshot.
#include <gtest/gtest.h>

#include <map>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/format.h"
#include "pkg/infra/services/recovery/testing/recovery_test_fixture.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::services {
namespace {

using testing::CopyIntoBackend;
using testing::EngineBackup;
using testing::RecoveryDataDir;
using testing::UnixOf;
using testing::WriteText;
namespace fs = std::filesystem;

std::map<std::string, std::string> filesOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = base::testing::ReadFileText(e.path());
  }
  return out;
}

// The suite's third test (the import into a fresh installation) has no
// fixture, so these two use this one as a plain object, not as a gtest
// fixture: one suite may not mix both kinds.
struct RecoveryFixture {
  // Installation A: the tree, backed up, one file edited, backed up again.
  void Prepare() {
    ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(repo, "deviceA", "correct horse").ok());
    auto k = ombrel::simple::UnlockRepoWithPassword(repo, "correct horse");
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE(a.keys->SaveKey(a.ctx, repo, k->view()).ok());
    base::Bytes key(k->view().begin(), k->view().end());
    WriteText(src / "readme.md", "# project\n");
    WriteText(src / "data/table.csv", "a,b\n1,2\n");
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
    WriteText(src / "data/deep/big.bin", big);
    WriteText(src / "empty.txt", "");
    auto first = EngineBackup(repo, src.string(), 5, "deviceA", key);
    ASSERT_NE(first, nullptr);
    WriteText(src / "data/table.csv", "a,b\n1,2\n3,4\n");
    auto second = EngineBackup(repo, src.string(), 5, "deviceA", key, UnixOf(*first));
    ASSERT_NE(second, nullptr);
    newestMicro = base::ParseRFC3339(second->Timestamp)->UnixMicro();
  }
  ~RecoveryFixture() { ombrel::simple::SetManifestDecryptHook(nullptr); }

  // B's manifest hook, as start-up installs it: any key of B's key store.
  static void InstallHookOf(RecoveryDataDir& dir) {
    ombrel::simple::SetManifestDecryptHook(manifestDecryptHook(dir.keys));
  }

  base::testing::TempDir tmp{"recovery-done"};
  fs::path src = tmp.path() / "work";
  std::string repo = (tmp.path() / "R").string();
  RecoveryDataDir a{1};
  RecoveryDataDir b{2};
  int64_t newestMicro = 0;
};

TEST(ImportRecoveryDoneWhen, RecoverEncryptedRepoInOneRun) {
  RecoveryFixture f;
  f.Prepare();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_FALSE(f.b.keys->HasKey(f.b.ctx, f.repo));
  auto p = f.b.Recover(f.repo, "correct horse");
  ASSERT_EQ(p.Status, "completed") << p.Message;
  EXPECT_TRUE(p.Warnings.empty()) << p.Warnings[0];
  EXPECT_EQ(p.TotalSnapshots, 2);
  EXPECT_TRUE(f.b.keys->HasKey(f.b.ctx, f.repo));
  auto srcRec = f.b.sources->GetByPath(f.b.ctx, f.src.string());
  ASSERT_TRUE(srcRec.ok() && srcRec->has_value());
  const int64_t id = (*srcRec)->ID;
  auto page = f.b.snaps->List(f.b.ctx, id, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Timestamp, f.newestMicro);

  RecoveryFixture::InstallHookOf(f.b);
  RestoreServiceDeps d;
  d.SourceRepo = f.b.sources;
  d.Blobs = std::make_shared<restoreHelper>();
  d.Blobs->keyStore = f.b.keys;
  d.Blobs->encryptor = ombrel::crypto::NewAESEncryptor();
  auto restorer = NewRestoreService(std::move(d));
  restore::RestoreRequest req;
  req.SourceID = id;
  req.SnapshotTime = f.newestMicro;
  req.DestPath = (f.tmp.path() / "restored").string();
  auto started = restorer->StartTask(f.b.ctx, req);
  ASSERT_TRUE(started.ok()) << started.error().message();
  restore::RestoreTask t;
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    t = *restorer->GetProgress(f.b.ctx, started->ID);
    return t.FinishedAt.has_value();
  }));
  ASSERT_EQ(t.Status, "completed") << (t.Errors.empty() ? "" : t.Errors[0].Error);
  EXPECT_EQ(filesOf(req.DestPath), filesOf(f.src));
  EXPECT_EQ(filesOf(req.DestPath)["data/table.csv"], "a,b\n1,2\n3,4\n");
}

TEST(ImportRecoveryDoneWhen, OneLevelListingRecovers) {
  RecoveryFixture f;
  f.Prepare();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const int64_t backendID = f.b.AddBackend("sftp", "nas");
  auto backend = f.b.factory->BackendFor("nas", "backups/R");
  backend->oneLevelListing = true;
  CopyIntoBackend(f.repo, *backend);
  const std::string path = base::Format("cloud://%d/backups/R", backendID);
  auto p = f.b.Recover(path, "correct horse");
  ASSERT_EQ(p.Status, "completed") << p.Message;
  EXPECT_TRUE(p.Warnings.empty()) << p.Warnings[0];
  EXPECT_EQ(p.TotalSnapshots, 2);
  EXPECT_TRUE(f.b.keys->HasKey(f.b.ctx, path));
  auto srcRec = f.b.sources->GetByPath(f.b.ctx, f.src.string());
  ASSERT_TRUE(srcRec.ok() && srcRec->has_value());
  auto page = f.b.snaps->List(f.b.ctx, (*srcRec)->ID, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Timestamp, f.newestMicro);
  auto rec = f.b.repos->GetByPath(f.b.ctx, path);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_TRUE((*rec)->Encrypted);
  EXPECT_EQ((*rec)->Type, "s3");
}

}  // namespace
}  // namespace tarnel::services
