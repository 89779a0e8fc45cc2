// The schedule domain: the schedule service with its file watches, the
// volume service and the power monitor, all built by the deferred start.
#include "pkg/app/container.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/schedule/schedule.h"
#include "pkg/infra/services/schedule/power_service.h"
#include "pkg/infra/services/schedule/schedule_service.h"
#include "pkg/infra/services/schedule/volume_service.h"
#include "pkg/infra/services/schedule/watch_service.h"

namespace tarnel::bootstrap {

namespace {

// What shutdown keeps of the volume service.
class volumeStopper final : public app::VolumeStopper {
 public:
  explicit volumeStopper(std::shared_ptr<services::VolumeService> v) : v_(std::move(v)) {}
  void Stop() override { v_->Stop(); }

 private:
  std::shared_ptr<services::VolumeService> v_;
};

}  // namespace

// The file watches belong to the schedule service, which the deferred start
// builds; until then a source change has no watches to refresh.
base::Status wireSourceChangeHook(const base::Context&, app::Container& c) {
  app::Container* ctr = &c;
  c.OnSourceChange = [ctr] {
    if (auto sched = ctr->ScheduleService.Get()) sched->RefreshWatches(base::Context::Background());
  };
  return base::OkStatus();
}

// The schedule service owns the watch service: its Start starts the watches
// and its Stop stops them.
void startSchedule(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  auto sched = services::NewScheduleService(c->SourceRepo, c->Events);
  auto watch = services::NewWatchService(c->SourceRepo, c->Events, c->BackupService);
  sched->SetWatchService(watch);
  sched->SetBackupService(c->BackupService);
  sched->SetVerificationService(c->VerificationService);
  sched->SetSettingsService(c->SettingsService);
  c->ScheduleService.Set(sched);
  c->WatchService.Set(watch);
  if (auto st = sched->Start(ctx); !st.ok()) {
    DeferredLog().Error("failed to start schedule service", {{"error", st.error()}});
  }
}

// Also stops its watch service.
bool stopSchedule(const app::Container& c) { return stopIfSet(c.ScheduleService.Get()); }

void startVolumes(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  auto volumes = services::NewVolumeService(c->SourceRepo, c->RepositoryRepo, c->BackupService);
  if (auto st = volumes->Start(ctx); !st.ok()) {
    DeferredLog().Error("failed to start volume service", {{"error", st.error()}});
  }
  c->VolumeService.Set(std::make_shared<volumeStopper>(volumes));
}

bool stopVolumes(const app::Container& c) { return stopIfSet(c.VolumeService.Get()); }

void startPowerMonitor(const base::Context& ctx, const DeferredArgs& args) {
  services::NewPowerMonitor(args.container->Events, std::chrono::seconds(15), std::chrono::seconds(90))->Start(ctx);
}

}  // namespace tarnel::bootstrap
