// The cross-repository protection family: the settings of the guard that
// copies every source's manifests into its other repositories, the
// classification of a folder by how safe it is as a backup target, the
// guard's alerts and recovery, a manual replication, the alerts of the
// periodic verification, the ransomware lock of the retention service, and
// the configuration snapshot and vault that rebuild a configuration after
// a reinstall. Everything runs inside the request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/api/family.h"
#include "pkg/infra/fsutil/fsutil.h"

namespace tarnel::config {
class SettingsService;
}
namespace tarnel::crossrepo {
class Guard;
}
namespace tarnel::patrol {
class Service;
}
namespace tarnel::retention {
class Service;
}

namespace tarnel::api {

class Server;

struct CrossRepoDeps {
  // Absent: the settings route answers 503 service_unavailable.
  std::shared_ptr<config::SettingsService> settings;
  // Absent: alerts answer [], clear only answers, the other guard routes
  // answer 503 not_configured, and saved settings reach no guard.
  std::shared_ptr<crossrepo::Guard> guard;
  // The patrol, read at every request; empty or answering null: the
  // verification alerts are empty.
  std::function<std::shared_ptr<patrol::Service>()> patrol;
  // Absent: the ransomware lock answers 503 not_configured.
  std::shared_ptr<retention::Service> retention;
  // The drive type of a path; empty: fsutil::ClassifyPath.
  std::function<fsutil::DriveType(const std::string&)> classify;
};

class CrossRepoEndpoints {
 public:
  explicit CrossRepoEndpoints(CrossRepoDeps deps) : d_(std::move(deps)) {}
  void handleCrossRepoBackup(http::ResponseWriter& w, http::Request& r);
  void handleClassifyPath(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoAlerts(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoAlertsClear(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoRecover(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoVerifyAlerts(http::ResponseWriter& w, http::Request& r);
  void handleRansomwareLock(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoReplicate(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoVaultSnapshot(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoConfigSnapshot(http::ResponseWriter& w, http::Request& r);
  void handleCrossRepoConfigRestore(http::ResponseWriter& w, http::Request& r);

 private:
  bool guardPresent(http::ResponseWriter& w);
  CrossRepoDeps d_;
};

// Registers the /api/v1/cross-repo/ routes (routes_cross_repo.cpp).
void registerCrossRepoRoutes(Server& s);

}  // namespace tarnel::api
