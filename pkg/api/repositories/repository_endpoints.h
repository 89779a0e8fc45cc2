// The repositories family: the list of registered repositories, adding a
// local, cloud or peer repository, reading, renaming and removing one (the
// record only; no repository data is touched), its compression figures and
// the drive candidates.
//
// One repository is named by its path as one percent-encoded segment
// ("/api/v1/repositories/%2Fsrv%2Fr" names "/srv/r"; the handler takes the
// rest of the decoded URL path) or by its record id ("/api/v1/repositories/3").
// A name no record has answers 404. Adding a path that is registered already
// answers 409; refused input 400 with the reason.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/family.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::repository {
class Service;
}

namespace tarnel::api {

class Server;

struct RepositoryDeps {
  // Absent: every route but the drives answers 503 service_unavailable;
  // the drives answer an empty list.
  std::shared_ptr<repository::Service> repositories;
  // The container's hooks: write the configuration mirror now, and rebuild
  // the file watches. Each is called only when set.
  std::function<void()> onConfigChange;
  std::function<void()> onSourceChange;
};

class RepositoryEndpoints {
 public:
  explicit RepositoryEndpoints(RepositoryDeps deps) : d_(std::move(deps)) {}
  // GET and POST /api/v1/repositories
  void handleRepositories(http::ResponseWriter& w, http::Request& r);
  // GET, PUT, PATCH and DELETE /api/v1/repositories/{path}
  void handleRepositoryByID(http::ResponseWriter& w, http::Request& r);
  // /api/v1/repo/compression-stats?repo_path=
  void handleCompressionStats(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/drives
  void handleDrives(http::ResponseWriter& w, http::Request& r);

 private:
  bool available(http::ResponseWriter& w);
  void createRepository(http::ResponseWriter& w, http::Request& r);
  void configChanged() const;
  // The record a by-path route names: by id when the segment is a number,
  // else by path; nothing when no record has it.
  base::Result<std::optional<repository::Repository>> findRecord(http::Request& r, const std::string& segment);
  RepositoryDeps d_;
};

// Fills the deps from the container and registers the family's routes
// (routes_repositories.cpp).
void registerRepositoryRoutes(Server& s);

}  // namespace tarnel::api
