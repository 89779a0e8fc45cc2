// The WebDAV family: the session endpoint and the token check of the
// /webdav/ tree. The URL is the credential: its path carries a random
// session token valid for 4 hours from creation.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace base {
class Clock;
}

namespace tarnel::api {

class Server;

struct WebDAVDeps {
  std::shared_ptr<base::Clock> clock;
  // Views of the server; they outlive the route table.
  const ServerInfo* server = nullptr;
  WebDAVSessionTable* sessions = nullptr;
};

class WebDAVEndpoints {
 public:
  explicit WebDAVEndpoints(WebDAVDeps deps) : d_(std::move(deps)) {}
  void Session(http::ResponseWriter& w, http::Request& r);
  void Tree(http::ResponseWriter& w, http::Request& r);

 private:
  WebDAVDeps d_;
};

// Fills the deps from the server and registers the family's routes
// (routes_webdav.cpp).
void registerWebDAVRoutes(Server& s);

}  // namespace tarnel::api
