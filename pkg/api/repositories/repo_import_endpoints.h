// The repository import family: the sources a local or cloud repository
// holds, their import as sources of this server, and the deletion of one
// source's data from a repository followed by a garbage collection.
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace base {
class Clock;
}
namespace tarnel::source {
class RepoImportService;
}
namespace tarnel::retention {
class Service;
}

namespace tarnel::api {

class Server;

struct RepoImportDeps {
  // Absent: scan and import answer 503 service_unavailable.
  std::shared_ptr<source::RepoImportService> imports;
  // Absent: the deletion answers 500.
  std::shared_ptr<retention::Service> retention;
  // The clock the post-delete collection waits on.
  std::shared_ptr<base::Clock> clock;
};

class RepoImportEndpoints {
 public:
  explicit RepoImportEndpoints(RepoImportDeps deps) : d_(std::move(deps)) {}
  void handleRepoSourcesScan(http::ResponseWriter& w, http::Request& r);
  void handleRepoImport(http::ResponseWriter& w, http::Request& r);
  void handleRepoDeleteSourceData(http::ResponseWriter& w, http::Request& r);

 private:
  // The collection after a deletion, on a task of its own.
  void startPostDeleteGC(const std::string& repo_path);
  RepoImportDeps d_;
};

// Registers /api/v1/repo/sources-scan, /api/v1/repo/import and
// /api/v1/repo/delete-source-data (routes_repo_import.cpp).
void registerRepoImportRoutes(Server& s);

}  // namespace tarnel::api
