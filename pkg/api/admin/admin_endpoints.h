// The small administration family: snapshot mounts (list, mount, unmount,
// FUSE availability) and opening a folder on the desktop, the sync jobs of
// a source, the activity log with its statistics and the tail of the
// server's own log file, and the maintenance scheduler's status.
//
// Every service is optional: the read routes answer their empty defaults
// without one, the mount actions 503. The handlers keep no state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/api/family.h"

namespace tarnel::mount {
class Service;
}
namespace tarnel::sync {
class Service;
class SyncJobRepo;
}  // namespace tarnel::sync
namespace tarnel::config {
class LogService;
}
namespace tarnel::rotatinglog {
class Writer;
}
namespace tarnel::maintenance {
class Scheduler;
}

namespace tarnel::api {

class Server;

struct AdminDeps {
  std::shared_ptr<mount::Service> mounts;
  // The sync jobs: the sync service's ListJobs, else the job table itself.
  std::shared_ptr<sync::Service> syncService;
  std::shared_ptr<sync::SyncJobRepo> syncJobs;
  std::shared_ptr<config::LogService> logs;
  // The server's rotating log file; empty: the raw route answers 404.
  std::shared_ptr<rotatinglog::Writer> logWriter;
  // Published by the deferred start; read at every request.
  std::function<std::shared_ptr<::tarnel::maintenance::Scheduler>()> scheduler;
  // Opens a folder in the desktop's file manager (default: the platform's
  // opener) and tells whether a desktop display exists.
  std::function<base::Status(const std::string& path)> openFolder;
  std::function<bool()> hasDisplay;
};

class AdminEndpoints {
 public:
  explicit AdminEndpoints(AdminDeps deps);
  void handleMount(http::ResponseWriter& w, http::Request& r);
  void handleSyncJobs(http::ResponseWriter& w, http::Request& r);
  void handleLogs(http::ResponseWriter& w, http::Request& r);
  void handleLogStats(http::ResponseWriter& w, http::Request& r);
  void handleLogsRaw(http::ResponseWriter& w, http::Request& r);
  void handleMaintenanceSchedulerStatus(http::ResponseWriter& w, http::Request& r);

 private:
  void mountList(http::ResponseWriter& w, http::Request& r);
  void mountMount(http::ResponseWriter& w, http::Request& r);
  void mountUnmount(http::ResponseWriter& w, http::Request& r);
  void mountFuseStatus(http::ResponseWriter& w, http::Request& r);
  void mountOpen(http::ResponseWriter& w, http::Request& r);

  AdminDeps d_;
};

// Routes of the administration family (routes_admin.cpp).
void registerAdminRoutes(Server& s);

}  // namespace tarnel::api
