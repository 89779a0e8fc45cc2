// Health and usage: the health monitor, the usage ping, the cloud
// repository health checker and the health reporter.
#include "pkg/app/cloud_health.h"
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/oversight/health_monitor.h"
#include "pkg/infra/services/oversight/oversight_service.h"
#include "pkg/infra/telemetry/telemetry.h"

namespace tarnel::bootstrap {

namespace {

// The number of sources the usage ping reports; 0 when they cannot be
// listed.
int64_t countSources(const std::weak_ptr<source::SourceRepo>& sources) {
  auto repo = sources.lock();
  if (!repo) return int64_t{0};
  auto list = repo->List(base::Context::Background());
  return list.ok() ? static_cast<int64_t>(list->size()) : int64_t{0};
}

// The monitor as shutdown sees it.
class healthMonitorStopper : public app::HealthStopper {
 public:
  explicit healthMonitorStopper(std::shared_ptr<services::HealthMonitor> m) : m_(std::move(m)) {}
  void Stop() override { m_->Stop(); }

 private:
  std::shared_ptr<services::HealthMonitor> m_;
};

}  // namespace

// Every 10 minutes after a first delay of 2, over the oversight service.
void startHealthMonitor(const base::Context&, const DeferredArgs& args) {
  services::HealthMonitorConfig cfg;
  cfg.CheckInterval = std::chrono::minutes(10);
  cfg.StartupDelay = std::chrono::minutes(2);
  cfg.SlowOpThreshold = std::chrono::seconds(60);
  auto monitor = services::NewHealthMonitor(cfg, args.container->OversightService);
  args.container->HealthMonitor.Set(std::make_shared<healthMonitorStopper>(monitor));
  monitor->Start();
}

bool stopHealthMonitor(const app::Container& c) {
  const bool monitor = stopIfSet(c.HealthMonitor.Get());
  const bool oversight = services::StopOversightService(c.OversightService);
  return monitor || oversight;
}

// The usage ping, unless TARNEL_TELEMETRY is "0".
void startUsagePing(const base::Context&, const DeferredArgs& args) {
  if (!telemetry::EnabledByEnvironment()) return;
  const auto& c = args.container;
  std::weak_ptr<source::SourceRepo> sources = c->SourceRepo;
  auto ping = telemetry::NewService(telemetry::DefaultServerURL(), c->DeviceID, args.version,
                                    [sources] { return countSources(sources); });
  c->TelemetryService.Set(ping);
  ping->Start();
}

bool stopUsagePing(const app::Container& c) { return stopIfSet(c.TelemetryService.Get()); }

void startCloudHealth(const base::Context& ctx, const DeferredArgs& args) {
  app::CloudHealthOptions opts;
  opts.Factory = args.container->BackendFactory;
  app::startCloudHealthChecker(ctx, args.container, std::move(opts));
}

void startHealthReports(const base::Context& ctx, const DeferredArgs& args) {
  app::startHealthReporter(ctx, args.container);
}

}  // namespace tarnel::bootstrap
