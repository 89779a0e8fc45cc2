// The token and password family: a new API token, and the web-interface
// password (shown as set or not, changed or removed with the current
// password and, while TOTP is on, a valid code).
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace tarnel::config {
class SettingsService;
}

namespace tarnel::api {

class Server;

struct TokenDeps {
  // The stored password and TOTP secret (absent: the password endpoint
  // answers 500).
  std::shared_ptr<config::SettingsService> settings;
  // Views of the server; they outlive the route table.
  ServerInfo* server = nullptr;
  SessionTable* sessions = nullptr;
  LoginGuard* guard = nullptr;
};

class TokenEndpoints {
 public:
  explicit TokenEndpoints(TokenDeps deps) : d_(std::move(deps)) {}
  void RegenerateToken(http::ResponseWriter& w, http::Request& r);
  void WebUIPassword(http::ResponseWriter& w, http::Request& r);

 private:
  // While a password is set, changing or removing it takes the current one
  // (and a valid one-time code when TOTP is on), so that a stolen session
  // or token cannot lock the owner out. Writes the refusal and returns
  // false.
  bool confirmCurrentPassword(http::ResponseWriter& w, http::Request& r, const base::Json& body);

  TokenDeps d_;
};

// Fills the deps from the server and registers the family's routes
// (routes_token.cpp).
void registerTokenRoutes(Server& s);

}  // namespace tarnel::api
