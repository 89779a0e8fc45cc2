// The retention service as its callers see it: applying a source's
// retention policy and collecting unreferenced blobs of a repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::retention {

// What applying a policy did to a source's snapshots.
struct RetentionResult {
  int64_t SnapshotsRemoved = 0;
  int64_t SnapshotsKept = 0;
};

// What one garbage collection found and removed.
struct GCResult {
  int64_t OrphanBlobs = 0;
  int64_t BytesFreed = 0;
  int64_t DeletedPacks = 0;
  int64_t CandidatePacks = 0;
  int64_t AliveBlobs = 0;
  int64_t TotalBlobs = 0;
  int64_t CompactedPacks = 0;
  std::vector<std::string> DeletedBlobHashes;
};

// Every method may be called from several tasks at once; the repository
// operation locks order the runs on one repository.
class Service {
 public:
  virtual ~Service() = default;
  // Applies the named policy ("keep_all", "smart", "custom" with its text)
  // to the source's snapshots. Refused while the ransomware lock is active.
  virtual base::Result<RetentionResult> Apply(const base::Context& ctx, int64_t source_id, const std::string& policy,
                                              const std::string& custom, bool dry_run) = 0;
  // Collects one repository: a "cloud://" path collects that backend, a
  // "peer://" path gives an empty result, a local folder is collected under
  // its operation lock.
  virtual base::Result<GCResult> RunGCWithParams(const base::Context& ctx, const std::string& repo_path,
                                                 const SafetyParams& params) = 0;
  // As RunGCWithParams for a local folder, but waits for the repository's
  // operation lock (bound to ctx) instead of refusing while another
  // operation holds it.
  virtual base::Result<GCResult> RunGCWithParamsQueued(const base::Context& ctx, const std::string& repo_path,
                                                       const SafetyParams& params) = 0;
  // Collects the blobs of one cloud backend (by its record id) that no
  // manifest references, under the backend's operation lock.
  virtual base::Result<GCResult> RunCloudGCWithParams(const base::Context& ctx, int64_t backend_id,
                                                      const SafetyParams& params) = 0;
  // Removes every manifest and the registry of one source (by its cloud id)
  // from a repository; a "peer://" repository is left to its peer (0).
  // Gives the number of manifests removed.
  virtual base::Result<int64_t> DeleteSourceDataByCloudID(const base::Context& ctx, const std::string& repo_path,
                                                          const std::string& cloud_id) = 0;
};

}  // namespace tarnel::retention
