// Routes of the Notion viewer family.
#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Gives all rows one shared NotionEndpoints, built from the container's services.
void registerNotionRoutes(Server& s) {
  NotionDeps d;
  // Without a container the services stay unset; the routes are still registered, and their
  // handlers report the missing service.
  if (auto ctr = s.ctr()) {
    d.notion = ctr->NotionService;
    d.snapshots = ctr->SnapshotService;
    d.sources = ctr->SourceService;
    d.backup = ctr->BackupService;
  }
  // A weak reference, because the server keeps the handlers and they keep f; a shared one would
  // make the server own itself. It is empty unless a shared_ptr owns the server.
  d.mounts = s.weak_from_this();
  auto f = std::make_shared<NotionEndpoints>(std::move(d));
  auto row = [&](std::string_view path, void (NotionEndpoints::*m)(http::ResponseWriter&, http::Request&)) {
    // Each route passes through withAuth here, so a new one is covered by adding a row.
    s.handle(path, s.withAuth(bindHandler(f, m)));
  };
  row("/api/v1/notion/config", &NotionEndpoints::handleNotionConfig);
  row("/api/v1/notion/accounts", &NotionEndpoints::handleNotionAccounts);
  row("/api/v1/notion/sync", &NotionEndpoints::handleNotionSync);
  row("/api/v1/notion/test", &NotionEndpoints::handleNotionTest);
  row("/api/v1/notion/auto-setup", &NotionEndpoints::handleNotionAutoSetup);
  row("/api/v1/notion/delete", &NotionEndpoints::handleNotionDelete);
  row("/api/v1/notion/re-render", &NotionEndpoints::handleNotionReRender);
  row("/api/v1/notion/pages", &NotionEndpoints::handleNotionPages);
  // The trailing slash leaves room for the page id that follows in the path.
  row("/api/v1/notion/page/", &NotionEndpoints::handleNotionPage);
  row("/api/v1/notion/page-versions", &NotionEndpoints::handleNotionPageVersions);
  row("/api/v1/notion/export", &NotionEndpoints::handleNotionExport);
  row("/api/v1/notion/snapshots", &NotionEndpoints::handleNotionSnapshots);
  row("/api/v1/notion/attachment", &NotionEndpoints::handleNotionAttachment);
  row("/api/v1/notion/mount", &NotionEndpoints::handleNotionMount);
  row("/api/v1/notion/unmount", &NotionEndpoints::handleNotionUnmount);
  row("/api/v1/notion/mount-list", &NotionEndpoints::handleNotionMountList);
}

}  // namespace tarnel::api
