// The alert a collection raises when alive blobs are missing after its
// deletion: the repository needs a verification and maybe a repair, and
// whoever listens (notifications, the web UI) must hear of it.
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

void RetentionService::publishMissingAfterGC(const std::string& repo, const std::vector<std::string>& missing) {
  if (!d_.events || missing.empty()) return;
  event::VerifyAlertEvent e;
  e.RepoPath = repo;
  e.MissingCount = static_cast<int64_t>(missing.size());
  e.MissingBlobs = missing;
  d_.events->Publish(event::kVerifyAlert, e);
  internal::GCLog().Error("published verify alert for alive blobs missing after GC",
                          {{"repo", repo}, {"missing", e.MissingCount}});
}

}  // namespace tarnel::retention
