// The sources family: list and create sources, read, change and delete
// one, take over a read-only source imported from another device, discover
// and enrich the snapshots of a read-only source, and the progress of the
// repository clean-ups that deleting a source starts. The volume-binding
// sub-route is handed to the volume family.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/family.h"

namespace base {
class Clock;
}
namespace tarnel::backup {
class Service;
}
namespace tarnel::retention {
class Service;
}
namespace tarnel::source {
class Service;
class RepoImportService;
}  // namespace tarnel::source

namespace tarnel::api {

class Server;
class VolumeEndpoints;

// What a restore of a source's notes from its repository registry did.
struct NotesRestored {
  int imported = 0;
  int updated = 0;
};
using RestoreNotesFn = std::function<base::Result<NotesRestored>(const base::Context& ctx, int64_t source_id)>;

struct SourceDeps {
  // Absent: every route answers 503 service_unavailable.
  std::shared_ptr<source::Service> sources;
  // Absent: discover-snapshots and enrich-snapshot answer 503.
  std::shared_ptr<source::RepoImportService> imports;
  // Absent: a delete does not test for a running backup.
  std::shared_ptr<backup::Service> backups;
  // Absent: a delete starts no garbage collection.
  std::shared_ptr<retention::Service> retention;
  // The container's hooks: write the configuration mirror now, refresh the
  // file-change watches. Either may be empty.
  std::function<void()> onConfigChange;
  std::function<void()> onSourceChange;
  // The note restore run after a discovery; empty: discovery restores no
  // notes.
  RestoreNotesFn restoreNotes;
  // The volume family, for /api/v1/sources/{id}/volume-binding.
  std::shared_ptr<VolumeEndpoints> volumes;
  // The clock of the post-delete collection's wait (never null).
  std::shared_ptr<base::Clock> clock;
};

class SourceEndpoints {
 public:
  explicit SourceEndpoints(SourceDeps deps) : d_(std::move(deps)) {}
  // GET, POST /api/v1/sources
  void handleSources(http::ResponseWriter& w, http::Request& r);
  // /api/v1/sources/{id} and its sub-paths
  void handleSourceByID(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/sources/cleanup-status
  void handleSourceCleanupStatus(http::ResponseWriter& w, http::Request& r);

 private:
  void getSource(http::ResponseWriter& w, http::Request& r, int64_t id);
  void updateSource(http::ResponseWriter& w, http::Request& r, int64_t id);
  void deleteSource(http::ResponseWriter& w, http::Request& r, int64_t id);
  void handleSourceTakeover(http::ResponseWriter& w, http::Request& r, int64_t id);
  void handleDiscoverSnapshots(http::ResponseWriter& w, http::Request& r, int64_t id);
  void handleEnrichSnapshot(http::ResponseWriter& w, http::Request& r, int64_t id);
  // The garbage collection of the repositories a delete cleaned, on a task
  // of its own.
  void startPostDeleteGC(std::vector<std::string> repo_paths);
  void changed(bool sourcesToo) const;

  SourceDeps d_;
};

// Fills the deps from the container and registers the source routes
// (routes_sources.cpp); /api/v1/sources/preview has its own family.
void registerSourceRoutes(Server& s);

// The note restore from the repositories' registry over the services of
// s's container, followed by a rewrite of the registry with what the source
// holds (routes_sources.cpp); empty without a container.
RestoreNotesFn restoreNotesOf(Server& s);

}  // namespace tarnel::api
