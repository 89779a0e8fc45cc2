// The pending-syncs family: uploads of snapshots to remote repositories
// that failed and wait for a retry. Listing, counting, pausing and resuming
// go to the sync service; retries go to the patrol, which owns the retry
// machinery. One dispatcher serves /api/v1/pending-syncs and every path
// below it by the last path segment.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::sync {
class Service;
}
namespace tarnel::patrol {
class Service;
}

namespace tarnel::api {

class Server;

struct PendingSyncDeps {
  // Absent: the reads answer empty results, pause and resume 503.
  std::shared_ptr<sync::Service> syncs;
  // The patrol, read at every request (published by the deferred start);
  // empty or answering null: the retries answer 503.
  std::function<std::shared_ptr<patrol::Service>()> patrol;
};

class PendingSyncEndpoints {
 public:
  explicit PendingSyncEndpoints(PendingSyncDeps deps) : d_(std::move(deps)) {}
  void handlePendingSyncs(http::ResponseWriter& w, http::Request& r);

 private:
  void listPendingSyncs(http::ResponseWriter& w, http::Request& r);
  void pendingSyncsSummary(http::ResponseWriter& w, http::Request& r);
  void retryPendingSync(http::ResponseWriter& w, http::Request& r);
  void retrySnapshotSync(http::ResponseWriter& w, http::Request& r);
  void pauseOrResume(http::ResponseWriter& w, http::Request& r, bool pause);
  void listPausedRepos(http::ResponseWriter& w, http::Request& r);
  std::shared_ptr<patrol::Service> patrol() const;
  PendingSyncDeps d_;
};

// Registers /api/v1/pending-syncs and the prefix /api/v1/pending-syncs/
// (routes_pending_syncs.cpp); registerFsRoutes calls it.
void registerPendingSyncRoutes(Server& s);

}  // namespace tarnel::api
