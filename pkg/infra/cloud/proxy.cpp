// Proxy selection: the environment's conventional rules and the system proxy.
#include "pkg/infra/cloud/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/cloud/url.h"
#include "pkg/platform/proxy_setting.h"

namespace tarnel::cloud {
namespace {

std::string getenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "";
}

// The proxy a variable names: its URL, or, for a value without "://" that
// alone is not a URL with a scheme and a host ("proxy.corp:3128"), the
// value with "http://" in front.
base::Result<ProxyChoice> parseProxyVariable(const std::string& value) {
  if (value.empty()) return ProxyChoice();
  auto u = ParseURL(value);
  if ((!u.ok() || u->Scheme.empty() || u->Host.empty()) && value.find("://") == std::string::npos) {
    auto withScheme = ParseURL("http://" + value);
    if (withScheme.ok()) return ProxyChoice(withScheme->String());
  }
  // The value is quoted without its user information, which may hold a
  // password.
  if (!u.ok()) return base::Errorf("invalid proxy address %q: %v", httpclient::RedactURL(value), u.error());
  if (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5" && u->Scheme != "socks5h") {
    return base::Errorf("invalid proxy address %q: unsupported proxy scheme %q", httpclient::RedactURL(value),
                        u->Scheme);
  }
  return ProxyChoice(u->String());
}

struct IPBytes {
  int family = 0;
  unsigned char b[16] = {};
};

std::optional<IPBytes> parseIP(const std::string& s) {
  IPBytes ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IPBytes& ip) {
  if (ip.family == AF_INET) return ip.b[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.b, ip.b + 16, one) || (std::equal(ip.b, ip.b + 12, mapped) && ip.b[12] == 127);
}

// Whether ip lies in the CIDR block "net/bits".
bool inCIDR(const IPBytes& ip, const std::string& cidr) {
  const size_t slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  const int bits = std::atoi(cidr.c_str() + slash + 1);
  const int total = ip.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((ip.b[i / 8] & mask) != (net->b[i / 8] & mask)) return false;
  }
  return true;
}

// The host of a request URL and its port, defaulted by the scheme.
std::pair<std::string, std::string> hostPort(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  return {asciiLower(u.Hostname()), port};
}

std::shared_ptr<ProxySelector> processSelector() {
  static std::shared_ptr<ProxySelector> s =
      std::make_shared<ProxySelector>(ProxyEnv::FromEnvironment(), detectSystemProxy);
  return s;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{getenvAny("HTTP_PROXY", "http_proxy"), getenvAny("HTTPS_PROXY", "https_proxy"),
                  getenvAny("NO_PROXY", "no_proxy")};
}

ProxySelector::ProxySelector(ProxyEnv env, std::function<ProxyChoice()> detect)
    : env_(std::move(env)), detect_(std::move(detect)) {}

bool ProxySelector::bypass(const std::string& host, const std::string& port) const {
  if (host.empty()) return false;
  const auto ip = parseIP(host);
  if (host == "localhost" || (ip && isLoopback(*ip))) return true;
  std::string_view list = env_.NoProxy;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string entry = asciiLower(base::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inCIDR(*ip, entry)) return true;
      continue;
    }
    // host[:port], [v6]:port, an address, or a domain (".example.com" and
    // "*.example.com" for its subdomains, "example.com" for both).
    std::string entryHost = entry, entryPort;
    const size_t colon = entry.rfind(':');
    if (!entry.empty() && entry[0] == '[') {
      const size_t end = entry.find(']');
      entryHost = entry.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      if (end != std::string::npos && end + 1 < entry.size() && entry[end + 1] == ':')
        entryPort = entry.substr(end + 2);
    } else if (colon != std::string::npos && entry.find(':') == colon) {
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (auto eip = parseIP(entryHost)) {
      if (ip && eip->family == ip->family && std::equal(ip->b, ip->b + 16, eip->b) &&
          (entryPort.empty() || entryPort == port)) {
        return true;
      }
      continue;
    }
    if (entryHost.rfind("*.", 0) == 0) entryHost = entryHost.substr(1);
    if (entryHost.empty()) continue;
    const bool matchHost = entryHost[0] != '.';
    if (matchHost) entryHost = "." + entryHost;
    const bool suffix = host.size() >= entryHost.size() &&
                        host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0;
    if ((suffix || (matchHost && host == entryHost.substr(1))) && (entryPort.empty() || entryPort == port)) return true;
  }
  return false;
}

base::Result<ProxyChoice> ProxySelector::FromEnvironment(std::string_view url) const {
  auto u = ParseURL(url);
  if (!u.ok()) return ProxyChoice();
  const std::string* var = u->Scheme == "https" ? &env_.HTTPSProxy : u->Scheme == "http" ? &env_.HTTPProxy : nullptr;
  if (var == nullptr || var->empty()) return ProxyChoice();
  auto [host, port] = hostPort(*u);
  if (bypass(host, port)) return ProxyChoice();
  return parseProxyVariable(*var);
}

base::Result<ProxyChoice> ProxySelector::FromEnvironmentOrSystem(std::string_view url) {
  auto chosen = FromEnvironment(url);
  if (!chosen.ok() || chosen->has_value()) return chosen;
  if (auto u = ParseURL(url); u.ok()) {
    auto [host, port] = hostPort(*u);
    if (bypass(host, port)) return ProxyChoice();
  }
  std::call_once(once_, [this] {
    system_ = detect_();
    if (system_) {
      auto u = ParseURL(*system_);
      base::Log().Info("detected system proxy",
                       {{"component", "cloud"}, {"proxy", u.ok() ? u->Redacted() : std::string("[unparsable]")}});
    } else {
      base::Log().Info("no system proxy detected", {{"component", "cloud"}});
    }
  });
  return system_;
}

base::Result<ProxyChoice> proxyFromEnvironment(const httpclient::Request& req) {
  return processSelector()->FromEnvironment(req.url);
}

httpclient::Options providerClientOptions() {
  httpclient::Options o;
  o.ipv4Only = true;
  o.connectTimeout = std::chrono::seconds(10);
  o.proxy = proxyFromEnvironmentOrSystem;
  return o;
}

base::Result<ProxyChoice> proxyFromEnvironmentOrSystem(const httpclient::Request& req) {
  return processSelector()->FromEnvironmentOrSystem(req.url);
}

ProxyChoice detectSystemProxy() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') continue;
    if (ParseURL(v).ok()) return ProxyChoice(v);
  }
  return readWindowsSystemProxy();
}

ProxyChoice readWindowsSystemProxy() {
  auto setting = platform::ReadUserProxySetting();
  if (!setting || !setting->enabled || setting->server.empty()) return std::nullopt;
  return parseProxyString(setting->server);
}

ProxyChoice parseProxyString(std::string_view text) {
  std::vector<std::string_view> entries;
  while (true) {
    const size_t semi = text.find(';');
    entries.push_back(base::TrimSpace(text.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    text = text.substr(semi + 1);
  }
  for (auto e : entries) {
    if (e.rfind("https=", 0) == 0) return normalizeProxyURL(e.substr(6));
  }
  for (auto e : entries) {
    if (e.rfind("http=", 0) == 0) return normalizeProxyURL(e.substr(5));
  }
  for (auto e : entries) {
    if (!e.empty() && e.find('=') == std::string_view::npos) return normalizeProxyURL(e);
  }
  return std::nullopt;
}

ProxyChoice normalizeProxyURL(std::string_view addr) {
  std::string s(base::TrimSpace(addr));
  if (s.empty()) return std::nullopt;
  if (s.rfind("http://", 0) != 0 && s.rfind("https://", 0) != 0 && s.rfind("socks5://", 0) != 0) s = "http://" + s;
  auto u = ParseURL(s);
  if (!u.ok()) return std::nullopt;
  return u->String();
}

}  // namespace tarnel::cloud
