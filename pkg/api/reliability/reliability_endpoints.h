// The reliability family: the anomaly guard's records and their
// resolution, the restore drills (listed and run by hand), the reliability
// report over every source, and the emergency kit export (emergency_kit.h).
//
// Every service is optional: the read routes answer their defaults without
// one, the actions 503. The anomaly guard and the drill service are
// published by the deferred start and read at every request.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::safety {
class AnomalyGuard;
class DrillService;
}  // namespace tarnel::safety
namespace tarnel::retention {
class Service;
}
namespace tarnel::source {
class Service;
}
namespace tarnel::snapshot {
class Service;
}
namespace tarnel::config {
class ConfigRepo;
}

namespace tarnel::api {

class Server;

// The configuration key the kit export stamps with its time (microseconds).
inline constexpr const char* kEmergencyKitExportedAtKey = "emergency_kit_exported_at";

struct ReliabilityDeps {
  std::function<std::shared_ptr<safety::AnomalyGuard>()> anomalies;
  std::function<std::shared_ptr<safety::DrillService>()> drills;
  std::shared_ptr<retention::Service> retention;
  std::shared_ptr<source::Service> sources;
  std::shared_ptr<snapshot::Service> snapshots;
  std::shared_ptr<config::ConfigRepo> config;
  // The server's background tasks: a manual drill runs under them, so that
  // Stop cancels it.
  std::weak_ptr<BackgroundTasks> background;
};

class ReliabilityEndpoints {
 public:
  explicit ReliabilityEndpoints(ReliabilityDeps deps) : d_(std::move(deps)) {}
  void handleAnomalies(http::ResponseWriter& w, http::Request& r);
  void handleAnomalyResolve(http::ResponseWriter& w, http::Request& r);
  void handleDrills(http::ResponseWriter& w, http::Request& r);
  void handleDrillRun(http::ResponseWriter& w, http::Request& r);
  void handleReliability(http::ResponseWriter& w, http::Request& r);

 private:
  bool ransomwareLocked() const;

  ReliabilityDeps d_;
};

// Routes of the reliability family and of the emergency kit
// (routes_reliability.cpp).
void registerReliabilityRoutes(Server& s);

}  // namespace tarnel::api
