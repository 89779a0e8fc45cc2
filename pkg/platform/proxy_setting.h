// The current user's desktop proxy setting, where the operating system keeps
// one for programs to read (the Windows Internet settings "ProxyEnable" and
// "ProxyServer"). On Linux proxies come from the environment alone
// (HTTPS_PROXY, HTTP_PROXY, NO_PROXY), so there is no such setting to read.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct ProxySetting {
  bool enabled = false;
  std::string server;  // as the setting writes it: "host:port" or "https=host:port;http=..."
};

// The setting, or nullopt when the system keeps none (always on Linux).
// Safe from any thread.
std::optional<ProxySetting> ReadUserProxySetting();

}  // namespace platform
