// The trust and restart family: the CA certificate for download, its trust
// state and installation in the user's store, the extra names of the server
// certificate, and the restart of the server process.
//
// The restart itself belongs to the program's start-up code, which knows
// how to shut the whole server down in order and whether a watchdog parent
// starts the next process; it installs that procedure with SetRestarter.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/api/family.h"
#include "pkg/base/error.h"

namespace tarnel::config {
class SettingsService;
}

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

// The folder of a file path ("." for a bare name): the certificate folder
// of the server's certificate file.
std::string DirOf(const std::string& path);

struct TrustDeps {
  // The stored extra names (absent: none are listed, saving fails).
  std::shared_ptr<config::SettingsService> settings;
  // Views of the server; they outlive the route table.
  const ServerInfo* server = nullptr;
  RestartLimiter* restarts = nullptr;
};

class TrustEndpoints {
 public:
  explicit TrustEndpoints(TrustDeps deps) : d_(std::move(deps)) {}
  void CACert(http::ResponseWriter& w, http::Request& r);
  void CATrustStatus(http::ResponseWriter& w, http::Request& r);
  void TrustCA(http::ResponseWriter& w, http::Request& r);
  void TLSSANs(http::ResponseWriter& w, http::Request& r);
  void Restart(http::ResponseWriter& w, http::Request& r);

 private:
  TrustDeps d_;
};

// Fills the deps from the server and registers the family's routes
// (routes_trust.cpp).
void registerTrustRoutes(Server& s);

}  // namespace tarnel::api
