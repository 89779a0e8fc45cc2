// Pending syncs: copies of a snapshot to a remote (cloud or peer) repository
// that failed and wait for a retry; the queue of sync jobs; and their
// storage interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"

namespace tarnel::sync {

using PendingSyncStatus = std::string;  // "pending", "syncing", "complete", "abandoned"

inline constexpr const char* kPendingSyncPending = "pending";
inline constexpr const char* kPendingSyncSyncing = "syncing";
inline constexpr const char* kPendingSyncComplete = "complete";
inline constexpr const char* kPendingSyncAbandoned = "abandoned";

// At most one per source, repository path and snapshot.
struct PendingSync {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string RepoPath;
  std::string SnapshotTimestamp;
  PendingSyncStatus Status;
  int64_t RetryCount = 0;
  std::optional<int64_t> LastRetryAt;
  std::string ErrorMsg;
  int64_t CreatedAt = 0;
  // The kind of the failure in ErrorMsg (see errkind); empty when the text
  // is no failure (a note of the retry machinery) or there is none.
  std::string ErrorKind;
  bool operator==(const PendingSync&) const = default;
};

base::Json ToJson(const PendingSync& p);
// The same text as JsonEncode(ToJson(p)), written straight into w: a page of
// the list is served without building a document per entry.
void WriteJson(base::JsonWriter& w, const PendingSync& p);
base::Status FromJson(const base::Json& j, PendingSync* out);

// How long a "syncing" entry goes untouched before it counts as stuck: the
// upload that set it is taken to have died with its process.
inline constexpr base::Duration kStaleSyncingAge = std::chrono::minutes(30);
// True when the later of the entry's creation and its last retry lies at
// least kStaleSyncingAge before now (whatever its status).
bool IsStaleSyncing(const PendingSync& p, base::Time now);

// Storage of pending syncs (pending_syncs). Safe to call from several
// tasks at once.
class PendingSyncRepo {
 public:
  virtual ~PendingSyncRepo() = default;
  // Every pending sync; 0 when there are none.
  virtual base::Result<int64_t> Count(const base::Context& ctx) = 0;
  // The pending syncs with that status; 0 when none.
  virtual base::Result<int64_t> CountByStatus(const base::Context& ctx, const PendingSyncStatus& status) = 0;
  // Inserts the record as given (its ID is not set); one already stored for
  // the source, repository and snapshot is kept unchanged, no error.
  virtual base::Status Create(const base::Context& ctx, PendingSync* p) = 0;
  // Removes the record; an unknown id is no error.
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
  // Absent: the error "pending sync %d not found".
  virtual base::Result<PendingSync> GetByID(const base::Context& ctx, int64_t id) = 0;
  // Counts one more retry now with the error text and sets the status back
  // to "pending"; an unknown id changes nothing and succeeds.
  // The error's kind is stored with the text.
  virtual base::Status IncrementRetry(const base::Context& ctx, int64_t id, const std::string& error_text,
                                      const std::string& error_kind = "") = 0;
  // One page of every record, newest first; limit and offset are used as
  // given. None is an empty list.
  virtual base::Result<std::vector<PendingSync>> ListAll(const base::Context& ctx, int64_t limit, int64_t offset) = 0;
  // The repository's records that are not "complete", oldest first; the path
  // is compared exactly. None is an empty list.
  virtual base::Result<std::vector<PendingSync>> ListByRepo(const base::Context& ctx, const std::string& repo_path) = 0;
  // The source's records of every status, newest first; none is an empty list.
  virtual base::Result<std::vector<PendingSync>> ListBySource(const base::Context& ctx, int64_t source_id) = 0;
  // The records with that status, oldest first, at most limit (used as
  // given); none is an empty list.
  virtual base::Result<std::vector<PendingSync>> ListByStatus(const base::Context& ctx, const PendingSyncStatus& status,
                                                              int64_t limit) = 0;
  // Sets the status, error text and error kind; an unknown id changes
  // nothing and succeeds.
  virtual base::Status UpdateStatus(const base::Context& ctx, int64_t id, const PendingSyncStatus& status,
                                    const std::string& error_text, const std::string& error_kind = "") = 0;
  // Records a failure as "pending" and answers the stored record; the same
  // failure again resets it to "pending" with no retries. The text is a
  // note of why it is retried: the record keeps no error kind.
  virtual base::Result<PendingSync> UpsertForRetry(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path, const std::string& snapshot_timestamp,
                                                   const std::string& error_text) = 0;
};

// A sync job's state: 0 waits to be claimed, 1 is claimed (running), 2, 3
// and 4 are end states whose meaning belongs to the sync service.
using SyncStatus = int64_t;
// A job's step; the queue only ever writes 0, on a claim.
using SyncPhase = int64_t;

inline constexpr SyncStatus kSyncJobQueued = 0;
inline constexpr SyncStatus kSyncJobRunning = 1;

// One piece of sync work for a source and a repository, named by a blob key.
struct SyncJob {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string RepoPath;
  std::string BlobKey;
  SyncStatus Status = kSyncJobQueued;
  SyncPhase Phase = 0;
  int64_t Retries = 0;
  std::string Error;
  std::string Reason;
  int64_t CreatedAt = 0;  // microseconds since the Unix epoch
  std::optional<int64_t> StartedAt;
  std::optional<int64_t> FinishedAt;
  bool operator==(const SyncJob&) const = default;
};

base::Json ToJson(const SyncJob& j);

// The queue of sync jobs. Safe for concurrent use from several tasks and
// processes: ClaimNext hands each waiting job to one claimer only.
class SyncJobRepo {
 public:
  virtual ~SyncJobRepo() = default;
  // The source's jobs in ascending id.
  virtual base::Result<std::vector<SyncJob>> List(const base::Context& ctx, int64_t source_id) = 0;
  // "sync job <id> not found" when there is no such job.
  virtual base::Result<SyncJob> GetByID(const base::Context& ctx, int64_t id) = 0;
  // Stores the record as it is and sets its ID.
  virtual base::Status Create(const base::Context& ctx, SyncJob* job) = 0;
  // Status 1 stamps the start time, 2..4 the finish time.
  virtual base::Status UpdateStatus(const base::Context& ctx, int64_t id, SyncStatus status, SyncPhase phase,
                                    const std::string& error_text) = 0;
  // Oldest first; a limit of 0 or less means 100.
  virtual base::Result<std::vector<SyncJob>> ListByStatus(const base::Context& ctx, SyncStatus status,
                                                          int64_t limit) = 0;
  // Claims the oldest waiting job (status 1, phase 0, started now); no job
  // when none waits. worker_id is not used by the claim.
  virtual base::Result<std::optional<SyncJob>> ClaimNext(const base::Context& ctx, int64_t worker_id) = 0;
  // Puts every running job back to waiting; returns how many.
  virtual base::Result<int64_t> RecoverStalled(const base::Context& ctx) = 0;
};

}  // namespace tarnel::sync
