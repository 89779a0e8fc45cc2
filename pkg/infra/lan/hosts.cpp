/*
 * Filters and orders the addresses under which a remote server may be reached. PickHosts supplies
 * this machine's current addresses to PickHostsWith, which merges both lists in order and then
 * brings the entries near the source forward. Entries are compared as trimmed text, so two
 * spellings of one IPv6 address count as different.
 */
#include "pkg/infra/lan/hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/infra/lan/addr.h"

namespace tarnel::lan {

namespace {

// Whether an address literal is a loopback or unspecified one; false for
// host names.
bool loopbackOrUnspecified(const std::string& s) {
  in_addr in{};
  if (::inet_pton(AF_INET, s.c_str(), &in) == 1) {
    const IPv4 a = ntohl(in.s_addr);
    return a == 0 || (a >> 24) == 127;
  }
  in6_addr in6{};
  if (::inet_pton(AF_INET6, s.c_str(), &in6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&in6) || IN6_IS_ADDR_UNSPECIFIED(&in6)) return true;
    if (auto v4 = ParseIPv4(s)) return *v4 == 0 || (*v4 >> 24) == 127;
  }
  return false;
}

}  // namespace

bool IsIPLiteral(const std::string& text) {
  in_addr in{};
  in6_addr in6{};
  return ::inet_pton(AF_INET, text.c_str(), &in) == 1 || ::inet_pton(AF_INET6, text.c_str(), &in6) == 1;
}

std::vector<std::string> PickHostsWith(const std::set<std::string>& own, const std::string& source,
                                       const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out;
  auto take = [&](const std::vector<std::string>& list) {
    for (const auto& raw : list) {
      std::string h(base::TrimSpace(raw));
      if (h.empty() || h == "<nil>" || own.count(h)) continue;
      if (std::find(out.begin(), out.end(), h) != out.end()) continue;
      if (loopbackOrUnspecified(h)) continue;
      out.push_back(std::move(h));
    }
  };
  take(first);
  take(second);
  in_addr src{};
  if (out.size() > 1 && ::inet_pton(AF_INET, source.c_str(), &src) == 1) {
    const IPv4 prefix = ntohl(src.s_addr) & 0xffffff00u;
    // A stable partition keeps the incoming order within both groups; host names and IPv6 entries
    // fail inet_pton and stay behind.
    std::stable_partition(out.begin(), out.end(), [&](const std::string& h) {
      in_addr in{};
      return ::inet_pton(AF_INET, h.c_str(), &in) == 1 && (ntohl(in.s_addr) & 0xffffff00u) == prefix;
    });
  }
  return out;
}

std::vector<std::string> PickHosts(const std::string& source, const std::vector<std::string>& first,
                                   const std::vector<std::string>& second) {
  return PickHostsWith(OwnIPSet(), source, first, second);
}

}  // namespace tarnel::lan
