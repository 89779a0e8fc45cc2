// The certificate, extra-name and restart endpoints: the CA certificate for
// download, its trust state and installation in the user's store, the extra
// names of the server certificate, and the restart of the server process.
//
// The restart itself belongs to the program's start-up code, which knows
// how to shut the whole server down in order and whether a watchdog parent
// starts the next process; it installs that procedure with SetRestarter.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::api {

class Server;

// At most this many extra names per request.
inline constexpr size_t kMaxExtraSANs = 20;
// Restart requests per client address within one minute.
inline constexpr int64_t kRestartLimit = 3;

// 1 to 253 bytes; an IPv4 or IPv6 address, or ASCII letters, digits,
// hyphens and dots that neither begin nor end with a dot or a hyphen.
bool isValidSAN(std::string_view text);

// The procedure behind Restart: schedules the restart and returns at once;
// an error means nothing was scheduled.
using Restarter = std::function<base::Status()>;
void SetRestarter(Restarter r);
// Schedules a restart of the server process through the installed
// procedure; an error when none is installed or it refused.
base::Status Restart();

// Binds the five endpoints to the route table being built by Start.
void registerCertAndRestartRoutes(Server& s);

}  // namespace tarnel::api
