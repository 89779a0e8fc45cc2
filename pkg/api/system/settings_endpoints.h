// The settings family: the general settings, the API connection facts and
// the command-line client's status (its install and removal are not
// offered on this platform); and the address and token helpers that other
// families use too.
#pragma once

#include <ifaddrs.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/family.h"
#include "pkg/base/json_fwd.h"

namespace ombrel::ratelimit {
class Limiter;
}
namespace tarnel::config {
class SettingsService;
}
namespace tarnel::staging {
class Service;
}

namespace tarnel::api {

class Server;

struct SettingsDeps {
  // Absent: the settings endpoint answers 500.
  std::shared_ptr<config::SettingsService> settings;
  // The running byte-rate limiters a changed rate is handed to (each may
  // be absent).
  std::shared_ptr<ombrel::ratelimit::Limiter> uploadLimiter;
  std::shared_ptr<ombrel::ratelimit::Limiter> diskWriteLimiter;
  // The running staging service a changed note retention is handed to
  // (absent: the setting is only stored).
  std::shared_ptr<staging::Service> staging;
  // The listener facts and the token; outlives the route table.
  const ServerInfo* server = nullptr;
};

class SettingsEndpoints {
 public:
  explicit SettingsEndpoints(SettingsDeps deps) : d_(std::move(deps)) {}
  void Settings(http::ResponseWriter& w, http::Request& r);
  void ApiInfo(http::ResponseWriter& w, http::Request& r);
  void CLIStatus(http::ResponseWriter& w, http::Request& r);
  void InstallCLI(http::ResponseWriter& w, http::Request& r);
  void UninstallCLI(http::ResponseWriter& w, http::Request& r);

 private:
  SettingsDeps d_;
};

// Fills the deps from the container and registers the family's routes
// (routes_settings.cpp).
void registerSettingsRoutes(Server& s);

// The machine's IPv4 LAN addresses in interface order: loopback, link-local
// (169.254.0.0/16) and IPv6 addresses left out, IPv4-mapped IPv6 addresses
// counted as IPv4. Empty when the interfaces cannot be read.
std::vector<std::string> detectLANIPs();
// The same over a given interface list (getifaddrs' form).
std::vector<std::string> lanIPsOf(const struct ifaddrs* list);

// A token as shown to callers that are not directly local: the first and
// last 4 characters around "****" when longer than 8 characters, else
// "****".
std::string maskToken(std::string_view token);

// {token, port, listen_addr, scheme} of the main listener: the whole token
// for a directly local caller, the masked one for any other.
base::Json apiEndpointInfo(const ServerInfo& s, const http::Request& r, const std::string& token);

}  // namespace tarnel::api
