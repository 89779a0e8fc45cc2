// The sockets of our mDNS responder and browser.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/infra/discovery/mdns.h"
#include "pkg/infra/discovery/mdns_wire.h"

namespace tarnel::peerdiscovery {

inline constexpr char kMdnsGroup[] = "224.0.0.251";
inline constexpr int kMdnsPort = 5353;

// A UDP socket on 0.0.0.0:port. For port 5353 it shares the port with
// other responders (SO_REUSEADDR, SO_REUSEPORT) and joins the mDNS group
// on every local IPv4 interface.
base::Result<int> mdnsSocket(int port);
// Sends data to the mDNS group out of every local IPv4 interface.
void sendToGroup(int fd, const std::string& data);
// Sends data to one IPv4 address and port.
void sendToAddr(int fd, const std::string& data, const std::string& ip, int port);
// Receives one datagram of at most 9000 bytes; false on failure or when it
// was cut. Fills the source's IP and port.
bool receiveDatagram(int fd, std::string* data, std::string* ip, int* port);

// What the browser has heard so far of a service's answers: the instances
// its PTR records name, their SRV and TXT records and the hosts' addresses;
// entries() joins them into one entry per instance with an SRV record.
struct mdnsBrowseState {
  std::map<std::string, DnsName> instances;  // by key: the instance's name
  std::map<std::string, DnsRecord> srv;
  std::map<std::string, std::vector<std::string>> txt;
  std::map<std::string, std::vector<std::string>> v4, v6;

  void add(const DnsRecord& r, const DnsName& service);
  std::vector<MdnsEntry> entries() const;
};

// The responder and browser of DefaultMdns.
base::Result<std::unique_ptr<MdnsRegistration>> registerDefault(const std::string& instance, const std::string& service,
                                                                const std::string& domain, int port,
                                                                const std::vector<std::string>& txt);
base::Status browseDefault(const base::Context& ctx, const std::string& service, const std::string& domain,
                           const std::function<void(const MdnsEntry&)>& onEntry);

}  // namespace tarnel::peerdiscovery
