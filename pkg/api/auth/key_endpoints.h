// The keys family: where the machine key rests and the owner's consent to
// its plain fallback, and the export and import of repository keys.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace tarnel::repository {
class Service;
}

namespace tarnel::api {

class Server;

struct KeyDeps {
  // Absent: export and import answer 500.
  std::shared_ptr<repository::Service> repositories;
};

class KeyEndpoints {
 public:
  explicit KeyEndpoints(KeyDeps deps) : d_(std::move(deps)) {}
  void KeySecurity(http::ResponseWriter& w, http::Request& r);
  void KeySecurityConsent(http::ResponseWriter& w, http::Request& r);
  void KeyExport(http::ResponseWriter& w, http::Request& r);
  void KeyImport(http::ResponseWriter& w, http::Request& r);

 private:
  KeyDeps d_;
};

// Fills the deps from the container and registers the family's routes
// (routes_keys.cpp).
void registerKeyRoutes(Server& s);

}  // namespace tarnel::api
