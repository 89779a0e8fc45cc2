// Fixture of the snapshot, file history and search route tests: the API
// server's router over the real snapshot and restore services, with
// snapshots made by the engine's pipeline into a local repository.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/restore/restore_service.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::api::testing {

class SnapshotRoutesFixture : public SystemFixture {
 protected:
  void SetUp() override {
    repo = env.Repo("repo");
    sourceID = env.AddSource({repo});
    src = env.t.dir.path() / "src";
    Build();
  }
  void Extend() override {
    snapshots = env.Service();
    ctr->SnapshotService = snapshots;
    services::RestoreServiceDeps d;
    d.SourceRepo = env.sources;
    d.Blobs = std::make_shared<services::restoreHelper>();
    restores = services::NewRestoreService(std::move(d));
    ctr->RestoreService = restores;
  }
  // The source service, key store and encryptor the server's wiring gives
  // the download and WebDAV routes; for an Extend() that serves contents.
  void AddContentServices() {
    services::SourceServiceDeps d;
    d.repo = env.sources;
    ctr->SourceService = services::NewSourceService(std::move(d));
    ctr->KeyStore = env.keys;
    ctr->Encryptor = ombrel::crypto::NewAESEncryptor();
  }
  void TearDown() override {
    if (restores) restores->CancelAll(base::Context::Background());
    if (snapshots) snapshots->Close();
  }

  // A file of the source folder (made with its folders).
  void Put(const std::string& rel, std::string_view content) { services::testing::WriteBytes(src / rel, content); }
  void Remove(const std::string& rel) { std::filesystem::remove(src / rel); }
  // One engine backup of the source folder; gives the snapshot time.
  int64_t Backup() { return env.NextBackup(sourceID, src.string(), repo); }

  Answer Get(const std::string& target) { return Call(Authed("GET", target)); }
  std::string Q(const std::string& route, const std::string& query) {
    return route + "?source_id=" + std::to_string(sourceID) + (query.empty() ? "" : "&" + query);
  }

  services::testing::SnapshotEnv env;
  std::string repo;
  int64_t sourceID = 0;
  std::filesystem::path src;
  std::shared_ptr<services::snapshotService> snapshots;
  std::shared_ptr<services::RestoreService> restores;
};

}  // namespace tarnel::api::testing
