// The cross-repository guard: it copies every source's manifests into the
// source's other repositories and thins the copies, reports manifests
// missing from a repository and brings them back, and keeps a configuration
// snapshot and a password-sealed configuration vault in each repository so
// that sources, cloud backends and repository keys can be rebuilt after a
// reinstall. These are its records and the calls the API makes of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace tarnel::crossrepo {

// Manifests of a source missing from one of its repositories.
struct Alert {
  int64_t SourceID = 0;
  std::string SourceName;
  std::string RepoPath;
  std::string RepoTag;
  int64_t MissingCount = 0;
  int64_t TotalCount = 0;
  std::vector<std::string> MissingList;  // manifest file names
  int64_t DetectedAt = 0;
  bool operator==(const Alert&) const = default;
};

// A replication fills Replicated and Cleaned, a recovery Recovered.
struct GuardResult {
  int64_t Replicated = 0;
  int64_t Cleaned = 0;
  int64_t Recovered = 0;
  int64_t Alerts = 0;
  bool operator==(const GuardResult&) const = default;
};

// A cloud backend as the configuration snapshot keeps it: no credentials.
// JSON: every key after name left out when empty.
struct SnapshotCloudBackend {
  int64_t ID = 0;
  std::string Type;
  std::string Name;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string URL;
  std::string BasePath;
  bool InsecureTLS = false;
  bool operator==(const SnapshotCloudBackend&) const = default;
};

// The file config-snapshot.json of a repository's cross-repository folder.
// Sources are the source records without secrets, as the file holds them.
struct ConfigSnapshot {
  int64_t Version = 0;
  std::string CreatedAt;  // RFC 3339
  std::vector<base::Json> Sources;
  std::vector<SnapshotCloudBackend> CloudBackends;
  std::map<std::string, std::string> Settings;
};

// The opened configuration vault: its snapshot, the cloud backends'
// credentials (the stored configuration JSON, by backend id) and the
// repository master keys. Never written to an answer or a log.
struct VaultRepoKey {
  std::string RepoPath;
  base::SecretBytes MasterKey;
};
struct ConfigVault {
  ConfigSnapshot Snapshot;
  std::map<int64_t, base::SecretBytes> CloudCredentials;
  std::vector<VaultRepoKey> Keys;
};

struct ConfigRestoreResult {
  int64_t SourcesCreated = 0;
  int64_t CloudsCreated = 0;
  int64_t CloudsUpdated = 0;
  int64_t KeysRestored = 0;
  int64_t KeysSkipped = 0;
  bool operator==(const ConfigRestoreResult&) const = default;
};

base::Json ToJson(const Alert& a);
base::Json ToJson(const GuardResult& r);
base::Json ToJson(const SnapshotCloudBackend& b);
base::Json ToJson(const ConfigSnapshot& s);
base::Json ToJson(const ConfigRestoreResult& r);
// Read the forms ToJson writes (the guard's alerts file, a repository's
// snapshot file): missing or null keys leave fields as they are, a value of
// the wrong type is an error. A snapshot source must be an object.
base::Status FromJson(const base::Json& j, Alert* out);
base::Status FromJson(const base::Json& j, SnapshotCloudBackend* out);
base::Status FromJson(const base::Json& j, ConfigSnapshot* out);

// Every method may be called from any task at once; the guard keeps its
// settings and alerts under its own lock.
class Guard {
 public:
  virtual ~Guard() = default;
  // Replaces the in-memory settings.
  virtual void SetConfig(bool enabled, int64_t hourly_keep, int64_t daily_keep, int64_t auto_recover_max,
                         int64_t auto_recover_pct) = 0;
  // A copy of the alerts (empty when none); ClearAlerts empties the list and
  // its file.
  virtual std::vector<Alert> GetAlerts() = 0;
  virtual void ClearAlerts() = 0;
  // Recovers the named manifests into repo_path from the source's other
  // repositories. Names that are not plain manifest file names are skipped
  // by the guard; it refuses (all zeros) unless it is enabled and repo_path
  // is one of the source's repositories.
  virtual GuardResult RecoverAll(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                 const std::vector<std::string>& names) = 0;
  // Copies and thins the manifests of every source; all zeros when disabled.
  virtual GuardResult Replicate(const base::Context& ctx) = 0;
  // Seals the vault under the password into every repository; answers how
  // many repositories received it.
  virtual base::Result<int64_t> WriteVaultSnapshot(const base::Context& ctx, const base::SecretBytes& password) = 0;
  virtual base::Result<ConfigSnapshot> ReadConfigSnapshot(const base::Context& ctx, const std::string& repo_path) = 0;
  virtual base::Result<ConfigVault> ReadConfigVault(const base::Context& ctx, const std::string& repo_path,
                                                    const base::SecretBytes& password) = 0;
  // Creates what is missing (sources, cloud backends, repository keys);
  // never overwrites a stored key.
  virtual base::Result<ConfigRestoreResult> RestoreConfigSnapshot(const base::Context& ctx,
                                                                  const ConfigSnapshot& snapshot,
                                                                  const std::optional<ConfigVault>& vault) = 0;
};

}  // namespace tarnel::crossrepo
