// A Notion service over the real configuration store and source store,
// pointed at a fake Notion.
#pragma once

#include "pkg/infra/datasync/notion_service.h"
#include "pkg/infra/datasync/testing/notion_test_util.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::datasync::testing {

// Builds a Notion service on SQLite stores and a fake Notion server, for tests that need the whole
// service. SetUp() starts the fake and then calls makeService(), which wires the stores, the
// source service and the Notion service to one database and data directory. Tests call account()
// to store a token before they sync and state() to read the result.
class NotionServiceFixture : public NotionFakeTest {
 protected:
  // The fake must be running first, because makeService() takes its base address.
  void SetUp() override {
    NotionFakeTest::SetUp();
    makeService();
  }

  void makeService() {
    ASSERT_TRUE(db.db);
    // The key is the same on every call, so a repeated makeService() works with the same one.
    configs = sqlite::NewConfigRepo(db.db, [] { return base::SecretBytes(base::Bytes(32, 0x5a)); });
    sources = sqlite::NewSourceRepo(db.db);
    services::SourceServiceDeps sd;
    sd.repo = sources;
    sd.configRepo = configs;
    sd.dataDir = dir.path().string();
    sd.deviceID = "dev1";
    sd.hostname = [] { return std::string("host-a"); };
    sourceSvc = services::NewSourceService(std::move(sd));
    NotionServiceDeps d;
    d.configRepo = configs;
    d.sourceRepo = sources;
    d.sourceService = sourceSvc;
    d.dataDir = dir.path().string();
    d.deviceID = "dev1";
    d.apiURL = fake->base();
    d.clock = clock;
    svc = NewNotionService(std::move(d));
  }

  // A source id with the fake's token stored.
  int64_t account(int64_t id = 1) {
    notion::NotionConfig c;
    c.SourceID = id;
    c.AccessToken = fake->token();
    EXPECT_TRUE(svc->SaveConfig(ctx, &c).ok());
    return id;
  }

  notion::NotionSyncState state(int64_t id = 1) {
    auto s = svc->GetSyncState(ctx, id);
    // EXPECT does not stop the test, so a failed read returns an empty state instead of
    // dereferencing nothing.
    EXPECT_TRUE(s.ok() && *s);
    return s.ok() && *s ? **s : notion::NotionSyncState{};
  }

  base::Context ctx = base::Context::Background();
  // Members are destroyed in reverse order, so the services and stores go before the database they
  // use.
  services::testing::TestDB db;
  std::shared_ptr<config::ConfigRepo> configs;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<source::Service> sourceSvc;
  std::shared_ptr<notion::NotionService> svc;
};

}  // namespace tarnel::datasync::testing
