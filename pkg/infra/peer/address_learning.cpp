// Address learning: addresses that LAN discovery reports for an already
// paired peer become its alternative addresses once a TCP connection to
// them succeeds, actively right after a pairing or repair (a 2 s browse)
// and passively whenever discovery hears the device (once a minute each).
//
// Discovery carries no proof of identity, so a recorded alternative is only
// a candidate: the liveness ping promotes one only when it passes the pin
// and the token. Since anyone on the LAN can announce anything, only
// addresses inside this machine's own subnets are probed, at most 8 per
// report, and a peer keeps at most 8 alternatives (the oldest learned goes
// first).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/lan/addr.h"
#include "pkg/infra/peer/service.h"

namespace tarnel::peerinfra {

namespace {

constexpr base::Duration kRefreshBrowse = std::chrono::seconds(2);
constexpr base::Duration kPassiveGate = std::chrono::seconds(60);
// Bounds one whole passive task, from loading the peer through the probes to the store.
constexpr base::Duration kPassiveLimit = std::chrono::seconds(15);
constexpr auto kProbeTimeout = std::chrono::seconds(1);
// Used when a report carries no positive port.
constexpr int64_t kDefaultPeerPort = 9275;
constexpr size_t kMaxCandidatesPerReport = 8;
constexpr size_t kMaxAltHosts = 8;

// host and port of host:port or [host]:port.
bool splitHostPortLearn(const std::string& addr, std::string* host, int* port) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay with the
  // host: [fe80::1]:9275 gives fe80::1 and 9275.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string p = addr.substr(colon + 1);
  // At most five digits keeps std::stoi from overflowing. Values such as 70000 still get through
  // here and fail the range check below, after host and port have been set, so callers must go by
  // the result.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit)) return false;
  *host = h;
  *port = std::stoi(p);
  return *port > 0 && *port < 65536;
}

}  // namespace

std::string peerAddrKey(const std::string& addr) {
  std::string s = addr;
  if (auto i = s.find("://"); i != std::string::npos) s = s.substr(i + 3);
  if (!s.empty() && s.back() == '/') s.pop_back();
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Tells whether something accepts a TCP connection at addr. No data is sent, so a true result says
// nothing about who answered.
bool probeAddr(const base::Context& ctx, const std::string& addr) {
  std::string host;
  int port = 0;
  if (!splitHostPortLearn(addr, &host, &port)) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return false;  // only address literals are probed
  }
  // A non-blocking socket makes connect return at once, which leaves the waiting to the poll loop
  // and its deadline.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
    // The earlier of the probe's own second and the caller's deadline wins.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || ctx.Done()) break;
      pollfd pfd{fd, POLLOUT, 0};
      // Waits in slices of at most 100 ms, so a cancelled context is noticed soon even when the
      // peer stays silent. An interrupted poll goes round again with the remaining time worked out
      // afresh.
      const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      if (r < 0 && errno != EINTR) break;
      // Being writable only means that the connection attempt has ended. SO_ERROR tells how: 0 for
      // connected, an error code for a refusal.
      if (r > 0) {
        int err = 0;
        socklen_t el = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        ok = err == 0;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

// Turns one report into host:port strings worth probing. The caller fills seen with the addresses
// it knows, and each accepted candidate is added to it, so sharing one set across reports also
// removes repeats between them.
std::vector<std::string> Service::candidateAddrs(std::set<std::string>& seen, const peer::DiscoveredPeer& d) const {
  std::vector<std::pair<uint32_t, uint32_t>> nets;
  if (localSubnets_) {
    nets = localSubnets_();
  } else {
    for (const auto& n : lan::LocalSubnets()) nets.emplace_back(n.ip, n.mask);
  }
  auto inSubnets = [&](const std::string& host) {
    auto ip = lan::ParseIPv4(host);
    return ip && std::any_of(nets.begin(), nets.end(),
                             [&](const auto& n) { return (*ip & n.second) == (n.first & n.second); });
  };
  std::vector<std::string> addrs;
  if (!d.Host.empty()) addrs.push_back(d.Host);
  for (const auto& h : d.AltHosts) {
    if (!h.empty()) addrs.push_back(h);
  }
  const int64_t port = d.Port > 0 ? d.Port : kDefaultPeerPort;
  std::vector<std::string> out;
  for (const auto& h : addrs) {
    // The cap counts accepted candidates, so addresses outside the subnets and repeats take up no
    // place.
    if (out.size() >= kMaxCandidatesPerReport) break;
    if (!inSubnets(h)) continue;
    std::string c =
        h.find(':') != std::string::npos ? base::Format("[%s]:%d", h, port) : base::Format("%s:%d", h, port);
    if (seen.insert(peerAddrKey(c)).second) out.push_back(std::move(c));
  }
  return out;
}

// Probes the candidates and adds those that answer to p in memory only; storing p is left to the
// caller. The result counts answers, including one for an address already on the list, and 0 tells
// the caller that there is nothing to store.
int Service::recordReachableAltHosts(const base::Context& ctx, peer::Peer& p,
                                     const std::vector<std::string>& candidates) {
  if (candidates.empty()) return 0;
  // A vector of char gives each thread a byte of its own. Elements of vector<bool> share bytes, so
  // neighbouring writes would race.
  std::vector<char> answered(candidates.size(), 0);
  std::vector<std::thread> probes;
  probes.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The index is captured by value because the loop changes it. All else is captured by
    // reference, which holds only because every thread is joined before the function goes on.
    probes.emplace_back([&, i] { answered[i] = probeAddr(ctx, candidates[i]) ? 1 : 0; });
  }
  for (auto& t : probes) t.join();
  int count = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    if (!answered[i]) {
      base::Log().Debug("peer candidate address did not answer",
                        {{"component", "peer-service"}, {"peer_id", p.ID}, {"addr", c}});
      continue;
    }
    // Compares exact text, as other spellings of known addresses were already removed through the
    // seen set.
    if (!c.empty() && c != p.Host && std::find(p.AltHosts.begin(), p.AltHosts.end(), c) == p.AltHosts.end()) {
      p.AltHosts.push_back(c);
      // A bounded list: the oldest learned alternative goes first.
      while (p.AltHosts.size() > kMaxAltHosts) p.AltHosts.erase(p.AltHosts.begin());
    }
    ++count;
  }
  return count;
}

// Returns nothing and only logs its failures, so a failed browse or store does not undo the
// pairing or repair that called for it.
void Service::refreshPeerAddresses(const base::Context& ctx, peer::Peer& p) {
  if (!discovery_) return;
  auto found = discovery_->Browse(ctx, kRefreshBrowse);
  if (!found.ok()) {
    base::Log().Warn(
        "peer address refresh: browse failed",
        {{"component", "peer-service"}, {"peer_device_id", p.DeviceID}, {"error", found.error().message()}});
    return;
  }
  std::set<std::string> seen;
  // Starting with the peer's known addresses keeps them from being probed again.
  for (const auto& h : p.Hosts()) seen.insert(peerAddrKey(h));
  std::vector<std::string> candidates;
  for (const auto& d : *found) {
    // Skipping empty device IDs keeps an anonymous report from matching a peer whose own ID is
    // empty.
    if (d.DeviceID.empty() || d.DeviceID != p.DeviceID) continue;
    for (auto& c : candidateAddrs(seen, d)) candidates.push_back(std::move(c));
  }
  const int answered = recordReachableAltHosts(ctx, p, candidates);
  if (answered == 0) return;
  if (auto st = peerRepo_->Update(ctx, p); !st.ok()) {
    base::Log().Warn("peer address refresh: store failed",
                     {{"component", "peer-service"}, {"peer_id", p.ID}, {"error", st.error().message()}});
    return;
  }
  base::Log().Info("peer alternate addresses recorded", {{"component", "peer-service"},
                                                         {"peer_id", p.ID},
                                                         {"peer_device_id", p.DeviceID},
                                                         {"added", answered},
                                                         {"total", static_cast<int64_t>(p.AltHosts.size())}});
}

// Notes the time when it allows a report, before the outcome is known, so a failed attempt also
// uses up the minute. A refused report leaves the time alone, and at exactly 60 seconds the next
// one is allowed.
bool Service::allowPassiveLearn(const std::string& deviceID) {
  std::lock_guard lock(passiveMu_);
  const base::Time now = clock_->Now();
  auto it = passiveAt_.find(deviceID);
  if (it != passiveAt_.end() && now.Sub(it->second) < kPassiveGate) return false;
  passiveAt_[deviceID] = now;
  return true;
}

void Service::onPeerDiscovered(const peer::DiscoveredPeer& d) {
  // The gate comes last because it records the time: an incomplete report must not use up the
  // device's minute.
  if (d.DeviceID.empty() || d.Host.empty() || !allowPassiveLearn(d.DeviceID)) return;
  // A weak pointer lets the service go away while the task is waiting, in which case the task does
  // nothing. The report is copied because the caller's reference may not last until the task runs.
  std::weak_ptr<Service> weak = weak_from_this();
  learning_.Go(base::Context::Background(), [weak, d](const base::Context& bg) {
    auto self = weak.lock();
    if (!self) return;
    auto [ctx, cancel] = base::WithTimeout(bg, kPassiveLimit);
    self->learnPeerAddresses(ctx, d);
    cancel();
  });
}

// Does for a single report what refreshPeerAddresses does for a browse. The peer is loaded first,
// so an unpaired or revoked device ends the work before any connection is made.
void Service::learnPeerAddresses(const base::Context& ctx, const peer::DiscoveredPeer& d) {
  auto loaded = peerRepo_->GetByDeviceID(ctx, d.DeviceID);
  if (!loaded.ok() || loaded->RevokedAt > 0) return;
  peer::Peer p = *loaded;
  std::set<std::string> seen;
  for (const auto& h : p.Hosts()) seen.insert(peerAddrKey(h));
  const int answered = recordReachableAltHosts(ctx, p, candidateAddrs(seen, d));
  if (answered == 0) return;
  if (auto st = peerRepo_->Update(ctx, p); !st.ok()) {
    base::Log().Warn("peer address learn: store failed",
                     {{"component", "peer-service"}, {"peer_id", p.ID}, {"error", st.error().message()}});
    return;
  }
  base::Log().Info("peer alternate addresses learned", {{"component", "peer-service"},
                                                        {"peer_id", p.ID},
                                                        {"peer_device_id", p.DeviceID},
                                                        {"added", answered},
                                                        {"total", static_cast<int64_t>(p.AltHosts.size())}});
}

}  // namespace tarnel::peerinfra
