// Snapshot note synchronisation through a shared cloud repository: the
// notes this server wrote are pushed as one JSON object per snapshot time
// under the notes folder of the metadata prefix, and the notes found there that belong to
// the calling source are pulled into the note store.
//
// Every server numbers its sources itself, so a cloud note carries the
// pushing source's cloud id as well as its source id: the pull takes a note
// whose cloud id is the calling source's, or, for a note without one (the
// older form), whose source id is the caller's, and files it under the
// caller's source id and repository path. Notes of other sources sharing
// the repository stay out.
//
// The service keeps no state; each call opens its own backend and gives its
// work 30 s (on its clock). No lock is taken: concurrent pushes of one
// snapshot time replace each other's object, the last one wins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

struct NoteSyncResult {
  int Pushed = 0;
  int Pulled = 0;
  bool operator==(const NoteSyncResult&) const = default;
};

base::Json ToJson(const NoteSyncResult& r);

}  // namespace tarnel::services

namespace tarnel::app {

// The note synchronisation as the container holds it (NoteSyncService).
class NoteSyncer {
 public:
  virtual ~NoteSyncer() = default;
  virtual base::Result<services::NoteSyncResult> SyncNotes(const base::Context& ctx, int64_t source_id,
                                                           const std::string& repo_path) = 0;
};

}  // namespace tarnel::app

namespace tarnel::services {

struct NoteSyncDeps {
  std::shared_ptr<snapshot::SnapshotNoteRepo> noteRepo;
  std::shared_ptr<repository::CloudBackendRepo> cloudBackendRepo;
  std::shared_ptr<cloud::BackendFactory> backendFactory;
  // The calling source's cloud id, for the cloud copies and the pull.
  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::string deviceID;    // this server's device id: the author of notes without one
  std::string deviceName;  // the author name of notes without an author
  // The 30 s of each push and pull; the system clock when unset.
  std::shared_ptr<base::Clock> clock;
};

// The repository path is "cloud://<backend id>/<base>".
class NoteSyncService {
 public:
  explicit NoteSyncService(NoteSyncDeps deps);

  // Push, then pull: "push notes: %w" (nothing pulled) or "pull notes: %w".
  base::Result<NoteSyncResult> SyncNotes(const base::Context& ctx, int64_t source_id, const std::string& repo_path);
  // The notes this server wrote, of every repository of the source; answers
  // how many were written. Only opening the backend ("create backend for
  // note sync: %w") and listing the local notes ("list local notes: %w")
  // fail it; a note that cannot be written is logged and skipped.
  base::Result<int> PushNotesToCloud(const base::Context& ctx, int64_t source_id, const std::string& repo_path);
  // Answers how many notes were stored. Only opening the backend ("create
  // backend for note pull: %w") and the listing ("list cloud notes: %w")
  // fail it; an object that cannot be read or stored is logged and skipped.
  base::Result<int> PullNotesFromCloud(const base::Context& ctx, int64_t source_id, const std::string& repo_path);

 private:
  std::string cloudIDOf(const base::Context& ctx, int64_t source_id) const;

  NoteSyncDeps d_;
};

}  // namespace tarnel::services
