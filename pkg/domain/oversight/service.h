// The oversight service as its callers see it: the server's judgement of
// its own health (per source, per repository and overall), the alerts it
// raises, and the repair of blobs missing from a repository.
//
// Times in these records are Unix milliseconds. The records' JSON forms
// (ToJson) write their keys in record order and leave out the keys their
// comments name when zero or empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::oversight {

// JSON: source_id, repo_path, suggestion and resolved_at left out when
// zero or empty.
struct Alert {
  std::string ID;
  std::string Category;
  std::string Severity;
  int64_t SourceID = 0;
  std::string RepoPath;
  std::string Title;
  std::string Detail;
  std::string Suggestion;
  int64_t DetectedAt = 0;
  int64_t ResolvedAt = 0;
  bool Resolved = false;
  bool operator==(const Alert&) const = default;
};

// Each health record names in Unchecked the checks whose reads failed or
// whose facts are not known yet ("sessions", "snapshots", "manifests",
// "count", "pins", "verification", "trash"); a record with any entry is not
// healthy, whatever its score, since unknown never counts as sound.

// JSON: anomaly_detail and unchecked left out when empty.
struct BackupHealth {
  int64_t SourceID = 0;
  std::string SourceName;
  bool Healthy = false;
  int64_t LastBackupAt = 0;
  int64_t ExpectedIntervalMs = 0;
  int64_t OverdueMs = 0;
  int64_t ConsecutiveFailures = 0;
  int64_t LastBackupFileCount = 0;
  int64_t LastBackupBytes = 0;
  bool AnomalyDetected = false;
  std::string AnomalyDetail;
  bool ManifestMissing = false;
  int64_t ManifestMissingCount = 0;
  int64_t Score = 0;
  std::vector<std::string> Unchecked;
  bool operator==(const BackupHealth&) const = default;
};

// JSON: anomaly_detail and unchecked left out when empty.
struct RetentionHealth {
  int64_t SourceID = 0;
  std::string SourceName;
  bool Healthy = false;
  std::string Policy;
  int64_t TotalSnapshots = 0;
  int64_t KeptSnapshots = 0;
  bool MinCountSatisfied = false;
  bool HasFullBaseline = false;
  bool PinProtectionOK = false;
  int64_t LastRetentionAt = 0;
  bool AnomalyDetected = false;
  std::string AnomalyDetail;
  int64_t Score = 0;
  std::vector<std::string> Unchecked;
  bool operator==(const RetentionHealth&) const = default;
};

// VerifiedAt: when the verification the record was scored from was made, 0
// when none is known (then IndexConsistent and BlobIntegrityOK are false and
// "verification" is unchecked). JSON: unchecked left out when empty.
struct GCHealth {
  std::string RepoPath;
  bool Healthy = false;
  int64_t LastGCAt = 0;
  int64_t LastGCOrphanBlobs = 0;
  int64_t LastGCMissing = 0;
  int64_t LastGCRestored = 0;
  bool PostGCVerified = false;
  bool TrashOverflow = false;
  int64_t TrashItemCount = 0;
  bool IndexConsistent = false;
  bool BlobIntegrityOK = false;
  int64_t MissingBlobs = 0;
  int64_t HistoricMissingBlobs = 0;
  int64_t ActiveMissingBlobs = 0;
  int64_t Score = 0;
  int64_t VerifiedAt = 0;
  std::vector<std::string> Unchecked;
  bool operator==(const GCHealth&) const = default;
};

// JSON: the four lists left out when empty.
struct SystemHealth {
  int64_t Timestamp = 0;
  int64_t OverallScore = 0;
  bool OverallHealthy = false;
  std::vector<BackupHealth> BackupHealths;
  std::vector<RetentionHealth> RetentionHealths;
  std::vector<GCHealth> GCHealths;
  std::vector<Alert> ActiveAlerts;
  bool operator==(const SystemHealth&) const = default;
};

// VerifiedAt: when the verification the repair worked from was made; 0 when
// none was known, the repair then restored nothing and started one.
// JSON: still_missing_hashes left out when empty.
struct RepairResult {
  std::string RepoPath;
  int64_t MissingBlobs = 0;
  int64_t RestoredBlobs = 0;
  int64_t RepairedFromSource = 0;
  int64_t StillMissing = 0;
  std::vector<std::string> StillMissingHashes;
  int64_t VerifiedAt = 0;
  bool operator==(const RepairResult&) const = default;
};

base::Json ToJson(const Alert& a);
base::Json ToJson(const BackupHealth& h);
base::Json ToJson(const RetentionHealth& h);
base::Json ToJson(const GCHealth& h);
base::Json ToJson(const SystemHealth& h);
base::Json ToJson(const RepairResult& r);
// The list as an array; an empty list is JSON null.
base::Json ToJson(const std::vector<Alert>& alerts);

// A repair or a verification asked for a path that no enabled source uses.
inline const base::ErrorKind ErrRepoNotInUse{"repository is not used by any enabled source"};

// Every method may be called from any task at once; the alert list is kept
// under the service's read-write lock.
class Service {
 public:
  virtual ~Service() = default;
  // Checks every source and repository (or answers the result of the last
  // ten minutes) and replaces each category's alerts.
  virtual base::Result<SystemHealth> CheckAll(const base::Context& ctx) = 0;
  // A copy of the unresolved alerts; an empty list when there is none.
  virtual base::Result<std::vector<Alert>> GetActiveAlerts(const base::Context& ctx) = 0;
  // One source's health; an unknown source fails.
  virtual base::Result<BackupHealth> GetBackupHealth(const base::Context& ctx, int64_t source_id) = 0;
  virtual base::Result<RetentionHealth> GetRetentionHealth(const base::Context& ctx, int64_t source_id) = 0;
  virtual base::Result<GCHealth> GetGCHealth(const base::Context& ctx, const std::string& repo_path) = 0;
  // Copies the repository's missing blobs back from the other local
  // repositories of the sources that use it, as far as they hold them; a
  // path no enabled source uses fails with ErrRepoNotInUse.
  virtual base::Result<RepairResult> RepairMissingBlobs(const base::Context& ctx, const std::string& repo_path) = 0;
  // Marks the alert resolved now (again when it was resolved already);
  // fails when no alert has that id.
  virtual base::Status ResolveAlert(const base::Context& ctx, const std::string& id) = 0;
};

}  // namespace tarnel::oversight
