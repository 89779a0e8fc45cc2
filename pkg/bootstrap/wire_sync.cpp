// The sync domain: the uploads that an earlier process left "syncing". The
// sync service itself is not built yet.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/bootstrap/deferred.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::bootstrap {

base::Duration stuckSyncingAge(base::Time now, base::Time process_start) {
  base::Duration age = now.Sub(process_start);
  return age < base::Duration(0) ? base::Duration(0) : age;
}

// Uploads that an earlier process left "syncing" can no longer be running:
// put them into the error state. Only those begun before this process
// started; this process's own uploads are left alone.
void startStuckUploads(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  if (!c->SnapshotTargetRepo) return;
  auto reset = c->SnapshotTargetRepo->ResetStuckSyncing(ctx, stuckSyncingAge(base::Now(), args.process_start));
  if (!reset.ok()) {
    base::Log().Error("startup: failed to reset stuck syncing targets", {{"error", reset.error()}});
  } else if (!reset->empty()) {
    base::Log().Info("startup: reset stuck syncing targets", {{"count", static_cast<int64_t>(reset->size())}});
  }
}

}  // namespace tarnel::bootstrap
