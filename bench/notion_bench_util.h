// The Notion benchmarks' workspace: 2,000 pages in the fake Notion (5
// databases of 20 rows, no attachments) and the syncer settings that reach
// it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/infra/datasync/notion.h"
#include "pkg/infra/datasync/notion_service.h"
#include "tests/fixtures/notion_fake.h"

namespace tarnel::bench {

inline fixtures::NotionSeedOptions NotionBenchSeed() {
  fixtures::NotionSeedOptions o;
  o.pages = 2000;
  o.databases = 5;
  o.rowsPerDatabase = 20;
  o.depth = 1;  // one children request per page
  o.attachments = 0;
  return o;
}

// The fake serving the seed; null (the reason printed) when it fails.
inline std::unique_ptr<fixtures::NotionFake> StartNotionBenchFake(const fixtures::NotionSeedOptions& o) {
  ::setenv("TARNEL_NOTION_FILE_HOSTS", "/files/", 1);
  auto fake = fixtures::StartNotionFake(fixtures::GenerateNotionWorkspace(o));
  if (!fake.ok()) {
    std::fprintf(stderr, "notion fake: %s\n", fake.error().message().c_str());
    return nullptr;
  }
  return std::move(*fake);
}

// Source 1 against the fake, its item cache in cacheDir.
inline datasync::NotionSyncerDeps NotionBenchSyncerDeps(const fixtures::NotionFake& f, const std::string& cacheDir) {
  datasync::NotionSyncerDeps d;
  d.accessToken = f.token();
  d.sourceID = 1;
  d.apiURL = f.base();
  d.httpClient = datasync::newNotionHTTPClient(std::chrono::seconds(30), false, {}, f.base());
  d.downloadClient = datasync::newNotionHTTPClient(std::chrono::minutes(30), true, {}, f.base());
  d.cacheDir = cacheDir;
  return d;
}

// A first sync of source 1 from the fake into <dataDir>/virtual/1, its item
// cache in dataDir, and the Notion service over that folder; null (the
// reason printed) when the sync fails.
inline std::shared_ptr<notion::NotionService> SyncNotionBenchSource(const fixtures::NotionFake& f,
                                                                    const std::string& dataDir) {
  datasync::NotionSyncer syncer(NotionBenchSyncerDeps(f, dataDir));
  auto r = syncer.SyncToDir(base::Context::Background(), {}, dataDir + "/virtual/1", {}, nullptr);
  if (!r.ok()) {
    std::fprintf(stderr, "sync: %s\n", r.error().message().c_str());
    return nullptr;
  }
  datasync::NotionServiceDeps nd;
  nd.dataDir = dataDir;
  return datasync::NewNotionService(std::move(nd));
}

}  // namespace tarnel::bench
