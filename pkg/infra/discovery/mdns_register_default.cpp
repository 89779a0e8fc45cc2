// Our mDNS responder: it publishes one instance (PTR, SRV, TXT and A
// records) when it starts, answers questions for it from this machine's
// subnets (by unicast to a one-shot querier, else to the group) and says
// goodbye when shut down. It shares UDP 5353 with any responder that
// already runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pkg/base/errno.h"
#include "pkg/infra/discovery/mdns.h"
#include "pkg/infra/discovery/mdns_socket.h"
#include "pkg/infra/discovery/mdns_wire.h"
#include "pkg/infra/lan/addr.h"

namespace tarnel::peerdiscovery {

namespace {

// In seconds. Receivers may cache the records this long; the goodbye sends the same records with 0
// instead.
constexpr uint32_t kRecordTTL = 120;

// Holds no state of its own: each registration has its own socket and thread, and each browse its
// own socket.
class defaultMdns : public MdnsFacility {
 public:
  base::Result<std::unique_ptr<MdnsRegistration>> Register(const std::string& instance, const std::string& service,
                                                           const std::string& domain, int port,
                                                           const std::vector<std::string>& txt) override {
    return registerDefault(instance, service, domain, port, txt);
  }
  base::Status Browse(const base::Context& ctx, const std::string& service, const std::string& domain,
                      const std::function<void(const MdnsEntry&)>& onEntry) override {
    return browseDefault(ctx, service, domain, onEntry);
  }
};

// A host label made of the instance's letters and digits.
std::string hostLabelOf(const std::string& instance, int port) {
  // "Tarnel Backup" with port 9275 gives "tarnel-tarnelbackup-9275". Stopping at 40 characters
  // leaves room for the dash and a five-digit port, at most 46 and so within the 63 bytes of a DNS
  // label. The port separates instances of the same name on one machine.
  std::string out = "tarnel-";
  for (char c : instance) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
    if (out.size() >= 40) break;
  }
  return out + "-" + std::to_string(port);
}

// Owns both descriptors and one thread that answers queries until wake_ becomes readable. The
// socket is used by one thread at a time: the constructor sends before the thread starts, and
// Shutdown sends after it has ended.
class responder : public MdnsRegistration {
 public:
  responder(int fd, int wake, DnsName service, DnsName instance, DnsName host, int port, std::vector<std::string> txt)
      : fd_(fd),
        wake_(wake),
        service_(std::move(service)),
        instance_(std::move(instance)),
        host_(std::move(host)),
        port_(port),
        txt_(std::move(txt)) {
    sendToGroup(fd_, EncodeDns(answer(0, {}, kRecordTTL)));
    // Started last, because serve() reads the members at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~responder() override { Shutdown(); }

  void Shutdown() override {
    // The value -1 marks a finished shutdown. The destructor calls this again, and a second join
    // on the ended thread would throw.
    if (fd_ < 0) return;
    const uint64_t one = 1;
    // Makes the eventfd readable, which ends the poll without a time limit in serve().
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    // The join must come before the goodbye, or the thread could still announce the instance after
    // it, and before the closes, since the thread polls both descriptors.
    thread_.join();
    sendToGroup(fd_, EncodeDns(answer(0, {}, 0)));  // goodbye
    ::close(fd_);
    ::close(wake_);
    fd_ = -1;
  }

 private:
  // Builds the full chain a browser follows: service to instance (PTR), instance to host and port
  // (SRV), host to addresses (A). The local addresses are read on each call, so a changed address
  // appears in the next answer.
  DnsMessage answer(uint16_t id, std::vector<DnsQuestion> questions, uint32_t ttl) const {
    DnsMessage m;
    m.id = id;
    m.response = true;
    m.questions = std::move(questions);
    DnsRecord ptr{service_, kTypePTR, ttl, instance_, 0, {}, ""};
    DnsRecord srv{instance_, kTypeSRV, ttl, host_, static_cast<uint16_t>(port_), {}, ""};
    DnsRecord txt{instance_, kTypeTXT, ttl, {}, 0, txt_, ""};
    m.records = {ptr, srv, txt};
    for (const auto& ip : lan::LocalIPv4s()) m.records.push_back({host_, kTypeA, ttl, {}, 0, {}, ip});
    return m;
  }

  // One matching question is enough, and the reply then carries the whole record set whatever was
  // asked. The type must fit the name: an A question for the instance name alone gets no answer.
  bool asksForUs(const DnsMessage& q) const {
    for (const auto& question : q.questions) {
      const bool any = question.type == kTypeANY;
      if (SameName(question.name, service_) && (any || question.type == kTypePTR)) return true;
      if (SameName(question.name, instance_) && (any || question.type == kTypeSRV || question.type == kTypeTXT)) {
        return true;
      }
      if (SameName(question.name, host_) && (any || question.type == kTypeA)) return true;
    }
    return false;
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so that a steady flow of queries can't delay the shutdown.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      std::string data, ip;
      int port = 0;
      if (!receiveDatagram(fd_, &data, &ip, &port)) continue;
      if (!lan::IsLocalSource(ip, lan::LocalSubnets(), lan::OwnIPSet())) continue;
      auto q = DecodeDns(data);
      // Multicast loopback returns our own announcements to this socket; ignoring responses keeps
      // them from being treated as questions.
      if (!q || q->response || !asksForUs(*q)) continue;
      // Our own browser takes this branch, as it sends from a system-chosen port. The unicast
      // answer repeats the query's ID and questions so the querier can match it, while group
      // answers carry ID 0 and no questions.
      if (port != kMdnsPort) {
        // A one-shot querier waits on its own port for a unicast answer.
        sendToAddr(fd_, EncodeDns(answer(q->id, q->questions, kRecordTTL)), ip, port);
      } else {
        sendToGroup(fd_, EncodeDns(answer(0, {}, kRecordTTL)));
      }
    }
  }

  int fd_;
  int wake_;
  DnsName service_, instance_, host_;
  int port_;
  std::vector<std::string> txt_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<MdnsRegistration>> registerDefault(const std::string& instance, const std::string& service,
                                                                const std::string& domain, int port,
                                                                const std::vector<std::string>& txt) {
  // The limits are checked before a socket exists, so these failures leave nothing to close. A TXT
  // string is sent with a one-byte length, hence 255.
  for (const auto& s : txt) {
    if (s.size() > 255) return base::Error("TXT string longer than 255 bytes");
  }
  if (instance.empty() || instance.size() > 63) return base::Error("instance name must be 1 to 63 bytes");
  auto fd = mdnsSocket(kMdnsPort);
  if (!fd.ok()) return fd.error();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(*fd);
    return base::Error(base::ErrnoText(errno));
  }
  DnsName serviceName = SplitName(service + "." + domain);
  // The instance becomes one label as it stands rather than being split, so a dot in a name like
  // "Office 2.0" doesn't start a new label.
  DnsName instanceName{instance};
  instanceName.insert(instanceName.end(), serviceName.begin(), serviceName.end());
  DnsName host = SplitName(domain);
  host.insert(host.begin(), hostLabelOf(instance, port));
  // From here on the responder owns both descriptors and closes them in Shutdown.
  return std::unique_ptr<MdnsRegistration>(
      std::make_unique<responder>(*fd, wake, serviceName, instanceName, host, port, txt));
}

base::Result<int> mdnsSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error("socket: " + base::ErrnoText(errno));
  int on = 1;
  // Sharing must be set before bind, which would otherwise fail when another responder already
  // holds the port.
  if (port == kMdnsPort) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  unsigned char ttl = 255;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Lets programs on this same machine hear what is sent to the group.
  unsigned char loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Error(base::Format("bind udp :%d: %s", port, base::ErrnoText(e)));
  }
  if (port == kMdnsPort) {
    // An interface that refuses the membership is tolerated as long as another one joins. With
    // none, the socket would hear no group queries, so that is an error.
    int joined = 0;
    for (const auto& ip : lan::LocalIPv4s()) {
      ip_mreq m{};
      ::inet_pton(AF_INET, kMdnsGroup, &m.imr_multiaddr);
      ::inet_pton(AF_INET, ip.c_str(), &m.imr_interface);
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) ++joined;
    }
    if (joined == 0) {
      ::close(fd);
      return base::Error("join mDNS group: no interface with an IPv4 address");
    }
  }
  return fd;
}

void sendToGroup(int fd, const std::string& data) {
  // The outgoing interface is a setting of the socket, so it is set again before each send, and
  // two threads must not send to the group on one fd at once. Without a local IPv4 address nothing
  // is sent.
  for (const auto& ip : lan::LocalIPv4s()) {
    in_addr ifc{};
    ::inet_pton(AF_INET, ip.c_str(), &ifc);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc);
    sendToAddr(fd, data, kMdnsGroup, kMdnsPort);
  }
}

void sendToAddr(int fd, const std::string& data, const std::string& ip, int port) {
  // The result of the send is dropped: UDP promises no delivery anyway, and the browser repeats
  // its query every second.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

bool receiveDatagram(int fd, std::string* data, std::string* ip, int* port) {
  char buf[9000];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // MSG_TRUNC makes recvfrom return the datagram's real length even when it exceeds the buffer:
  // 9500 bytes give n = 9500, which is over 9000 and is refused. On failure the outputs stay
  // untouched; an empty datagram succeeds with empty data.
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0 || static_cast<size_t>(n) > sizeof buf) return false;
  data->assign(buf, static_cast<size_t>(n));
  char txt[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, txt, sizeof txt);
  *ip = txt;
  *port = ntohs(from.sin_port);
  return true;
}

std::shared_ptr<MdnsFacility> DefaultMdns() { return std::make_shared<defaultMdns>(); }

}  // namespace tarnel::peerdiscovery
