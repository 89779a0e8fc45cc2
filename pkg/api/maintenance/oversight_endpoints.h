// The oversight family: the server's judgement of its own health and its
// alerts, the logs of repository clean-ups and the deletion audit, and the
// verification, patrol and repair routes. A verification runs in the
// background as the named task "verify:<repository path>"; its outcome is
// kept in this family's verification cache, which the polling requests
// read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/api/family.h"
#include "pkg/base/clock.h"
#include "pkg/domain/retention/service.h"

namespace tarnel::oversight {
class Service;
}
namespace tarnel::config {
class LogService;
class DeleteAuditService;
}  // namespace tarnel::config
namespace tarnel::patrol {
class Service;
}
namespace tarnel::repository {
class Service;
}

namespace tarnel::api {

class Server;

struct OversightDeps {
  // Absent: health, alerts, resolve and repair answer 503
  // service_unavailable.
  std::shared_ptr<oversight::Service> oversight;
  // Absent: the clean-up log and the deletion audit answer 503.
  std::shared_ptr<config::LogService> logs;
  std::shared_ptr<config::DeleteAuditService> audit;
  // The patrol, read at every request (published by the deferred start);
  // empty or answering null: the status and history are empty, a trigger
  // answers 503.
  std::function<std::shared_ptr<patrol::Service>()> patrol;
  // Absent: a verification cannot start (503).
  std::shared_ptr<retention::Service> retention;
  // Absent: a repair answers 503.
  std::shared_ptr<repository::Service> repositories;
  // The server's background tasks; a task that outlives the server
  // releases nothing.
  std::weak_ptr<BackgroundTasks> background;
  // The times of the verification cache (never null).
  std::shared_ptr<base::Clock> clock;
};

// The verification runs by repository path. Finished entries older than an
// hour are dropped when a run is registered, and all finished entries when
// more than 64 remain; running entries are never dropped.
class VerifyCache {
 public:
  struct Entry {
    std::optional<retention::VerifyRepoResult> Result;
    bool Running = false;
    base::Time StartedAt;  // the start while running, the end afterwards
    // A finished run that left no result.
    bool Failed() const { return !Running && !Result; }
  };
  std::optional<Entry> Get(const std::string& path) const;
  // Prunes, then stores a running entry started at now.
  void Start(const std::string& path, base::Time now);
  // Stores the outcome of a run that ended at now.
  void Finish(const std::string& path, std::optional<retention::VerifyRepoResult> result, base::Time now);
  size_t Size() const;

 private:
  void pruneLocked(base::Time now);
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

class OversightEndpoints {
 public:
  explicit OversightEndpoints(OversightDeps deps);
  void handleOversightHealth(http::ResponseWriter& w, http::Request& r);
  void handleOversightAlerts(http::ResponseWriter& w, http::Request& r);
  void handleOversightAlertByID(http::ResponseWriter& w, http::Request& r);
  void handleCleanupLogs(http::ResponseWriter& w, http::Request& r);
  void handleDeleteAuditLogs(http::ResponseWriter& w, http::Request& r);
  void handleDeleteAuditStats(http::ResponseWriter& w, http::Request& r);
  void handleOversightPatrol(http::ResponseWriter& w, http::Request& r);
  void handlePatrolHistory(http::ResponseWriter& w, http::Request& r);
  void handleOversightVerify(http::ResponseWriter& w, http::Request& r);
  void handleOversightRepair(http::ResponseWriter& w, http::Request& r);

 private:
  bool oversightPresent(http::ResponseWriter& w);
  std::shared_ptr<patrol::Service> patrol() const;
  OversightDeps d_;
  // Shared with the background verifications, which may outlive a request.
  std::shared_ptr<VerifyCache> verify_ = std::make_shared<VerifyCache>();
};

// Registers the /api/v1/oversight/ routes (routes_oversight.cpp).
void registerOversightRoutes(Server& s);

}  // namespace tarnel::api
