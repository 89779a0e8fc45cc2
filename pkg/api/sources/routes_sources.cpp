// Routes of the sources family.
#include "pkg/api/server.h"
#include "pkg/api/snapshots/note_restore.h"
#include "pkg/api/sources/source_endpoints.h"
#include "pkg/api/sources/source_registry.h"
#include "pkg/api/sources/volume_endpoints.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Gives an empty function when the server has no container. Otherwise the returned closure holds
// its own copy of nd and no reference to s, so it can run long after registration.
RestoreNotesFn restoreNotesOf(Server& s) {
  auto ctr = s.ctr();
  if (!ctr) return {};
  NoteRestoreDeps nd;
  nd.sources = ctr->SourceService;
  nd.snapshots = ctr->SnapshotService;
  nd.dataDir = ctr->DataDir;
  nd.clock = s.clock();
  nd.registry = ctr->SourceRegistryUpdater;
  nd.downloadCloudRegistry = ctr->DownloadCloudRegistry;
  SourceRegistryDeps rd{ctr->SnapshotService, ctr->SourceRegistryUpdater};
  // rd is captured by value, since this callback outlives the local variable.
  nd.refreshRegistry = [rd](const base::Context& c, int64_t id) { refreshSourceRegistry(rd, c, id); };
  return [nd](const base::Context& c, int64_t id) -> base::Result<NotesRestored> {
    auto n = restoreNotesFromRegistry(nd, c, id);
    if (!n.ok()) return n.error();
    return NotesRestored{n->imported, n->updated};
  };
}

// The routes are registered even without a container; the service fields of d then keep their
// defaults.
void registerSourceRoutes(Server& s) {
  SourceDeps d;
  d.clock = s.clock();
  VolumeDeps vd = volumeDepsOf(s);
  // Copied before vd is moved from on the next line; afterwards the callback could be gone.
  d.onConfigChange = vd.onConfigChange;
  d.volumes = std::make_shared<VolumeEndpoints>(std::move(vd));
  if (auto ctr = s.ctr()) {
    d.sources = ctr->SourceService;
    d.imports = ctr->RepoImportService;
    d.backups = ctr->BackupService;
    d.retention = ctr->RetentionService;
    // A discovery restores the source's notes from its repositories'
    // registry, then writes the registry again with what the source holds.
    d.restoreNotes = restoreNotesOf(s);
    // A weak pointer keeps this callback from holding the container alive. Once the container is
    // gone the call does nothing, and OnSourceChange is read at each call, so a hook set after
    // registration still runs.
    std::weak_ptr<app::Container> weak = ctr;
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
