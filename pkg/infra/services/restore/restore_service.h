// The restore service: copies files of one snapshot of a source out of a
// repository into a destination folder, as background tasks that callers
// poll, list and cancel.
//
// A destination file is either left as it was or replaced by verified new
// content: each file is written under a temporary name in its folder
// (created 0600, never through a link), checked against its recorded size
// and SHA-256, given its mode and times, flushed, and renamed over the final
// name (outside mode "overwrite", only where the name is still free); a
// file counts as restored once its folder (and each folder the run created
// on its way, the destination's own parents included) has been flushed
// after its rename. Flushes are gathered: the files and renames of many
// files share one file-system sync, or one sync per folder (RestoreSyncMode).
// Every file operation goes through the destination opened as a confined
// root, so nothing is written outside it whatever the manifest or the
// destination tree holds.
//
// Tasks live in memory for the life of the process. Every method may be
// called from any task. Lock order: a run's progress lock, then the service
// lock; neither is held while blobs are read or backends released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/platform/confined_root.h"

namespace ombrel::simple {
class Manifest;
}

namespace tarnel::services {

// How a restore makes its files and renames durable.
enum class RestoreSyncMode {
  // Rounds of one syncfs each where the destination's file system makes
  // every file durable at a syncfs; elsewhere kPerFile.
  kAuto,
  // The fsync of each file, and group commits of each folder's fsync.
  kPerFile,
};

struct RestoreServiceDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  // The registered repositories and the server's data folder: a task whose
  // destination lies in one of them (or in a source's repository) is
  // refused when started (restore::ErrDestinationRefused). Either may be
  // empty.
  std::shared_ptr<repository::RepositoryRepo> RepositoryRepo;
  // The server's data folder also holds the local copy of the remote
  // repositories' manifests.
  std::string DataDir;
  // The snapshots' targets: the manifest a cloud or peer repository holds
  // of a snapshot. Absent: a remote repository's manifests are listed.
  std::shared_ptr<snapshot::SnapshotTargetRepo> SnapshotTargetRepo;
  // Where tasks read blobs: local blob files and, through the helper's
  // backend opener, remote repositories, each task holding its backends
  // until it ends. Set its key store and encryptor to read encrypted
  // repositories.
  std::shared_ptr<restoreHelper> Blobs;
  std::shared_ptr<base::Clock> Clock;  // nullptr: the system clock
  // kWalkOnly forces the link-refusing walk in place of openat2.
  platform::ConfineMode Confine = platform::ConfineMode::kAuto;
  RestoreSyncMode Sync = RestoreSyncMode::kAuto;
  // The fsync of a folder outside the destination root: the parents of the
  // folders a task made for its destination. nullptr: the real fsync.
  std::function<base::Status(const std::string& dir)> SyncFolder;
  // File workers per task, each reading, decoding, checking and writing
  // one file at a time; 0: 4, or 2 on a single processor. Written files are
  // flushed and renamed by the task's flush threads meanwhile.
  int Workers = 0;
  // The bytes of blobs one task holds in memory at once, records and
  // plaintext, shared by every file of the task and the read-ahead of its
  // large files; 0: 64 MiB. A blob larger than the budget is read alone.
  int64_t MemoryBudget = 0;
};

class RestoreService final : public restore::Service, public std::enable_shared_from_this<RestoreService> {
 public:
  explicit RestoreService(RestoreServiceDeps deps);

  void CancelAll(const base::Context& ctx) override;
  base::Status CancelTask(const base::Context& ctx, const std::string& id) override;
  base::Result<restore::RestoreTask> GetProgress(const base::Context& ctx, const std::string& id) override;
  base::Result<std::vector<restore::RestoreTask>> ListTasks(const base::Context& ctx) override;
  base::Result<restore::RestoreTask> StartTask(const base::Context& ctx, const restore::RestoreRequest& req) override;

 private:
  struct Progress;
  struct StagedFile;
  class WriteRun;
  // Refuses a destination in the data folder or in a repository folder.
  base::Status checkDestination(const base::Context& ctx, const restore::RestoreRequest& req);
  void executeRestore(const base::Context& ctx, const std::string& id, restore::RestoreRequest req);
  void executeOMBRELRestore(const base::Context& ctx, const std::string& id, const ombrel::simple::Manifest& m,
                            const std::string& repo, const restore::RestoreRequest& req);
  // The snapshot's manifest in one repository, for task id (which holds
  // the backend of a remote one).
  base::Result<std::shared_ptr<ombrel::simple::Manifest>> findOMBRELManifest(const base::Context& ctx,
                                                                             const std::string& id, int64_t source_id,
                                                                             int64_t snapshot_time,
                                                                             const std::string& repo);
  // The manifest key the snapshot's target in repo records ("" when none
  // is recorded).
  std::string targetManifestKey(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                const std::string& repo);
  // A cloud or peer repository's own manifest of the snapshot: the one its
  // target records, from the local copy of the remote manifests when that
  // holds it, else read from the repository; never another snapshot's.
  base::Result<std::shared_ptr<ombrel::simple::Manifest>> findRemoteManifest(const base::Context& ctx,
                                                                             const std::string& id,
                                                                             const std::string& cloudID,
                                                                             int64_t source_id, int64_t snapshot_time,
                                                                             const std::string& repo);
  void restoreFilesConcurrent(const base::Context& ctx, const std::string& id,
                              const std::vector<restore::FileToRestore>& files, const std::string& repo,
                              const platform::ConfinedRoot& root);
  // One file read, checked and written under its temporary name, ready for
  // its flush and rename (the pool's later stage).
  base::Result<std::unique_ptr<StagedFile>> restoreFile(const base::Context& ctx, const std::string& id,
                                                        const std::string& repo, WriteRun& run,
                                                        const restore::FileToRestore& f);
  // The checked plaintext of one blob, read on behalf of task id into blob
  // (spare is working space; both are reused as they are).
  base::Status readBlob(const base::Context& ctx, const std::string& id, const std::string& repo,
                        const std::string& hash, base::Bytes& blob, base::Bytes& spare);
  void publish(const std::string& id, Progress& p, const std::string& rel);
  // Ends the task as failed with the message and the error's kind.
  void failTask(const std::string& id, const std::string& message, std::string_view kind);
  void failTask(const std::string& id, const std::string& message, const base::Error& cause);
  // The run's last step: the final status (unless cancelled), FinishedAt,
  // its error kind, and the release of what the task holds.
  void finishTask(const std::string& id, std::optional<std::string> failure, std::string_view kind = {});
  void cancelLocked(const std::string& id);
  int64_t nowMicro() const;

  RestoreServiceDeps d_;
  std::mutex mu_;
  std::map<std::string, restore::RestoreTask> tasks_;
  std::map<std::string, base::CancelFunc> cancels_;
};

std::shared_ptr<RestoreService> NewRestoreService(RestoreServiceDeps deps);

// Selection: the files of the manifest the request restores under dest,
// checked for containment and, outside mode "overwrite", for a free
// destination (queried through root). `kept`, when given, receives the
// number of selected files left out because their destination exists.
std::vector<restore::FileToRestore> selectFilesToRestore(const ombrel::simple::Manifest& m, const std::string& dest,
                                                         const restore::RestoreRequest& req,
                                                         const platform::ConfinedRoot& root, int64_t* kept = nullptr);
// The folders of the manifest the request restores (each folder the
// manifest records, empty ones included), relative to dest, picked as the
// files are and checked for containment; the root itself is left out.
std::vector<std::string> selectFoldersToRestore(const ombrel::simple::Manifest& m, const std::string& dest,
                                                const restore::RestoreRequest& req);
// True when the path has a ".." element, split at "/" or at "\".
bool isTraversalPath(std::string_view path);
// Lexical containment of path in root (both cleaned absolute paths).
bool isPathInside(const std::string& path, const std::string& root);
// The repository folder a manifest path lies in ("" when none).
std::string repoPathFromManifestPath(const std::string& manifest_path);

}  // namespace tarnel::services
