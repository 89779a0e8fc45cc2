// The source service as its callers see it, with the records it answers
// and the narrow view of the retention service that removes a deleted
// source's data from a repository.
//
// Implementations are shared by every task: every method may be called from
// several tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/source/source.h"

namespace tarnel::source {

struct DetachResult {
  int SourcesUpdated = 0;
};

// The background removal of one deleted source's data from the
// repositories its caller named. Times are whole seconds since the Unix
// epoch.
struct CleanupStatus {
  int64_t SourceID = 0;
  std::string Status;  // "running", "completed", "partial", "failed"
  std::vector<std::string> RepoPaths;
  std::vector<std::string> FailedRepos;  // last path element of each
  int Removed = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool operator==(const CleanupStatus&) const = default;
};

struct DeleteResult {
  int64_t SourceID = 0;
  bool ReadOnly = false;
  int ManifestsRemoved = 0;
  int VersionsRemoved = 0;
  std::vector<std::string> RepoPaths;  // the source's list before deletion
  std::vector<std::string> ManifestErrors;
  bool operator==(const DeleteResult&) const = default;
};

// A folder proposed as a new source.
struct Candidate {
  std::string Path;
  std::string Name;
  bool IsDir = true;
  int64_t Size = 0;
  bool operator==(const Candidate&) const = default;
};

base::Json ToJson(const CleanupStatus& s);
base::Json ToJson(const DeleteResult& r);
base::Json ToJson(const DetachResult& r);
base::Json ToJson(const Candidate& c);

// Removes one source's manifests and registry from one repository; the
// count is the number of manifests removed. A "peer://" repository gives 0
// and no error. Ends early when ctx ends. The source service calls it from
// its background clean-ups, several at once.
class ManifestCleaner {
 public:
  virtual ~ManifestCleaner() = default;
  // A repository without data of that cloud id removes nothing: 0, no error.
  virtual base::Result<int64_t> DeleteSourceDataByCloudID(const base::Context& ctx, const std::string& repo_path,
                                                          const std::string& cloud_id) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // OK when nothing conflicts (or no repository is named, or the service has
  // no pending sync store); else a CloudSyncConflictError naming the
  // repositories still waiting for or running an upload of the source, or
  // the pending sync store's failure.
  virtual base::Status CheckDeleteConflict(const base::Context& ctx, int64_t source_id,
                                           const std::vector<std::string>& repo_paths) = 0;
  // The absolute paths that would be excluded automatically from a source
  // at `path` (repository folders and the data directory inside it).
  virtual std::vector<std::string> ComputeAutoExcludedPaths(const base::Context& ctx, const std::string& path) = 0;
  // Creates the source with its defaults, automatic exclusions, cloud id and
  // repository paths (a failed step removes it again). A source that
  // already has the path is returned together with ErrSourceExists; refused
  // settings fail "validation failed: ...".
  virtual base::Result<Source> Create(const base::Context& ctx, const CreateSourceRequest& req) = 0;
  // Removes the source; repository paths start a background clean-up of its
  // data there. The clean-up flag has no effect. An absent source fails with
  // an error that is ErrSourceNotFound ("get source %d: source %d not found").
  virtual base::Result<DeleteResult> Delete(const base::Context& ctx, int64_t source_id, bool cleanup,
                                            const std::vector<std::string>& repo_paths) = 0;
  // Removes the path (exact comparison) from every source that lists it.
  // Fails only when the sources cannot be listed.
  virtual base::Result<DetachResult> DetachRepository(const base::Context& ctx, const std::string& repo_path) = 0;
  // Nothing and no error when no source has the cloud id; repository paths
  // are not attached.
  virtual base::Result<std::optional<Source>> GetByCloudID(const base::Context& ctx, const std::string& cloud_id) = 0;
  // With its repository paths attached (none when they cannot be read,
  // logged). An unknown id fails as SourceRepo::GetByID does, with an error
  // that is ErrSourceNotFound.
  virtual base::Result<std::optional<Source>> GetByID(const base::Context& ctx, int64_t source_id) = 0;
  // Exact path; no source and no error when none has it. Repository paths
  // are not attached.
  virtual base::Result<std::optional<Source>> GetByPath(const base::Context& ctx, const std::string& path) = 0;
  // The home folder ("Home") and the folders directly in it, by name; only
  // the home entry when the folder cannot be read.
  virtual std::vector<Candidate> GetCandidates(const base::Context& ctx) = 0;
  // The background clean-ups of deleted sources, newest first; empty when
  // none ran.
  virtual std::vector<CleanupStatus> GetCleanupStatuses() = 0;
  // Every source with its repository paths (left as stored when they cannot
  // be read); none is an empty list.
  virtual base::Result<std::vector<Source>> List(const base::Context& ctx) = 0;
  // As List, only the enabled sources.
  virtual base::Result<std::vector<Source>> ListEnabled(const base::Context& ctx) = 0;
  // Update with only EnableAI set.
  virtual base::Status SetAIEnabled(const base::Context& ctx, int64_t source_id, bool enabled) = 0;
  // Takes a read-only source imported from another device over to this
  // one; an empty new path keeps the source's own path. An absent source
  // fails with ErrSourceNotFound; one not read-only with ErrNotReadOnly.
  virtual base::Result<Source> Takeover(const base::Context& ctx, int64_t source_id, const std::string& new_path) = 0;
  // Applies the given fields, re-adds the automatic exclusions, checks the
  // result and stores it. An absent source fails with an error that is
  // ErrSourceNotFound ("source %d not found: ..."); refused settings fail
  // "validation failed: ...".
  virtual base::Status Update(const base::Context& ctx, int64_t source_id, const UpdateSourceRequest& req) = 0;
};

// Import of the sources of a repository written by another installation.

// A cloud backend brought by a scan, created before the repository is read.
struct NewCloudBackendConfig {
  std::string Type;
  std::string Name;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string URL;
  std::string Username;
  std::string Password;
  bool operator==(const NewCloudBackendConfig&) const = default;
};

struct ScanRepoParams {
  std::string Type;  // "local" or "cloud"
  std::string Path;  // local folder of the repository
  int64_t BackendID = 0;
  std::optional<NewCloudBackendConfig> NewBackend;
  std::string BasePath;  // folder inside the cloud backend
};

// One source a scanned repository holds. LocalStatus is "active" (a source
// here has the cloud id), "deleted" (none has, and the registry was written
// by this host) or "remote".
struct ScannedSource {
  std::string CloudID;
  std::string Name;
  std::string Path;
  std::string DeviceID;
  std::string Hostname;
  std::string OS;
  std::string LastSnapshot;  // RFC 3339
  int64_t SnapshotCount = 0;
  std::string CreatedAt;  // as the registry holds it
  bool ReadOnly = false;
  bool Encrypted = false;
  int64_t MappedSourceID = 0;
  std::string LocalStatus;
  bool operator==(const ScannedSource&) const = default;
};

struct DeviceInfo {
  std::string DeviceID;
  std::string Hostname;
  std::string OS;
  bool operator==(const DeviceInfo&) const = default;
};

struct ScanRepoResult {
  std::vector<ScannedSource> Sources;
  DeviceInfo CurrentDevice;
};

struct ImportRepoParams {
  std::string Type;
  std::string Path;
  int64_t BackendID = 0;
  std::string BasePath;
  std::vector<std::string> CloudIDs;
  std::string Password;  // may be empty
};

struct ImportedSource {
  std::string CloudID;
  int64_t SourceID = 0;
  bool ReadOnly = false;
  bool Encrypted = false;
  std::string Name;
  bool operator==(const ImportedSource&) const = default;
};

struct ImportRepoResult {
  std::vector<ImportedSource> Imported;
  int Count = 0;
};

base::Json ToJson(const ScannedSource& s);
base::Json ToJson(const ImportedSource& s);

// Adopting the sources and snapshots of a repository written elsewhere, and
// completing imported snapshot records from the manifests later. Holds no
// state of its own; every method may be called from several tasks at once.
// Times are microseconds since the Unix epoch.
class RepoImportService {
 public:
  virtual ~RepoImportService() = default;
  // Adds snapshot records for manifests that appeared in the repositories of
  // a read-only source; gives how many were added. *cloud_id receives the
  // cloud id the manifests were looked up under once it is known (also when
  // the snapshot listing fails).
  virtual base::Result<int> DiscoverSnapshots(const base::Context& ctx, int64_t source_id, std::string* cloud_id) = 0;
  // Fills the counters of one snapshot from its manifests; gives the number
  // of repository targets enriched. Fails only when the source cannot be
  // read.
  virtual base::Result<int> EnrichSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) = 0;
  // Fills the counters of every bare snapshot of the source; never fails.
  virtual void EnrichSnapshotsFromManifests(const base::Context& ctx, int64_t source_id,
                                            const std::string& cloud_id) = 0;
  // Creates or repairs the chosen sources, attaches the repository and
  // rebuilds their snapshot records and notes; the enrichment of the
  // imported sources goes on in the background after it returns.
  virtual base::Result<ImportRepoResult> ImportRepoSources(const base::Context& ctx, const ImportRepoParams& p) = 0;
  // Lists the sources a repository holds; reads only, except that a new
  // cloud backend in the parameters is created (and kept).
  virtual base::Result<ScanRepoResult> ScanRepoSources(const base::Context& ctx, const ScanRepoParams& p) = 0;
  // Sets the source's last-backup time and counters from its newest snapshot
  // with files; never fails.
  virtual void UpdateSourceStatsFromSnapshots(const base::Context& ctx, int64_t source_id) = 0;
};

}  // namespace tarnel::source
