// The source service: creation with defaults, cloud id and automatic
// exclusion of repository folders and the data directory that lie inside a
// source; partial updates; reads with the repository lists attached;
// takeover of a read-only source imported from another device; detaching a
// repository from every source; candidate folders; and deletion of a source
// with the background removal of its data from the repositories named.
//
// The service keeps no source state of its own: every read and write goes
// to the source store. Only the clean-up statuses of deletions live here,
// in memory (at most 50, oldest dropped). Every method may be called from
// several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/sync/sync.h"

namespace tarnel::services {

// The path made absolute (against the current folder; unchanged when that
// cannot be read) and cleaned. Local paths keep their case.
std::string normalizePathForCompare(const std::string& path);
// Whether child lies inside parent or is parent, compared on the
// normalised forms: "/data" holds "/data/sub" but not "/database".
bool pathContains(const std::string& parent, const std::string& child);

// Collaborators; the repository store, the pending-sync store and the
// manifest cleaner may be absent.
struct SourceServiceDeps {
  std::shared_ptr<source::SourceRepo> repo;
  std::shared_ptr<config::ConfigRepo> configRepo;
  std::shared_ptr<repository::RepositoryRepo> repositoryRepo;
  std::shared_ptr<sync::PendingSyncRepo> pendingSyncRepo;
  std::shared_ptr<source::ManifestCleaner> manifestCleaner;
  std::string dataDir;
  std::string deviceID;
  // The clean-up's waits between attempts; the system clock when empty.
  std::shared_ptr<base::Clock> clock;
  // This machine's host name; the system's when empty.
  std::function<std::string()> hostname;
};

class SourceService final : public source::Service, public std::enable_shared_from_this<SourceService> {
 public:
  explicit SourceService(SourceServiceDeps deps);

  base::Status CheckDeleteConflict(const base::Context& ctx, int64_t source_id,
                                   const std::vector<std::string>& repo_paths) override;
  std::vector<std::string> ComputeAutoExcludedPaths(const base::Context& ctx, const std::string& path) override;
  base::Result<source::Source> Create(const base::Context& ctx, const source::CreateSourceRequest& req) override;
  base::Result<source::DeleteResult> Delete(const base::Context& ctx, int64_t source_id, bool cleanup,
                                            const std::vector<std::string>& repo_paths) override;
  base::Result<source::DetachResult> DetachRepository(const base::Context& ctx, const std::string& repo_path) override;
  base::Result<std::optional<source::Source>> GetByCloudID(const base::Context& ctx,
                                                           const std::string& cloud_id) override;
  base::Result<std::optional<source::Source>> GetByID(const base::Context& ctx, int64_t source_id) override;
  base::Result<std::optional<source::Source>> GetByPath(const base::Context& ctx, const std::string& path) override;
  std::vector<source::Candidate> GetCandidates(const base::Context& ctx) override;
  std::vector<source::CleanupStatus> GetCleanupStatuses() override;
  base::Result<std::vector<source::Source>> List(const base::Context& ctx) override;
  base::Result<std::vector<source::Source>> ListEnabled(const base::Context& ctx) override;
  base::Status SetAIEnabled(const base::Context& ctx, int64_t source_id, bool enabled) override;
  base::Result<source::Source> Takeover(const base::Context& ctx, int64_t source_id,
                                        const std::string& new_path) override;
  base::Status Update(const base::Context& ctx, int64_t source_id, const source::UpdateSourceRequest& req) override;

  // Create, also answering the absolute paths that were auto-excluded.
  base::Result<std::pair<source::Source, std::vector<std::string>>> CreateWithAutoExclude(
      const base::Context& ctx, const source::CreateSourceRequest& req);

  // Waits for every background clean-up started so far (tests and orderly
  // ends; the server does not wait for them at shutdown).
  void WaitCleanups();

 private:
  friend int64_t BackfillAutoExcludes(const base::Context&, source::Service*, repository::RepositoryRepo*,
                                      const std::string&);
  // Refuses (ErrInvalidSource) a repository list that names a path no
  // repository record has, or the source's own folder.
  base::Status checkRepoPaths(const base::Context& ctx, const std::string& source_path,
                              const std::vector<std::string>& repo_paths);
  void attachRepoPaths(const base::Context& ctx, std::vector<source::Source>* list);
  void cleanupFailedCreate(const base::Context& ctx, int64_t id);
  void cleanupVirtualSourceConfig(const base::Context& ctx, int64_t id, const std::string& source_type);
  void removeManifestCopies(const source::Source& s);
  void recordCleanupStatus(source::CleanupStatus st);
  void finishCleanupStatus(int64_t source_id, const std::string& status, std::vector<std::string> failed, int removed);
  void runCleanup(int64_t source_id, std::vector<std::string> repo_paths, std::string cloud_id);

  SourceServiceDeps d_;
  std::mutex cleanupMu_;
  std::vector<source::CleanupStatus> cleanupStatuses_;
  base::WaitGroup cleanups_;
};

std::shared_ptr<SourceService> NewSourceService(SourceServiceDeps deps);

// Relative and absolute paths to exclude automatically from a source at
// source_path: every local repository of the store inside it, in the
// store's order, then the data directory.
std::pair<std::vector<std::string>, std::vector<std::string>> ComputeAutoExcludedPathsInternal(
    const base::Context& ctx, repository::RepositoryRepo* repos, const std::string& data_dir,
    const std::string& source_path);

// The start-up pass: adds missing automatic exclusions to every source and
// returns how many sources changed. Does nothing (0) unless svc is a
// SourceService.
int64_t BackfillAutoExcludes(const base::Context& ctx, source::Service* svc, repository::RepositoryRepo* repos,
                             const std::string& data_dir);

}  // namespace tarnel::services
