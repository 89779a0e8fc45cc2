// The patrol: a background loop that checks every source's repositories for
// missing blobs, copies them back where another repository holds them, runs
// the periodic verification, and retries uploads that failed (pending
// syncs). These are its records and the calls the API makes of it.
//
// The records' JSON forms (ToJson) write their keys in record order and
// leave out the keys their comments name when zero or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/domain/sync/sync.h"

namespace tarnel::patrol {

struct RepoBlobCount {
  std::string RepoPath;
  int64_t BlobCount = 0;
  bool operator==(const RepoBlobCount&) const = default;
};

// One source's part of a patrol run. JSON: error and the two count lists
// left out when empty.
struct PatrolResult {
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t ReposChecked = 0;
  int64_t MissingBlobs = 0;
  int64_t SyncedBlobs = 0;
  int64_t SyncedBytes = 0;
  int64_t Unrecoverable = 0;
  std::string Duration;  // as text, e.g. "1m30s"
  std::string Error;
  std::vector<RepoBlobCount> BeforeRepoBlobCounts;
  std::vector<RepoBlobCount> RepoBlobCounts;
  bool operator==(const PatrolResult&) const = default;
};

// JSON: the two times as RFC 3339 text, left out when absent;
// last_results left out when empty, manual_trigger when false.
struct PatrolStatus {
  std::optional<base::Time> LastRunTime;
  std::vector<PatrolResult> LastResults;
  std::optional<base::Time> NextRunTime;
  bool IsRunning = false;
  bool ManualTrigger = false;
};

// One stored run of one source (RunAt: the run's start in Unix
// milliseconds, as the table stores it). JSON: error left out when empty.
struct PatrolHistoryEntry {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t ReposChecked = 0;
  int64_t MissingBlobs = 0;
  int64_t SyncedBlobs = 0;
  int64_t SyncedBytes = 0;
  int64_t Unrecoverable = 0;
  int64_t DurationMs = 0;
  std::string Error;
  int64_t RunAt = 0;
  bool operator==(const PatrolHistoryEntry&) const = default;
};

// JSON: items is an empty list when the page is empty.
struct PatrolHistoryPage {
  std::vector<PatrolHistoryEntry> Items;
  int64_t Total = 0;
  bool HasMore = false;
};

// What the periodic verification found wrong in one repository: the first
// 10 missing and corrupt blob hashes and corrupt manifests, with the full
// counts. JSON: the three lists left out when empty.
struct VerifyAlert {
  std::string RepoPath;
  std::vector<std::string> MissingBlobs;
  std::vector<std::string> CorruptBlobs;
  int64_t TotalBlobs = 0;
  int64_t Verified = 0;
  int64_t Missing = 0;
  int64_t Corrupt = 0;
  std::vector<std::string> CorruptManifests;
  int64_t CorruptManifestCount = 0;
  bool operator==(const VerifyAlert&) const = default;
};

base::Json ToJson(const RepoBlobCount& c);
base::Json ToJson(const PatrolResult& r);
base::Json ToJson(const PatrolStatus& s);
base::Json ToJson(const PatrolHistoryEntry& e);
base::Json ToJson(const PatrolHistoryPage& p);
base::Json ToJson(const VerifyAlert& a);
base::Status FromJson(const base::Json& j, VerifyAlert* out);

// Every method may be called from any task at once.
class Service {
 public:
  virtual ~Service() = default;

  // The running flag, the last run's results and its times (none before
  // the first run); ManualTrigger is false.
  virtual PatrolStatus GetStatus() = 0;
  // Asks for one more run without waiting: the patrol keeps at most one
  // pending request, so a request made while one is pending is dropped.
  // A run in progress is followed by exactly one further run.
  virtual void Trigger() = 0;
  // The stored runs, newest first; only those of source_id when it is above
  // 0; a limit of 0 or below means 50.
  virtual base::Result<PatrolHistoryPage> ListPatrolHistory(const base::Context& ctx, int64_t source_id, int64_t limit,
                                                            int64_t offset) = 0;
  // The alerts of the periodic verification (an empty list when none) and
  // when it last ran (the zero time when it never ran).
  virtual std::vector<VerifyAlert> GetVerifyAlerts() = 0;
  virtual base::Time GetLastVerifyTime() = 0;

  // --- Retries of pending syncs (each upload runs on a task of its own) ---
  // Retries one record in state "pending" or "abandoned"; other states and
  // unknown ids fail with a text meant for the user.
  virtual base::Status RetryPendingSync(const base::Context& ctx, int64_t id) = 0;
  // Retries up to 100 pending and 100 abandoned records; answers how many
  // retries it started.
  virtual base::Result<int64_t> RetryAllPendingSyncs(const base::Context& ctx) = 0;
  // Creates or reuses the record of that snapshot upload and starts it
  // unless it is uploading already; answers the record.
  virtual base::Result<sync::PendingSync> RetrySnapshotSync(const base::Context& ctx, int64_t source_id,
                                                            const std::string& repo_path,
                                                            const std::string& snapshot_timestamp) = 0;
};

}  // namespace tarnel::patrol
