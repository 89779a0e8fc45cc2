// The composition root's record: one per process, holding every repository,
// service, background worker, limiter and callback of the server. The API
// server keeps a pointer to it and every handler reaches the services
// through it.
//
// The record is filled in three stages: the repositories when the container
// is made, the core services before the API server starts, and the
// background workers by the deferred start while requests are already being
// served. Fields of the last stage are `Late<T>`: a reader sees either an
// empty field or a finished object, never a half-built one, and must treat
// an empty field as "not available". Fields of the first two stages are
// written before any other task reads the container and never change after.
//
// Every type is only declared here so that the record can be included
// anywhere without pulling in the services; code that calls a field includes
// that service's own header. A field whose service is not built in this
// program stays empty, and its callers answer as for an absent service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::compress {
class Compressor;
}
namespace ombrel::crypto {
class AESEncryptor;
}
namespace ombrel::ratelimit {
class Limiter;
}
namespace ombrel::simple {
struct SourceRegistry;
}

namespace tarnel {
namespace sqlite {
class DB;
}
namespace auth {
class RevokedSessionRepo;
class LoginAuditRepo;
}  // namespace auth
namespace event {
class Bus;
}
namespace source {
class SourceRepo;
class Service;
class RepoImportService;
}  // namespace source
namespace snapshot {
class SnapshotRepo;
class SnapshotTargetRepo;
class PinRepo;
class SnapshotNoteRepo;
class BlobRefRepo;
class Service;
class SourceRegistryUpdater;
}  // namespace snapshot
namespace repository {
class RepositoryRepo;
class CloudBackendRepo;
class Service;
}  // namespace repository
namespace config {
class ConfigRepo;
class ConfigVaultTargetRepo;
class ConfigVaultRunRepo;
class SettingsService;
class LogService;
class DeleteAuditService;
}  // namespace config
namespace sync {
class SyncJobRepo;
class PendingSyncRepo;
class Service;
}  // namespace sync
namespace vault {
class KeyStore;
}
namespace database {
class DBRepo;
class Service;
}  // namespace database
namespace backup {
class Service;
}
namespace restore {
class Service;
}
namespace schedule {
class Service;
class WatchServiceQuerier;
}  // namespace schedule
namespace retention {
class Service;
class RepoOpLocker;
class SafetyParamsSetter;
}  // namespace retention
namespace cloud {
class Service;
class BackendFactory;
}  // namespace cloud
namespace notify {
class Service;
}
namespace mount {
class Service;
class SlotTable;
}  // namespace mount
namespace ai {
class Service;
}
namespace verification {
class Service;
}
namespace compliance {
class Service;
}
namespace peer {
class PeerService;
class PeerServer;
class Discovery;
class PeerRepo;
class DeviceStore;
class ReceiveRepoRepo;
class SyncSessionRepo;
class InviteCodeRepo;
}  // namespace peer
namespace oversight {
class Service;
}
namespace patrol {
class Service;
}
namespace crossrepo {
class Guard;
}
namespace recovery {
class Service;
}
namespace session {
class Service;
}
namespace staging {
class Service;
}
namespace plugin {
class Manager;
}
namespace maintenance {
class Scheduler;
}
namespace telemetry {
class Service;
}
namespace notion {
class NotionService;
}
namespace safety {
class IndexerService;
class PatrolService;
class AnomalyGuard;
class DrillService;
class ProcessMemoryGuard;
class PreviewCache;
}  // namespace safety
}  // namespace tarnel

namespace tarnel::app {

// Small interfaces of the container's own. NoteSyncer and Inviter are
// declared with the services they wrap.
class NoteSyncer;
class Inviter;

// What shutdown needs of the health monitor and of the volume service.
class HealthStopper {
 public:
  virtual ~HealthStopper() = default;
  virtual void Stop() = 0;
};
class VolumeStopper {
 public:
  virtual ~VolumeStopper() = default;
  virtual void Stop() = 0;
};

// A field published by the deferred start while other tasks may already
// read it.
template <class T>
class Late {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

struct Container {
  std::string DataDir;
  std::string DeviceID;
  std::shared_ptr<sqlite::DB> DB;
  std::shared_ptr<event::Bus> Events;
  std::shared_ptr<ombrel::crypto::AESEncryptor> Encryptor;
  std::shared_ptr<ombrel::compress::Compressor> Compressor;

  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;
  std::shared_ptr<snapshot::SnapshotTargetRepo> SnapshotTargetRepo;
  std::shared_ptr<repository::RepositoryRepo> RepositoryRepo;
  std::shared_ptr<repository::CloudBackendRepo> CloudBackendRepo;
  // Builds cloud backends from stored configurations; one per process.
  std::shared_ptr<cloud::BackendFactory> BackendFactory;
  std::shared_ptr<config::ConfigRepo> ConfigRepo;
  std::shared_ptr<sync::SyncJobRepo> SyncJobRepo;
  std::shared_ptr<sync::PendingSyncRepo> PendingSyncRepo;
  std::shared_ptr<snapshot::PinRepo> PinRepo;
  std::shared_ptr<snapshot::SnapshotNoteRepo> SnapshotNoteRepo;
  std::shared_ptr<snapshot::BlobRefRepo> BlobRefRepo;
  std::shared_ptr<config::ConfigVaultTargetRepo> ConfigVaultTargetRepo;
  std::shared_ptr<config::ConfigVaultRunRepo> ConfigVaultRunRepo;
  std::shared_ptr<vault::KeyStore> KeyStore;
  std::shared_ptr<database::DBRepo> DBRepo;
  std::shared_ptr<auth::RevokedSessionRepo> RevokedSessionRepo;
  std::shared_ptr<auth::LoginAuditRepo> LoginAuditRepo;

  std::shared_ptr<database::Service> DBService;
  std::shared_ptr<source::Service> SourceService;
  std::shared_ptr<source::RepoImportService> RepoImportService;
  std::shared_ptr<repository::Service> RepositoryService;
  std::shared_ptr<backup::Service> BackupService;
  std::shared_ptr<snapshot::Service> SnapshotService;
  // The one writer of source registries (the snapshot service, the API and
  // the staging service's note hook call it).
  std::shared_ptr<snapshot::SourceRegistryUpdater> SourceRegistryUpdater;
  std::shared_ptr<restore::Service> RestoreService;
  Late<schedule::Service> ScheduleService;
  std::shared_ptr<retention::Service> RetentionService;
  std::shared_ptr<retention::RepoOpLocker> RepoOpLocks;  // shared by backups and retention
  std::shared_ptr<sync::Service> SyncService;
  std::shared_ptr<cloud::Service> CloudService;
  std::shared_ptr<notify::Service> NotifyService;
  std::shared_ptr<mount::Service> MountService;
  // The mount slot folders, shared by the snapshot and the Notion mounts.
  std::shared_ptr<mount::SlotTable> MountSlots;
  std::shared_ptr<config::SettingsService> SettingsService;
  std::shared_ptr<config::LogService> LogService;
  std::shared_ptr<config::DeleteAuditService> DeleteAuditService;
  std::shared_ptr<ai::Service> AIService;
  std::shared_ptr<ai::Service> DiagnoseService;
  std::shared_ptr<verification::Service> VerificationService;
  std::shared_ptr<compliance::Service> ComplianceService;
  Late<peer::PeerService> PeerService;
  Late<peer::PeerServer> PeerServer;
  Late<peer::Discovery> PeerDiscovery;
  std::shared_ptr<peer::PeerRepo> PeerRepo;
  std::shared_ptr<peer::DeviceStore> PeerDeviceStore;
  std::shared_ptr<peer::ReceiveRepoRepo> ReceiveRepoRepo;
  std::shared_ptr<peer::SyncSessionRepo> SyncSessionRepo;
  std::shared_ptr<peer::InviteCodeRepo> InviteCodeRepo;
  std::shared_ptr<oversight::Service> OversightService;
  std::shared_ptr<recovery::Service> RecoveryService;
  std::shared_ptr<session::Service> SessionService;
  std::shared_ptr<staging::Service> StagingService;
  std::shared_ptr<notion::NotionService> NotionService;
  std::shared_ptr<plugin::Manager> PluginManager;
  std::shared_ptr<safety::IndexerService> IndexerService;
  // The snapshots of hand-off files not indexed yet, laid over the snapshot
  // service's lists; filled by the indexer.
  std::shared_ptr<safety::PreviewCache> PreviewCache;
  // The patrol as the start-up code holds it, to start and stop it; the
  // API reads it through PatrolService.
  Late<safety::PatrolService> PatrolRunner;
  Late<patrol::Service> PatrolService;
  Late<NoteSyncer> NoteSyncService;
  Late<Inviter> InviteService;
  Late<maintenance::Scheduler> MaintenanceScheduler;
  // The maintenance scheduler, as the one that takes the safety parameters
  // of later scheduled collections.
  Late<retention::SafetyParamsSetter> SafetyParamsSetter;
  std::shared_ptr<crossrepo::Guard> CrossRepoGuard;
  Late<safety::AnomalyGuard> AnomalyGuard;
  Late<safety::DrillService> DrillService;
  Late<HealthStopper> HealthMonitor;
  Late<telemetry::Service> TelemetryService;  // empty when the ping is off
  std::shared_ptr<ombrel::ratelimit::Limiter> UploadLimiter;
  std::shared_ptr<ombrel::ratelimit::Limiter> DiskWriteLimiter;
  std::shared_ptr<safety::ProcessMemoryGuard> MemoryGuard;
  Late<schedule::WatchServiceQuerier> WatchService;
  std::function<void()> OnConfigChange;  // writes the configuration mirror now
  std::function<void()> OnSourceChange;  // refreshes the file watches
  // Reads the source registry of a cloud id from the repository at the key
  // prefix ("" or ending in "/") of a stored cloud backend, through the
  // backend factory. Empty in a program without cloud storage.
  std::function<base::Result<ombrel::simple::SourceRegistry>(const base::Context&, int64_t backend_id,
                                                             const std::string& prefix, const std::string& cloud_id)>
      DownloadCloudRegistry;
  Late<VolumeStopper> VolumeService;
};

}  // namespace tarnel::app
