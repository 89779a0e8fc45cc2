// Routes of the notification settings family.
#include "pkg/api/notify/notify_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Copies the services and the change callback from the container once, at registration, so they
// must be set there before this call. Without a container they stay empty and the handlers answer
// defaults or 503.
void registerNotifyRoutes(Server& s) {
  NotifyDeps d;
  if (auto ctr = s.ctr()) {
    d.settings = ctr->SettingsService;
    d.notify = ctr->NotifyService;
    d.onConfigChange = ctr->OnConfigChange;
  }
  // One object serves the five routes; it holds only these dependencies.
  auto f = std::make_shared<NotifyEndpoints>(std::move(d));
  s.handle("/api/v1/notify/config", s.withAuth(bindHandler(f, &NotifyEndpoints::handleNotifyConfig)));
  s.handle("/api/v1/notify/test-email", s.withAuth(bindHandler(f, &NotifyEndpoints::handleNotifyTestEmail)));
  s.handle("/api/v1/notify/test-webhook", s.withAuth(bindHandler(f, &NotifyEndpoints::handleNotifyTestWebhook)));
  s.handle("/api/v1/notify/channels", s.withAuth(bindHandler(f, &NotifyEndpoints::handleNotifyChannels)));
  s.handle("/api/v1/notify/channels/test", s.withAuth(bindHandler(f, &NotifyEndpoints::handleNotifyChannelTest)));
}

}  // namespace tarnel::api
