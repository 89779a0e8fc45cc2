// The repository service: the registry of repositories under their path
// keys, adding and connecting local, cloud and peer repositories, their
// contents, their keys with the portable forms of a key, keeping sources and
// repositories consistent, and the start-up repairs of stored paths.
//
// The service keeps no cache: every answer comes from the stores, the file
// system or the remote backend at the time of the call. All methods may be
// called from any task at once; adds of one repository path are serialised
// by a per-path lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/peer/peer.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"

namespace tarnel::sqlite {
class DB;
}

namespace tarnel::services {

struct RepositoryServiceDeps {
  std::shared_ptr<repository::RepositoryRepo> Repo;
  std::shared_ptr<repository::CloudBackendRepo> CloudRepo;  // may be empty
  std::shared_ptr<vault::KeyStore> KeyStore;                // may be empty
  std::shared_ptr<source::SourceRepo> SourceRepo;           // may be empty
  std::shared_ptr<peer::PeerRepo> PeerRepo;                 // may be empty
  std::shared_ptr<sqlite::DB> DB;                           // may be empty
  std::shared_ptr<cloud::BackendFactory> Factory;           // absent: cloud repositories cannot be opened
  std::string DataDir;                                      // cache folders of cloud backends
  // The time of the records and configuration files it writes; null: the
  // system clock.
  std::shared_ptr<base::Clock> Clock = base::SystemClock();
};

// The one reader of key-file bytes: "{" starts a legacy JSON key file (its
// stored key must equal the key derived from the password); anything else
// goes to the engine's QEK1/QEK2 reader.
base::Result<base::SecretBytes> unlockKeyFileData(base::ByteView data, std::string_view password);

// The record type of a cloud repository on a backend of this type: "webdav",
// "dropbox", "onedrive" and "googledrive" keep theirs, every other type
// (SFTP among them) is recorded as "s3".
std::string RecordTypeFor(const std::string& backend_type);

// The cloud view a new cloud record carries: its backend id and base path.
repository::CloudConfig cloudView(int64_t backend_id, const std::string& base_path);

// 32 characters from a-z, A-Z, 0-9 and "!@#$%^&*", each drawn uniformly.
base::Result<std::string> generateRandomPassword();

class repositoryService : public repository::Service {
 public:
  explicit repositoryService(RepositoryServiceDeps deps);

  base::Result<std::vector<repository::Repository>> List(const base::Context& ctx) override;
  base::Result<repository::Repository> GetByPath(const base::Context& ctx, const std::string& path) override;
  base::Result<bool> IsEncrypted(const base::Context& ctx, const std::string& path) override;
  base::Result<repository::RepoStatus> GetStatus(const base::Context& ctx, const std::string& path) override;
  base::Result<repository::RepoScanResult> ScanRepoInfo(const base::Context& ctx, const std::string& path) override;
  std::vector<repository::DriveCandidate> GetDriveCandidates(const base::Context& ctx) override;
  base::Status Remove(const base::Context& ctx, const std::string& path) override;
  base::Status Rename(const base::Context& ctx, const std::string& path, const std::string& name) override;
  base::Status MarkReachable(const base::Context& ctx, const std::string& path) override;
  void SetSourceRepo(std::shared_ptr<source::SourceRepo> repo) override;

  base::Result<repository::Repository> AddLocal(const base::Context& ctx, const std::string& path,
                                                const std::string& password, bool encrypt) override;
  base::Result<repository::Repository> AddCloud(const base::Context& ctx, int64_t backend_id,
                                                const std::string& base_path, const std::string& password,
                                                bool encrypt) override;
  base::Result<repository::Repository> AddPeer(const base::Context& ctx, const std::string& path,
                                               const std::string& display_name, const std::string& password,
                                               bool encrypt) override;
  base::Result<repository::ConnectResult> ConnectToRepository(const base::Context& ctx, const std::string& path,
                                                              const std::string& password,
                                                              const std::string& recovery_code) override;

  base::Result<std::vector<repository::ManifestSnapshot>> ListManifestSnapshots(const base::Context& ctx,
                                                                                const std::string& path,
                                                                                int64_t source_id) override;
  base::Result<base::Bytes> ReadBlob(const base::Context& ctx, const std::string& path,
                                     const std::string& hash) override;
  base::Result<repository::CompressionStats> GetCompressionStats(const base::Context& ctx,
                                                                 const std::string& path) override;

  base::Status AutoRegisterFromSources(const base::Context& ctx) override;
  std::vector<repository::AutoExcludedSource> QueryAutoExcludedSources(const base::Context& ctx,
                                                                       const std::string& path) override;

  base::Status Unlock(const base::Context& ctx, const std::string& path, const std::string& password) override;
  base::Result<std::string> KeyProtection(const base::Context& ctx, const std::string& path) override;
  base::Status MigrateLegacyKey(const base::Context& ctx, const std::string& path,
                                const std::string& password) override;
  base::Status ChangePassword(const base::Context& ctx, const std::string& path, const std::string& old_password,
                              const std::string& new_password) override;
  base::Result<repository::Repository> CreateEncrypted(const base::Context& ctx, const std::string& path,
                                                       const std::string& password) override;
  base::Result<repository::KeyExportData> ExportKey(const base::Context& ctx, const std::string& path,
                                                    const std::string& password) override;
  base::Result<std::string> ImportKey(const base::Context& ctx, const std::string& path, const std::string& password,
                                      const std::string& salt, const std::string& data,
                                      const std::string& key_hash) override;
  base::Result<std::string> ExportRecoveryCode(const base::Context& ctx, const std::string& path,
                                               const std::string& password) override;
  base::Status ImportRecoveryCode(const base::Context& ctx, const std::string& path, const std::string& code,
                                  const std::string& password) override;

  // Start-up repairs, run by AutoRegisterFromSources in this order.
  void backfillCloudDisplayNames(const base::Context& ctx);
  void normalizeMalformedRepoPaths(const base::Context& ctx);
  void restorePollutedPeerPaths(const base::Context& ctx);
  void normalizeSnapshotTargetPaths(const base::Context& ctx);
  void normalizeVaultKeys(const base::Context& ctx);

 private:
  int64_t nowMicros() const { return d_.Clock->Now().UnixMicro(); }
  std::shared_ptr<source::SourceRepo> sources() const;
  std::shared_ptr<std::mutex> addLock(const std::string& key);
  base::Result<std::optional<repository::Repository>> lookup(const base::Context& ctx, const std::string& path);
  bool hasKey(const base::Context& ctx, const std::string& lookup_path);
  base::Result<std::shared_ptr<cloud::Backend>> openCloud(const base::Context& ctx, int64_t backend_id,
                                                          const std::string& base_path);
  bool checkCloudEncrypted(const base::Context& ctx, const std::string& cloud_path);
  base::Result<bool> probePeerRepoKey(const base::Context& ctx, const std::string& peer_path);
  std::string resolveCloudRepoType(const base::Context& ctx, const std::string& cloud_path);
  void populateCloudInfo(const base::Context& ctx, repository::Repository* r);
  void autoExcludeRepoFromExistingSources(const base::Context& ctx, const std::string& path);
  // Refuses (ErrInvalidRepository) a local path that is not an absolute
  // existing folder, holds a NUL, is "/", lies in a system folder or in the
  // server's data folder, or is a source's own folder.
  base::Status checkLocalRepoPath(const base::Context& ctx, const std::string& path);
  static base::Error alreadyRegistered(const repository::Repository& existing);
  // Removes the record a connect made and answers the connect's failure.
  base::Error forgetFailedConnect(const base::Context& ctx, const std::string& record_path, base::Error cause);
  base::Status createCloudKeyFile(const base::Context& ctx, cloud::Backend& backend, const std::string& password,
                                  const std::string& repo_path);
  base::Result<base::Bytes> readRemoteKeyFile(const base::Context& ctx, const std::string& path);
  base::Status checkImportedKey(const base::Context& ctx, const std::string& path, const std::string& lookup,
                                base::ByteView key, const std::string& password);
  base::Result<repository::ConnectResult> connectLocal(const base::Context& ctx, const std::string& path,
                                                       const std::string& password, const std::string& code);
  base::Result<repository::ConnectResult> connectPeer(const base::Context& ctx, const std::string& path,
                                                      const std::string& password, const std::string& code);
  base::Result<repository::ConnectResult> connectCloud(const base::Context& ctx, const std::string& path,
                                                       const std::string& password, const std::string& code);
  repository::ConnectResult result(const base::Context& ctx, const std::string& record_path,
                                   const std::string& status_path, bool recovered);

  RepositoryServiceDeps d_;
  mutable std::mutex sourceMu_;
  std::mutex addMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> addLocks_;
};

std::shared_ptr<repositoryService> NewRepositoryService(RepositoryServiceDeps deps);

}  // namespace tarnel::services
