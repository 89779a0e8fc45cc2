// Backups of the real backup service uploaded by the cloud uploader to the
// fixtures' real servers (s3rver, sshd), through the real backend factory
// and the backend records of the test database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloud/factory.h"
#include "pkg/infra/cloudstore/testing/counting_backend.h"
#include "pkg/infra/services/backup/backup_cloud_sync.h"
#include "pkg/infra/services/backup/testing/cloud_upload_fixture.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::services::testing {
namespace {

namespace fs = std::filesystem;

// One server per program. Config(): the backend record of the live server;
// Down(): the same record aimed at a port where nothing listens.
struct S3Target {
  static constexpr const char* kName = "s3";
  static fixtures::S3Server& Server() {
    static auto server = fixtures::StartS3Server();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  static repository::CloudBackendConfig Config() { return Server().BackendConfig(); }
  static repository::CloudBackendConfig Down() {
    auto c = Config();
    c.Endpoint = "http://127.0.0.1:1";
    return c;
  }
  // The folder part of a cloud path for the repository `sub`.
  static std::string Folder(const std::string& sub) { return sub; }
  static void Prepare(const fs::path&) {}
};

// The backend trusts the server through the known-hosts file of $HOME.
struct SFTPTarget {
  static constexpr const char* kName = "sftp";
  static fixtures::SSHDServer& Server() {
    static auto server = fixtures::StartSSHD();
    if (!server.ok()) throw std::runtime_error(server.error().message());
    return **server;
  }
  static repository::CloudBackendConfig Config() { return Server().BackendConfig(); }
  static repository::CloudBackendConfig Down() {
    auto c = Config();
    c.Port = 1;
    return c;
  }
  static std::string Folder(const std::string& sub) { return Server().root() + "/" + sub; }
  static void Prepare(const fs::path& home) {
    auto& s = Server();
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "known_hosts")
        << "[" << s.host() << "]:" << s.port() << " " << s.hostKeyPublic() << "\n";
  }
};

// The real factory, each backend it opens wrapped so that a test can fail
// the Put of chosen keys.
class HookedRealFactory : public cloud::BackendFactory {
 public:
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg,
                                                       const std::string& cache_dir) override {
    auto b = inner->Create(cfg, cache_dir);
    if (!b.ok()) return b.error();
    auto counted = std::make_shared<cloudstore::testing::CountingBackend>(*b);
    counted->beforePut = [this](const base::Context&, const std::string& key) -> base::Status {
      if (failPutPrefix.empty() || key.rfind(failPutPrefix, 0) != 0) return base::OkStatus();
      return base::Error("injected put failure");
    };
    return std::shared_ptr<cloud::Backend>(counted);
  }
  std::shared_ptr<cloud::BackendFactory> inner = cloud::NewBackendFactory();
  std::string failPutPrefix;  // set before the upload starts
};

template <class Target>
class CloudUploadE2E : public CloudUploadFixture {
 protected:
  void SetUp() override {
    Target::Prepare(home.path());
    CloudUploadFixture::SetUp();
  }
  void configure(BackupServiceDeps& deps) override {
    wireUploader(deps, factory);
    backendID = AddBackend(Target::Config());
    failedQ = *bus->Subscribe(event::kCloudSyncFailed);
  }
  int64_t AddBackend(const repository::CloudBackendConfig& cfg) {
    repository::CloudBackend b;
    b.Type = cfg.Type;
    b.Name = cfg.Name;
    b.Config = cfg;
    EXPECT_TRUE(clouds->Create(bg, &b).ok());
    return b.ID;
  }
  // A repository path of a fresh folder on the server.
  std::string Repo(const std::string& sub) {
    return "cloud://" + std::to_string(backendID) + "/" + Target::Folder(run + "-" + sub);
  }
  // A backend on the repository's folder, for reading what the upload wrote.
  std::shared_ptr<cloud::Backend> Open(const std::string& repo) {
    auto b = cloud::CreateBackendFromCloudPath(bg, clouds, factory->inner.get(), repo, "");
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return *b;
  }
  // Every object below the prefix, at any depth (an SFTP listing names the
  // folders of one level, ending in "/").
  std::vector<std::string> Keys(const std::string& repo, const std::string& prefix) {
    auto b = Open(repo);
    std::vector<std::string> out;
    std::vector<std::string> todo = {prefix};
    while (!todo.empty()) {
      const std::string p = todo.back();
      todo.pop_back();
      auto l = b->List(bg, p);
      if (!l.ok()) continue;
      for (const auto& o : *l) {
        if (!o.Key.empty() && o.Key.back() == '/') {
          todo.push_back(o.Key);
        } else {
          out.push_back(o.Key);
        }
      }
    }
    (void)b->Close();
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Settled(const std::string& repo) {
    const auto s = Status(repo);
    return s == "complete" || s == "failed";
  }
  source::Source Backup(const std::vector<std::string>& remotes) {
    std::vector<std::string> repos = {(db.dir.path() / "repo").string()};
    repos.insert(repos.end(), remotes.begin(), remotes.end());
    auto src = makeSource("docs", repos);
    EXPECT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
    for (const auto& r : remotes) {
      EXPECT_TRUE(base::testing::WaitUntil([&] { return Settled(r); }, std::chrono::seconds(120))) << r;
    }
    return src;
  }
  static int Count(const std::vector<std::string>& keys, const std::string& prefix, const std::string& without = "") {
    int n = 0;
    for (const auto& k : keys) {
      n += k.rfind(prefix, 0) == 0 && (without.empty() || k.find(without) == std::string::npos);
    }
    return n;
  }

  base::testing::TempDir home{"tarnel-upload-home"};
  base::testing::ScopedEnv homeEnv{"HOME", home.path().c_str()};
  base::testing::ScopedEnv internal{"TARNEL_ALLOW_INTERNAL_ENDPOINTS", "1"};
  const std::string run = "up-" + base::NewUUID().substr(0, 8);
  std::shared_ptr<HookedRealFactory> factory = std::make_shared<HookedRealFactory>();
  event::QueuePtr failedQ;
  int64_t backendID = 0;
};

using Targets = ::testing::Types<S3Target, SFTPTarget>;
struct TargetNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};
TYPED_TEST_SUITE(CloudUploadE2E, Targets, TargetNames);

TYPED_TEST(CloudUploadE2E, UploadCompletes) {
  const auto repo = this->Repo("a");
  auto src = this->Backup({repo});
  EXPECT_EQ(this->Status(repo), "complete");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return this->activityCount(src.ID, "cloud_sync.completed") == 1; }));
  const auto keys = this->Keys(repo, "");
  EXPECT_EQ(this->Count(keys, ombrel::simple::ConfigKey()), 1);
  EXPECT_GT(this->Count(keys, "qz/"), 0);
  EXPECT_EQ(this->Count(keys, ".tarnel-backup/manifests/dev1/", ".alive"), 1);
  EXPECT_GT(this->Count(keys, ".tarnel-backup/alive/"), 0);
  EXPECT_GT(this->Count(keys, ombrel::simple::SourceRegistryDirKey()), 0) << base::JoinList(keys);
  EXPECT_GT(CountFiles(this->data / "cloud-manifests"), 0);
  EXPECT_TRUE(fs::exists(fs::path(cloud::RepoCacheDir(this->data.string(), repo))));
  EXPECT_EQ(this->db.Count("SELECT COUNT(*) FROM pending_syncs"), 0);
}

TYPED_TEST(CloudUploadE2E, ServerDownThenRetry) {
  repository::CloudBackend b = **this->clouds->GetByID(this->bg, this->backendID);
  b.Config = TypeParam::Down();
  ASSERT_TRUE(this->clouds->Update(this->bg, b).ok());
  const auto repo = this->Repo("down");
  auto src = this->Backup({repo});
  EXPECT_EQ(this->Status(repo), "failed");
  // Whether the backend opens without a connection (S3) or connects as it
  // opens (SFTP), a server that is down is a failure a retry can mend.
  std::string ts;
  EXPECT_EQ(this->db.Count("SELECT COUNT(*) FROM pending_syncs WHERE repo_path = ?", {repo}), 1);
  auto e = this->failedQ->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(std::any_cast<event::CloudSyncFailedEvent>(*e).PendingRetry);
  EXPECT_EQ(this->activityCount(src.ID, "cloud_sync.backend_not_found"), 0);
  (void)this->db.db->QueryRow(this->bg, "SELECT snapshot_id FROM pending_syncs WHERE repo_path = ?", {repo},
                              [&](const sqlite::Row& r) -> base::Status {
                                ts = r.Text(0);
                                return base::Status();
                              });

  // The server is reachable again: nothing reached it, and the retry
  // brings the snapshot up.
  b.Config = TypeParam::Config();
  ASSERT_TRUE(this->clouds->Update(this->bg, b).ok());
  EXPECT_TRUE(this->Keys(repo, "").empty());
  auto st = this->uploader->RetryCloudSync(this->bg, src.ID, repo, ts);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(this->Status(repo), "complete");
  EXPECT_EQ(this->Count(this->Keys(repo, ".tarnel-backup/manifests/"), ".tarnel-backup/manifests/dev1/", ".alive"), 1);
}

TYPED_TEST(CloudUploadE2E, EncryptedLocalWithoutRemoteKeyUploadsNothing) {
  auto local = this->db.dir.path() / "sealed";
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(local.string(), "dev1", "pw").ok());
  auto key = ombrel::simple::UnlockRepoWithPassword(local.string(), "pw");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(this->keys->SaveKey(this->bg, local.string(), key->view()).ok());
  const auto repo = this->Repo("plain");
  auto src = this->makeSource("docs", {local.string(), repo});
  ASSERT_TRUE(this->svc->BackupSource(this->bg, src.ID, "manual").ok());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return this->Settled(repo); }, std::chrono::seconds(120)));
  EXPECT_EQ(this->Status(repo), "failed");
  EXPECT_TRUE(this->Keys(repo, "").empty());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return this->activityCount(src.ID, "cloud_sync.failed") == 1; }));
}

TYPED_TEST(CloudUploadE2E, FastFailureIsNotOverwritten) {
  // No backend 99: the upload fails at once; the run's own "syncing"
  // record does not turn it back.
  auto src = this->Backup({"cloud://99/x"});
  ASSERT_TRUE(
      base::testing::WaitUntil([&] { return this->activityCount(src.ID, "cloud_sync.backend_not_found") == 1; }));
  EXPECT_EQ(this->Status("cloud://99/x"), "failed");
  EXPECT_EQ(this->db.Count("SELECT COUNT(*) FROM pending_syncs"), 0);
}

TYPED_TEST(CloudUploadE2E, BlobErrorUploadsNoManifest) {
  this->factory->failPutPrefix = "qz/";
  const auto repo = this->Repo("blobfail");
  auto src = this->Backup({repo});
  EXPECT_EQ(this->Status(repo), "failed");
  const auto keys = this->Keys(repo, "");
  EXPECT_EQ(this->Count(keys, ".tarnel-backup/manifests/"), 0) << base::JoinList(keys);
  EXPECT_EQ(this->Count(keys, ".tarnel-backup/alive/"), 0);
  EXPECT_EQ(this->db.Count("SELECT COUNT(*) FROM pending_syncs WHERE repo_path = ?", {repo}), 1);
}

TYPED_TEST(CloudUploadE2E, TwoReposOneBackendKeptApart) {
  // The same blobs go into both folders of one backend: the index of the
  // first folder does not answer for the second.
  const auto a = this->Repo("a"), b = this->Repo("b");
  this->Backup({a, b});
  EXPECT_EQ(this->Status(a), "complete");
  EXPECT_EQ(this->Status(b), "complete");
  const auto blobsA = this->Keys(a, "qz/"), blobsB = this->Keys(b, "qz/");
  EXPECT_FALSE(blobsA.empty());
  EXPECT_EQ(blobsA, blobsB);
  EXPECT_NE(cloud::RepoCacheDir(this->data.string(), a), cloud::RepoCacheDir(this->data.string(), b));
}

}  // namespace
}  // namespace tarnel::services::testing
