// The collections of cloud backends are not available in this build: each
// answers so, and nothing is listed or deleted.
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

base::Result<GCResult> RetentionService::RunCloudGCWithParams(const base::Context&, int64_t, const SafetyParams&) {
  return base::Error(kCloudGCUnavailable);
}

base::Result<GCResult> RetentionService::RunCloudGC(const base::Context&, int64_t, bool) {
  return base::Error(kCloudGCUnavailable);
}

base::Result<CleanupResult> RetentionService::CleanupCloud(const base::Context&, int64_t, const CloudCleanupOpts&) {
  return base::Error(kCloudGCUnavailable);
}

base::Result<MaintenanceResult> RetentionService::RunCloudMaintenance(const base::Context&, int64_t, bool) {
  return base::Error(kCloudGCUnavailable);
}

}  // namespace tarnel::retention
