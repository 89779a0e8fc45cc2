// The health family: the liveness answer (no credentials) and the update
// check.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace base {
class Clock;
}
namespace tarnel::updatecheck {
class Checker;
}

namespace tarnel::api {

class Server;

struct HealthDeps {
  // The failure count of login-audit writes.
  const LoginGuard* guard = nullptr;
  // The release check (absent: the answer names the running version only).
  std::shared_ptr<updatecheck::Checker> updateChecker;
  std::shared_ptr<base::Clock> clock;
};

class HealthEndpoints {
 public:
  explicit HealthEndpoints(HealthDeps deps) : d_(std::move(deps)) {}
  void Health(http::ResponseWriter& w, http::Request& r);
  void UpdateCheck(http::ResponseWriter& w, http::Request& r);

 private:
  HealthDeps d_;
};

// Fills the deps from the server and registers the family's routes
// (routes_health.cpp).
void registerHealthRoutes(Server& s);

}  // namespace tarnel::api
