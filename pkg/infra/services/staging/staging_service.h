// The staging service: clients push batches of files for a source into
// sessions on disk (<data>/staging/<id>/files plus manifest.json), and a
// background processor backs each session up as a directed backup of its
// source, defers it while the source is busy, retries it, writes a note on
// the new snapshot and cleans old sessions and notes up.
//
// Pushed paths are relative and never leave their folder: an absolute
// path, "..", NUL or a link leading out (of the staging folder or of the
// source folder read for patches and copies) skips the entry as
// "<path> (error: invalid path)". Additions to a session and the
// processor's start of it are serialised by one lock per session.
//
// Every operation may be called from any task at once.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/staging/staging.h"

namespace tarnel::services {

struct StagingServiceDeps {
  std::shared_ptr<staging::Repo> Repo;
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<snapshot::SnapshotNoteRepo> NoteRepo;  // optional
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;  // optional
  std::shared_ptr<event::Bus> Events;                    // held; nothing is published
  std::string DataDir;
  staging::NoteCreatedHook OnNoteCreated;  // optional
  std::shared_ptr<base::Clock> Clock;      // null: the system clock
};

class StagingService : public staging::Service {};

std::shared_ptr<StagingService> NewStagingService(StagingServiceDeps deps);

// The note of a pushed backup and its list of files, from the manifest's
// entries.
std::string buildStagingNoteContent(const std::string& message, const std::vector<staging::FilePush>& files);
std::string buildPushedFiles(const std::vector<staging::FilePush>& files);

}  // namespace tarnel::services
