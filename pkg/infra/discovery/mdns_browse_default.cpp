// Our mDNS browser: a one-shot querier that asks the group for the
// service's instances from a port of its own, once a second, and gathers
// the PTR, SRV, TXT, A and AAAA records of the answers into entries.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "pkg/infra/discovery/mdns_socket.h"
#include "pkg/infra/discovery/mdns_wire.h"
#include "pkg/infra/lan/addr.h"

namespace tarnel::peerdiscovery {

namespace {

constexpr auto kQueryEvery = std::chrono::seconds(1);

// DNS names compare without regard to ASCII case, hence the lowering. The zero byte after each
// label keeps the boundaries: {"ab","c"} and {"a","bc"} would otherwise share the key "abc".
std::string nameKey(const DnsName& n) {
  std::string k;
  for (const auto& l : n) {
    for (char c : l) k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    k.push_back('\0');
  }
  return k;
}

}  // namespace

// SRV, TXT and address records are stored without checking that they belong to the service, since
// they may arrive before the PTR that names them; entries() picks out the related ones. A newer
// SRV or TXT replaces the old one, while addresses accumulate.
void mdnsBrowseState::add(const DnsRecord& r, const DnsName& service) {
  const std::string key = nameKey(r.name);
  auto addOnce = [](std::vector<std::string>& list, const std::string& a) {
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  };
  switch (r.type) {
    case kTypePTR:
      // The target must be exactly one label in front of the service name, such as "Box" before
      // "_tarnel-peer", "_tcp", "local". This also guarantees the front() that entries() takes.
      if (SameName(r.name, service) && r.target.size() == service.size() + 1 &&
          SameName(DnsName(r.target.begin() + 1, r.target.end()), service)) {
        instances[nameKey(r.target)] = r.target;
      }
      break;
    case kTypeSRV: srv[key] = r; break;
    case kTypeTXT: txt[key] = r.txt; break;
    case kTypeA: addOnce(v4[key], r.addr); break;
    case kTypeAAAA: addOnce(v6[key], r.addr); break;
    default: break;
  }
}

std::vector<MdnsEntry> mdnsBrowseState::entries() const {
  std::vector<MdnsEntry> out;
  for (const auto& [key, name] : instances) {
    auto s = srv.find(key);
    if (s == srv.end()) continue;
    MdnsEntry e;
    e.Instance = name.front();
    std::string host;
    for (const auto& l : s->second.target) host += l + ".";
    e.HostName = host;
    e.Port = s->second.port;
    if (auto t = txt.find(key); t != txt.end()) e.TXT = t->second;
    // Addresses are filed under the host that the SRV record points to, not under the instance
    // name.
    const std::string hk = nameKey(s->second.target);
    if (auto a = v4.find(hk); a != v4.end()) e.IPv4 = a->second;
    if (auto a = v6.find(hk); a != v6.end()) e.IPv6 = a->second;
    out.push_back(std::move(e));
  }
  return out;
}

base::Status browseDefault(const base::Context& ctx, const std::string& service, const std::string& domain,
                           const std::function<void(const MdnsEntry&)>& onEntry) {
  // Port 0 lets the system choose a port, so responders see a one-shot querier and answer it
  // directly; this socket doesn't join the group.
  auto fd = mdnsSocket(0);
  if (!fd.ok()) return base::Errorf("mdns resolver: %w", fd.error());
  const DnsName serviceName = SplitName(service + "." + domain);
  DnsMessage q;
  q.questions.push_back({serviceName, kTypePTR});
  const std::string query = EncodeDns(q);
  const auto subnets = lan::LocalSubnets();
  const auto own = lan::OwnIPSet();
  mdnsBrowseState state;
  auto nextQuery = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextQuery) {
      sendToGroup(*fd, query);
      nextQuery = now + kQueryEvery;
    }
    pollfd pfd{*fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to check ctx and the next query time even when nobody
    // answers.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    std::string data, ip;
    int port = 0;
    if (!receiveDatagram(*fd, &data, &ip, &port)) continue;
    if (!lan::IsLocalSource(ip, subnets, own)) continue;
    auto m = DecodeDns(data);
    if (!m || !m->response) continue;
    for (const auto& r : m->records) state.add(r, serviceName);
    // The whole list is delivered after each accepted response, so an entry may first come without
    // addresses and later with them. The receiver has to deal with repeats.
    for (const auto& e : state.entries()) onEntry(e);
  }
  ::close(*fd);
  return base::OkStatus();
}

}  // namespace tarnel::peerdiscovery
