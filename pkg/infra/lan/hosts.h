// The ordering of a remote server's candidate addresses.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace tarnel::lan {

// The entries of first, then of second, trimmed, without empty ones, "<nil>",
// repeats, this machine's own addresses (own) and loopback or unspecified
// addresses; host names stay. When more than one remains and source is an
// IPv4 address, the IPv4 entries that share its first three octets move to
// the front, the rest keeping their order.
std::vector<std::string> PickHostsWith(const std::set<std::string>& own, const std::string& source,
                                       const std::vector<std::string>& first, const std::vector<std::string>& second);
// The same with this machine's addresses (OwnIPSet).
std::vector<std::string> PickHosts(const std::string& source, const std::vector<std::string>& first,
                                   const std::vector<std::string>& second);

// Whether text is an IPv4 or IPv6 address literal.
bool IsIPLiteral(const std::string& text);

}  // namespace tarnel::lan
