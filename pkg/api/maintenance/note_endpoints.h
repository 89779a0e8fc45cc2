// The pins and notes family: pinning snapshots (a pin keeps a snapshot from
// retention), the notes attached to snapshots with a summary view, the
// relabelling of a source's note origins, the clean-up of notes whose
// snapshots are gone, the exchange of notes with a cloud repository, and
// the restore of notes from the per-source registry of the repositories.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/api/family.h"
#include "pkg/api/sources/source_endpoints.h"

namespace tarnel::snapshot {
class Service;
}
namespace tarnel::retention {
class Service;
}
namespace tarnel::source {
class Service;
}
namespace tarnel::app {
class NoteSyncer;
}

namespace tarnel::api {

class Server;

struct NoteDeps {
  // Absent: the pin and note routes answer 503 service_unavailable.
  std::shared_ptr<snapshot::Service> snapshots;
  // Absent: cleanup-orphaned answers 503.
  std::shared_ptr<retention::Service> retention;
  // The sources cleanup-orphaned walks without a source_id.
  std::shared_ptr<source::Service> sources;
  // The note synchroniser, read at every request (published by the
  // deferred start); empty or answering null: note sync answers 503.
  std::function<std::shared_ptr<app::NoteSyncer>()> noteSync;
  // The restore of POST /api/v1/notes; empty: 503.
  RestoreNotesFn restoreNotes;
  // The creation time of new pins (never null).
  std::shared_ptr<base::Clock> clock;
};

class NoteEndpoints {
 public:
  explicit NoteEndpoints(NoteDeps deps);
  void handlePins(http::ResponseWriter& w, http::Request& r);
  void handlePinCreate(http::ResponseWriter& w, http::Request& r);
  void handlePinDelete(http::ResponseWriter& w, http::Request& r);
  void handleNotes(http::ResponseWriter& w, http::Request& r);
  void handleCleanupOrphanedNotes(http::ResponseWriter& w, http::Request& r);
  void handleNoteSync(http::ResponseWriter& w, http::Request& r);

 private:
  bool available(http::ResponseWriter& w);
  NoteDeps d_;
};

// The title of the summary view: the content up to its first line feed.
std::string_view noteTitle(std::string_view content);
// The file count of the summary view: 0 for "", the element count of a
// JSON array, else the lines that are not blank.
int64_t noteFileCount(std::string_view pushedFiles);

// Registers /api/v1/pins, /api/v1/pins/create, /api/v1/pins/delete,
// /api/v1/notes, /api/v1/notes/cleanup-orphaned and /api/v1/notes/sync
// (routes_notes.cpp).
void registerNoteRoutes(Server& s);

}  // namespace tarnel::api
