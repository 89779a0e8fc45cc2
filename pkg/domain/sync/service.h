// The sync-control service as its callers see it: the pause switch of each
// pair of a source and a remote repository (the backup service skips the
// uploads of a paused pair, the patrol leaves it alone), the pending-sync
// listings with a summary by status, and the sync-job records. Called from
// the API handlers, every backup run's task and the patrol, several at
// once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/sync/sync.h"

namespace tarnel::sync {

// The state of one pair. Only RepoPath and Paused are filled; the job
// counters, the last sync time and the backfill fields stay empty.
struct SyncRepoStatus {
  std::string RepoPath;
  bool Paused = false;
  int64_t QueuedJobs = 0;
  int64_t SyncingJobs = 0;
  int64_t FailedJobs = 0;
  std::optional<int64_t> LastSyncAt;
  std::string BackfillStatus;
  double BackfillPercent = 0;
  bool operator==(const SyncRepoStatus&) const = default;
};

// The number of pending-sync entries by status, and of all of them.
struct PendingSyncSummary {
  int64_t Pending = 0;
  int64_t Syncing = 0;
  int64_t Complete = 0;
  int64_t Abandoned = 0;
  int64_t Total = 0;
  bool operator==(const PendingSyncSummary&) const = default;
};

base::Json ToJson(const SyncRepoStatus& s);
base::Json ToJson(const PendingSyncSummary& s);

class Service {
 public:
  virtual ~Service() = default;
  // Stores the job; the store assigns its id.
  virtual base::Status Enqueue(const base::Context& ctx, SyncJob* job) = 0;
  // The source's jobs, ascending id.
  virtual base::Result<std::vector<SyncJob>> ListJobs(const base::Context& ctx, int64_t source_id) = 0;
  // The pair's pause flag with the path; the other fields stay empty.
  virtual base::Result<SyncRepoStatus> GetStatus(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path) = 0;
  // Sets (Pause) or clears (Resume) the pair's switch; it lasts until
  // changed, across restarts. The path is kept exactly as given.
  virtual base::Status Pause(const base::Context& ctx, int64_t source_id, const std::string& repo_path) = 0;
  virtual base::Status Resume(const base::Context& ctx, int64_t source_id, const std::string& repo_path) = 0;
  // Whether the pause switch is set for that source and repository; no
  // entry answers false.
  virtual base::Result<bool> IsRepoPaused(const base::Context& ctx, int64_t source_id,
                                          const std::string& repo_path) = 0;
  // The source's paused repository paths.
  virtual base::Result<std::vector<std::string>> ListPausedRepos(const base::Context& ctx, int64_t source_id) = 0;
  // The paused paths of each listed source that has any; an empty list
  // answers an empty map without reading anything.
  virtual base::Result<std::map<int64_t, std::vector<std::string>>> ListAllPausedRepos(
      const base::Context& ctx, const std::vector<int64_t>& source_ids) = 0;
  // Accepted and without effect (0: every source).
  virtual base::Status CancelAll(const base::Context& ctx, int64_t source_id) = 0;
  // Accepted and without effect.
  virtual base::Status StartBackfill(const base::Context& ctx, int64_t source_id, const std::string& repo_path) = 0;
  // One listing: a source id above 0 gives the source's entries (newest
  // first; status, limit and offset ignored); else a status gives its
  // entries (oldest first, at most limit; offset ignored); else a page of
  // all entries (newest first). The total is the number of all entries,
  // whatever the filter (0 when it cannot be counted).
  struct PendingSyncPage {
    std::vector<PendingSync> Items;
    int64_t Total = 0;
  };
  virtual base::Result<PendingSyncPage> ListPendingSyncs(const base::Context& ctx, int64_t source_id,
                                                         const std::string& status, int limit, int offset) = 0;
  // The counts by status; a count that fails counts 0.
  virtual base::Result<PendingSyncSummary> PendingSyncsSummary(const base::Context& ctx) = 0;
};

}  // namespace tarnel::sync
