// Desktop notices over D-Bus: one org.freedesktop.Notifications.Notify call
// on the user's session bus (or a given bus), with the body's markup
// characters escaped when the notification server renders markup. Each
// call opens its own connection, so calls may come from any task at once.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace platform {

struct DesktopNotice {
  std::string appName;
  std::string summary;
  std::string body;  // plain text; &, < and > are escaped for servers with "body-markup"
};

struct DesktopBus {
  // A D-Bus address ("unix:path=..."); empty: the session bus of the
  // environment (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
  std::string address;
  // Bounds each call on the bus.
  base::Duration timeout = std::chrono::seconds(5);
};

// Shows the notice with the server's default placement and expiry (-1).
// No bus, a server that is absent or an error answer: "desktop
// notification: <reason>".
base::Status ShowDesktopNotice(const DesktopNotice& notice, const DesktopBus& bus = {});

// The body as a markup-rendering server must receive it: &, < and > as
// entity references, everything else unchanged.
std::string EscapeNoticeMarkup(std::string_view body);

}  // namespace platform
