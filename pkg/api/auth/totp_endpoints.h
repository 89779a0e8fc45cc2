// The TOTP family: status, setup, confirmation and removal of the second
// login factor; and the password check it shares with the password
// endpoints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/family.h"

namespace tarnel::config {
class SettingsService;
}

namespace tarnel::api {

class Server;

struct TOTPDeps {
  // The stored password and TOTP secret (absent: status answers "off",
  // the rest 500).
  std::shared_ptr<config::SettingsService> settings;
  // Views of the server; they outlive the route table.
  const ServerInfo* server = nullptr;
  LoginGuard* guard = nullptr;
  PendingTOTPTable* pending = nullptr;
};

class TOTPEndpoints {
 public:
  explicit TOTPEndpoints(TOTPDeps deps) : d_(std::move(deps)) {}
  void Status(http::ResponseWriter& w, http::Request& r);
  void Setup(http::ResponseWriter& w, http::Request& r);
  void Confirm(http::ResponseWriter& w, http::Request& r);
  void Disable(http::ResponseWriter& w, http::Request& r);

 private:
  TOTPDeps d_;
};

// Fills the deps from the server and registers the family's routes
// (routes_totp.cpp).
void registerTOTPRoutes(Server& s);

// The key of a TOTP setup in progress: the caller's session token, or
// "ip:" and the client address for a caller without a session.
std::string totpPendingKey(const ServerInfo& s, const http::Request& r);
// A stored web-interface password checked as the login checks it: a bcrypt
// hash by bcrypt, an older plain value by constant-time comparison.
bool storedPasswordMatches(std::string_view stored, std::string_view password);

}  // namespace tarnel::api
