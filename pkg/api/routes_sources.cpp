// Routes of the sources family.
#include "pkg/api/server.h"
#include "pkg/api/source_endpoints.h"
#include "pkg/api/volume_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

void registerSourceRoutes(Server& s) {
  SourceDeps d;
  d.clock = s.clock();
  d.volumes = std::make_shared<VolumeEndpoints>(volumeDepsOf(s));
  // Without a container the service pointers and callbacks stay empty, but the three routes are
  // still registered.
  if (auto ctr = s.ctr()) {
    d.sources = ctr->SourceService;
    d.imports = ctr->RepoImportService;
    d.backups = ctr->BackupService;
    d.retention = ctr->RetentionService;
    // The callbacks hold the container weakly, so they do not keep it alive. Each call locks it
    // again and does nothing once it is gone or has no hook installed.
    std::weak_ptr<app::Container> weak = ctr;
    d.onConfigChange = [weak] {
      if (auto c = weak.lock(); c && c->OnConfigChange) c->OnConfigChange();
    };
    d.onSourceChange = [weak] {
      if (auto c = weak.lock(); c && c->OnSourceChange) c->OnSourceChange();
    };
  }
  auto f = std::make_shared<SourceEndpoints>(std::move(d));
  s.handle("/api/v1/sources", s.withAuth(bindHandler(f, &SourceEndpoints::handleSources)));
  s.handle("/api/v1/sources/cleanup-status", s.withAuth(bindHandler(f, &SourceEndpoints::handleSourceCleanupStatus)));
  s.handle("/api/v1/sources/", s.withAuth(bindHandler(f, &SourceEndpoints::handleSourceByID)));
}

}  // namespace tarnel::api
