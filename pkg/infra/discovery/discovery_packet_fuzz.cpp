// Fuzz target: the discovery packets other machines on the LAN send. The
// first byte picks the reader: an mDNS message (what the browser and the
// responder decode), or a UDP discovery datagram. A DNS message that
// decodes encodes to one that decodes to the same encoding, and what the
// browser makes of its records keeps the entry limits; a datagram that
// decodes carries the magic and a kind, round trips, and the peer made of
// it names a host and a port.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/base/testing/fuzz.h"
#include "pkg/infra/discovery/mdns.h"
#include "pkg/infra/discovery/mdns_socket.h"
#include "pkg/infra/discovery/mdns_wire.h"
#include "pkg/infra/lan/hosts.h"
#include "pkg/infra/lan/udp.h"

namespace {

using namespace tarnel;
using base::fuzz::Check;

void fuzzMdns(const std::string& bytes) {
  auto first = peerdiscovery::DecodeDns(bytes);
  if (!first) return;
  const std::string once = peerdiscovery::EncodeDns(*first);
  auto again = peerdiscovery::DecodeDns(once);
  Check(again.has_value(), "an encoded message decodes");
  Check(peerdiscovery::EncodeDns(*again) == once, "an encoded message decodes to the same encoding");
  Check(again->records.size() == first->records.size() && again->questions.size() == first->questions.size(),
        "the encoding keeps every question and record");

  const auto service =
      peerdiscovery::SplitName(std::string(peerdiscovery::kServiceType) + "." + peerdiscovery::kDomain);
  peerdiscovery::mdnsBrowseState state;
  for (const auto& r : first->records) state.add(r, service);
  for (const auto& e : state.entries()) {
    const auto p = peerdiscovery::entryToPeerWith({}, e);
    if (p.URL.empty()) continue;
    Check(e.Instance.size() <= 63, "a peer's instance name keeps its limit");
    for (const auto& t : e.TXT) Check(t.size() <= 255, "a peer's TXT strings keep their limit");
    Check(!p.Host.empty() && p.Port > 0 && p.Port <= 65535, "a peer has a host and a port");
    Check(p.AltHosts.size() <= 16 + e.IPv4.size() + e.IPv6.size(), "a peer's addresses keep their limit");
  }
}

void fuzzUdp(const std::string& bytes) {
  auto a = lan::DecodeAnnouncement(bytes, peerdiscovery::kMagic);
  if (!a) return;
  Check(a->Magic == peerdiscovery::kMagic, "a datagram that reads carries the magic");
  Check(!a->Kind.empty(), "a datagram that reads carries a kind");
  const std::string once = lan::EncodeAnnouncement(*a);
  auto back = lan::DecodeAnnouncement(once, peerdiscovery::kMagic);
  Check(back.has_value(), "an encoded datagram reads");
  Check(lan::EncodeAnnouncement(*back) == once, "an encoded datagram reads to the same encoding");
  if (a->Port <= 0) return;
  lan::Peer p;
  p.Hosts = lan::PickHosts("192.168.1.20", a->IPs, {"192.168.1.20"});
  if (p.Hosts.empty()) return;
  p.DeviceID = a->DeviceID;
  p.Name = a->Name.empty() ? p.Hosts.front() : a->Name;
  p.Port = a->Port;
  const auto d = peerdiscovery::discoveredFromPeer(p);
  Check(!d.URL.empty() && d.Port == a->Port, "a heard peer has an address and its port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(base::fuzz::Text(data + 1, size - 1));
  if ((data[0] & 1) == 0) {
    fuzzMdns(bytes);
  } else {
    fuzzUdp(bytes);
  }
  return 0;
}
