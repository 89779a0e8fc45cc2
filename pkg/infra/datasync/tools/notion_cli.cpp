// notion_cli: sets a Notion account up and runs its sync over a server's
// data folder while the server is stopped.
//
//   notion_cli DATA setup NAME TOKEN [REPO...]
//                      finds or creates the Notion source "notion://NAME"
//                      with these repositories (each registered already),
//                      stores the token sealed, prints the source id
//   notion_cli DATA sync ID DIR
//                      one sync run of source ID into the folder DIR;
//                      prints the number of page records written
//   notion_cli DATA state ID
//                      the source's sync state as JSON ("never" without one)
//
// The Notion API is reached at TARNEL_NOTION_API_URL (Notion's own by
// default). Errors go to standard error with exit status 1; the token is
// never printed.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/app/container_builder.h"
#include "pkg/base/json.h"
#include "pkg/infra/datasync/notion_service.h"
#include "pkg/infra/machinekey/machinekey.h"
#include "pkg/infra/services/source/source_service.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"

namespace {

int notionCliFail(const std::string& msg) {
  std::fprintf(stderr, "notion_cli: %s\n", msg.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: notion_cli DATA setup NAME TOKEN [REPO...]\n"
               "       notion_cli DATA sync ID DIR\n"
               "       notion_cli DATA state ID\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc < 4) return usage();
  const std::string data = argv[1], cmd = argv[2];
  const std::string dbPath = data + "/db/tarnel.db";
  struct stat st {};
  if (::stat(dbPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return notionCliFail("no database at " + dbPath + " (start tarnel-server on this data folder once)");
  }
  machinekey::Init(data);
  auto opts = sqlite::DefaultDBConfig();
  opts.Path = dbPath;
  auto db = sqlite::Open(opts);
  if (!db.ok()) return notionCliFail("open database: " + db.error().message());
  auto mirror = sqlite::NewDualWriteConfigRepo(sqlite::NewConfigRepo(*db), *db, data);
  auto device = app::GenerateDeviceID(data);
  if (!device.ok()) return notionCliFail("device id: " + device.error().message());
  services::SourceServiceDeps sd;
  sd.repo = mirror->SourceRepo();
  sd.configRepo = mirror;
  sd.repositoryRepo = sqlite::NewRepositoryRepo(*db);
  sd.dataDir = data;
  sd.deviceID = *device;
  datasync::NotionServiceDeps nd;
  nd.configRepo = mirror;
  nd.sourceRepo = mirror->SourceRepo();
  nd.sourceService = services::NewSourceService(std::move(sd));
  nd.dataDir = data;
  nd.deviceID = *device;
  auto svc = datasync::NewNotionService(std::move(nd));
  auto ctx = base::Context::Background();
  int rc = 0;
  if (cmd == "setup" && argc >= 5) {
    std::vector<std::string> repos(argv + 5, argv + argc);
    auto id = svc->AutoSetup(ctx, argv[3], repos);
    if (!id.ok()) {
      rc = notionCliFail(id.error().message());
    } else {
      notion::NotionConfig c;
      c.SourceID = *id;
      c.AccessToken = argv[4];
      if (auto s = svc->SaveConfig(ctx, &c); !s.ok()) {
        rc = notionCliFail(s.error().message());
      } else {
        std::printf("%lld\n", static_cast<long long>(*id));
      }
    }
  } else if (cmd == "sync" && argc == 5) {
    auto n = svc->SyncToDir(ctx, std::strtoll(argv[3], nullptr, 10), argv[4]);
    if (!n.ok()) {
      rc = notionCliFail(n.error().message());
    } else {
      std::printf("%d\n", *n);
    }
  } else if (cmd == "state" && argc == 4) {
    auto s = svc->GetSyncState(ctx, std::strtoll(argv[3], nullptr, 10));
    if (!s.ok()) {
      rc = notionCliFail(s.error().message());
    } else {
      std::printf("%s\n", *s ? base::JsonEncode(notion::ToJson(**s)).c_str() : "never");
    }
  } else {
    rc = usage();
  }
  mirror->Close();
  (void)sqlite::Close(*db);
  return rc;
}
