// Routes of the WebDAV family.
#include "pkg/api/server.h"
#include "pkg/api/webdav_sessions.h"

namespace tarnel::api {

void registerWebDAVRoutes(Server& s) {
  WebDAVDeps d;
  d.clock = s.clock();
  d.server = &s;
  d.sessions = &s;
  auto f = std::make_shared<WebDAVEndpoints>(std::move(d));
  s.handle("/api/v1/webdav/session", s.withAuth(bindHandler(f, &WebDAVEndpoints::Session)));
  // The tree checks its own session token.
  s.handle("/webdav/", bindHandler(f, &WebDAVEndpoints::Tree));
}

}  // namespace tarnel::api
