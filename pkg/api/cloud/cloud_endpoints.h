// The cloud backend family: list, create, read, replace and delete backend
// records, reconnect a backend after its authorisation was renewed, test a
// connection (of a stored backend or of a configuration being entered),
// confirm an SFTP server's host key, discover the backup sources recorded
// in a repository on a backend, and clear a backend's local cache indexes.
//
// Credentials never leave the server here: every answer that describes a
// backend is the fixed summary of cloudBackendSummary, which holds no key,
// password, private key, client identity or token. The handlers keep no
// state and may run on any number of request tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/api/family.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/cloud/service.h"

namespace tarnel::cloud {
class BackendFactory;
}  // namespace tarnel::cloud
namespace tarnel::repository {
class Service;
}
namespace tarnel::source {
class Service;
}

namespace tarnel::api {

class Server;

// The twelve keys of a backend as every answer of the family shows it.
base::Json cloudBackendSummary(const cloud::CloudBackendInfo& b);
// The summaries of a list, in its order (an empty list gives []).
base::Json maskCloudBackendInfos(const std::vector<cloud::CloudBackendInfo>& list);

// Confirms an SFTP server's key: connects to host:port, and on a match of
// the fingerprint stores the key as known. A mismatch is
// cloud::ErrHostKeyMismatch.
using HostKeyTruster = std::function<base::Status(const base::Context& ctx, const std::string& host, int port,
                                                  const std::string& fingerprint)>;

struct CloudDeps {
  // Absent: the list answers [], every other route 503 service_unavailable.
  std::shared_ptr<cloud::Service> cloud;
  // Absent: a delete removes no repository and a reconnect recovers none.
  std::shared_ptr<repository::Service> repositories;
  // Absent: a delete detaches nothing, and discovered sources are never
  // "active".
  std::shared_ptr<source::Service> sources;
  // Absent: source discovery answers 503.
  std::shared_ptr<cloud::BackendFactory> factory;
  // The data directory holding the cloud caches ("" : nothing to clear).
  std::string dataDir;
  // Called after every change of the backend store (may be empty).
  std::function<void()> onConfigChange;
  // The OAuth2 sessions the create, test and reconnect routes consume.
  const OAuth2Sessions* sessions = nullptr;
  // The host-key confirmation (cloud::TrustSFTPHostKeyChecked when empty).
  HostKeyTruster trustHostKey;
};

class CloudEndpoints {
 public:
  explicit CloudEndpoints(CloudDeps deps);
  void handleCloudBackends(http::ResponseWriter& w, http::Request& r);
  void handleCloudBackendByID(http::ResponseWriter& w, http::Request& r);
  void handleCloudTest(http::ResponseWriter& w, http::Request& r);
  void handleCloudSourceDiscovery(http::ResponseWriter& w, http::Request& r);
  void handleCloudBackendClearCache(http::ResponseWriter& w, http::Request& r);
  void handleCloudTrustHostKey(http::ResponseWriter& w, http::Request& r);

 private:
  void handleCloudBackendReconnect(http::ResponseWriter& w, http::Request& r, std::string_view idText);
  void createBackend(http::ResponseWriter& w, http::Request& r);
  void replaceBackend(http::ResponseWriter& w, http::Request& r, int64_t id);
  void deleteBackend(http::ResponseWriter& w, http::Request& r, int64_t id);
  // Answers 503 and false without a cloud service.
  bool available(http::ResponseWriter& w) const;
  void configChanged() const;
  // The summary of a backend, with whether it holds a token.
  base::Json summary(const base::Context& ctx, cloud::CloudBackendInfo b) const;

  CloudDeps d_;
};

// Fills the deps of the cloud and OAuth2 families and registers their
// routes (routes_cloud.cpp).
void registerCloudRoutes(Server& s);

}  // namespace tarnel::api
