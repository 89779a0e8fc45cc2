// The snapshot service: the one implementation of snapshot::Service. Each
// operation is answered by a configuration store, by the manifest reader
// (every question about a snapshot's contents) or by the retention service
// in its deleter role; after a successful change to pins or notes it starts
// a refresh of the source's registry files in the background.
//
// Safe for any number of tasks at once: it holds no state of its own beyond
// the count of running refreshes, which Close (and the destructor) wait for.
#pragma once

#include <memory>

#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/manifest/manifest_reader.h"

namespace tarnel::services {

// The collaborators, each of which may be absent (the service answers as the
// operation's comment in snapshot::Service says for that case).
struct SnapshotServiceDeps {
  std::shared_ptr<snapshot::SnapshotRepo> snapshotRepo;
  std::shared_ptr<snapshot::SnapshotTargetRepo> snapshotTgtRepo;
  std::shared_ptr<snapshot::PinRepo> pinRepo;
  std::shared_ptr<snapshot::SnapshotNoteRepo> noteRepo;
  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::shared_ptr<snapshot::BlobRefRepo> blobRefRepo;
  std::shared_ptr<ManifestFallback> manifestFallback;
  std::shared_ptr<snapshot::RetentionDeleter> retentionSvc;
  std::shared_ptr<snapshot::SourceRegistryUpdater> registryUpdater;
  std::shared_ptr<base::Clock> clock;  // nullptr: the system clock
  // Snapshots not indexed yet, laid over List, ListForRepo, Count and
  // CountForRepo; nullptr: the store's answers alone.
  std::shared_ptr<snapshot::PreviewOverlay> previewOverlay;
};

// The status words of the empty directory pages.
inline constexpr std::string_view kPageManifestMissing = "manifest_missing";
inline constexpr std::string_view kPageNotIndexed = "not_indexed";
inline constexpr std::string_view kPageEmpty = "empty";

class snapshotService final : public snapshot::Service {
 public:
  explicit snapshotService(SnapshotServiceDeps deps);
  ~snapshotService() override;

  // Replaces the retention deleter; start-up sets it at construction.
  void SetRetentionDeleter(std::shared_ptr<snapshot::RetentionDeleter> deleter);
  // Waits for the registry refreshes started so far.
  void Close();

  base::Result<std::map<int64_t, snapshot::ChangeCounts>> BatchCountChanges(const base::Context& ctx, int64_t source_id,
                                                                            const std::string& repo_path,
                                                                            const std::vector<int64_t>& times) override;
  base::Result<snapshot::DirectoryPage> BrowseCurrent(const base::Context& ctx, int64_t source_id,
                                                      const std::string& dir_path,
                                                      const snapshot::ListOptions& opts) override;
  base::Result<snapshot::DirectoryPage> BrowseDirectory(const base::Context& ctx,
                                                        const snapshot::BrowseRequest& req) override;
  void ClearCaches() override;
  base::Result<snapshot::CompactResult> CompactIndex(const base::Context& ctx, int64_t source_id,
                                                     const std::string& repo_path,
                                                     const snapshot::CompactPolicy& policy) override;
  base::Result<int64_t> Count(const base::Context& ctx, int64_t source_id) override;
  base::Result<int64_t> CountAll(const base::Context& ctx) override;
  base::Result<int64_t> CountForRepo(const base::Context& ctx, int64_t source_id,
                                     const std::string& repo_path) override;
  base::Status CreateNote(const base::Context& ctx, snapshot::SnapshotNote* note) override;
  base::Result<snapshot::DedupStatsReport> DedupStats(const base::Context& ctx,
                                                      const std::vector<int64_t>& times) override;
  base::Result<int64_t> DeleteSnapshots(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                        const std::vector<int64_t>& times) override;
  base::Result<snapshot::SpaceEstimate> EstimateSpaceForDeletion(const base::Context& ctx, int64_t source_id,
                                                                 const std::vector<int64_t>& times,
                                                                 const std::string& repo_path) override;
  base::Result<std::vector<snapshot::SubSnapshot>> GetDetails(const base::Context& ctx, int64_t source_id,
                                                              int64_t snapshot_time) override;
  base::Result<std::optional<snapshot::FileVersion>> GetFileEntry(const base::Context& ctx, int64_t source_id,
                                                                  const std::string& repo_path, int64_t snapshot_time,
                                                                  const std::string& file_path) override;
  base::Result<std::vector<snapshot::FileHistoryEntry>> GetFileHistory(const base::Context& ctx, int64_t source_id,
                                                                       const std::string& repo_path,
                                                                       const std::string& file_path) override;
  base::Result<snapshot::FileVersion> GetFileVersionAt(const base::Context& ctx, int64_t source_id,
                                                       const std::string& repo_path, const std::string& file_path,
                                                       int64_t snapshot_time) override;
  base::Result<snapshot::IndexStats> GetIndexStats(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path) override;
  base::Result<snapshot::SourceOverview> GetSourceOverview(const base::Context& ctx, int64_t source_id) override;
  base::Result<snapshot::IndexHealthReport> IntegrityCheck(const base::Context& ctx) override;
  base::Result<snapshot::SnapshotPage> List(const base::Context& ctx, int64_t source_id,
                                            const snapshot::ListOptions& opts) override;
  base::Result<std::vector<snapshot::Snapshot>> ListAll(const base::Context& ctx) override;
  base::Result<snapshot::ChangedFilePage> ListFileChanges(const base::Context& ctx, int64_t source_id,
                                                          const std::string& repo_path, int64_t snapshot_time,
                                                          const snapshot::ChangeType& change_type, int64_t limit,
                                                          int64_t offset) override;
  base::Result<snapshot::SnapshotPage> ListForRepo(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path,
                                                   const snapshot::ListOptions& opts) override;
  base::Result<std::vector<snapshot::SnapshotNote>> ListNotes(const base::Context& ctx, int64_t source_id) override;
  base::Result<std::vector<snapshot::Pin>> ListPins(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path) override;
  base::Result<std::map<int64_t, std::vector<snapshot::SnapshotTarget>>> ListSnapshotTargets(
      const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& times) override;
  base::Status Pin(const base::Context& ctx, int64_t source_id, const std::string& repo_path, int64_t snapshot_time,
                   const std::string& note) override;
  base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                            int64_t snapshot_time, const std::string& file_path) override;
  base::Result<base::Bytes> ReadFileContentBySource(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                                    const std::string& file_path) override;
  base::Result<snapshot::DirectoryPage> SearchDirectory(const base::Context& ctx,
                                                        const snapshot::SearchRequest& req) override;
  base::Result<snapshot::DirectoryPage> SearchGlobal(const base::Context& ctx,
                                                     const snapshot::GlobalSearchRequest& req) override;
  base::Result<snapshot::BlobStats> UniqueBlobStatsForSnapshots(const base::Context& ctx,
                                                                const std::vector<int64_t>& times) override;
  base::Status Unpin(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                     int64_t snapshot_time) override;
  base::Result<int64_t> UpdateNoteSource(const base::Context& ctx, int64_t source_id, const std::string& old_source,
                                         const std::string& new_source) override;
  base::Status UpdatePinNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                             int64_t snapshot_time, const std::string& note) override;
  base::Status UpsertNote(const base::Context& ctx, const snapshot::SnapshotNote& note) override;

  // Change counts summed from the target rows, for a service without a
  // manifest reader. No map without a target repository.
  base::Result<std::map<int64_t, snapshot::ChangeCounts>> batchCountChangesFromDB(const base::Context& ctx,
                                                                                  int64_t source_id,
                                                                                  const std::string& repo_path,
                                                                                  const std::vector<int64_t>& times);

 private:
  // Removes the notes (but generated ones) and pins of those times in that
  // repository; failures are logged.
  void deleteNotesAndPins(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                          const std::vector<int64_t>& times);
  // Starts a refresh of the source's registries on a fresh background
  // context; the caller does not wait for it.
  void notifyRegistryUpdater(int64_t source_id);
  int64_t nowMicro() const;

  SnapshotServiceDeps d_;
  std::shared_ptr<base::WaitGroup> refreshes_ = std::make_shared<base::WaitGroup>();
};

// The empty page of a status word: an empty (present) list, total 0.
snapshot::DirectoryPage emptyDirectoryPage(std::string_view status);

// "" for empty content, else its SHA-256 in lower-case hex.
std::string computeContentHash(base::ByteView content);

std::shared_ptr<snapshotService> NewSnapshotService(SnapshotServiceDeps deps);

}  // namespace tarnel::services
