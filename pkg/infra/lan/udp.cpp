/*
 * Finds peers on the LAN by UDP broadcast and makes this service findable in turn. Start opens the
 * listening socket and runs readLoop, plus announceLoop unless announcements are off; Stop ends
 * both before closing the descriptors. Announce and Query open sockets of their own and so work
 * without Start. Datagrams received by readLoop and Query take the same path: size check, source
 * check, DecodeAnnouncement, then peerFrom for those that describe a peer. Start and Stop change
 * sock_, wake_ and cancel_ under mu_, and a set cancel_ means running.
 */
#include "pkg/infra/lan/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/errno.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/infra/lan/addr.h"
#include "pkg/infra/lan/hosts.h"

namespace tarnel::lan {

namespace {

constexpr base::Duration kDefaultInterval = std::chrono::seconds(10);
constexpr base::Duration kFirstAnnounceDelay = std::chrono::seconds(3);
constexpr base::Duration kDefaultQueryTime = std::chrono::seconds(2);

// A UDP socket over IPv4 on every local address and the given port (0: a
// port the system chooses), allowed to send to broadcast addresses.
base::Result<int> openUDPSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(base::ErrnoText(errno));
  // Without SO_BROADCAST the system refuses to send to a broadcast address.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, so the bind error is saved first.
    const int e = errno;
    ::close(fd);
    return base::Error("bind: " + base::ErrnoText(e));
  }
  return fd;
}

// err may be null, in which case a failed send goes unreported; Query uses it that way.
void sendTo(int fd, const std::string& data, IPv4 ip, int port, std::string* err) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && err) {
    *err = base::ErrnoText(errno);
  }
}

// Receives one datagram into buf; the length (-1 on error, and a length
// above the buffer when the datagram was cut) and the source's IP text.
ssize_t receiveFrom(int fd, char* buf, size_t cap, std::string* source, sockaddr_in* from) {
  socklen_t fromLen = sizeof *from;
  // MSG_TRUNC makes recvfrom return the datagram's full length. Without it a cut datagram would
  // look like one that exactly fills the buffer, and the callers could not drop it.
  ssize_t n = ::recvfrom(fd, buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &fromLen);
  if (n >= 0) {
    char txt[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from->sin_addr, txt, sizeof txt);
    *source = txt;
  }
  return n;
}

std::string peerKeyOf(const Peer& p) { return p.DeviceID.empty() ? "addr:" + p.Addr() : p.DeviceID; }

}  // namespace

std::string Peer::Addr() const {
  if (Hosts.empty() || Port <= 0) return "";
  const std::string& h = Hosts.front();
  if (h.find(':') != std::string::npos) return base::Format("[%s]:%d", h, Port);
  return base::Format("%s:%d", h, Port);
}

// Hosts of b go behind those of a, so a merge leaves the first host, and with it the one Addr()
// uses, unchanged when a already has one.
void MergePeer(Peer& a, const Peer& b) {
  for (const auto& h : b.Hosts) {
    if (std::find(a.Hosts.begin(), a.Hosts.end(), h) == a.Hosts.end()) a.Hosts.push_back(h);
  }
  if (a.Port == 0) a.Port = b.Port;
  if (a.Name.empty()) a.Name = b.Name;
}

std::string EncodeAnnouncement(const Announcement& a) {
  base::Json j = base::Json::object();
  j["magic"] = a.Magic;
  j["kind"] = a.Kind;
  j["name"] = a.Name;
  j["port"] = a.Port;
  j["device_id"] = a.DeviceID;
  if (!a.IPs.empty()) j["ips"] = a.IPs;
  return base::JsonEncode(j);
}

std::optional<Announcement> DecodeAnnouncement(std::string_view bytes, const std::string& magic) {
  auto parsed = base::JsonParse(bytes);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Announcement a;
  const base::Json& j = *parsed;
  // A value of the wrong type rejects the whole datagram. An absent key is accepted here and
  // leaves the default, so a missing kind is caught by the check below.
  if (!base::JsonGet(j, "magic", &a.Magic).ok() || !base::JsonGet(j, "kind", &a.Kind).ok() ||
      !base::JsonGet(j, "name", &a.Name).ok() || !base::JsonGet(j, "port", &a.Port).ok() ||
      !base::JsonGet(j, "device_id", &a.DeviceID).ok() || !base::JsonGet(j, "ips", &a.IPs).ok()) {
    return std::nullopt;
  }
  if (a.Magic != magic || a.Kind.empty()) return std::nullopt;
  return a;
}

Discovery::Discovery(Config cfg) : cfg_(std::move(cfg)) {}

// Both loops work on this object, so they must have ended before its members go away.
Discovery::~Discovery() { Stop(); }

int Discovery::Port() const { return cfg_.Port == 0 ? kDefaultPort : cfg_.Port; }

void Discovery::logf(const std::string& msg) const {
  if (cfg_.Logf) cfg_.Logf(msg);
}

// The addresses are read at each call, so an interface that comes up later appears in the next
// announcement.
Announcement Discovery::own(std::string kind, bool withIPs) const {
  Announcement a;
  a.Magic = cfg_.Magic;
  a.Kind = std::move(kind);
  a.Name = cfg_.Name;
  a.Port = cfg_.ServicePort;
  a.DeviceID = cfg_.DeviceID;
  if (withIPs) a.IPs = LocalIPv4s();
  return a;
}

base::Status Discovery::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A second Start while running changes nothing. The failures below return before cancel_ is set,
  // so Start can be tried again.
  if (cancel_) return base::OkStatus();
  if (cfg_.Magic.empty()) return base::Error("lan: Config.Magic is required");
  auto sock = openUDPSocket(Port());
  if (!sock.ok()) return base::Errorf("lan: listen udp :%d: %w", Port(), sock.error());
  // readLoop polls without a timeout, so it needs a second descriptor through which Stop can wake
  // it.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(*sock);
    return base::Errorf("lan: listen udp :%d: %s", Port(), base::ErrnoText(errno));
  }
  auto [taskCtx, cancel] = base::WithCancel(ctx);
  sock_ = *sock;
  wake_ = wake;
  cancel_ = cancel;
  // The loop gets copies of the descriptors because Stop empties the members while it may still be
  // running. It does not watch its context; the wake descriptor is what ends it.
  tasks_.Go(taskCtx, [this, s = sock_, w = wake_](const base::Context&) { readLoop(s, w); });
  base::Duration interval = cfg_.Interval;
  // Zero means the default of 10 seconds; a negative interval starts no announceLoop, while
  // queries are still answered.
  if (interval == base::Duration{0}) interval = kDefaultInterval;
  if (interval > base::Duration{0}) {
    tasks_.Go(taskCtx, [this, interval](const base::Context& c) { announceLoop(c, interval); });
  }
  logf(base::Format("lan: listening on udp :%d (magic=%s)", Port(), cfg_.Magic));
  return base::OkStatus();
}

void Discovery::Stop() {
  int sock = -1;
  int wake = -1;
  std::function<void()> cancel;
  {
    // Taking the members out under the lock makes a second Stop return at once, and the lock is
    // not held during the wait for the loops.
    std::lock_guard lock(mu_);
    if (!cancel_) return;
    std::swap(sock, sock_);
    std::swap(wake, wake_);
    std::swap(cancel, cancel_);
  }
  // Cancelling ends announceLoop's waits, and the write to wake ends readLoop's poll. The
  // descriptors are closed only after both loops are done; otherwise a loop could use a number
  // already given to another file.
  cancel();
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
  tasks_.Wait();
  ::close(sock);
  ::close(wake);
}

void Discovery::readLoop(int sock, int wake) {
  std::vector<char> buf(kMaxDatagram);
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked ahead of the socket, so a stop takes effect even while datagrams are queued.
    if (fds[1].revents) return;  // stopped
    if (!(fds[0].revents & POLLIN)) continue;
    std::string source;
    sockaddr_in from{};
    const ssize_t n = receiveFrom(sock, buf.data(), buf.size(), &source, &from);
    // Failed and cut datagrams are dropped; an empty one passes here and is refused by the
    // decoder.
    if (n < 0 || static_cast<size_t>(n) > buf.size()) continue;
    // Subnets and own addresses are read for each datagram, so interface changes count at once. A
    // source outside them gets no answer, and its content is not even parsed.
    if (!IsLocalSource(source, LocalSubnets(), OwnIPSet())) continue;
    auto a = DecodeAnnouncement(std::string_view(buf.data(), static_cast<size_t>(n)), cfg_.Magic);
    if (!a) continue;
    if (a->Kind == "discover") {
      // The answer goes to the address and port the query came from, which is the asker's
      // temporary socket rather than the listening port.
      reply(sock, &from, sizeof from);
    } else if (a->Kind == "announce" || a->Kind == "response") {
      auto p = peerFrom(source, *a);
      // The callback runs inside the read loop, so a slow one holds up the datagrams behind it.
      if (p && cfg_.OnPeer) cfg_.OnPeer(*p);
    }
  }
}

void Discovery::reply(int sock, const void* to, size_t toLen) {
  const std::string data = EncodeAnnouncement(own("response", true));
  if (::sendto(sock, data.data(), data.size(), 0, static_cast<const sockaddr*>(to), static_cast<socklen_t>(toLen)) <
          0 &&
      errno != EBADF) {
    const auto* sin = static_cast<const sockaddr_in*>(to);
    logf(base::Format("lan: reply to %s:%d failed: %s", IPv4Text(ntohl(sin->sin_addr.s_addr)),
                      static_cast<int>(ntohs(sin->sin_port)), base::ErrnoText(errno)));
  }
}

void Discovery::announceLoop(const base::Context& ctx, base::Duration interval) {
  // WaitFor returning true ends the loop. The first announcement goes out after 3 seconds, later
  // ones an interval after the previous one was sent.
  if (ctx.WaitFor(kFirstAnnounceDelay)) return;
  for (;;) {
    Announce();
    if (ctx.WaitFor(interval)) return;
  }
}

void Discovery::Announce() {
  const std::string data = EncodeAnnouncement(own("announce", true));
  auto sock = openUDPSocket(0);
  if (!sock.ok()) {
    logf(base::Format("lan: announce socket failed: %s", sock.error().message()));
    return;
  }
  // A target that fails is logged and the remaining ones are still tried.
  for (IPv4 target : BroadcastTargets()) {
    std::string err;
    sendTo(*sock, data, target, Port(), &err);
    if (!err.empty()) logf(base::Format("lan: announce to %s failed: %s", IPv4Text(target), err));
  }
  ::close(*sock);
}

std::optional<Peer> Discovery::peerFrom(const std::string& source, const Announcement& a) const {
  // Broadcasts come back to their sender, and the device id identifies them. An empty id is not
  // compared, so peers without one are not mistaken for this device.
  if (!a.DeviceID.empty() && a.DeviceID == cfg_.DeviceID) return std::nullopt;
  if (a.Port <= 0) return std::nullopt;
  Peer p;
  p.Hosts = PickHosts(source, a.IPs, {source});
  // Nothing is left when every address belongs to this machine, so another instance on the same
  // host is not reported.
  if (p.Hosts.empty()) return std::nullopt;
  p.DeviceID = a.DeviceID;
  p.Name = a.Name.empty() ? p.Hosts.front() : a.Name;
  p.Port = a.Port;
  return p;
}

base::Result<std::vector<Peer>> Discovery::Query(const base::Context& ctx, base::Duration timeout) {
  const std::string data = EncodeAnnouncement(own("discover", false));
  if (timeout <= base::Duration{0}) timeout = kDefaultQueryTime;
  auto sock = openUDPSocket(0);
  if (!sock.ok()) return base::Errorf("lan: discovery socket: %w", sock.error());
  const int fd = *sock;
  for (IPv4 target : BroadcastTargets()) sendTo(fd, data, target, Port(), nullptr);
  base::SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  // The context's own deadline can shorten the collection but not extend it.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Read once for the whole query, unlike in readLoop, since the collection is short.
  const auto subnets = LocalSubnets();
  const auto ownIPs = OwnIPSet();
  std::vector<Peer> out;
  std::vector<char> buf(kMaxDatagram);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Done()) break;
    // Short waits, so a cancelled context ends the collection promptly.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd, POLLIN, 0};
    // left is rounded down, so the added 1 keeps the last fraction of a millisecond from becoming
    // a busy loop: 30 ms left waits up to 31, 2000 ms left waits 100.
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left + 1, 100)));
    if (r <= 0) continue;
    std::string source;
    sockaddr_in from{};
    const ssize_t n = receiveFrom(fd, buf.data(), buf.size(), &source, &from);
    if (n < 0 || static_cast<size_t>(n) > buf.size()) continue;
    if (!IsLocalSource(source, subnets, ownIPs)) continue;
    auto a = DecodeAnnouncement(std::string_view(buf.data(), static_cast<size_t>(n)), cfg_.Magic);
    if (!a || a->Kind != "response") continue;
    auto p = peerFrom(source, *a);
    if (!p) continue;
    const std::string key = peerKeyOf(*p);
    // A device can answer several times, since the query goes to the limited broadcast and to each
    // subnet's. Its answers are merged into one entry, at the place of the first.
    auto it = std::find_if(out.begin(), out.end(), [&](const Peer& q) { return peerKeyOf(q) == key; });
    if (it == out.end()) {
      out.push_back(std::move(*p));
    } else {
      MergePeer(*it, *p);
    }
  }
  ::close(fd);
  // Reaching the deadline or a cancelled context is not an error; whatever was collected so far is
  // returned, possibly nothing.
  return out;
}

}  // namespace tarnel::lan
