// The repository service over real SQL stores in a temporary database, with
// an in-memory cloud backend factory, for the repository service tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/repository/repository_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

inline sqlite::MachineKeyFunc MachineKey(uint8_t fill) {
  return [fill] { return base::SecretBytes(base::Bytes(32, fill)); };
}

using base::testing::WriteFile;

struct RepoServiceEnv {
  explicit RepoServiceEnv(uint8_t machine_key = 1, bool with_factory = true) {
    repos = sqlite::NewRepositoryRepo(t.db);
    clouds = sqlite::NewCloudBackendRepo(t.db, MachineKey(machine_key));
    keys = sqlite::NewKeyStoreRepo(t.db, MachineKey(machine_key));
    sources = sqlite::NewSourceRepo(t.db);
    peers = sqlite::NewPeerRepoSQLite(t.db, MachineKey(machine_key));
    if (with_factory) factory = std::make_shared<cloud::testing::FakeBackendFactory>();
    svc = NewRepositoryService(Deps());
  }
  RepositoryServiceDeps Deps() {
    RepositoryServiceDeps d;
    d.Repo = repos;
    d.CloudRepo = clouds;
    d.KeyStore = keys;
    d.SourceRepo = sources;
    d.PeerRepo = peers;
    d.DB = t.db;
    d.Factory = factory;
    d.DataDir = DataDir();
    return d;
  }
  // The server's data folder: beside the folders Folder makes, never above
  // them, since a repository inside the data folder is refused.
  std::string DataDir() const { return (t.dir.path() / "data").string(); }
  // A folder under the temporary directory (created).
  std::string Folder(const std::string& name) {
    auto p = t.dir.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  int64_t AddBackend(const std::string& type, const std::string& name) {
    repository::CloudBackend b;
    b.Type = type;
    b.Name = name;
    b.Config.Type = type;
    b.Config.Name = name;
    (void)clouds->Create(ctx, &b);
    return b.ID;
  }

  base::Context ctx = base::Context::Background();
  TestDB t;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<vault::KeyStore> keys;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<peer::PeerRepo> peers;
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory;
  std::shared_ptr<repositoryService> svc;
};

}  // namespace tarnel::services::testing
