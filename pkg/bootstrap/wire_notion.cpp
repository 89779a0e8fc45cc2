// The Notion domain: the Notion sync service, which the backup service
// calls to export a Notion source before its backup.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/notion/notion.h"
#include "pkg/infra/datasync/notion_service.h"

namespace tarnel::bootstrap {

base::Status wireNotionService(const base::Context&, app::Container& c) {
  datasync::NotionServiceDeps d;
  d.configRepo = c.ConfigRepo;
  d.sourceRepo = c.SourceRepo;
  d.sourceService = c.SourceService;
  d.stagingSvc = c.StagingService;
  d.dataDir = c.DataDir;
  d.deviceID = c.DeviceID;
  d.httpClient = datasync::newNotionHTTPClient(std::chrono::seconds(30));
  auto svc = datasync::NewNotionService(std::move(d));
  c.NotionService = svc;
  svc->Init();
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
