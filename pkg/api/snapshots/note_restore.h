// Restoring a source's snapshot notes after a reinstall from the source
// registry that every repository keeps: the first registry found (a cloud
// repository's, then the local copies and local repositories' in the order
// of the source's repository paths) is merged into the configuration
// database: missing notes are created, and an existing note without pushed
// files takes the registry's. Shared by the routes that restore notes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::simple {
struct SourceRegistry;
}
namespace tarnel::snapshot {
class Service;
class SourceRegistryUpdater;
}  // namespace tarnel::snapshot
namespace tarnel::source {
class Service;
}

namespace tarnel::api {

struct NoteRestoreDeps {
  std::shared_ptr<source::Service> sources;
  std::shared_ptr<snapshot::Service> snapshots;
  // The data directory, in which repository::SourceRegistryDir finds the
  // local copy of the remote repositories' registry.
  std::string dataDir;
  // Stores a registry downloaded from a cloud repository as its local copy
  // (SaveRegistryCopy); may be empty: the copy is then not refreshed.
  std::shared_ptr<snapshot::SourceRegistryUpdater> registry;
  // Reads the registry of a cloud id from a stored cloud backend (backend
  // id, key prefix "" or ending in "/"). Empty while no cloud storage is
  // built: cloud repositories are then read only through their local copy.
  std::function<base::Result<ombrel::simple::SourceRegistry>(const base::Context&, int64_t backend_id,
                                                             const std::string& prefix, const std::string& cloud_id)>
      downloadCloudRegistry;
  // Rewrites the source's registry with its current pins and notes after a
  // restore; may be empty.
  std::function<void(const base::Context&, int64_t source_id)> refreshRegistry;
  // The creation time of notes whose registry entry kept none; null: the
  // system clock.
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

struct NoteRestoreCounts {
  int imported = 0;
  int updated = 0;
};

// Fails for an unknown source ("source %d not found"), a failed read of it
// ("get source %d: %w") and a cloud id that would name a folder outside a
// metadata folder; a registry that cannot be read only moves the search on,
// and a note that cannot be written is logged and not counted.
base::Result<NoteRestoreCounts> restoreNotesFromRegistry(const NoteRestoreDeps& d, const base::Context& ctx,
                                                         int64_t source_id);

}  // namespace tarnel::api
