// The sync-control service: the pause switches of (source, repository)
// pairs in the table sync_repo_controls, the pending-sync listings and the
// sync-job records passed through to their stores.
//
// It keeps no state: a pause lives in its table row (missing row: not
// paused) and so lasts across restarts. Every write is one insert-or-update
// statement on the shared database handle, so the service takes no locks
// and may be called from any number of tasks at once.
#pragma once

#include <memory>

#include "pkg/domain/sync/service.h"
#include "pkg/domain/sync/sync.h"

namespace tarnel::sqlite {
class DB;
}

namespace tarnel::services {

// Any collaborator may be absent: without the database the pause switch
// reads as "not paused" and cannot be set ("database not available");
// without the pending-sync store the listings are empty; without the job
// store Enqueue and ListJobs fail ("sync job store not available").
std::shared_ptr<sync::Service> NewSyncService(std::shared_ptr<sync::SyncJobRepo> jobs,
                                              std::shared_ptr<sync::PendingSyncRepo> pending,
                                              std::shared_ptr<sqlite::DB> db);

}  // namespace tarnel::services
