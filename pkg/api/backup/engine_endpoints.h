// The engine family: seven endpoints under /api/v1/qz/ through which a tool
// drives repositories directly (initialise, back up a source, restore,
// collect garbage, list a source's manifests, ask a repository's format,
// apply a grandfather-father-son retention). They call the same services as
// the ordinary routes; request and answer keys are camelCase, except the
// backup answer's `source_id`.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace tarnel::backup {
class Service;
}
namespace tarnel::repository {
class Service;
}
namespace tarnel::restore {
class Service;
}
namespace tarnel::retention {
class Service;
}
namespace tarnel::source {
class Service;
}

namespace tarnel::api {

class Server;

struct EngineDeps {
  // Absent: init, snapshots and format answer 500 internal_error.
  std::shared_ptr<repository::Service> repositories;
  // Absent: backup/run answers 503 service_unavailable.
  std::shared_ptr<backup::Service> backups;
  // Absent: restore answers 503 service_unavailable.
  std::shared_ptr<restore::Service> restores;
  // Absent: gc and retention answer 503 service_unavailable.
  std::shared_ptr<retention::Service> retention;
  // The read-only check of backup/run and retention (absent: 500).
  std::shared_ptr<source::Service> sources;
};

class EngineEndpoints {
 public:
  explicit EngineEndpoints(EngineDeps deps) : d_(std::move(deps)) {}
  void handleOMBRELInit(http::ResponseWriter& w, http::Request& r);
  void handleOMBRELBackupRun(http::ResponseWriter& w, http::Request& r);
  void handleOMBRELRestore(http::ResponseWriter& w, http::Request& r);
  void handleOMBRELGC(http::ResponseWriter& w, http::Request& r);
  void handleOMBRELSnapshots(http::ResponseWriter& w, http::Request& r);
  void handleOMBRELFormat(http::ResponseWriter& w, http::Request& r);
  void handleOMBRELRetention(http::ResponseWriter& w, http::Request& r);

 private:
  EngineDeps d_;
};

// Registers the /api/v1/qz/ routes (routes_engine.cpp).
void registerEngineRoutes(Server& s);

}  // namespace tarnel::api
