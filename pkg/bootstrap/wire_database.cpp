// The database domain: the database dump service.
#include "pkg/app/container.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/database/database_service.h"

namespace tarnel::bootstrap {

base::Status wireDatabaseService(const base::Context&, app::Container& c) {
  c.DBService = services::NewDatabaseService(c.DBRepo, c.SourceRepo, c.DeviceID);
  return base::OkStatus();
}

}  // namespace tarnel::bootstrap
