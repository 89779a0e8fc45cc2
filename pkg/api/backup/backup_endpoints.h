// The backup family: starting a backup of one source or of every enabled
// source, live progress and state, cancelling a run, closing the sessions a
// crashed process left running, and the checkpoint routes (no checkpoint
// is ever stored, so their answers are fixed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/api/family.h"

namespace tarnel::backup {
class Service;
class ConcurrencyReporter;
}  // namespace tarnel::backup
namespace tarnel::session {
class Service;
}
namespace tarnel::source {
class Service;
}

namespace tarnel::api {

class Server;

struct BackupDeps {
  // Absent: every route but the checkpoint ones answers 503
  // service_unavailable.
  std::shared_ptr<backup::Service> backups;
  // The slot counters of the backup service, when it offers them; the
  // state answer carries active_count and max_concurrency only then.
  std::shared_ptr<backup::ConcurrencyReporter> concurrency;
  // Absent: recover-sessions answers 503 service_unavailable.
  std::shared_ptr<session::Service> sessions;
  // The read-only check of a run request (absent: the check fails, 500).
  std::shared_ptr<source::Service> sources;
};

// What a start request came to: started (with the session id, empty when
// the service opened no session), not started because the source already
// has a run (also after losing a start race), or refused with the error.
struct StartOutcome {
  std::string session_id;
  bool started = false;
  base::Status error;
};

// Starts a backup of one source under a fresh background context, so that
// it outlives the request. A source that is running, or that a concurrent
// request started while this start failed, gives "not started" without an
// error.
StartOutcome startSourceBackup(backup::Service& backups, int64_t source_id, const std::string& trigger,
                               bool force_full);
// The same with a checkpoint message; a message for a source that is
// already running is stashed for the snapshot that run produces.
StartOutcome startSourceBackupWithMessage(backup::Service& backups, int64_t source_id, const std::string& trigger,
                                          const std::string& message, bool force_full);

class BackupEndpoints {
 public:
  explicit BackupEndpoints(BackupDeps deps) : d_(std::move(deps)) {}
  // POST /api/v1/backup/run
  void handleBackupRun(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/backup/preflight
  void handleBackupPreflight(http::ResponseWriter& w, http::Request& r);
  // /api/v1/backup/progress
  void handleBackupProgress(http::ResponseWriter& w, http::Request& r);
  // /api/v1/backup/state
  void handleBackupState(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/backup/cancel
  void handleBackupCancel(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/backup/recover-sessions
  void handleBackupRecoverSessions(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/backup/checkpoints
  void handleBackupCheckpoints(http::ResponseWriter& w, http::Request& r);
  // GET, DELETE /api/v1/backup/checkpoints/{id}
  void handleBackupCheckpointByID(http::ResponseWriter& w, http::Request& r);

 private:
  BackupDeps d_;
};

// Fills the deps from the container and registers the backup routes
// (routes_backup.cpp).
void registerBackupRoutes(Server& s);

}  // namespace tarnel::api
