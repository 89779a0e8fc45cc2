// The restore family: start a restore of one snapshot (whole, by folder or
// by file) into a folder on the server, list the restore tasks, watch one
// and cancel it. The handlers only check and forward: the restore runs in a
// background task of the restore service, which keeps its tasks in memory.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace tarnel::restore {
class Service;
}

namespace tarnel::api {

class Server;

struct RestoreDeps {
  // Absent: every route answers 503 service_unavailable once the request
  // itself has been checked.
  std::shared_ptr<restore::Service> restores;
};

class RestoreEndpoints {
 public:
  explicit RestoreEndpoints(RestoreDeps deps) : d_(std::move(deps)) {}
  // POST /api/v1/restore
  void handleRestore(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/restore/tasks
  void handleRestoreTasks(http::ResponseWriter& w, http::Request& r);
  // GET and DELETE /api/v1/restore/{id}
  void handleRestoreTask(http::ResponseWriter& w, http::Request& r);

 private:
  bool available(http::ResponseWriter& w);
  RestoreDeps d_;
};

// Fills the deps from the container and registers the family's routes
// (routes_restore.cpp).
void registerRestoreRoutes(Server& s);

}  // namespace tarnel::api
