// The peer discovery of this server: it publishes this server as an mDNS /
// DNS-SD instance of "_tarnel-peer._tcp" in "local.", runs the UDP LAN
// discovery beside it, browses both ways on request and merges what they
// find. Announcements heard by the UDP listener go to one callback (the
// peer service's address learning). One object per process.
//
// Discovery traffic has one switch, TARNEL_PEER_DISCOVERY ("1", "on",
// "yes", "true" / "0", "off", "no", "false", any case; unset: the build's
// default). Switched off, no socket is ever made: Register publishes and
// starts nothing, and Browse answers an empty list without sending.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/domain/peer/service.h"
#include "pkg/infra/lan/udp.h"

namespace tarnel::peerdiscovery {

inline constexpr char kServiceType[] = "_tarnel-peer._tcp";
inline constexpr char kDomain[] = "local.";
inline constexpr char kMagic[] = "TARNELPEER";
inline constexpr char kDefaultInstanceName[] = "Tarnel Backup";
inline constexpr int64_t kDefaultServicePort = 9275;

// One instance as the mDNS browser delivers it.
struct MdnsEntry {
  std::string Instance;
  std::string HostName;
  int Port = 0;
  std::vector<std::string> TXT;
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
};

// A published instance; Shutdown withdraws it.
class MdnsRegistration {
 public:
  virtual ~MdnsRegistration() = default;
  virtual void Shutdown() = 0;
};

// The mDNS / DNS-SD responder and browser.
class MdnsFacility {
 public:
  virtual ~MdnsFacility() = default;
  // Publishes an instance on every interface.
  virtual base::Result<std::unique_ptr<MdnsRegistration>> Register(const std::string& instance,
                                                                   const std::string& service,
                                                                   const std::string& domain, int port,
                                                                   const std::vector<std::string>& txt) = 0;
  // Browses until ctx ends, handing each entry (possibly several times for
  // one instance) to onEntry on the calling thread.
  virtual base::Status Browse(const base::Context& ctx, const std::string& service, const std::string& domain,
                              const std::function<void(const MdnsEntry&)>& onEntry) = 0;
};

// Our own small responder and browser over 224.0.0.251:5353, sharing the
// port with a responder that may already run.
std::shared_ptr<MdnsFacility> DefaultMdns();

// The switch's value for a text: nullopt when it is none of the words.
std::optional<bool> ParseSwitch(const std::string& value);
// TARNEL_PEER_DISCOVERY, or the build's default when unset or unreadable.
bool DiscoveryEnabled();

struct Options {
  std::shared_ptr<MdnsFacility> mdns;  // default: DefaultMdns()
  bool enabled = true;                 // New() reads DiscoveryEnabled()
  int udpListenPort = 0;               // 0 means 9278
};

class MdnsDiscovery : public peer::Discovery {
 public:
  explicit MdnsDiscovery(Options opts);
  ~MdnsDiscovery() override;
  base::Result<std::vector<peer::DiscoveredPeer>> Browse(const base::Context& ctx, base::Duration timeout) override;
  void OnDiscovered(std::function<void(const peer::DiscoveredPeer&)> cb) override;
  base::Status Register(const base::Context& ctx, const std::string& deviceName, const std::string& deviceID,
                        int port) override;
  base::Status Stop() override;

 private:
  void startUDP(const std::string& name, const std::string& deviceID, int port);
  base::Result<std::vector<peer::DiscoveredPeer>> browsePeers(const base::Context& ctx, base::Duration timeout);
  std::vector<peer::DiscoveredPeer> queryUDP(const base::Context& ctx, base::Duration timeout);
  void emitPeer(const lan::Peer& p);

  const Options opts_;
  std::mutex mu_;
  std::unique_ptr<MdnsRegistration> server_;
  std::string deviceID_;
  std::shared_ptr<lan::Discovery> udp_;
  std::function<void(const peer::DiscoveredPeer&)> onPeer_;
};

// The discovery object of the process, with the switch read now.
std::shared_ptr<MdnsDiscovery> New();

// Entry conversion: an empty record (no URL) when the entry has no usable
// address or breaks a limit (instance name over 63 bytes, a TXT string over
// 255 bytes).
peer::DiscoveredPeer entryToPeerWith(const std::set<std::string>& own, const MdnsEntry& e);
peer::DiscoveredPeer discoveredFromPeer(const lan::Peer& p);
// The mDNS list first, then the UDP peers that matched none.
std::vector<peer::DiscoveredPeer> mergePeers(std::vector<peer::DiscoveredPeer> mdns,
                                             const std::vector<peer::DiscoveredPeer>& udp);
// "https://host:port", IPv6 hosts in brackets.
std::string peerURL(const std::string& host, int64_t port);

}  // namespace tarnel::peerdiscovery
