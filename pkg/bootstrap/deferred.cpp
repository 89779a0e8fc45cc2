// The deferred start: the second half of start-up, run as one task after
// the API server is listening. It walks the lifecycle list by stage: each
// subsystem repairs old data, builds its background services into the
// container or starts their loops at its stage, one stage after the other.
#include "pkg/app/container.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/bootstrap/boot_util.h"
#include "pkg/bootstrap/lifecycle.h"
#include "pkg/bootstrap/startup.h"

namespace tarnel::bootstrap {

void StartDeferred(const base::Context& ctx, const DeferredArgs& args) {
  auto start = base::Now();
  auto body = [&] {
    for (const Subsystem* s : ByStartStage()) {
      if (s->Start.Run) s->Start.Run(ctx, args);
    }
    DeferredLog().Info("background services started", {{"duration", base::Now().Sub(start)}});
  };
  if (auto panic = base::CatchPanic(body)) {
    DeferredLog().Info("panic", {{"panic", *panic}});
  }
}

}  // namespace tarnel::bootstrap
