// Routes of the cloud backend and OAuth2 authorisation families.
#include "pkg/api/cloud/cloud_endpoints.h"
#include "pkg/api/cloud/oauth2_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Fills two sets of dependencies from the server's container, builds one shared endpoint object
// from each, and binds their methods to URL paths. Both sets take CloudService, while the
// repository, source, factory and data directory entries go to the cloud handlers alone. Handlers
// are wrapped in withAuth, except the OAuth2 callback.
void registerCloudRoutes(Server& s) {
  CloudDeps d;
  OAuth2Deps o;
  // Without a container these fields keep their defaults, yet all the routes below are still
  // registered.
  if (auto ctr = s.ctr()) {
    d.cloud = ctr->CloudService;
    d.repositories = ctr->RepositoryService;
    d.sources = ctr->SourceService;
    d.factory = ctr->BackendFactory;
    d.dataDir = ctr->DataDir;
    d.onConfigChange = ctr->OnConfigChange;
    o.cloud = ctr->CloudService;
  }
  // Set outside the container check, so both families have the server for sessions in either case.
  // This is the server's own address, so the server must outlive the endpoint objects.
  d.sessions = &s;
  o.sessions = &s;
  auto c = std::make_shared<CloudEndpoints>(std::move(d));
  auto a = std::make_shared<OAuth2Endpoints>(std::move(o));
  s.handle("/api/v1/cloud/backends", s.withAuth(bindHandler(c, &CloudEndpoints::handleCloudBackends)));
  s.handle("/api/v1/cloud/backends/", s.withAuth(bindHandler(c, &CloudEndpoints::handleCloudBackendByID)));
  s.handle("/api/v1/cloud/backends/reauth/", s.withAuth(bindHandler(a, &OAuth2Endpoints::handleCloudBackendReauth)));
  s.handle("/api/v1/cloud/backends/clear-cache/",
           s.withAuth(bindHandler(c, &CloudEndpoints::handleCloudBackendClearCache)));
  s.handle("/api/v1/cloud/test", s.withAuth(bindHandler(c, &CloudEndpoints::handleCloudTest)));
  s.handle("/api/v1/cloud/oauth2/start", s.withAuth(bindHandler(a, &OAuth2Endpoints::handleCloudOAuth2Start)));
  s.handle("/api/v1/cloud/oauth2/status", s.withAuth(bindHandler(a, &OAuth2Endpoints::handleCloudOAuth2Status)));
  // The provider's redirect carries no credentials.
  s.handle("/api/v1/cloud/oauth2/callback", bindHandler(a, &OAuth2Endpoints::handleCloudOAuth2Callback));
  s.handle("/api/v1/cloud/oauth2/submit-code",
           s.withAuth(bindHandler(a, &OAuth2Endpoints::handleCloudOAuth2SubmitCode)));
  s.handle("/api/v1/cloud/sources", s.withAuth(bindHandler(c, &CloudEndpoints::handleCloudSourceDiscovery)));
  s.handle("/api/v1/cloud/trust-host-key", s.withAuth(bindHandler(c, &CloudEndpoints::handleCloudTrustHostKey)));
}

}  // namespace tarnel::api
