// The import of sources from a repository written by another installation
// (another machine, or this one before a reinstall), the rebuild of their
// snapshot records and notes from what the repository holds, and the later
// discovery and enrichment of snapshot records from manifests.
//
// A repository is read in place: a local folder through the engine's
// listings under <path>/.tarnel-backup, a cloud repository through the cloud
// store over a backend opened from its stored record. Every cloud id read
// from a repository is checked before it names a folder or goes into a
// source; a registry or manifest that does not load, or names another cloud
// id, is skipped with a log record, never a failure of the whole call.
//
// The service keeps no state between calls: every method may run from
// several tasks at once. An import starts one background task that fills the
// counters of the imported snapshots; it keeps the service alive until it
// ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/registry.h"
#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/cloud/service.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/repository/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::services {

struct RepoImportServiceDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;
  std::shared_ptr<repository::CloudBackendRepo> CloudBackendRepo;
  std::shared_ptr<snapshot::SnapshotNoteRepo> SnapshotNoteRepo;  // may be absent: no notes imported
  std::shared_ptr<repository::Service> RepositoryService;        // may be absent
  std::shared_ptr<cloud::Service> CloudService;                  // absent: scans cannot create a backend
  std::shared_ptr<cloud::BackendFactory> BackendFactory;         // absent: cloud repositories cannot be opened
  std::string DeviceID;
  std::function<void()> OnConfigChange;   // may be empty
  std::function<std::string()> Hostname;  // empty: the operating system's host name
  // The creation time of notes whose registry entry kept none; null: the
  // system clock.
  std::shared_ptr<base::Clock> Clock = base::SystemClock();
};

// The import's view of one registry: whether it was written on another
// machine than this one (host name and device id of this installation).
bool isOtherMachineRegistry(const ombrel::simple::SourceRegistry& reg, const std::string& hostname,
                            const std::string& device_id);

// The path a new source of another machine's registry takes when a source
// here already has the registry's path: "@" and the host name, else the
// first 8 characters of the device id, else the whole device id, else
// "remote".
std::string importPathSuffix(const ombrel::simple::SourceRegistry& reg);

// Scan results folded by "<path>|<hostname>" (or "cloudID:<id>" without a
// path): the entry with more snapshots survives, the earlier one on a tie.
std::vector<source::ScannedSource> foldScannedSources(const std::vector<source::ScannedSource>& in);

// The cloud id a source's manifests are stored under: its cloud id, else
// "<device id>/<id>", else "<id>".
std::string importSourceCloudID(const source::Source& s);

class repoImportService final : public source::RepoImportService,
                                public std::enable_shared_from_this<repoImportService> {
 public:
  explicit repoImportService(RepoImportServiceDeps deps);

  base::Result<int> DiscoverSnapshots(const base::Context& ctx, int64_t source_id, std::string* cloud_id) override;
  base::Result<int> EnrichSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) override;
  void EnrichSnapshotsFromManifests(const base::Context& ctx, int64_t source_id, const std::string& cloud_id) override;
  base::Result<source::ImportRepoResult> ImportRepoSources(const base::Context& ctx,
                                                           const source::ImportRepoParams& p) override;
  base::Result<source::ScanRepoResult> ScanRepoSources(const base::Context& ctx,
                                                       const source::ScanRepoParams& p) override;
  void UpdateSourceStatsFromSnapshots(const base::Context& ctx, int64_t source_id) override;

  // Waits for the enrichment tasks started by imports so far.
  void WaitEnrichments() { enrichments_.Wait(); }

  // Snapshot rebuild of one imported source (also used by the import).
  void rebuildSnapshotsForSource(const base::Context& ctx, int64_t source_id, const std::string& cloud_id,
                                 const ombrel::simple::SourceRegistry& reg);
  int listAndCreateSnapshots(const base::Context& ctx, int64_t source_id, const std::string& cloud_id,
                             const std::string& repo_path);
  bool createSnapshotFromManifest(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                  const ombrel::simple::Manifest& m);
  int searchAllLocalRepoPathsForManifests(const base::Context& ctx, int64_t source_id, const std::string& cloud_id);
  int searchCloudRepoPathsForManifests(const base::Context& ctx, int64_t source_id, const std::string& cloud_id);
  int createSnapshotsFromRegistry(const base::Context& ctx, int64_t source_id,
                                  const ombrel::simple::SourceRegistry& reg);
  void importNotesFromRegistry(const base::Context& ctx, int64_t source_id, const ombrel::simple::SourceRegistry& reg);

  // An opened cloud repository: its backend and the key prefix of its
  // repository folder; the backend is closed when the value goes.
  struct CloudRepo;

 private:
  struct ImportEntry {
    source::ImportedSource imported;
    ombrel::simple::SourceRegistry registry;
  };

  std::string hostname() const;
  // A cloud repository of a configured backend and a base path; errors
  // "cloud backend not found" and "create cloud backend factory: %w".
  base::Result<std::shared_ptr<CloudRepo>> openCloud(const base::Context& ctx, int64_t backend_id,
                                                     const std::string& base_path);
  // A stored "cloud://<id>/<base>" path; nothing when it has fewer than
  // three parts or no backend record, an error when the factory fails.
  base::Result<std::shared_ptr<CloudRepo>> openCloudPath(const base::Context& ctx, const std::string& path);
  // The registries of a local repository, made ones (from manifest folders
  // without a registry) after the loaded ones.
  std::vector<ombrel::simple::SourceRegistry> gatherLocalRegistries(const std::string& path, bool scan,
                                                                    base::Status* fatal);
  std::vector<ombrel::simple::SourceRegistry> gatherCloudRegistries(const base::Context& ctx, CloudRepo& repo,
                                                                    const char* partial_msg, base::Status* fatal);
  base::Status ensureRepoUnlocked(const base::Context& ctx, const std::string& path, const std::string& password);
  std::optional<ImportEntry> importOne(const base::Context& ctx, const ombrel::simple::SourceRegistry& reg,
                                       const std::string& import_path, const std::string& host);
  int searchCandidates(const base::Context& ctx, int64_t source_id, const std::string& cloud_id,
                       const std::vector<std::string>& candidates, bool cloud);
  std::vector<std::string> manifestTimestamps(const base::Context& ctx, const std::string& repo_path,
                                              const std::string& cloud_id);

  RepoImportServiceDeps d_;
  base::WaitGroup enrichments_;
};

std::shared_ptr<repoImportService> NewRepoImportService(RepoImportServiceDeps deps);

}  // namespace tarnel::services
