// Fixture of the backup and source route tests: the API server's router
// over the real backup, session and source services, a migrated database
// and local repositories the engine writes (the backup service's own e2e
// fixture), all on one fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/api/testing/server_test_util.h"
#include "pkg/app/container.h"
#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"

namespace tarnel::api::testing {

class BackupRoutesFixture : public services::testing::BackupE2EFixture {
 protected:
  void SetUp() override {
    services::testing::BackupE2EFixture::SetUp();
    services::SourceServiceDeps sd;
    sd.repo = sources;
    sd.configRepo = std::make_shared<services::testing::FakeConfigRepo>();
    pending = sqlite::NewPendingSyncRepo(db.db);
    sd.pendingSyncRepo = pending;
    sd.dataDir = data.string();
    sd.deviceID = "dev1";
    sd.clock = clock;
    sd.hostname = [] { return std::string("host-a"); };
    sourceSvc = services::NewSourceService(std::move(sd));
    ctr = std::make_shared<app::Container>();
    ctr->DataDir = data.string();
    ctr->SourceRepo = sources;
    ctr->SourceService = sourceSvc;
    ctr->BackupService = svc;
    ctr->SessionService = sessions;
    ctr->OnConfigChange = [this] { ++configChanges; };
    ctr->OnSourceChange = [this] { ++sourceChanges; };
    extend();
    ServerDeps deps;
    deps.clock = clock;
    deps.settings = settings;
    auto s = NewServer(ctr, 0, "0.0.0.0", deps);
    ASSERT_TRUE(s.ok()) << s.error().message();
    srv = *s;
    auto r = srv->buildRouter();
    ASSERT_TRUE(r.ok()) << r.error().message();
    router = *r;
  }
  void TearDown() override {
    services::testing::BackupE2EFixture::TearDown();
    if (sourceSvc) sourceSvc->WaitCleanups();
  }
  // Checkpoint messages become notes of the snapshots.
  void configure(services::BackupServiceDeps& d) override {
    notes = sqlite::NewSnapshotNoteRepo(db.db);
    d.NoteRepo = notes;
  }
  // Hook for suites that add container fields before the routes are built.
  virtual void extend() {}

  std::string repoPath() { return (db.dir.path() / "repo").string(); }
  // A source into repoPath() that this device may only read.
  source::Source readOnlySource(const std::string& name) {
    auto s = makeSource(name, {repoPath()});
    source::UpdateSourceRequest u;
    u.ReadOnly = true;
    EXPECT_TRUE(sourceSvc->Update(bg, s.ID, u).ok());
    return s;
  }

  // A request with the API token from another machine.
  http::Request Authed(std::string method, std::string target, std::string body = {}) {
    auto r = Remote(std::move(method), std::move(target), std::move(body));
    r.header.Set("X-Tarnel-Token", srv->Token());
    return r;
  }
  Answer Call(http::Request&& r) { return Serve(router->AsHandler(), r); }
  Answer Call(std::string method, std::string target, std::string body = {}) {
    return Call(Authed(std::move(method), std::move(target), std::move(body)));
  }

  std::shared_ptr<services::SourceService> sourceSvc;
  std::shared_ptr<sync::PendingSyncRepo> pending;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<app::Container> ctr;
  std::shared_ptr<Server> srv;
  std::shared_ptr<http::Router> router;
  std::atomic<int> configChanges{0};
  std::atomic<int> sourceChanges{0};
};

}  // namespace tarnel::api::testing
