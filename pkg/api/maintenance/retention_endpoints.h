// The retention family: applying a source's retention policy, collecting
// garbage in a local or cloud repository, verifying a repository, deleting
// chosen snapshots, removing a source's manifests, and switching the safety
// preset of the scheduled maintenance. Everything runs inside the request
// except a cloud collection that is not a dry run: that one runs as the
// named background task "cloudgc:<id>", one per backend at a time.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::retention {
class Service;
class SafetyParamsSetter;
}  // namespace tarnel::retention
namespace tarnel::source {
class Service;
}

namespace tarnel::api {

class Server;

struct RetentionDeps {
  // Absent: every route answers 503 service_unavailable.
  std::shared_ptr<retention::Service> retention;
  // The read-only test of apply, delete-snapshots and
  // remove-source-manifests.
  std::shared_ptr<source::Service> sources;
  // The maintenance scheduler, read at every request (published by the
  // deferred start); empty or answering null: reset-safety only answers.
  std::function<std::shared_ptr<retention::SafetyParamsSetter>()> safetySetter;
  // The server's background tasks; a task that outlives the server
  // releases nothing.
  std::weak_ptr<BackgroundTasks> background;
};

class RetentionEndpoints {
 public:
  explicit RetentionEndpoints(RetentionDeps deps) : d_(std::move(deps)) {}
  void handleRetentionApply(http::ResponseWriter& w, http::Request& r);
  void handleRetentionGC(http::ResponseWriter& w, http::Request& r);
  void handleRetentionGCStatus(http::ResponseWriter& w, http::Request& r);
  void handleRetentionGCDirectives(http::ResponseWriter& w, http::Request& r);
  void handleRetentionVerify(http::ResponseWriter& w, http::Request& r);
  void handleRetentionCloudGC(http::ResponseWriter& w, http::Request& r);
  void handleRetentionCloudGCStatus(http::ResponseWriter& w, http::Request& r);
  void handleRetentionCloudMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleRetentionDeleteSnapshots(http::ResponseWriter& w, http::Request& r);
  void handleRetentionRemoveSourceManifests(http::ResponseWriter& w, http::Request& r);
  void handleRetentionResetSafety(http::ResponseWriter& w, http::Request& r);

 private:
  bool available(http::ResponseWriter& w);
  RetentionDeps d_;
};

// Registers the /api/v1/retention/ routes (routes_retention.cpp).
void registerRetentionRoutes(Server& s);

}  // namespace tarnel::api
