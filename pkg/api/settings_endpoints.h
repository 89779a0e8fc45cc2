// Helpers of the settings, API-information and token endpoints that other
// parts of the server use too.
#pragma once

#include <ifaddrs.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/types.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::api {

class Server;

// The machine's IPv4 LAN addresses in interface order: loopback, link-local
// (169.254.0.0/16) and IPv6 addresses left out, IPv4-mapped IPv6 addresses
// counted as IPv4. Empty when the interfaces cannot be read.
std::vector<std::string> detectLANIPs();
// The same over a given interface list (getifaddrs' form).
std::vector<std::string> lanIPsOf(const struct ifaddrs* list);

// A token as shown to callers that are not directly local: the first and
// last 4 characters around "****" when longer than 8 characters, else
// "****".
std::string maskToken(std::string_view token);

// {token, port, listen_addr, scheme} of the main listener: the whole token
// for a directly local caller, the masked one for any other.
base::Json apiEndpointInfo(const Server& s, const http::Request& r, const std::string& token);

}  // namespace tarnel::api
