// Adopting a repository after a reinstall: installation A's engine backs a
// tree up twice into an encrypted local repository; a fresh installation C,
// with its own database and machine key, scans it, imports the source with
// the password and restores the newest snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/pipeline.h"
#include "pkg/base/bytes.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/import/testing/repo_import_fixture.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;

std::string randomText(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Relative path -> size and SHA-256 of the content.
std::map<std::string, std::pair<size_t, std::string>> treeOf(const fs::path& root) {
  std::map<std::string, std::pair<size_t, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string data = base::testing::ReadFileText(e.path());
    out[fs::relative(e.path(), root).string()] = {data.size(), base::Sha256Hex(data)};
  }
  return out;
}

// Installation A: its own folder, device and engine runs.
struct InstallA {
  InstallA() : dir("import-a") {
    src = dir.path() / "src";
    repo = (dir.path() / "R").string();
    EXPECT_TRUE(ombrel::simple::InitRepoWithPassword(repo, "default", "secret pw").ok());
    auto k = ombrel::simple::UnlockRepoWithPassword(repo, "secret pw");
    EXPECT_TRUE(k.ok());
    if (k.ok()) key.assign(k->view().begin(), k->view().end());
  }
  // One backup run; gives the snapshot's second.
  int64_t Backup() {
    // A reads its previous manifest with its own key.
    ombrel::simple::SetManifestDecryptHook(
        [k = key](base::ByteView data) { return ombrel::crypto::DecryptManifest(data, k); });
    ombrel::simple::PipelineConfig c;
    c.RepoRoot = repo;
    c.SourceID = 1;
    c.CloudID = "dev-a/1";
    c.SourceName = "docs";
    c.SourcePath = src.string();
    c.DeviceID = "dev-a";
    c.Key = key;
    c.WorkerCount = 2;
    auto p = ombrel::simple::NewSimplePipeline(ombrel::simple::NewLocalBlobStore(repo), c);
    auto r = p->Run(base::Context::Background());
    EXPECT_TRUE(p->Close().ok());
    ombrel::simple::SetManifestDecryptHook(nullptr);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return 0;
    auto t = base::ParseRFC3339(r->Snapshot->Header().Timestamp);
    return t.ok() ? t->Unix() : 0;
  }
  // The registry A's backups keep beside the manifests.
  void SaveRegistry(int64_t snapshots) {
    auto r = testing::ImportEnv::Registry("dev-a/1", src.string(), "host-a", "dev-a");
    r.Name = "docs";
    r.SnapshotCount = snapshots;
    testing::ImportEnv::SaveRegistry(repo, r);
  }

  base::testing::TempDir dir;
  fs::path src;
  std::string repo;
  base::Bytes key;
};

TEST(ImportRecoveryDoneWhen, ImportIntoFreshInstall) {
  InstallA a;
  writeFile(a.src / "notes.txt", "first version");
  writeFile(a.src / "deep/er/data.bin", randomText(3 << 20, 1));
  writeFile(a.src / "deep/small.txt", std::string(5000, 'x'));
  writeFile(a.src / "empty", "");
  const int64_t first = a.Backup();
  ASSERT_GT(first, 0);
  // The second snapshot lies in a later second, as two backups do.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return base::Now().Unix() > first; }));
  writeFile(a.src / "notes.txt", "second version, edited");
  const int64_t second = a.Backup();
  ASSERT_GT(second, first);
  a.SaveRegistry(2);

  testing::ImportEnv c(42);  // a fresh installation: own database, own machine key
  source::ScanRepoParams scan;
  scan.Type = "local";
  scan.Path = a.repo;
  auto scanned = c.svc->ScanRepoSources(c.ctx, scan);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  ASSERT_EQ(scanned->Sources.size(), 1u);
  const auto& s = scanned->Sources[0];
  EXPECT_EQ(s.CloudID, "dev-a/1");
  EXPECT_TRUE(s.ReadOnly);
  EXPECT_TRUE(s.Encrypted);
  EXPECT_EQ(s.SnapshotCount, 2);
  EXPECT_EQ(s.LocalStatus, "remote");

  source::ImportRepoParams imp;
  imp.Type = "local";
  imp.Path = a.repo;
  imp.CloudIDs = {"dev-a/1"};
  imp.Password = "secret pw";
  auto imported = c.svc->ImportRepoSources(c.ctx, imp);
  c.svc->WaitEnrichments();
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  ASSERT_EQ(imported->Count, 1);
  const int64_t id = imported->Imported[0].SourceID;
  EXPECT_TRUE(imported->Imported[0].ReadOnly);
  auto snaps = c.Snaps(id);
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].Timestamp, second * 1'000'000);
  EXPECT_EQ(snaps[1].Timestamp, first * 1'000'000);
  EXPECT_EQ(snaps[0].FileCount, 4) << "the manifests were read with the unlocked key";

  RestoreServiceDeps rd;
  rd.SourceRepo = c.sources;
  rd.Blobs = std::make_shared<restoreHelper>();
  rd.Blobs->keyStore = c.keys;
  rd.Blobs->encryptor = ombrel::crypto::NewAESEncryptor();
  auto restorer = NewRestoreService(std::move(rd));
  restore::RestoreRequest req;
  req.SourceID = id;
  req.SnapshotTime = snaps[0].Timestamp;  // the newest imported snapshot
  req.DestPath = (c.t.dir.path() / "restored").string();
  auto task = restorer->StartTask(c.ctx, req);
  ASSERT_TRUE(task.ok()) << task.error().message();
  restore::RestoreTask done;
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    done = *restorer->GetProgress(c.ctx, task->ID);
    return done.FinishedAt.has_value();
  }));
  ASSERT_EQ(done.Status, "completed") << (done.Errors.empty() ? "" : done.Errors[0].Error);
  EXPECT_EQ(treeOf(req.DestPath), treeOf(a.src));
}

}  // namespace
}  // namespace tarnel::services
