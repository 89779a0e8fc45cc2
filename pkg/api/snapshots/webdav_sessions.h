// The WebDAV family: the session endpoint and the token check of the
// /webdav/ tree. The URL is the credential: its path carries a random
// session token valid for 4 hours from creation.
#pragma once

#include <functional>
#include <memory>

#include "pkg/api/family.h"

namespace base {
class Clock;
}

namespace platform {
class SnapshotFS;
}

namespace tarnel::api {

class Server;

// The read-only file system of one snapshot, made for one request; null
// without a snapshot service.
using WebDAVFSOpener = std::function<std::shared_ptr<platform::SnapshotFS>(int64_t source_id, int64_t snapshot_time)>;

struct WebDAVDeps {
  std::shared_ptr<base::Clock> clock;
  // Absent, or answering null: the tree answers 503.
  WebDAVFSOpener openFS;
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
