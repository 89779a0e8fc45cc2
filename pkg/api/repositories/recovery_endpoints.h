// The recovery family: a repository's master key as a password-protected
// recovery code and back, looking at and connecting a repository found on
// disk or remotely, the recovery of sources and snapshots after a
// reinstall, and the key questions of one repository (is it encrypted,
// unlock, key protection, legacy-key migration, password change).
//
// Passwords and recovery codes go from the request body to the services
// only: no handler logs them, echoes them or puts them into an error text.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace tarnel::repository {
class Service;
}
namespace tarnel::recovery {
class Service;
}

namespace tarnel::api {

class Server;

struct RecoveryDeps {
  // Absent: the key and repository routes answer 503 service_unavailable.
  std::shared_ptr<repository::Service> repositories;
  // Absent: the three /recovery/ routes answer 503 service_unavailable.
  std::shared_ptr<recovery::Service> recovery;
  // Writes the configuration mirror after a connect; may be empty.
  std::function<void()> onConfigChange;
};

class RecoveryEndpoints {
 public:
  explicit RecoveryEndpoints(RecoveryDeps deps) : d_(std::move(deps)) {}
  void handleRecoveryCodeExport(http::ResponseWriter& w, http::Request& r);
  void handleRecoveryCodeImport(http::ResponseWriter& w, http::Request& r);
  void handleRepoScan(http::ResponseWriter& w, http::Request& r);
  void handleRepoConnect(http::ResponseWriter& w, http::Request& r);
  void handleRecoveryStart(http::ResponseWriter& w, http::Request& r);
  void handleRecoveryCancel(http::ResponseWriter& w, http::Request& r);
  void handleRecoveryProgress(http::ResponseWriter& w, http::Request& r);
  void handleRepoIsEncrypted(http::ResponseWriter& w, http::Request& r);
  void handleRepoUnlock(http::ResponseWriter& w, http::Request& r);
  void handleRepoKeyProtection(http::ResponseWriter& w, http::Request& r);
  void handleRepoMigrateKey(http::ResponseWriter& w, http::Request& r);
  void handleRepoChangePassword(http::ResponseWriter& w, http::Request& r);

 private:
  RecoveryDeps d_;
};

// Registers the recovery-code, repository key, scan, connect and recovery
// routes (routes_recovery.cpp).
void registerRecoveryRoutes(Server& s);

}  // namespace tarnel::api
