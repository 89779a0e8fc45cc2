// Which user id owns the client end of a loopback TCP connection.
//
// A request only counts as "directly local" when the process that opened
// the connection runs under the server's own user id: other users of the
// same machine reach 127.0.0.1 too and must not inherit the localhost
// trust. The kernel's socket diagnostics (NETLINK_SOCK_DIAG) answer this
// for one socket; /proc/net/tcp and /proc/net/tcp6 are the fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::api::http {

// (client address, server address) as "ip:port" texts, seen from the
// server: the client address is the connection's remote end. Returns the
// uid owning the socket bound to the client address and connected to the
// server address, or nullopt when it cannot be found.
using PeerOwnerLookup = std::function<std::optional<uint32_t>(std::string_view client, std::string_view server)>;

// Socket diagnostics first, then the /proc tables.
std::optional<uint32_t> SystemPeerOwner(std::string_view client, std::string_view server);
std::optional<uint32_t> PeerOwnerBySockDiag(std::string_view client, std::string_view server);
// `proc_root` is "/proc" except in tests.
std::optional<uint32_t> PeerOwnerByProcNet(std::string_view client, std::string_view server,
                                           const std::string& proc_root = "/proc");

// This process's effective user id.
uint32_t CurrentUid();

}  // namespace tarnel::api::http
