// Routes of the pins and notes family.
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/maintenance/note_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Builds one endpoint object for pins and notes and binds each route to it behind withAuth. The
// clock comes from the server itself, so it is set even when there is no container.
void registerNoteRoutes(Server& s) {
  NoteDeps d;
  d.clock = s.clock();
  if (auto ctr = s.ctr()) {
    d.snapshots = ctr->SnapshotService;
    d.retention = ctr->RetentionService;
    d.sources = ctr->SourceService;
    d.noteSync = maintenance::lateGetter(ctr, &app::Container::NoteSyncService);
    // Set only when both services exist. With either one missing the field stays as it was, so its
    // user must be ready for an empty value.
    if (ctr->SourceService && ctr->SnapshotService) d.restoreNotes = restoreNotesOf(s);
  }
  auto f = std::make_shared<NoteEndpoints>(std::move(d));
  s.handle("/api/v1/pins", s.withAuth(bindHandler(f, &NoteEndpoints::handlePins)));
  s.handle("/api/v1/pins/create", s.withAuth(bindHandler(f, &NoteEndpoints::handlePinCreate)));
  s.handle("/api/v1/pins/delete", s.withAuth(bindHandler(f, &NoteEndpoints::handlePinDelete)));
  s.handle("/api/v1/notes", s.withAuth(bindHandler(f, &NoteEndpoints::handleNotes)));
  s.handle("/api/v1/notes/cleanup-orphaned", s.withAuth(bindHandler(f, &NoteEndpoints::handleCleanupOrphanedNotes)));
  s.handle("/api/v1/notes/sync", s.withAuth(bindHandler(f, &NoteEndpoints::handleNoteSync)));
}

}  // namespace tarnel::api
