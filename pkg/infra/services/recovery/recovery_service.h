// The recovery service: rebuilds sources, repository records, keys,
// snapshot records, pins and notes from a repository written by an earlier
// installation, one background task per repository path, and finds
// repositories on the local file systems.
//
// A recovery reads every manifest of the repository once and keeps only its
// header (source, ids, time, statistics, file name), never its file lists,
// so a repository of many large snapshots recovers in bounded memory. With a
// password and no stored key, the repository's key is stored before the
// manifests are read, so an encrypted repository recovers in one run.
//
// Thread safety: every method may be called from any task at once. `mu`
// guards the registries and every progress record; it is never held while
// a store, the engine or a backend is called. The destructor cancels the
// running recoveries and waits for their tasks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/recovery/recovery.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/vault/vault.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/platform/volume.h"

namespace tarnel::services {

struct RecoveryServiceDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;
  std::shared_ptr<snapshot::SnapshotTargetRepo> SnapshotTargetRepo;
  std::shared_ptr<repository::CloudBackendRepo> CloudBackendRepo;  // may be empty
  std::shared_ptr<repository::RepositoryRepo> RepoRepo;            // may be empty
  std::shared_ptr<snapshot::PinRepo> PinRepo;                      // may be empty
  std::shared_ptr<snapshot::SnapshotNoteRepo> NoteRepo;            // may be empty
  std::shared_ptr<vault::KeyStore> KeyStore;                       // may be empty
  std::shared_ptr<ombrel::crypto::AESEncryptor> Encryptor;         // may be empty
  std::shared_ptr<cloud::BackendFactory> Factory;                  // absent: cloud recoveries fail
  std::string DataDir;
  // The mount table DetectLocalRepos reads; platform::ReadMountTable when
  // empty.
  std::function<base::Result<std::vector<platform::MountEntry>>()> MountTable;
  // The user's home folder; $HOME (else the password database) when empty.
  std::string HomeDir;
  // Test seam: called in the task before each snapshot is recovered, with
  // the manifest's timestamp text (null in production).
  std::function<void(const std::string& timestamp)> BeforeSnapshot;
  // Test seam: called when a recovery task has ended, with its path.
  std::function<void(const std::string& repo_path)> AfterTask;
  // The time of progress records and of the records a recovery creates;
  // null: the system clock.
  std::shared_ptr<base::Clock> Clock = base::SystemClock();
};

// What a recovery keeps of one manifest.
struct recoveryManifest {
  int64_t SourceID = 0;
  std::string CloudID;
  std::string SourceName;
  std::string SourcePath;
  std::string Timestamp;
  std::string DeviceID;
  ombrel::simple::ManifestStats Stats;
  std::string FileName;  // the manifest file's last path element
};

struct sourceGroupKey {
  std::string path;
  std::string name;
  auto operator<=>(const sourceGroupKey&) const = default;
};
using sourceGroups = std::map<sourceGroupKey, std::vector<recoveryManifest>>;

// The manifest's `timestamp` in microseconds; 0 when it does not parse.
int64_t manifestTimestampMicro(const std::string& timestamp);

// The 32-byte master key of a key file, in any format the one key-file
// reader opens (QEK1, QEK2, legacy JSON).
base::Result<base::SecretBytes> decryptRepoKey(base::ByteView data, std::string_view password);

class recoveryService : public recovery::Service {
 public:
  explicit recoveryService(RecoveryServiceDeps deps);
  ~recoveryService() override;

  base::Status StartRecovery(const base::Context& ctx, const recovery::RecoveryRequest& req) override;
  base::Status CancelRecovery(const base::Context& ctx, const std::string& repo_path) override;
  base::Result<recovery::RecoveryProgress> GetRecoveryProgress(const base::Context& ctx,
                                                               const std::string& repo_path) override;
  std::vector<recovery::DetectedRepo> DetectLocalRepos(const base::Context& ctx) override;
  std::optional<recovery::IndexRebuildProgress> GetIndexRebuildProgress(const base::Context& ctx, int64_t source_id,
                                                                        int64_t snapshot_time,
                                                                        const std::string& repo_path) override;
  std::optional<recovery::RebuildAllProgress> GetRebuildAllProgress(const base::Context& ctx,
                                                                    int64_t source_id) override;
  std::vector<recovery::IndexRebuildProgress> ListActiveIndexRebuilds(const base::Context& ctx,
                                                                      int64_t source_id) override;

 private:
  struct task;

  // recovery_service.cpp
  void scanPathForRepo(const std::string& path, std::set<std::string>& seen,
                       std::vector<recovery::DetectedRepo>& out) const;
  void runRecovery(const std::shared_ptr<task>& t);
  void runCloudRecovery(const std::shared_ptr<task>& t);
  base::Result<sourceGroups> loadLocalManifestGroups(const std::shared_ptr<task>& t);
  base::Result<sourceGroups> loadCloudManifestGroups(const std::shared_ptr<task>& t, cloud::Backend& backend);
  base::Result<ombrel::simple::Manifest> resolveOMBRELManifestData(const base::Context& ctx, base::ByteView payload,
                                                                   const std::string& repo_path) const;
  void runRecoveryFromSourceGroups(const std::shared_ptr<task>& t, const sourceGroups& groups, cloud::Backend* backend);
  bool processManifestSnapshots(const std::shared_ptr<task>& t, const source::Source& src,
                                const std::vector<recoveryManifest>& group, const recoveryManifest** newest);
  base::Status recoverOMBRELSnapshot(const base::Context& ctx, const std::string& repo_path, const source::Source& src,
                                     const recoveryManifest& m);
  void addWarning(const std::shared_ptr<task>& t, std::string text);
  void failProgress(const std::shared_ptr<task>& t, const std::string& text);
  void completeProgress(const std::shared_ptr<task>& t);
  void endTask(const std::shared_ptr<task>& t);

  // recovery_service_sources.cpp
  base::Result<source::Source> recoverSource(const base::Context& ctx, const std::string& path, const std::string& name,
                                             const recoveryManifest* newest);
  base::Status ensureRepoPath(const base::Context& ctx, int64_t source_id, const std::string& repo_path);
  void ensureRepoRecord(const base::Context& ctx, const std::string& repo_path, cloud::Backend* backend);
  void tryUnlock(const base::Context& ctx, const std::string& repo_path, const std::string& password);
  base::Result<base::Bytes> readCloudKeyFileForUnlock(const base::Context& ctx, const std::string& repo_path);
  void restoreSourceRegistryMetadata(const base::Context& ctx, const source::Source& src, const std::string& repo_path);

  RecoveryServiceDeps d_;
  restoreHelper helper_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<recovery::RecoveryProgress>> progresses_;
  std::map<std::string, std::shared_ptr<task>> cancels_;
  std::map<std::string, recovery::IndexRebuildProgress> indexRebuilds_;
  std::map<int64_t, recovery::RebuildAllProgress> rebuildAllProgresses_;
  base::WaitGroup tasks_;
};

std::shared_ptr<recoveryService> NewRecoveryService(RecoveryServiceDeps deps);

}  // namespace tarnel::services
