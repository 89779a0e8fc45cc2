// Routes of the database source family.
#include "pkg/api/databases/database_endpoints.h"
#include "pkg/api/server.h"
#include "pkg/app/container.h"

namespace tarnel::api {

// Builds one DatabaseEndpoints object and registers its handlers on the server from a table of
// patterns and member functions.
void registerDatabaseRoutes(Server& s) {
  DatabaseDeps d;
  // Without a container the deps stay empty, yet every route below is still registered.
  if (auto ctr = s.ctr()) {
    d.databases = ctr->DBService;
    d.backups = ctr->BackupService;
    d.sources = ctr->SourceService;
    d.db = ctr->DB;
  }
  auto f = std::make_shared<DatabaseEndpoints>(std::move(d));
  // The patterns name no HTTP method, so the choice by method is left to the handler. The last two
  // rows sit under the singular /database path, apart from the {id} routes.
  const std::pair<const char*, void (DatabaseEndpoints::*)(http::ResponseWriter&, http::Request&)> rows[] = {
      {"/api/v1/databases", &DatabaseEndpoints::handleDBList},
      {"/api/v1/databases/check-tool", &DatabaseEndpoints::handleDBCheckTool},
      {"/api/v1/databases/create", &DatabaseEndpoints::handleDBCreate},
      {"/api/v1/databases/test", &DatabaseEndpoints::handleDBTestRaw},
      {"/api/v1/databases/list-names", &DatabaseEndpoints::handleDBListNames},
      {"/api/v1/databases/{id}", &DatabaseEndpoints::handleDBGet},
      {"/api/v1/databases/{id}/update", &DatabaseEndpoints::handleDBUpdate},
      {"/api/v1/databases/{id}/delete", &DatabaseEndpoints::handleDBDelete},
      {"/api/v1/databases/{id}/test", &DatabaseEndpoints::handleDBTestConnection},
      {"/api/v1/databases/{id}/backup", &DatabaseEndpoints::handleDBBackup},
      {"/api/v1/databases/{id}/tasks", &DatabaseEndpoints::handleDBTasks},
      {"/api/v1/database/vacuum", &DatabaseEndpoints::handleDatabaseVacuum},
      {"/api/v1/database/integrity-check", &DatabaseEndpoints::handleDatabaseIntegrityCheck},
  };
  // Each row shares f and goes through withAuth, so a new row is covered without further code.
  for (const auto& [pattern, method] : rows) s.handle(pattern, s.withAuth(bindHandler(f, method)));
}

}  // namespace tarnel::api
