// The backup service: the one object through which every backup of the
// server is asked for and carried out. It prepares a source (checks, pause
// rules, slot reservation, virtual-source pre-steps), runs it under a
// concurrency slot with a session, runs the engine into every local
// repository under that repository's operation lock, records the outcome
// (snapshot rows, source statistics, activity log, session end, events) and
// hands remote repositories to the upload seam.
//
// Collaborators marked optional may be null; the service then skips what
// needs them. Every operation may be called from any task at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/database/database.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/retention/op_locks.h"
#include "pkg/domain/retention/service.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/sync/service.h"
#include "pkg/domain/sync/sync.h"
#include "pkg/domain/vault/vault.h"

namespace ombrel::ratelimit {
class Limiter;
}
namespace ombrel::simple {
class Manifest;
}

namespace tarnel::services {

// Fills a Notion source's export folder (the Notion service).
using VirtualSourceSyncer = backup::VirtualSourceSyncer;

// A one-shot latch, open once closed: the run closes it when it has
// recorded the snapshot targets of the remote repositories, or ended
// without recording them, whichever way it ended.
using TargetsLatch = std::shared_ptr<base::Channel<int>>;

// What the upload to remote repositories gets from a run that wrote at
// least one local repository. The upload waits for TargetsRecorded before
// its first status write, so that a fast outcome is not overwritten by the
// run's own "syncing" record.
struct RemoteUploadJob {
  source::Source Source;
  std::shared_ptr<const ombrel::simple::Manifest> PrimaryManifest;
  std::string PrimaryLocalRepo;
  base::SecretBytes PrimaryLocalKey;  // empty for an unencrypted repository
  std::string SessionID;
  std::vector<std::string> RemoteRepos;
  TargetsLatch TargetsRecorded;
};
// Runs in a task of its own, counted by the service's Close.
using RemoteUploader = std::function<void(const base::Context& ctx, const RemoteUploadJob& job)>;

struct BackupServiceDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<event::Bus> Events;
  std::shared_ptr<config::LogService> LogService;
  std::shared_ptr<session::Service> SessionService;   // optional
  std::shared_ptr<config::SettingsService> Settings;  // optional
  std::string DataDir;
  std::string DeviceID;
  std::shared_ptr<vault::KeyStore> KeyStore;                     // optional
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;          // optional
  std::shared_ptr<repository::RepositoryRepo> RepositoryRepo;    // optional
  std::shared_ptr<retention::Service> RetentionService;          // optional
  std::shared_ptr<retention::RepoOpLocker> RepoOpLocks;          // optional
  std::shared_ptr<sync::PendingSyncRepo> PendingSyncRepo;        // optional
  std::shared_ptr<sync::Service> SyncService;                    // optional
  std::shared_ptr<snapshot::PinRepo> PinRepo;                    // optional
  std::shared_ptr<snapshot::SnapshotNoteRepo> NoteRepo;          // optional
  std::shared_ptr<VirtualSourceSyncer> VirtualSyncer;            // optional
  std::shared_ptr<backup::DatabaseDumper> DBService;             // optional
  std::shared_ptr<database::DBRepo> DBRepo;                      // optional
  std::shared_ptr<backup::Indexer> Indexer;                      // optional
  std::shared_ptr<ombrel::ratelimit::Limiter> DiskWriteLimiter;  // optional
  std::shared_ptr<backup::MemoryGuard> MemoryGuard;              // optional
  // Writes each finished run's hand-off file for the indexer; optional.
  backup::WriteOMBRELManifestFunc HandoffWriter;
  RemoteUploader Uploader;             // optional
  std::shared_ptr<base::Clock> Clock;  // null: the system clock
};

class BackupService : public backup::Service, public backup::ConcurrencyReporter {
 public:
  // Clamped to 2..8; waiting backups see the new limit at once.
  virtual void ResizeConcurrency(int n) = 0;
};

std::shared_ptr<BackupService> NewBackupService(BackupServiceDeps deps);

// "%d B" below 1024, else "%.1f KB" ... "EB".
std::string formatByteSize(int64_t n);
// "0s", "999ms", "59s", "1m 0s", "1h 0m".
std::string formatDurationMs(int64_t ms);

}  // namespace tarnel::services
