/*
 * Publishes this server as a peer on the local network and gathers the peers that answer, through
 * an mDNS facility and a UDP listener held side by side. Register starts both and Stop ends both,
 * while Browse queries one after the other and folds the two lists into one. An mDNS entry is
 * outside input: it is checked and converted to a peer record, dropped if it is this server or a
 * repeat, and only then merged with the UDP peers by device ID or address. The registration, the
 * UDP object, the own device ID and the callback are shared between threads under one mutex, which
 * is released before anything slow is called.
 */
#include "pkg/infra/discovery/mdns.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/infra/lan/addr.h"
#include "pkg/infra/lan/hosts.h"

#ifndef TARNEL_PEER_DISCOVERY_DEFAULT
#define TARNEL_PEER_DISCOVERY_DEFAULT 0
#endif

namespace tarnel::peerdiscovery {

namespace {

constexpr base::Duration kDefaultBrowseTime = std::chrono::seconds(2);
constexpr size_t kMaxInstanceName = 63;
constexpr size_t kMaxTXTString = 255;
constexpr size_t kMaxAdvertisedIPs = 16;

bool containsHost(const std::vector<std::string>& list, const std::string& h) {
  return std::find(list.begin(), list.end(), h) != list.end();
}

std::string discoveredKey(const peer::DiscoveredPeer& p) {
  return p.DeviceID.empty() ? "addr:" + p.Host : "id:" + p.DeviceID;
}

void mergeDiscovered(peer::DiscoveredPeer& kept, const peer::DiscoveredPeer& fresh) {
  std::vector<std::string> addrs{fresh.Host};
  addrs.insert(addrs.end(), fresh.AltHosts.begin(), fresh.AltHosts.end());
  for (const auto& a : addrs) {
    if (a.empty() || a == kept.Host || containsHost(kept.AltHosts, a)) continue;
    kept.AltHosts.push_back(a);
  }
  if (kept.Port == 0) kept.Port = fresh.Port;
  if (kept.URL.empty()) kept.URL = fresh.URL;
  if (kept.Name.empty()) kept.Name = fresh.Name;
  if (kept.Fingerprint.empty()) kept.Fingerprint = fresh.Fingerprint;
}

std::string lowerASCII(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<bool> ParseSwitch(const std::string& value) {
  // Spaces and case don't matter, so " ON " gives true; an empty or unknown word falls through to
  // nullopt, which lets the caller tell "off" from "not readable".
  const std::string v = lowerASCII(std::string(base::TrimSpace(value)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "off" || v == "no" || v == "false") return false;
  return std::nullopt;
}

bool DiscoveryEnabled() {
  const char* v = std::getenv("TARNEL_PEER_DISCOVERY");
  if (v != nullptr) {
    if (auto on = ParseSwitch(v)) return *on;
  }
  return TARNEL_PEER_DISCOVERY_DEFAULT != 0;
}

std::string peerURL(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return base::Format("https://[%s]:%d", host, port);
  return base::Format("https://%s:%d", host, port);
}

MdnsDiscovery::MdnsDiscovery(Options opts) : opts_(std::move(opts)) {}

// The UDP listener calls back into this object: it ends first.
MdnsDiscovery::~MdnsDiscovery() { (void)Stop(); }

std::shared_ptr<MdnsDiscovery> New() {
  Options o;
  o.mdns = DefaultMdns();
  o.enabled = DiscoveryEnabled();
  return std::make_shared<MdnsDiscovery>(std::move(o));
}

void MdnsDiscovery::OnDiscovered(std::function<void(const peer::DiscoveredPeer&)> cb) {
  std::lock_guard lock(mu_);
  onPeer_ = std::move(cb);
}

base::Status MdnsDiscovery::Register(const base::Context&, const std::string& deviceName, const std::string& deviceID,
                                     int port) {
  std::string instance = deviceName.empty() ? kDefaultInstanceName : deviceName;
  // A DNS label holds 63 bytes: a longer name is cut at a character boundary.
  if (instance.size() > kMaxInstanceName) {
    // The size check above makes instance[63] a valid index. UTF-8 continuation bytes have the
    // form 10xxxxxx, so the loop steps back until the first dropped byte starts a character. With
    // 62 ASCII bytes followed by a two-byte character, cut goes from 63 to 62 and the whole
    // character is removed.
    size_t cut = kMaxInstanceName;
    while (cut > 0 && (static_cast<unsigned char>(instance[cut]) & 0xc0) == 0x80) --cut;
    instance.resize(cut);
  }
  base::Status regErr = base::OkStatus();
  {
    std::unique_lock lock(mu_);
    // A second call while an instance is published changes nothing, not even the device ID. After
    // a failed publication server_ is still null, so a later call tries again.
    if (server_) return base::OkStatus();
    // Kept so that browsePeers can recognise and skip this server's own instance.
    deviceID_ = deviceID;
    if (!opts_.enabled) {
      base::Log().Info("peer discovery switched off", {{"component", "peer-mdns"}});
      return base::OkStatus();
    }
    std::string ips = "ips=" + base::JoinList(lan::LocalIPv4s());
    std::vector<std::string> txt{"device_id=" + deviceID, "version=1", ips};
    auto reg = opts_.mdns ? opts_.mdns->Register(instance, kServiceType, kDomain, port, txt)
                          : base::Result<std::unique_ptr<MdnsRegistration>>(base::Error("no mDNS responder"));
    if (reg.ok()) {
      server_ = std::move(*reg);
    } else {
      regErr = reg.error();
    }
  }
  // Runs with mu_ released and also after a failed mDNS registration, so UDP discovery doesn't
  // depend on mDNS. The mDNS error is reported only afterwards, which means an error from Register
  // doesn't imply that nothing was started.
  startUDP(instance, deviceID, port);
  if (!regErr.ok()) return base::Errorf("mdns register: %w", regErr.error());
  base::Log().Info("mdns peer registered", {{"component", "peer-mdns"}, {"name", instance}, {"port", port}});
  return base::OkStatus();
}

base::Status MdnsDiscovery::Stop() {
  std::unique_ptr<MdnsRegistration> server;
  {
    std::lock_guard lock(mu_);
    // Ownership is moved out under the lock and the shutdown runs without it, because Shutdown may
    // wait for a thread. The move leaves null behind, so a repeated Stop, such as the one from the
    // destructor, finds nothing to do.
    server = std::move(server_);
  }
  if (server) server->Shutdown();
  std::shared_ptr<lan::Discovery> udp;
  {
    std::lock_guard lock(mu_);
    udp = std::move(udp_);
  }
  if (udp) udp->Stop();
  return base::OkStatus();
}

base::Result<std::vector<peer::DiscoveredPeer>> MdnsDiscovery::Browse(const base::Context& ctx,
                                                                      base::Duration timeout) {
  if (!opts_.enabled) return std::vector<peer::DiscoveredPeer>{};
  // The two searches run one after the other and each is given the whole timeout, so a call can
  // take longer than timeout.
  auto found = browsePeers(ctx, timeout);
  auto udp = queryUDP(ctx, timeout);
  if (!found.ok()) {
    // An mDNS failure is reported only if UDP found nobody either; otherwise the UDP peers are
    // returned as a success.
    if (udp.empty()) return found.error();
    return udp;
  }
  return mergePeers(std::move(*found), udp);
}

base::Result<std::vector<peer::DiscoveredPeer>> MdnsDiscovery::browsePeers(const base::Context& ctx,
                                                                           base::Duration timeout) {
  if (!opts_.mdns) return base::Error("mdns resolver: no mDNS facility");
  if (timeout <= base::Duration{0}) timeout = kDefaultBrowseTime;
  std::string self;
  {
    std::lock_guard lock(mu_);
    // Copied so that mu_ isn't held for the length of the browse.
    self = deviceID_;
  }
  auto [winCtx, cancel] = base::WithTimeout(ctx, timeout);
  const auto own = lan::OwnIPSet();
  std::vector<peer::DiscoveredPeer> out;
  std::set<std::string> seen;
  // The facility calls this on the browsing thread before Browse returns, so out and seen need no
  // lock. An empty URL marks an entry that the conversion rejected.
  auto st = opts_.mdns->Browse(winCtx, kServiceType, kDomain, [&](const MdnsEntry& e) {
    peer::DiscoveredPeer p = entryToPeerWith(own, e);
    if (p.URL.empty()) return;
    if (!self.empty() && p.DeviceID == self) return;
    // The facility may repeat an instance many times; the first record for an ID, host and port is
    // kept. The same device at another host or port counts as a new record.
    const std::string key = base::Format("%s@%s:%d", p.DeviceID, p.Host, p.Port);
    if (!seen.insert(key).second) return;
    out.push_back(std::move(p));
  });
  cancel();
  if (!st.ok()) return st.error();
  return out;
}

peer::DiscoveredPeer entryToPeerWith(const std::set<std::string>& own, const MdnsEntry& e) {
  if (e.Instance.size() > kMaxInstanceName) return {};
  std::string deviceID, fingerprint;
  std::vector<std::string> advertised;
  // All strings are measured before any is read, so one oversized string rejects the entry
  // whatever its position.
  for (const auto& s : e.TXT) {
    if (s.size() > kMaxTXTString) return {};
  }
  for (const auto& s : e.TXT) {
    if (s.starts_with("device_id=")) {
      deviceID = s.substr(10);
    } else if (s.starts_with("fingerprint=")) {
      fingerprint = s.substr(12);
    } else if (s.starts_with("ips=")) {
      const std::string rest = s.substr(4);
      size_t start = 0;
      while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        if (comma == std::string::npos) comma = rest.size();
        std::string part(base::TrimSpace(std::string_view(rest).substr(start, comma - start)));
        // Outside input: only address literals, and at most 16 of them.
        if (!part.empty() && lan::IsIPLiteral(part) && advertised.size() < kMaxAdvertisedIPs) {
          advertised.push_back(part);
        }
        start = comma + 1;
      }
    }
  }
  // IPv6 addresses are considered only when the entry has no IPv4 address at all.
  const std::vector<std::string>& entryAddrs = e.IPv4.empty() ? e.IPv6 : e.IPv4;
  std::vector<std::string> hosts = lan::PickHostsWith(own, "", advertised, entryAddrs);
  // The host name is a last resort, used when no address was picked; the text "<nil>" counts as no
  // name.
  if (hosts.empty() && !e.HostName.empty() && e.HostName != "<nil>") hosts.push_back(e.HostName);
  if (hosts.empty()) return {};
  peer::DiscoveredPeer p;
  p.DeviceID = deviceID;
  p.Port = e.Port < 1 ? kDefaultServicePort : e.Port;
  p.Host = hosts.front();
  p.AltHosts.assign(hosts.begin() + 1, hosts.end());
  p.Name = e.Instance.empty() ? p.Host : e.Instance;
  p.URL = peerURL(p.Host, p.Port);
  p.Fingerprint = fingerprint;
  return p;
}

std::vector<peer::DiscoveredPeer> mergePeers(std::vector<peer::DiscoveredPeer> mdns,
                                             const std::vector<peer::DiscoveredPeer>& udp) {
  if (udp.empty()) return mdns;
  if (mdns.empty()) return udp;
  std::map<std::string, size_t> index;
  // Positions are stored instead of pointers because push_back below may move the elements. If two
  // mDNS records share a key, the later one receives the UDP data.
  for (size_t i = 0; i < mdns.size(); ++i) index[discoveredKey(mdns[i])] = i;
  for (const auto& u : udp) {
    const std::string key = discoveredKey(u);
    auto it = index.find(key);
    if (it != index.end()) {
      mergeDiscovered(mdns[it->second], u);
    } else {
      mdns.push_back(u);
      // Indexing the new peer lets a further UDP record with the same key merge into it instead of
      // being appended twice.
      index[key] = mdns.size() - 1;
    }
  }
  return mdns;
}

}  // namespace tarnel::peerdiscovery
