// The UDP half of peer discovery: the LAN discovery started beside the
// mDNS publication, its query during a browse, and the announcements its
// listener hears, handed to the discovery callback.
#include "pkg/base/log.h"
#include "pkg/infra/discovery/mdns.h"

namespace tarnel::peerdiscovery {

// The first host becomes the main address and the rest the alternatives, in the order given.
// Without hosts Host stays empty, so queryUDP and emitPeer check for that before they call this.
peer::DiscoveredPeer discoveredFromPeer(const lan::Peer& p) {
  peer::DiscoveredPeer d;
  d.DeviceID = p.DeviceID;
  d.Name = p.Name;
  d.Port = p.Port;
  if (!p.Hosts.empty()) {
    d.Host = p.Hosts.front();
    d.AltHosts.assign(p.Hosts.begin() + 1, p.Hosts.end());
  }
  d.URL = peerURL(d.Host, d.Port);
  return d;
}

void MdnsDiscovery::startUDP(const std::string& name, const std::string& deviceID, int port) {
  std::lock_guard lock(mu_);
  // A call while UDP runs does nothing. After a failed start udp_ is still null, so a later call
  // tries again.
  if (udp_) return;
  lan::Config cfg;
  cfg.Magic = kMagic;
  cfg.Port = opts_.udpListenPort > 0 ? opts_.udpListenPort : lan::kDefaultPort;
  cfg.ServicePort = port;
  cfg.Name = name;
  cfg.DeviceID = deviceID;
  cfg.Interval = base::Duration{0};
  // The callback holds this object by raw pointer, so the object must outlive the listener's use
  // of it.
  cfg.OnPeer = [this](const lan::Peer& p) { emitPeer(p); };
  cfg.Logf = [](const std::string& msg) {
    base::Log().Debug("udp peer discovery", {{"component", "peer-udp"}, {"msg", msg}});
  };
  auto udp = std::make_shared<lan::Discovery>(std::move(cfg));
  if (auto st = udp->Start(base::Context::Background()); !st.ok()) {
    base::Log().Warn("udp peer discovery unavailable, continuing with mDNS only",
                     {{"component", "peer-udp"}, {"error", st.error().message()}});
    return;
  }
  udp_ = udp;
  base::Log().Info("udp peer discovery started",
                   {{"component", "peer-udp"}, {"port", udp->Port()}, {"service_port", port}});
}

std::vector<peer::DiscoveredPeer> MdnsDiscovery::queryUDP(const base::Context& ctx, base::Duration timeout) {
  std::shared_ptr<lan::Discovery> udp;
  std::string self;
  {
    // The shared pointer is copied under the lock and queried outside it: the wait does not hold
    // up other users of mu_, and the instance stays alive meanwhile.
    std::lock_guard lock(mu_);
    udp = udp_;
    self = deviceID_;
  }
  std::vector<peer::DiscoveredPeer> out;
  if (!udp) return out;
  auto peers = udp->Query(ctx, timeout);
  if (!peers.ok()) {
    base::Log().Debug("udp peer query failed", {{"component", "peer-udp"}, {"error", peers.error().message()}});
    return out;
  }
  for (const auto& p : *peers) {
    // This device may hear its own answer; it can be left out only once its ID is known.
    if (!self.empty() && p.DeviceID == self) continue;
    if (p.Hosts.empty() || p.Port <= 0) continue;
    out.push_back(discoveredFromPeer(p));
  }
  return out;
}

void MdnsDiscovery::emitPeer(const lan::Peer& p) {
  std::function<void(const peer::DiscoveredPeer&)> cb;
  {
    // The callback is copied under the lock and called after its release, so it may itself call
    // methods that take mu_.
    std::lock_guard lock(mu_);
    cb = onPeer_;
  }
  if (!cb || p.Hosts.empty() || p.Port <= 0) return;
  cb(discoveredFromPeer(p));
}

}  // namespace tarnel::peerdiscovery
