// The database source family: database configurations (list, create,
// read, change, delete), connection tests before and after saving, the
// names of a server's databases, the dump tool check, a backup start and
// the dump runs; and two maintenance routes of the server's own SQLite
// configuration database (vacuum and integrity check).
//
// Passwords never leave the server through these routes: every
// configuration answered carries "****".
#pragma once

#include <memory>

#include "pkg/api/family.h"

namespace tarnel::database {
class Service;
}
namespace tarnel::backup {
class Service;
}
namespace tarnel::source {
class Service;
}
namespace tarnel::sqlite {
class DB;
}

namespace tarnel::api {

class Server;

struct DatabaseDeps {
  // Absent: the routes of configurations answer 503 service_unavailable.
  std::shared_ptr<database::Service> databases;
  std::shared_ptr<backup::Service> backups;
  std::shared_ptr<source::Service> sources;
  // The shared configuration database handle.
  std::shared_ptr<sqlite::DB> db;
};

class DatabaseEndpoints {
 public:
  explicit DatabaseEndpoints(DatabaseDeps deps) : d_(std::move(deps)) {}
  void handleDBList(http::ResponseWriter& w, http::Request& r);
  void handleDBCheckTool(http::ResponseWriter& w, http::Request& r);
  void handleDBCreate(http::ResponseWriter& w, http::Request& r);
  void handleDBTestRaw(http::ResponseWriter& w, http::Request& r);
  void handleDBListNames(http::ResponseWriter& w, http::Request& r);
  void handleDBGet(http::ResponseWriter& w, http::Request& r);
  void handleDBUpdate(http::ResponseWriter& w, http::Request& r);
  void handleDBDelete(http::ResponseWriter& w, http::Request& r);
  void handleDBTestConnection(http::ResponseWriter& w, http::Request& r);
  void handleDBBackup(http::ResponseWriter& w, http::Request& r);
  void handleDBTasks(http::ResponseWriter& w, http::Request& r);
  void handleDatabaseVacuum(http::ResponseWriter& w, http::Request& r);
  void handleDatabaseIntegrityCheck(http::ResponseWriter& w, http::Request& r);

 private:
  // The database service; answers 503 without one.
  std::shared_ptr<database::Service> service(http::ResponseWriter& w) const;

  DatabaseDeps d_;
};

// Routes of the database source family (routes_databases.cpp).
void registerDatabaseRoutes(Server& s);

}  // namespace tarnel::api
