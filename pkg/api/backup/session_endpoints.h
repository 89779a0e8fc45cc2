// The backup sessions family: pages of past backup runs, one run with its
// phases and events, and summary statistics. Read-only; everything comes
// from the session service.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace tarnel::session {
class Service;
}

namespace tarnel::api {

class Server;

struct SessionDeps {
  // Absent: every route answers 503 service_unavailable.
  std::shared_ptr<session::Service> sessions;
};

class SessionEndpoints {
 public:
  explicit SessionEndpoints(SessionDeps deps) : d_(std::move(deps)) {}
  void handleSessions(http::ResponseWriter& w, http::Request& r);
  void handleSessionByID(http::ResponseWriter& w, http::Request& r);
  void handleSessionStats(http::ResponseWriter& w, http::Request& r);

 private:
  bool available(http::ResponseWriter& w);
  SessionDeps d_;
};

// Registers /api/v1/sessions, /api/v1/sessions/stats and the prefix
// /api/v1/sessions/ (routes_sessions.cpp).
void registerSessionRoutes(Server& s);

}  // namespace tarnel::api
