// Routes of the status family.
#include "pkg/api/server.h"
#include "pkg/api/system/status_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Binds the status, index, watch and space-estimate paths to one shared StatusEndpoints, each
// behind withAuth. Routes name only a path; a wrong method is answered with 405 further in, as for
// POST on index/stats.
void registerStatusRoutes(Server& s) {
  StatusDeps d;
  // Without a container the repositories, services and the watch getter stay unset, yet the routes
  // are registered all the same.
  if (auto ctr = s.ctr()) {
    d.sources = ctr->SourceRepo;
    d.snapshotSvc = ctr->SnapshotService;
    d.snapshots = ctr->SnapshotRepo;
    d.blobRefs = ctr->BlobRefRepo;
    d.backups = ctr->BackupService;
    // Published later by the deferred start: read at every request.
    d.watch = [ctr] { return ctr->WatchService.Get(); };
  }
  // Taken from the server rather than the container, so it is set in both cases, and before the
  // move below empties d.
  d.clock = s.clock();
  auto f = std::make_shared<StatusEndpoints>(std::move(d));
  s.handle("/api/v1/status", s.withAuth(bindHandler(f, &StatusEndpoints::Status)));
  s.handle("/api/v1/index/health", s.withAuth(bindHandler(f, &StatusEndpoints::IndexHealth)));
  s.handle("/api/v1/index/dedup", s.withAuth(bindHandler(f, &StatusEndpoints::DedupStats)));
  s.handle("/api/v1/index/compact", s.withAuth(bindHandler(f, &StatusEndpoints::IndexCompact)));
  s.handle("/api/v1/index/fix-first-seen", s.withAuth(bindHandler(f, &StatusEndpoints::FixFirstSeen)));
  s.handle("/api/v1/index/stats", s.withAuth(bindHandler(f, &StatusEndpoints::IndexStats)));
  s.handle("/api/v1/watch/status", s.withAuth(bindHandler(f, &StatusEndpoints::WatchStatus)));
  s.handle("/api/v1/snapshots/space-estimate", s.withAuth(bindHandler(f, &StatusEndpoints::SnapshotSpaceEstimate)));
}

}  // namespace tarnel::api
