// The auth family: login, logout, login status, the first password set-up
// from this machine, the login audit and the revocation of other sessions.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/api/family.h"
#include "pkg/api/settings.h"

namespace tarnel::auth {
class LoginAuditRepo;
}
namespace base {
class Clock;
}

namespace tarnel::api {

class Server;

struct AuthDeps {
  // The password, TOTP and token settings (absent: the login answers 500).
  std::shared_ptr<CoreSettings> settings;
  // The stored login audit (absent: its listing answers 500).
  std::shared_ptr<auth::LoginAuditRepo> loginAudit;
  std::shared_ptr<base::Clock> clock;
  // Views of the server; they outlive the route table.
  const ServerInfo* server = nullptr;
  SessionTable* sessions = nullptr;
  LoginGuard* guard = nullptr;
};

class AuthEndpoints {
 public:
  explicit AuthEndpoints(AuthDeps deps) : d_(std::move(deps)) {}
  void Login(http::ResponseWriter& w, http::Request& r);
  void Logout(http::ResponseWriter& w, http::Request& r);
  void Status(http::ResponseWriter& w, http::Request& r);
  void SetupPassword(http::ResponseWriter& w, http::Request& r);
  void LoginAuditLogs(http::ResponseWriter& w, http::Request& r);
  void RevokeSessions(http::ResponseWriter& w, http::Request& r);

 private:
  AuthDeps d_;
  // Serialises the check-and-set of the first password.
  std::mutex setupPasswordMu_;
};

// Fills the deps from the server and registers the family's routes
// (routes_auth.cpp).
void registerAuthRoutes(Server& s);

}  // namespace tarnel::api
