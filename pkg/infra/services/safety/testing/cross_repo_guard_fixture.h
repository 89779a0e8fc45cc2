// A data directory for the cross-repository guard's tests: a migrated
// database with its stores, an in-memory cloud backend factory, the landed
// retention fake over real operation locks, a fake clock, and local
// repository folders under one temporary root. Manifests are written as
// the engine lays them out (a "QZR1" envelope around a zstd frame), or by
// the engine itself where a test loads them back.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/safety/cross_repo_guard.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::safety::testing {

namespace fs = std::filesystem;

// The bytes of an engine manifest file around `seed`: envelope, digest, a
// payload that begins with a zstd frame header.
inline std::string ManifestBytes(const std::string& seed) {
  std::string payload("\x28\xB5\x2F\xFD", 4);
  payload += "payload of " + seed;
  const auto digest = base::Sha256(base::AsBytes(payload));
  return std::string(ombrel::simple::kManifestMagic) +
         std::string(reinterpret_cast<const char*>(digest.data()), digest.size()) + payload;
}

// "<unix seconds>_dev.json.zst", the engine's name of a manifest.
inline std::string ManifestName(base::Time t) { return std::to_string(t.Unix()) + "_dev.json.zst"; }

using base::testing::WriteFile;

inline base::SecretBytes Secret(std::string_view s) { return base::SecretBytes(base::AsBytes(s)); }

inline unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The files of a local folder (names only, sorted); none when it is absent.
inline std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A folder under /dev/shm when the machine has one (else under the
// temporary folder), removed with the object: for tests that write
// thousands of small files, each flushed to disk by the atomic writes.
class MemoryDir {
 public:
  MemoryDir() {
    std::string tmpl = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "tarnel-xr-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~MemoryDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct GuardDataDir {
  // Repository folders under `repos` when given, else beside the database.
  explicit GuardDataDir(uint8_t machine_key = 1, const fs::path& repos = {}) {
    auto mk = [machine_key] { return base::SecretBytes(base::Bytes(32, machine_key)); };
    sources = sqlite::NewSourceRepo(t.db);
    clouds = sqlite::NewCloudBackendRepo(t.db, mk);
    keys = sqlite::NewKeyStoreRepo(t.db, mk);
    configs = sqlite::NewConfigRepo(t.db, mk);
    root = (repos.empty() ? t.dir.path() : repos) / "repos";
    fs::create_directories(root);
    dataDir = (t.dir.path() / "data").string();
  }

  CrossRepoGuardDeps Deps() {
    CrossRepoGuardDeps d;
    d.SourceRepo = sources;
    d.CloudBackendRepo = clouds;
    d.BackendFactory = factory;
    d.ConfigRepo = configs;
    d.KeyStore = keys;
    d.Retention = retention;
    d.DeviceID = "dev";
    d.DataDir = dataDir;
    d.Clock = clock;
    d.LockWait = std::chrono::milliseconds(300);
    return d;
  }
  CrossRepoGuard& Guard() {
    if (!guard) guard = NewCrossRepoGuard(Deps());
    return *guard;
  }

  // A local repository folder with its metadata folder (made).
  std::string Repo(const std::string& name) {
    fs::create_directories(fs::path(ombrel::simple::MetaDir((root / name).string())));
    return (root / name).string();
  }
  // A source over a folder of its own with these repository paths; its id.
  int64_t AddSource(const std::vector<std::string>& repo_paths, const std::string& name = "docs") {
    source::Source s;
    s.Path = (root / ("src-" + name)).string();
    s.Name = name;
    s.DeviceID = "dev";
    s.Enabled = true;
    s.Schedule = "daily";
    s.Retention = "smart";
    s.WatchMode = "disabled";
    EXPECT_TRUE(sources->Create(ctx, &s).ok());
    EXPECT_TRUE(sources->SetRepoPaths(ctx, s.ID, repo_paths).ok());
    return s.ID;
  }
  // A stored backend; its id. Its repositories are cloud://<id>/<folder>.
  int64_t AddBackend(const std::string& name, const std::string& access_key = "") {
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = name;
    b.Config.Type = "s3";
    b.Config.Name = name;
    b.Config.Bucket = name;
    b.Config.AccessKey = access_key;
    EXPECT_TRUE(clouds->Create(ctx, &b).ok());
    return b.ID;
  }
  std::shared_ptr<cloud::testing::FakeBackend> Cloud(const std::string& name, const std::string& folder) {
    return factory->BackendFor(name, folder);
  }

  // The manifest folder of source `id` in a local repository.
  static fs::path ManifestDir(const std::string& repo, int64_t id) {
    return fs::path(ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), "dev/" + std::to_string(id)));
  }
  static std::string ManifestKey(int64_t id, const std::string& name) {
    return ombrel::simple::ManifestDirKey("dev/" + std::to_string(id)) + name;
  }
  // The tag folder of source `id` in a local repository.
  static fs::path TagDir(const std::string& repo, int64_t id, const std::string& tag) {
    return fs::path(ombrel::simple::MetaDir(repo)) / "cross-repo" / ("source-" + std::to_string(id)) / tag;
  }
  static std::string TagKey(int64_t id, const std::string& tag, const std::string& name) {
    return ombrel::simple::MetaKeyPrefix() + "cross-repo/source-" + std::to_string(id) + "/" + tag + "/" + name;
  }

  base::Context ctx = base::Context::Background();
  services::testing::TestDB t;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<vault::KeyStore> keys;
  std::shared_ptr<config::ConfigRepo> configs;
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory = std::make_shared<cloud::testing::FakeBackendFactory>();
  std::shared_ptr<app::testing::FakeRetention> retention = std::make_shared<app::testing::FakeRetention>();
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::Time::Date(2026, 3, 10, 12, 50, 0, 0));
  fs::path root;
  std::string dataDir;
  std::shared_ptr<CrossRepoGuard> guard;
};

}  // namespace tarnel::safety::testing
