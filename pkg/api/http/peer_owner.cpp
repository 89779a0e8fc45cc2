// Owner lookup of the client socket of a loopback connection, through the
// kernel's socket diagnostics with the /proc/net tables as fallback.
#include "pkg/api/http/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "pkg/api/http/types.h"

namespace tarnel::api::http {

namespace {

struct Endpoint {
  int family = 0;          // AF_INET or AF_INET6
  unsigned char addr[16];  // network order
  uint16_t port = 0;       // host order
};

std::optional<Endpoint> ParseEndpoint(std::string_view hp) {
  auto split = SplitHostPort(hp);
  if (!split) return std::nullopt;
  Endpoint e{};
  const std::string& host = split->first;
  if (inet_pton(AF_INET, host.c_str(), e.addr) == 1) {
    e.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), e.addr) == 1) {
    e.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const std::string& port = split->second;
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  e.port = static_cast<uint16_t>(v);
  return e;
}

// The kernel prints each 32-bit word of an address as the hexadecimal of
// the word read in the machine's byte order.
std::string ProcAddr(const Endpoint& e) {
  std::string out;
  size_t words = e.family == AF_INET ? 1 : 4;
  char buf[16];
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, e.addr + 4 * i, 4);
    std::snprintf(buf, sizeof(buf), "%08X", w);
    out += buf;
  }
  std::snprintf(buf, sizeof(buf), ":%04X", e.port);
  out += buf;
  return out;
}

}  // namespace

uint32_t CurrentUid() { return static_cast<uint32_t>(geteuid()); }

std::optional<uint32_t> PeerOwnerBySockDiag(std::string_view client, std::string_view server) {
  auto c = ParseEndpoint(client);
  auto s = ParseEndpoint(server);
  if (!c || !s || c->family != s->family) return std::nullopt;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct timeval tv {
    1, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(c->family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The socket whose own end is the client address and whose remote end is
  // the server: the client's socket, not the one this server accepted.
  msg.req.id.idiag_sport = htons(c->port);
  msg.req.id.idiag_dport = htons(s->port);
  std::memcpy(msg.req.id.idiag_src, c->addr, c->family == AF_INET ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, s->addr, s->family == AF_INET ? 4 : 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> result;
  if (sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
      static_cast<ssize_t>(sizeof(msg))) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      int len = static_cast<int>(n);
      // glibc's NLMSG_OK compares the header's unsigned length with the int
      // length left; clang warns about that comparison inside the macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Check the answer names the socket asked for.
        if (ntohs(m->id.idiag_sport) == c->port && ntohs(m->id.idiag_dport) == s->port) result = m->idiag_uid;
        break;
      }
#pragma GCC diagnostic pop
    }
  }
  close(fd);
  return result;
}

std::optional<uint32_t> PeerOwnerByProcNet(std::string_view client, std::string_view server,
                                           const std::string& proc_root) {
  auto c = ParseEndpoint(client);
  auto s = ParseEndpoint(server);
  if (!c || !s || c->family != s->family) return std::nullopt;
  std::string want_local = ProcAddr(*c);
  std::string want_remote = ProcAddr(*s);
  std::ifstream in(proc_root + (c->family == AF_INET ? "/net/tcp" : "/net/tcp6"));
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    char sl[32], local[64], remote[64], st[8], txrx[40], trwhen[40], retr[16];
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), " %31s %63s %63s %7s %39s %39s %15s %lu", sl, local, remote, st, txrx, trwhen, retr,
                    &uid) != 8) {
      continue;
    }
    if (want_local == local && want_remote == remote) return static_cast<uint32_t>(uid);
  }
  return std::nullopt;
}

std::optional<uint32_t> SystemPeerOwner(std::string_view client, std::string_view server) {
  if (auto uid = PeerOwnerBySockDiag(client, server)) return uid;
  return PeerOwnerByProcNet(client, server);
}

}  // namespace tarnel::api::http
