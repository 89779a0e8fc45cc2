// The background safety services: the process memory guard (its monitor
// runs from the core init on), the indexer over the preview cache that the
// snapshot service shows, and, in the deferred start, the anomaly guard and
// the restore drills.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/services/safety/anomaly_guard.h"
#include "pkg/infra/services/safety/drill_service.h"
#include "pkg/infra/services/safety/indexer_service.h"
#include "pkg/infra/services/safety/memory_guard.h"

namespace tarnel::bootstrap {

// Sizes the guard's limit from the machine's total memory, read once here, so the limit is fixed
// when the container is wired.
base::Status wireMemoryGuard(const base::Context&, app::Container& c) {
  c.MemoryGuard = safety::NewProcessMemoryGuard(safety::StartupMemoryLimitMB(fsutil::GetTotalSystemMemoryMB()));
  return base::OkStatus();
}

bool stopMemoryGuard(const app::Container& c) { return stopIfSet(c.MemoryGuard); }

// Copies the PreviewCache pointer that wireSnapshotService creates, so it has to run after it;
// otherwise the indexer would not share the cache whose entries the snapshot lists show.
base::Status wireIndexerService(const base::Context&, app::Container& c) {
  safety::IndexerServiceDeps d;
  d.DataDir = c.DataDir;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotRepo = c.SnapshotRepo;
  d.Events = c.Events;
  d.Preview = c.PreviewCache;
  d.NotifyCapacity = 1;
  c.IndexerService = safety::NewIndexerService(std::move(d));
  return base::OkStatus();
}

// Wiring only builds the indexer; its work begins here, and an unset one is skipped.
void startIndexer(const base::Context& ctx, const DeferredArgs& args) {
  if (auto& idx = args.container->IndexerService) idx->Start(ctx);
}

bool stopIndexer(const app::Container& c) { return stopIfSet(c.IndexerService); }

// Takes the snapshot and retention services as they are in the container now, so both must be
// wired before. The two maximums are fractions: 0.6 is 60 percent.
void startAnomalyGuard(const base::Context& ctx, const DeferredArgs& args) {
  auto& c = *args.container;
  safety::AnomalyGuardDeps d;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotSvc = c.SnapshotService;
  d.RetentionSvc = c.RetentionService;
  d.ConfigRepo = c.ConfigRepo;
  d.Events = c.Events;
  d.DeviceID = c.DeviceID;
  d.MinFiles = 200;
  d.ModifyRatioMax = 0.6;
  d.ExtShiftMax = 0.4;
  auto guard = safety::NewAnomalyGuard(std::move(d));
  // Published before Start, so stopAnomalyGuard can reach the guard from the moment it runs.
  c.AnomalyGuard.Set(guard);
  guard->Start(ctx);
}

bool stopAnomalyGuard(const app::Container& c) { return stopIfSet(c.AnomalyGuard.Get()); }

// Follows the same order as the anomaly guard: build, publish for stopDrills, then start under the
// deferred context.
void startDrills(const base::Context& ctx, const DeferredArgs& args) {
  auto& c = *args.container;
  safety::DrillServiceDeps d;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotSvc = c.SnapshotService;
  d.ConfigRepo = c.ConfigRepo;
  d.Events = c.Events;
  d.DataDir = c.DataDir;
  d.DeviceID = c.DeviceID;
  d.SampleCount = 20;
  // 50 MiB, that is 50 * 1024 * 1024 bytes.
  d.MaxFileBytes = 52428800;
  auto drills = safety::NewDrillService(std::move(d));
  c.DrillService.Set(drills);
  drills->Start(ctx);
}

// Reads the slot that startDrills fills, which is empty if the deferred start never got that far.
bool stopDrills(const app::Container& c) { return stopIfSet(c.DrillService.Get()); }

}  // namespace tarnel::bootstrap
