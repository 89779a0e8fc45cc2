// The oversight service: the server's judgement of its own backups. For
// every enabled source it scores backups and retention, for every
// repository of an enabled source garbage collection and blob integrity;
// findings become alerts, kept in memory per category until the next check
// of that category or a user resolves them. The overall answer is cached
// for ten minutes.
//
// Repository verification never runs on a caller's task: the gc check and
// the repair read a per-repository cache of verification results, fresh for
// 24 hours, and a request that finds none queues the path for the one
// background verification task (each path at most once in the queue). Only
// the repository paths of enabled sources are verified or repaired. While
// any backup runs, or a collection or a retention run holds a repository,
// no verification starts.
//
// The repair copies a repository's missing blobs from the other local
// repositories of the sources using it, taking only records the target
// reads as its own: both repositories plain, or both encrypted under one
// master key.
//
// Every method may be called from any task at once. Stop cancels the
// background verification and waits for it; the service then starts no
// further task. Nothing is written to disk but repaired blobs and the
// clean-up log rows of repairs.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/domain/oversight/service.h"
#include "pkg/domain/retention/service.h"

namespace ombrel::crypto {
class AESEncryptor;
}
namespace ombrel::compress {
class Compressor;
}
namespace tarnel::backup {
class Service;
}
namespace tarnel::cloud {
class BackendFactory;
}
namespace tarnel::config {
class LogService;
}
namespace tarnel::peer {
class PeerRepo;
}
namespace tarnel::repository {
class CloudBackendRepo;
}
namespace tarnel::session {
class Service;
}
namespace tarnel::snapshot {
class PinRepo;
class SnapshotRepo;
class SnapshotTargetRepo;
}  // namespace tarnel::snapshot
namespace tarnel::source {
class SourceRepo;
struct Source;
}  // namespace tarnel::source
namespace tarnel::vault {
class KeyStore;
}

namespace tarnel::services {

// How long a verification result is answered, and the overall answer.
inline constexpr base::Duration kVerifyFresh = std::chrono::hours(24);
inline constexpr base::Duration kCheckAllFresh = std::chrono::minutes(10);

// Remote repositories: the paths repository::IsRemotePath names and any
// other path holding "://" (webdavs:// among them). Every other path is a
// local folder.
bool isCloudPath(std::string_view path);

// The entries of a local repository's trash folder; 0 when it has none,
// nothing when the folder exists and cannot be read.
std::optional<int64_t> CountTrashEntries(const std::string& repo);

// The collaborators the service is built with. The session service answers
// the sessions of a source (ListSessions); the clock serves every time the
// service reads and stores (the system clock when null).
struct OversightDeps {
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snapshots;
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets;
  std::shared_ptr<session::Service> sessions;
  std::shared_ptr<snapshot::PinRepo> pins;
  std::shared_ptr<retention::Service> retention;
  std::shared_ptr<config::LogService> logs;
  std::shared_ptr<base::Clock> clock;
};

class oversightService : public oversight::Service {
 public:
  explicit oversightService(OversightDeps deps);
  ~oversightService() override;

  // --- oversight::Service ---
  base::Result<oversight::SystemHealth> CheckAll(const base::Context& ctx) override;
  base::Result<std::vector<oversight::Alert>> GetActiveAlerts(const base::Context& ctx) override;
  base::Result<oversight::BackupHealth> GetBackupHealth(const base::Context& ctx, int64_t source_id) override;
  base::Result<oversight::RetentionHealth> GetRetentionHealth(const base::Context& ctx, int64_t source_id) override;
  // Never fails; a path that no enabled source uses answers a record with
  // "verification" unchecked, starts nothing and reads nothing of it.
  base::Result<oversight::GCHealth> GetGCHealth(const base::Context& ctx, const std::string& repo_path) override;
  // Fails only when the enabled sources cannot be listed (then every hash
  // stays missing) and for a path no enabled source uses.
  base::Result<oversight::RepairResult> RepairMissingBlobs(const base::Context& ctx,
                                                           const std::string& repo_path) override;
  base::Status ResolveAlert(const base::Context& ctx, const std::string& id) override;

  // --- The category checks: the records of every enabled source (or
  // repository path) and their new alerts, which replace the category's
  // stored ones. "list sources: %w" when the sources cannot be listed.
  struct BackupCheck {
    std::vector<oversight::BackupHealth> healths;
    std::vector<oversight::Alert> alerts;
  };
  struct RetentionCheck {
    std::vector<oversight::RetentionHealth> healths;
    std::vector<oversight::Alert> alerts;
  };
  struct GCCheck {
    std::vector<oversight::GCHealth> healths;
    std::vector<oversight::Alert> alerts;
  };
  base::Result<BackupCheck> CheckBackupHealth(const base::Context& ctx);
  base::Result<RetentionCheck> CheckRetentionHealth(const base::Context& ctx);
  base::Result<GCCheck> CheckGCHealth(const base::Context& ctx);

  // The backup service's ForceFullBackup for the source; "backup service not
  // available" without one.
  base::Status ForceFullBackupForSource(const base::Context& ctx, int64_t source_id);

  // --- Late collaborators ---
  void SetBackupService(std::shared_ptr<backup::Service> svc);
  void SetCryptoDeps(std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor, std::shared_ptr<vault::KeyStore> keys,
                     std::shared_ptr<ombrel::compress::Compressor> compressor);
  void SetCloudDeps(std::shared_ptr<repository::CloudBackendRepo> backends,
                    std::shared_ptr<cloud::BackendFactory> factory);
  void SetPeerRepo(std::shared_ptr<peer::PeerRepo> peers);

  // Cancels the background verification, waits for it to end and refuses
  // new ones. A verification ended so stores nothing. Idempotent.
  void Stop();

 private:
  // A verification result with the time it was stored.
  struct verifyCacheEntry {
    retention::VerifyRepoResult result;
    base::Time created;
  };
  struct checkAllCacheEntry {
    oversight::SystemHealth result;
    base::Time created;
  };

  // One record each, given the check time; a crash inside resets the record
  // to its identity (score 0) and is logged.
  oversight::BackupHealth checkSourceBackupHealth(const base::Context& ctx, const source::Source& src, base::Time now);
  oversight::RetentionHealth checkSourceRetentionHealth(const base::Context& ctx, const source::Source& src);
  oversight::GCHealth checkRepoGCHealth(const base::Context& ctx, const std::string& repo, bool enabledRepo);
  oversight::BackupHealth backupHealthOf(const base::Context& ctx, const source::Source& src, base::Time now);
  oversight::RetentionHealth retentionHealthOf(const base::Context& ctx, const source::Source& src);
  oversight::GCHealth gcHealthOf(const base::Context& ctx, const std::string& repo, bool enabledRepo);

  // The failed sessions in a row, newest first; none when they cannot be
  // listed.
  std::optional<int64_t> countConsecutiveFailures(const base::Context& ctx, int64_t source_id);
  // The local repositories lacking the source's manifests; none when the
  // paths or the snapshots cannot be read.
  std::optional<int64_t> countMissingManifests(const base::Context& ctx, const source::Source& src);

  std::vector<oversight::Alert> generateBackupAlerts(const oversight::BackupHealth& h, base::Time now) const;
  std::vector<oversight::Alert> generateRetentionAlerts(const oversight::RetentionHealth& h, base::Time now) const;
  std::vector<oversight::Alert> generateGCAlerts(const oversight::GCHealth& h, base::Time now) const;
  void updateAlerts(const std::string& category, std::vector<oversight::Alert> alerts);

  // The distinct repository paths of the enabled sources; "list sources:
  // %w" when they cannot be listed.
  base::Result<std::set<std::string>> enabledRepoPaths(const base::Context& ctx);

  // --- Verification cache (oversight_service_verify.cpp) ---
  // The fresh result of the path, or none; queues the path's verification
  // when none is fresh and nothing competes for the disk. Never fails.
  // Callers pass only repository paths of enabled sources.
  std::optional<verifyCacheEntry> cachedVerifyRepo(const base::Context& ctx, const std::string& repo);
  // The path's result when stored less than 24 hours ago.
  std::optional<verifyCacheEntry> freshVerification(const std::string& repo);
  // True when no verification may start now, because a backup runs or a
  // collection or retention run holds a repository; logs the reason.
  bool verificationBlocked(const base::Context& ctx, const std::string& repo);
  void queueVerification(const std::string& repo);
  void runVerifications(const base::Context& ctx);
  void verifyOne(const base::Context& ctx, const std::string& repo);
  void dropVerification(const std::string& repo);

  // --- Repair (oversight_service_repair.cpp) ---
  base::Result<std::vector<std::string>> donorsOf(const base::Context& ctx, const std::string& target);

  std::shared_ptr<backup::Service> backupService() const;
  std::shared_ptr<vault::KeyStore> keyStore() const;

  OversightDeps d_;

  mutable std::mutex lateMu_;  // the late collaborators
  std::shared_ptr<backup::Service> backup_;
  std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor_;
  std::shared_ptr<vault::KeyStore> keyStore_;
  std::shared_ptr<ombrel::compress::Compressor> compressor_;
  std::shared_ptr<repository::CloudBackendRepo> cloudBackends_;
  std::shared_ptr<cloud::BackendFactory> backendFactory_;
  std::shared_ptr<peer::PeerRepo> peerRepo_;

  std::shared_mutex mu_;  // alerts_
  std::vector<oversight::Alert> alerts_;

  std::shared_mutex verifyCacheMu_;  // verifyCache_
  std::map<std::string, verifyCacheEntry> verifyCache_;

  // The paths waiting for verification, in order, and the one being
  // verified; the worker runs while either is non-empty. queueVerification
  // takes verifyCacheMu_ while it holds verifyMu_; nothing takes them the
  // other way round.
  std::mutex verifyMu_;
  std::deque<std::string> verifyQueue_;
  std::set<std::string> verifyInProgress_;  // queued or being verified
  bool workerRunning_ = false;
  bool stopped_ = false;

  std::shared_mutex checkAllCacheMu_;
  std::optional<checkAllCacheEntry> checkAllCache_;

  // The context of the service's tasks, cancelled by Stop.
  base::Context tasksCtx_;
  base::CancelFunc cancelTasks_;
  base::WaitGroup tasks_;
};

std::shared_ptr<oversightService> NewOversightService(OversightDeps deps);

// The wiring of the late collaborators; each does nothing when the service
// given is not this implementation.
void SetOversightBackupService(const std::shared_ptr<oversight::Service>& svc, std::shared_ptr<backup::Service> backup);
void SetOversightCloudDeps(const std::shared_ptr<oversight::Service>& svc,
                           std::shared_ptr<repository::CloudBackendRepo> backends,
                           std::shared_ptr<cloud::BackendFactory> factory);
void SetOversightPeerRepo(const std::shared_ptr<oversight::Service>& svc, std::shared_ptr<peer::PeerRepo> peers);
void SetOversightCryptoDeps(const std::shared_ptr<oversight::Service>& svc,
                            std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
                            std::shared_ptr<vault::KeyStore> keys,
                            std::shared_ptr<ombrel::compress::Compressor> compressor);
// Stop of the implementation; false when the service given is not one.
bool StopOversightService(const std::shared_ptr<oversight::Service>& svc);

}  // namespace tarnel::services
