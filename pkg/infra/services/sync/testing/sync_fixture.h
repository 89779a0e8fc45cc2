// One installation for the sync-area tests: real SQL stores in its own
// temporary database under its own machine key, the repository and source
// services over them, and the cloud-backend, note sync and invite services
// of this area; cloud backends come from a fake factory that installations
// may share, so that two of them reach one store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/repository/repository_service.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/services/sync/cloud_service.h"
#include "pkg/infra/services/sync/invite_service.h"
#include "pkg/infra/services/sync/note_sync_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

// The constructor builds from the bottom up: stores over the one database, then the repository,
// source and cloud services over the stores, then note sync, and the invite service last because
// it takes all of these. Tests may work through a service or reach into a store directly, as both
// see the same rows.
struct SyncInstall {
  // Without a factory the installation gets a cloud of its own; passing one factory to two
  // installations lets them meet in the same fake store. The machine key is the given byte
  // repeated 32 times, so different bytes give two installations different keys.
  explicit SyncInstall(std::string device, std::shared_ptr<cloud::testing::FakeBackendFactory> f = nullptr,
                       uint8_t machine_key = 7)
      : deviceID(std::move(device)), factory(f ? f : std::make_shared<cloud::testing::FakeBackendFactory>()) {
    // The byte is captured by value because the stores receive this function and may call it after
    // the constructor's parameter is gone. The cloud, key and peer stores all get the same key.
    auto mk = [machine_key] { return base::SecretBytes(base::Bytes(32, machine_key)); };
    sources = sqlite::NewSourceRepo(t.db);
    notes = sqlite::NewSnapshotNoteRepo(t.db);
    clouds = sqlite::NewCloudBackendRepo(t.db, mk);
    repos = sqlite::NewRepositoryRepo(t.db);
    RepositoryServiceDeps rd;
    rd.Repo = repos;
    rd.CloudRepo = clouds;
    rd.KeyStore = sqlite::NewKeyStoreRepo(t.db, mk);
    rd.SourceRepo = sources;
    rd.PeerRepo = sqlite::NewPeerRepoSQLite(t.db, mk);
    rd.DB = t.db;
    rd.Factory = factory;
    rd.DataDir = (t.dir.path() / "data").string();
    repoSvc = NewRepositoryService(std::move(rd));
    SourceServiceDeps sd;
    sd.repo = sources;
    sd.repositoryRepo = repos;
    sd.dataDir = (t.dir.path() / "data").string();
    sd.deviceID = deviceID;
    sourceSvc = NewSourceService(std::move(sd));
    CloudServiceDeps cd;
    cd.cloudRepo = clouds;
    cd.factory = factory;
    cloudSvc = NewCloudService(std::move(cd));
    // The fields are filled by position, so this list must follow the order in which NoteSyncDeps
    // declares them. Note sync and the invite service share one fake clock and so agree on the
    // time.
    noteSync = std::make_shared<NoteSyncService>(NoteSyncDeps{notes, clouds, factory, sources, deviceID, "", clock});
    InviteServiceDeps id;
    id.cloudService = cloudSvc;
    id.cloudBackendRepo = clouds;
    id.sourceService = sourceSvc;
    id.sourceRepo = sources;
    id.repositoryService = repoSvc;
    id.noteSyncService = noteSync;
    id.clock = clock;
    invites = std::make_shared<InviteService>(std::move(id));
  }

  // An S3 backend record named `name` over the shared fake store.
  int64_t AddS3(const std::string& name = "shared", const std::string& access = "AKIA-TEAM",
                const std::string& secret = "s3cr3t-team-key") {
    // The record is created through the cloud service, not written to its store. A failure marks
    // the test as failed and returns 0 in place of an id.
    cloud::CloudBackendCreateRequest r;
    r.Type = "s3";
    r.Name = name;
    r.Endpoint = "s3.example.test";
    r.Region = "eu-west-1";
    r.Bucket = "team-bucket";
    r.AccessKey = access;
    r.SecretKey = secret;
    auto b = cloudSvc->Create(ctx, r);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    return b.ok() ? b->ID : 0;
  }

  // A source backing up into the repository path (registered first).
  int64_t AddSource(const std::string& path, const std::vector<std::string>& repo_paths, const std::string& name) {
    // The source is written straight to the store, past the source service. Its cloud id is set in
    // a second step because it contains the row id that Create assigns: device "dev" and row 3
    // give "dev/3".
    source::Source s;
    s.Path = path;
    s.Name = name;
    s.DeviceID = deviceID;
    s.Enabled = true;
    s.Schedule = "daily";
    s.Retention = "keep_all";
    s.WatchMode = "disabled";
    EXPECT_TRUE(sources->Create(ctx, &s).ok());
    EXPECT_TRUE(sources->UpdateCloudID(ctx, s.ID, deviceID + "/" + std::to_string(s.ID)).ok());
    EXPECT_TRUE(sources->SetRepoPaths(ctx, s.ID, repo_paths).ok());
    return s.ID;
  }

  // A failed read and an unknown id both give a default-constructed source, so a test should check
  // a field it expects to be set.
  source::Source Source(int64_t id) {
    auto s = sourceSvc->GetByID(ctx, id);
    return s.ok() && *s ? **s : source::Source{};
  }
  // An empty list can also mean that the read failed.
  std::vector<snapshot::SnapshotNote> Notes(int64_t source_id) {
    auto n = notes->List(ctx, source_id);
    return n.ok() ? *n : std::vector<snapshot::SnapshotNote>{};
  }
  // The table name is pasted into the statement as it is, so it must be a plain table name from
  // the test's own code.
  int64_t Count(const std::string& table) { return t.Count("SELECT COUNT(*) FROM " + table); }

  // Declared first, so it is built before and destroyed after the stores and services that work on
  // its database and folder.
  TestDB t;
  base::Context ctx = base::Context::Background();
  std::string deviceID;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1'800'000'000));
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<repository::Service> repoSvc;
  std::shared_ptr<SourceService> sourceSvc;
  std::shared_ptr<cloud::Service> cloudSvc;
  std::shared_ptr<NoteSyncService> noteSync;
  std::shared_ptr<InviteService> invites;
};

}  // namespace tarnel::services::testing
