// The notification service: eight topic listeners on the event bus, each
// event turned into one notification and delivered by e-mail, the legacy
// signed webhook, a desktop notice and the user's channels, in that order;
// and the test sends of the administration API.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/notify/notify.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/platform/desktop_notice.h"

namespace tarnel::services {

// Resolves a host name for the outbound check: the addresses as text.
using NotifyResolver =
    std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, const std::string& host)>;

// The fixed endpoints of the push services and the names of the cloud
// metadata service that the outbound check refuses. Tests point the
// endpoints at loopback fakes and inject a resolver and a CA file.
struct NotifyEndpoints {
  std::string BarkServer = "https://api.day.app";
  std::string ServerChanAPI = "https://sctapi.ftqq.com";
  std::string TelegramAPI = "https://api.telegram.org";
  // A fully qualified metadata host name and its first label alone.
  std::vector<std::string> MetadataHosts = {"metadata.google.internal", "metadata"};
  // The system resolver (httpclient::LookupHost) when empty.
  NotifyResolver Resolve;
  // A PEM file trusted beside the system roots for TLS (SMTP and HTTPS);
  // a test seam, never taken from the settings.
  std::string CAFile;
};

struct NotifyServiceDeps {
  // Read afresh at every notification: events, e-mail, webhook, channels
  // and the desktop switch.
  std::shared_ptr<config::SettingsService> Settings;
  // Turns source ids into display names.
  std::shared_ptr<source::SourceRepo> SourceRepo;
  // The figures of a completed backup; absent: the notice shows zeros.
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;
  NotifyEndpoints Endpoints;
  // Where desktop notices go (the session bus by default).
  platform::DesktopBus Desktop;
};

std::shared_ptr<notify::Service> NewNotifyService(NotifyServiceDeps deps);

// Texts of the notices: "%d B" below 1024, else one decimal and the unit
// K, M, G, T, P or E chosen on integer quotients ("1.5 KB", "1024.0 KB").
std::string formatBytes(int64_t n);
// "%d ms" below a second, "%d s" below a minute, else "%d min %d s".
std::string formatDuration(int64_t ms);
// The desktop text of a message: the trimmed body (the title when blank),
// white space folded to single spaces, cut at 300 characters.
std::string desktopText(std::string_view title, std::string_view body);
// The desktop summary for an event key.
std::string desktopTitle(std::string_view event);

}  // namespace tarnel::services
