// The notification domain: the notification service, its listeners on the
// event bus, and its close at shutdown.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/domain/notify/notify.h"
#include "pkg/infra/services/notify/notify_service.h"

namespace tarnel::bootstrap {

base::Status wireNotifyService(const base::Context&, app::Container& c) {
  services::NotifyServiceDeps d;
  d.Settings = c.SettingsService;
  d.SourceRepo = c.SourceRepo;
  d.SnapshotRepo = c.SnapshotRepo;
  c.NotifyService = services::NewNotifyService(std::move(d));
  return base::OkStatus();
}

base::Status startNotifyListeners(const base::Context&, app::Container& c) {
  if (c.NotifyService && c.Events) c.NotifyService->Start(std::make_shared<notify::BusSubscriber>(c.Events));
  return base::OkStatus();
}

bool stopNotifyService(const app::Container& c) {
  if (!c.NotifyService) return false;
  c.NotifyService->Close();
  return true;
}

}  // namespace tarnel::bootstrap
