// Pending syncs: copies of a snapshot to a remote (cloud or peer) repository
// that failed and wait for a retry, and their storage interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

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
  bool operator==(const PendingSync&) const = default;
};

base::Json ToJson(const PendingSync& p);
base::Status FromJson(const base::Json& j, PendingSync* out);

class PendingSyncRepo {
 public:
  virtual ~PendingSyncRepo() = default;
  virtual base::Result<int64_t> Count(const base::Context& ctx) = 0;
  virtual base::Result<int64_t> CountByStatus(const base::Context& ctx, const PendingSyncStatus& status) = 0;
  virtual base::Status Create(const base::Context& ctx, PendingSync* p) = 0;
  virtual base::Status Delete(const base::Context& ctx, int64_t id) = 0;
  virtual base::Result<PendingSync> GetByID(const base::Context& ctx, int64_t id) = 0;
  virtual base::Status IncrementRetry(const base::Context& ctx, int64_t id, const std::string& error_text) = 0;
  virtual base::Result<std::vector<PendingSync>> ListAll(const base::Context& ctx, int64_t limit, int64_t offset) = 0;
  virtual base::Result<std::vector<PendingSync>> ListByRepo(const base::Context& ctx, const std::string& repo_path) = 0;
  virtual base::Result<std::vector<PendingSync>> ListBySource(const base::Context& ctx, int64_t source_id) = 0;
  virtual base::Result<std::vector<PendingSync>> ListByStatus(const base::Context& ctx, const PendingSyncStatus& status,
                                                              int64_t limit) = 0;
  virtual base::Status UpdateStatus(const base::Context& ctx, int64_t id, const PendingSyncStatus& status,
                                    const std::string& error_text) = 0;
  // Records a failure; the same failure again resets it to "pending" with no
  // retries.
  virtual base::Result<PendingSync> UpsertForRetry(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path, const std::string& snapshot_timestamp,
                                                   const std::string& error_text) = 0;
};

}  // namespace tarnel::sync
