// The session service: one durable record per backup run in the session
// store, the sessions this process opened held in memory until closed, and
// the recovery of sessions an earlier process left "running". Safe to call
// from any task; the memory maps are locked one operation at a time and
// never while the store is called.
#pragma once

#include <memory>

#include "pkg/base/clock.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

// Snapshots and sources may be absent: recovery then closes every stale
// session as failed, and updates no source statistics.
std::shared_ptr<session::Service> NewSessionService(std::shared_ptr<session::Repo> repo,
                                                    std::shared_ptr<snapshot::SnapshotRepo> snapshots,
                                                    std::shared_ptr<source::SourceRepo> sources,
                                                    std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::services
