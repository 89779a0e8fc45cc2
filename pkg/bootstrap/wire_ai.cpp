// The note-writing domain: the service that writes notes for snapshots.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/snapshot/ai_service.h"

namespace tarnel::bootstrap {

base::Status wireAIService(const base::Context&, app::Container& c) {
  c.AIService = services::NewAIService(c.SnapshotRepo, c.SnapshotTargetRepo);
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
