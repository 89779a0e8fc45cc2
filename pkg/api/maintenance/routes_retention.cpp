// Routes of the retention family.
#include "pkg/api/maintenance/maintenance_helpers.h"
#include "pkg/api/maintenance/retention_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Gathers what the handlers need, then binds each path to a method of one shared
// RetentionEndpoints. Without a container the paths are still registered, with the services left
// unset.
void registerRetentionRoutes(Server& s) {
  RetentionDeps d;
  // A weak reference, since the handlers are registered on this same server and a shared one would
  // tie the two into a cycle. It is non-empty only while `s` is owned by a shared_ptr.
  d.background = s.weak_from_this();
  if (auto ctr = s.ctr()) {
    d.retention = ctr->RetentionService;
    d.sources = ctr->SourceService;
    // Hands over the container and a member pointer instead of the member's present value, unlike
    // the two services above.
    d.safetySetter = maintenance::lateGetter(ctr, &app::Container::SafetyParamsSetter);
  }
  auto f = std::make_shared<RetentionEndpoints>(std::move(d));
  using E = RetentionEndpoints;
  s.handle("/api/v1/retention/apply", s.withAuth(bindHandler(f, &E::handleRetentionApply)));
  s.handle("/api/v1/retention/gc", s.withAuth(bindHandler(f, &E::handleRetentionGC)));
  s.handle("/api/v1/retention/gc/status", s.withAuth(bindHandler(f, &E::handleRetentionGCStatus)));
  s.handle("/api/v1/retention/gc/directives", s.withAuth(bindHandler(f, &E::handleRetentionGCDirectives)));
  s.handle("/api/v1/retention/verify", s.withAuth(bindHandler(f, &E::handleRetentionVerify)));
  s.handle("/api/v1/retention/cloud-gc", s.withAuth(bindHandler(f, &E::handleRetentionCloudGC)));
  s.handle("/api/v1/retention/cloud-gc/status", s.withAuth(bindHandler(f, &E::handleRetentionCloudGCStatus)));
  s.handle("/api/v1/retention/cloud-maintenance", s.withAuth(bindHandler(f, &E::handleRetentionCloudMaintenance)));
  s.handle("/api/v1/retention/delete-snapshots", s.withAuth(bindHandler(f, &E::handleRetentionDeleteSnapshots)));
  s.handle("/api/v1/retention/remove-source-manifests",
           s.withAuth(bindHandler(f, &E::handleRetentionRemoveSourceManifests)));
  s.handle("/api/v1/retention/reset-safety", s.withAuth(bindHandler(f, &E::handleRetentionResetSafety)));
}

}  // namespace tarnel::api
