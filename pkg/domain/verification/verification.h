// Verification of repositories: tasks that check that the blobs a source's
// snapshots need are present and intact, optional repair of bad blobs from
// a sibling repository, a stored schedule per source and repository, and a
// health score from the tasks of this process.
//
// Implementations are shared by every task: every method may be called from
// several tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::verification {

// Days are weekdays (0 Sunday .. 6 Saturday), hours 0..23, local time.
struct VerifySchedule {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string RepoPath;
  bool QuickVerify = true;
  bool DeepVerify = true;
  int QuickDay = 0;
  int DeepDay = 0;
  int QuickHour = 2;
  int DeepHour = 3;
  bool Enabled = true;
  int64_t CreatedAt = 0;  // microseconds since the Unix epoch
  int64_t UpdatedAt = 0;
  bool operator==(const VerifySchedule&) const = default;
};

// Health of one source's repository, from the tasks of this process.
// Times are microseconds since the Unix epoch, 0 for none.
struct VerifyHealth {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t LastVerifyTime = 0;
  int64_t LastDeepVerifyTime = 0;
  std::string LastVerifyStatus;
  int64_t TotalVerifications = 0;
  int64_t FailedVerifications = 0;
  int HealthScore = 0;  // 0..100
};

struct VerifyRequest {
  int64_t SourceID = 0;
  std::string RepoPath;      // empty: every repository of the source
  int64_t SnapshotTime = 0;  // microseconds; 0 or less: every manifest
  bool Deep = false;         // every blob instead of a sample
  bool Repair = false;
};

// Status values of a task.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// The task a verification runs as. Counts and lists stay zero and empty
// unless the task completes.
struct VerifyTask {
  std::string ID;
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  bool Deep = false;
  bool Repair = false;
  std::string Status;
  int64_t TotalBlobs = 0;
  int64_t VerifiedBlobs = 0;
  std::vector<std::string> CorruptBlobs;
  std::vector<std::string> MissingBlobs;
  std::vector<std::string> RepairedBlobs;
  int64_t DecryptedBlobs = 0;
  int64_t DecompressedBlobs = 0;
  int64_t StartedAt = 0;  // microseconds since the Unix epoch
  int64_t CompletedAt = 0;
  std::string Error;
};

struct VerifyResult {
  std::string TaskID;
  int64_t TotalBlobs = 0;
  int64_t VerifiedBlobs = 0;
  std::vector<std::string> CorruptBlobs;
  std::vector<std::string> MissingBlobs;
  std::vector<std::string> RepairedBlobs;
  int64_t DecryptedBlobs = 0;
  int64_t DecompressedBlobs = 0;
  int64_t DurationMs = 0;
};

// The outcome of one blob check; the flags say how a verified blob was
// checked and mean nothing when Verified is false.
struct BlobCheck {
  bool Verified = false;
  bool Decrypted = false;
  bool Decompressed = false;
  // An encrypted record and no key of the repository to open it with.
  bool NoKey = false;
};

base::Json ToJson(const VerifySchedule& s);
base::Status FromJson(const base::Json& j, VerifySchedule* out);
base::Json ToJson(const VerifyTask& t);
base::Json ToJson(const VerifyHealth& h);

// Verification tasks live in memory for the life of the process. Every
// method may be called from several tasks at once.
class Service {
 public:
  virtual ~Service() = default;
  // The stored schedule, or the defaults; never fails.
  virtual base::Result<VerifySchedule> GetSchedule(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path) = 0;
  // Stores the schedule of its source and repository, stamping UpdatedAt.
  virtual base::Status SetSchedule(const base::Context& ctx, VerifySchedule* schedule) = 0;
  // Scored from this process's tasks of that source and repository; a
  // repository never verified scores 50. Never fails.
  virtual base::Result<VerifyHealth> GetHealth(const base::Context& ctx, int64_t source_id,
                                               const std::string& repo_path) = 0;
  // GetHealth of every repository path of every source; only a failed
  // source listing is an error. No sources: an empty list.
  virtual base::Result<std::vector<VerifyHealth>> ListHealth(const base::Context& ctx) = 0;
  // Runs in a task of its own under a context derived from ctx; never fails.
  virtual VerifyTask StartVerify(const base::Context& ctx, const VerifyRequest& req) = 0;
  // "no running verify task: %s" when the task is not running.
  virtual base::Status CancelVerify(const base::Context& ctx, const std::string& task_id) = 0;
  // "task not found: %s" for an unknown id.
  virtual base::Result<VerifyTask> GetTask(const base::Context& ctx, const std::string& task_id) = 0;
  // This process's tasks of the source; none is an empty list.
  virtual base::Result<std::vector<VerifyTask>> ListTasks(const base::Context& ctx, int64_t source_id) = 0;
  // Copies plain blobs from the source's other repositories into the target;
  // only the result's RepairedBlobs is filled.
  virtual base::Result<VerifyResult> AutoRepair(const base::Context& ctx, int64_t source_id,
                                                const std::string& target_repo,
                                                const std::vector<std::string>& hashes) = 0;
  // The check of one blob of a local repository. An error means the blob
  // cannot be read; no error and Verified false means it is corrupt.
  virtual base::Result<BlobCheck> VerifyBlob(const base::Context& ctx, const std::string& repo_path,
                                             const std::string& hash) = 0;
  // VerifyBlob of bytes not stored yet, as they would be stored for the
  // hash in the repository at repo_path (its key, when one is held, opens
  // a record). Never fails for content; an error means the check could not
  // run.
  virtual base::Result<BlobCheck> VerifyBlobData(const base::Context& ctx, const std::string& repo_path,
                                                 const std::string& hash, base::ByteView data) = 0;
};

}  // namespace tarnel::verification
