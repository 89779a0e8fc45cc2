// The cross-repository guard: for every source that backs up into two or
// more repositories it keeps, inside each of them, copies of the manifests
// that the source's other repositories hold, thins those copies to hourly
// and daily buckets, puts lost manifests back from a sibling's verified
// copy, raises alerts when a repository lost too much for that, and keeps a
// plain configuration snapshot and a password-sealed configuration vault in
// every repository.
//
// Inside a repository (keys relative to the repository, "/" separated):
//   .tarnel-backup/cross-repo/source-<id>/<tag>/<manifest name>[.sha256]
//   .tarnel-backup/cross-repo/config-snapshot.json[.prev]
//   .tarnel-backup/cross-repo/config-vault.dat[.prev]
// where <tag> names the repository the copy comes from (repoTag). Local
// files are written atomically with mode 0600, the cross-repo folders 0700.
// Only local folders and cloud:// repositories take part; every other
// remote path is neither read nor written.
//
// The guard has no task of its own. Every operation may be called from
// several tasks at once: the settings and the alert list are kept under the
// guard's lock, runs are not serialised (copies are only created when absent
// or damaged and only removed by the thinning), and recovery writes into a
// repository's manifest folder only under the repository's operation lock
// and a backup lease.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/crossrepo/crossrepo.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"

namespace ombrel::crypto {
class AESEncryptor;
}  // namespace ombrel::crypto

namespace tarnel::safety {

class repoStore;

// The guard's collaborators. Absent ones switch off what needs them: without
// the cloud backend store or the factory every cloud:// repository is
// skipped; without the configuration store no snapshot is written and no
// vault can be built; without the key store the vault holds no keys and the
// restore puts none back; without the retention service recovery writes
// nothing (it cannot take the repository's operation lock).
struct CrossRepoGuardDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;  // held for the owner
  std::shared_ptr<repository::CloudBackendRepo> CloudBackendRepo;
  std::shared_ptr<cloud::BackendFactory> BackendFactory;
  std::shared_ptr<config::ConfigRepo> ConfigRepo;
  std::shared_ptr<vault::KeyStore> KeyStore;
  std::shared_ptr<ombrel::crypto::AESEncryptor> Encryptor;  // held for the owner
  std::shared_ptr<retention::Service> Retention;
  std::string DeviceID;  // this installation, for its leases
  // The alerts file lives here; empty keeps the alerts in memory only.
  std::string DataDir;
  // The stored settings; none means the defaults (enabled, 48, 30, 10, 50).
  std::optional<config::CrossRepoBackupConfig> Config;
  // The selection's now, the alerts' times and the leases' times.
  std::shared_ptr<base::Clock> Clock = base::SystemClock();
  // How long recovery waits for the repository's operation lock and for
  // collections of other processes to end.
  base::Duration LockWait = std::chrono::minutes(5);
};

class CrossRepoGuard final : public crossrepo::Guard {
 public:
  // Loads the alerts file of the data directory.
  explicit CrossRepoGuard(CrossRepoGuardDeps deps);
  ~CrossRepoGuard() override;

  // crossrepo::Guard.
  void SetConfig(bool enabled, int64_t hourly_keep, int64_t daily_keep, int64_t auto_recover_max,
                 int64_t auto_recover_pct) override;
  std::vector<crossrepo::Alert> GetAlerts() override;
  void ClearAlerts() override;
  crossrepo::GuardResult RecoverAll(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                    const std::vector<std::string>& names) override;
  crossrepo::GuardResult Replicate(const base::Context& ctx) override;
  // The password must pass auth::weakPasswordReason (its text is the error).
  base::Result<int64_t> WriteVaultSnapshot(const base::Context& ctx, const base::SecretBytes& password) override;
  base::Result<crossrepo::ConfigSnapshot> ReadConfigSnapshot(const base::Context& ctx,
                                                             const std::string& repo_path) override;
  base::Result<crossrepo::ConfigVault> ReadConfigVault(const base::Context& ctx, const std::string& repo_path,
                                                       const base::SecretBytes& password) override;
  // Without a vault the snapshot is not trusted (anyone who can write into a
  // repository can plant one): its sources are created disabled with only
  // their local repository paths, and no cloud backend is created. With a
  // vault the sources and backends come from the vault's own snapshot; a
  // backend counts as present only when a stored one is the same backend
  // (credentials included), else it is created and the paths re-pointed.
  // Existing sources, backends and keys are never changed.
  base::Result<crossrepo::ConfigRestoreResult> RestoreConfigSnapshot(
      const base::Context& ctx, const crossrepo::ConfigSnapshot& snapshot,
      const std::optional<crossrepo::ConfigVault>& vault) override;

  // The settings as they stand.
  config::CrossRepoBackupConfig GetConfig();
  // Automatic recovery: restores the missing names from the first other
  // repository of the source while their number stays within
  // min(total * pct / 100, max); above that raises an alert and restores
  // nothing.
  crossrepo::GuardResult RecoverMissing(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                        const std::vector<std::string>& missing, int64_t total);

 private:
  int64_t replicateSource(const base::Context& ctx, const source::Source& s, const config::CrossRepoBackupConfig& c);
  int64_t cleanRemote(const base::Context& ctx, const std::vector<source::Source>& sources,
                      const config::CrossRepoBackupConfig& c);
  int64_t cleanRemoteRepo(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                          const config::CrossRepoBackupConfig& c);
  int64_t recoverFromOrigins(const base::Context& ctx, int64_t source_id, const std::string& dest,
                             const std::vector<std::string>& origins, const std::vector<std::string>& names);
  int64_t recoverSingleFromRepo(const base::Context& ctx, repoStore& origin, repoStore& dest, int64_t source_id,
                                const std::string& cloud_id, const std::string& dest_tag, const std::string& name);
  int64_t writeManifestToDestRepo(const base::Context& ctx, repoStore& dest, const std::string& cloud_id,
                                  const std::string& name, int64_t source_id, base::ByteView data,
                                  const std::string& dest_tag);
  void replicateConfigSnapshot(const base::Context& ctx, const std::vector<source::Source>& sources);
  std::optional<crossrepo::ConfigSnapshot> buildConfigSnapshot(const base::Context& ctx);
  base::Result<base::Bytes> buildVaultSnapshot(const base::Context& ctx, const base::SecretBytes& password);
  bool writeConfigSnapshotToRepo(const base::Context& ctx, const std::string& repo_path, base::ByteView data,
                                 const std::string& file_name);
  base::Result<base::Bytes> readCrossRepoFile(const base::Context& ctx, const std::string& repo_path,
                                              const std::string& file_name);
  std::unique_ptr<repoStore> openStore(const std::string& repo_path);
  std::vector<std::string> distinctRepoPaths(const base::Context& ctx, const std::vector<source::Source>& sources);
  void saveAlerts(const std::vector<crossrepo::Alert>& alerts);
  void loadAlerts();
  std::string alertsPath() const;

  CrossRepoGuardDeps d_;
  std::shared_mutex mu_;  // guards config_ and alerts_
  config::CrossRepoBackupConfig config_;
  std::vector<crossrepo::Alert> alerts_;
};

std::shared_ptr<CrossRepoGuard> NewCrossRepoGuard(CrossRepoGuardDeps deps);

// --- Plain functions of their arguments ---

// A manifest name the guard copies or restores: not empty, "." or "..",
// no "/" or "\" and no other path prefix.
bool isSafeManifestName(std::string_view name);
// "cloud-<backend id>" for a remote path (0 for any other remote form or an
// id that is not a number); "local-" and 8 hexadecimal digits of the SHA-256
// of the cleaned path for a local one.
std::string repoTag(std::string_view repo_path);

// One copy seen by the thinning.
struct crossRepoRemoteEntry {
  std::string Name;
  base::Time SnapTime;     // from the name (UTC); zero when it gives none
  base::Time LastModTime;  // local time
};
// The snapshot time a copy's name carries: the engine's
// "<unix seconds>_<device>[...].json.zst", or the older
// "YYYY-MM-DDTHH-MM-SS.ffffff_<text>.json" (UTC). Zero for anything else.
base::Time snapshotTimeOfName(std::string_view name);
// Whether a file of a tag folder is a copy (not a side file, not a hook
// record).
bool isCopyName(std::string_view name);
// The names to keep: the newest of each of the first `hourly` hour buckets
// within `hourly` hours of now, and of each of the first `daily` day buckets
// within `daily` days.
std::vector<std::string> selectGFSKeep(const std::vector<crossRepoRemoteEntry>& entries, int64_t hourly, int64_t daily,
                                       base::Time now);

// The vault record ("QVV1", version 2, salt, nonce, AES-256-GCM of the
// payload under an Argon2id key of the password).
base::Result<base::Bytes> encryptVaultPayload(base::ByteView payload, const base::SecretBytes& password);
// Opens a vault record: its snapshot, each backend's credentials as a stored
// configuration JSON by id, and the keys (entries whose key does not decode
// are left out).
base::Result<crossrepo::ConfigVault> DecryptVaultSnapshot(base::ByteView data, const base::SecretBytes& password);
// The opened payload's JSON as DecryptVaultSnapshot reads it ("parse vault
// payload: %w").
base::Result<crossrepo::ConfigVault> decodeVaultPayload(std::string_view payload);
// Re-points "cloud://<old>/..." paths at the mapped ids; other paths stay.
std::vector<std::string> remapCloudRepoPaths(const std::vector<std::string>& paths,
                                             const std::map<int64_t, int64_t>& ids);
// Hexadecimal text of either case to bytes: "invalid hex string length",
// "invalid hex char".
base::Result<base::SecretBytes> hexDecodeString(std::string_view text);

}  // namespace tarnel::safety
