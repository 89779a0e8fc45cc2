// The choice of proxy for outgoing cloud requests.
//
// The clients of the OAuth2 services and their token endpoints choose with
// proxyFromEnvironmentOrSystem: the conventional environment rules first
// (HTTPS_PROXY or https_proxy for https, HTTP_PROXY or http_proxy for http,
// NO_PROXY or no_proxy and loopback hosts go direct), and otherwise the
// system proxy, found once per process by detectSystemProxy. The S3
// backend follows the environment rules alone (proxyFromEnvironment). The
// variables are read once, at the first request; later changes take effect
// at the next start.
//
// A host that NO_PROXY names, or a loopback host, always connects directly,
// also when a proxy variable or a system proxy is set.
//
// All functions may be called from any number of tasks at once; the
// one-time steps run exactly once and concurrent first callers wait for
// them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/infra/httpclient/httpclient.h"

namespace tarnel::cloud {

// A proxy URL, or nullopt for a direct connection.
using ProxyChoice = std::optional<std::string>;

// The proxy variables of the environment, as read once.
struct ProxyEnv {
  std::string HTTPProxy;   // HTTP_PROXY, else http_proxy
  std::string HTTPSProxy;  // HTTPS_PROXY, else https_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy
  static ProxyEnv FromEnvironment();
};

// The proxy rules of one environment, with the system proxy determined at
// the first request that needs it (by `detect`) and then kept.
class ProxySelector {
 public:
  ProxySelector(ProxyEnv env, std::function<ProxyChoice()> detect);
  // The environment rules alone. A variable whose value is not a proxy
  // address fails the request that would use it ("invalid proxy address
  // %q: %v").
  base::Result<ProxyChoice> FromEnvironment(std::string_view url) const;
  // The environment rules, then the system proxy.
  base::Result<ProxyChoice> FromEnvironmentOrSystem(std::string_view url);

 private:
  // Whether NO_PROXY or loopback sends this host:port direct.
  bool bypass(const std::string& host, const std::string& port) const;

  ProxyEnv env_;
  std::function<ProxyChoice()> detect_;
  std::once_flag once_;
  ProxyChoice system_;
};

// The process's rules (environment read at the first call), as the proxy
// choice of httpclient::Options.
base::Result<ProxyChoice> proxyFromEnvironment(const httpclient::Request& req);
base::Result<ProxyChoice> proxyFromEnvironmentOrSystem(const httpclient::Request& req);

// The dialing rule of the clients of the OAuth2 providers' APIs and token
// endpoints (dialIPv4): whatever address family a name has, connections go
// over IPv4 only, with 10 s for the whole set-up (name resolution
// included), and the proxy of each request is chosen by
// proxyFromEnvironmentOrSystem. Each such client builds its own from this.
httpclient::Options providerClientOptions();

// The first of HTTPS_PROXY, https_proxy, HTTP_PROXY and http_proxy that is
// set to a URL, else readWindowsSystemProxy.
ProxyChoice detectSystemProxy();
// The user's desktop proxy setting when enabled (none on Linux, which has
// none: see platform::ReadUserProxySetting).
ProxyChoice readWindowsSystemProxy();
// The proxy of a Windows proxy-server text: the "https=" entry, else the
// "http=" entry, else the first entry without "=", else none.
ProxyChoice parseProxyString(std::string_view text);
// "http://" put before an address without "http://", "https://" or
// "socks5://"; none when empty or not a URL.
ProxyChoice normalizeProxyURL(std::string_view addr);

}  // namespace tarnel::cloud
