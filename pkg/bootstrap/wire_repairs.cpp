// The start-up data migrations and clean-ups, first in the deferred start.
#include "pkg/app/container.h"
#include "pkg/app/startup_migrations.h"
#include "pkg/bootstrap/wire.h"
#include "pkg/infra/services/source/source_service.h"

namespace tarnel::bootstrap {

void startRepairs(const base::Context& ctx, const DeferredArgs& args) {
  const auto& c = args.container;
  app::StartupRepairOptions repairs;
  repairs.BackfillAutoExcludes = [c](const base::Context& rctx) {
    return services::BackfillAutoExcludes(rctx, c->SourceService.get(), c->RepositoryRepo.get(), c->DataDir);
  };
  app::runStartupRepairs(ctx, *c, repairs);
}

}  // namespace tarnel::bootstrap
