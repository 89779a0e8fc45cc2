// The snapshot service as its callers see it: the one entry point through
// which handlers, mounts and background services ask about snapshots
// (lists and counts, folder listings and searches, file histories, versions
// and contents, change counts, targets, pins and notes, deletion, a source
// overview and space estimates), with the records only it answers and the
// two roles it calls out to (`RetentionDeleter`, `SourceRegistryUpdater`).
//
// Every implementation is shared by all request tasks and must be safe to
// call from several at once. Snapshot times are microseconds since the Unix
// epoch throughout.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace ombrel::simple {
struct SourceRegistry;
}

namespace tarnel::snapshot {

// A per-source summary from the source row and its snapshot count.
struct SourceOverview {
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t TotalFiles = 0;
  int64_t TotalBytes = 0;
  int64_t SnapshotCount = 0;
  std::optional<int64_t> LastBackupAt;    // absent when the source never ran
  std::optional<int64_t> OldestSnapshot;  // absent
  double SuccessRate = 0;
  bool operator==(const SourceOverview&) const = default;
};

// A snapshot whose recorded file count differs from what was found.
struct SnapshotGap {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  int64_t ExpectedCount = 0;
  int64_t ActualCount = 0;
  std::string Status;
  bool operator==(const SnapshotGap&) const = default;
};

// The health of the snapshot index. The system keeps no separate index, so
// the service answers a healthy report with nothing checked.
struct IndexHealthReport {
  bool Healthy = false;
  bool DBIntegrityOK = false;
  std::vector<std::string> MissingIndexes;       // omitted from JSON when empty
  std::vector<SnapshotGap> IncompleteSnapshots;  // omitted from JSON when empty
  int64_t TotalSources = 0;
  int64_t TotalSnapshots = 0;
  int64_t CheckedAt = 0;  // microseconds
  bool operator==(const IndexHealthReport&) const = default;
};

struct IndexStats {
  int64_t TotalRows = 0;
  int64_t SnapshotCount = 0;
  int64_t OldestSnapshot = 0;
  bool operator==(const IndexStats&) const = default;
};

// How an index compaction thins old rows (passed in; never serialised).
struct CompactPolicy {
  int64_t RecentDays = 0;
  int64_t WeeklyDays = 0;
  int64_t MonthlyDays = 0;
  bool VacuumAfter = false;
  bool DryRun = false;
  int64_t KeepDays = 0;
};

struct CompactResult {
  int64_t RowsRemoved = 0;
  int64_t RowsRemaining = 0;
  int64_t SnapshotsBefore = 0;
  int64_t SnapshotsAfter = 0;
  bool Vacuumed = false;
  bool DryRun = false;
  bool operator==(const CompactResult&) const = default;
};

struct DedupStatsReport {
  int64_t TotalFiles = 0;
  int64_t UniqueHashes = 0;
  int64_t UniqueBlobs = 0;
  int64_t TotalLogicalSize = 0;
  int64_t UniqueDataSize = 0;
  double DedupRatio = 0;
  int64_t SavingsBytes = 0;
  double SavingsPercent = 0;
  bool operator==(const DedupStatsReport&) const = default;
};

base::Json ToJson(const SnapshotGap& g);
base::Json ToJson(const IndexHealthReport& r);
base::Json ToJson(const IndexStats& s);
base::Json ToJson(const CompactResult& r);
base::Json ToJson(const DedupStatsReport& r);

// Deletes snapshots with every safeguard of the retention service (deletion
// lock, repository operation locks, pinned snapshots skipped) and answers
// how many snapshot rows it removed.
class RetentionDeleter {
 public:
  virtual ~RetentionDeleter() = default;
  virtual base::Result<int64_t> DeleteSnapshots(const base::Context& ctx, int64_t source_id,
                                                const std::string& repo_path, const std::vector<int64_t>& times) = 0;
};

// The one writer of source registries: every rewrite of a source's registry
// file, in a local repository's metadata folder or in the data folder's
// local copy of the remote repositories' metadata, goes through it. The
// folder of a repository path's registry is the one
// repository::SourceRegistryDir names (every remote kind, peer included,
// shares the local copy <data>/cloud-manifests/<cloud id>); the registry's
// cloud id is the source's stored one, else its decimal id. Nothing is sent
// to a remote store.
//
// An unknown source, a source whose repository paths cannot be read and a
// registry that does not load end the work on that source or path; the
// Update, Refresh and Spread operations log such failures at warn level and
// never return them. Implementations keep no state between calls and may be
// called from several tasks at once: each file is loaded, changed and
// replaced atomically, so the later of two concurrent saves wins.
class SourceRegistryUpdater {
 public:
  virtual ~SourceRegistryUpdater() = default;
  // Rewrites the registry of every repository path of the source that holds
  // one with the source's current pins and notes (each list only when the
  // store lists at least one) and settings. Never creates a registry.
  virtual void UpdateSourceRegistry(const base::Context& ctx, int64_t source_id) = 0;
  // Rewrites only the first registry that loads, in the order of the
  // source's repository paths, with the pins and notes given: a list left
  // empty (std::nullopt) keeps the registry's own, an empty vector clears
  // it; the rest of the registry stays. Never creates a registry.
  virtual void RefreshSourceRegistry(const base::Context& ctx, int64_t source_id,
                                     const std::optional<std::vector<Pin>>& pins,
                                     const std::optional<std::vector<SnapshotNote>>& notes) = 0;
  // Loads the first registry that loads, in the order of the source's
  // repository paths, brings its pins and notes up to date (each list only
  // when the store lists at least one) and writes it into the registry
  // folder of every repository path of the source, creating the file where
  // a folder had none. Nothing happens when no registry loads.
  virtual void SpreadSourceRegistry(const base::Context& ctx, int64_t source_id) = 0;
  // Writes a registry read from a remote repository into the registry
  // folder of that repository path (for a remote path the local copy),
  // under the registry's own cloud id. Answers the write's error ("source
  // registry cloudID: %w" for a cloud id that would leave the folder).
  virtual base::Status SaveRegistryCopy(const base::Context& ctx, const std::string& repo_path,
                                        const ombrel::simple::SourceRegistry& reg) = 0;
};

// Operations in name order. Unless a comment says otherwise an operation
// answers its collaborator's result and error unchanged.
class Service {
 public:
  virtual ~Service() = default;

  // Change counts per time, eight at a time; a time whose count failed is
  // missing from the map (never an error).
  virtual base::Result<std::map<int64_t, ChangeCounts>> BatchCountChanges(const base::Context& ctx, int64_t source_id,
                                                                          const std::string& repo_path,
                                                                          const std::vector<int64_t>& times) = 0;
  // The folder in the newest snapshot of the source; an empty page with
  // status "not_indexed" when there is none.
  virtual base::Result<DirectoryPage> BrowseCurrent(const base::Context& ctx, int64_t source_id,
                                                    const std::string& dir_path, const ListOptions& opts) = 0;
  // An empty page with status "manifest_missing" when the manifest cannot
  // be read; never an error.
  virtual base::Result<DirectoryPage> BrowseDirectory(const base::Context& ctx, const BrowseRequest& req) = 0;
  virtual void ClearCaches() = 0;
  // All zero: there is no index to compact.
  virtual base::Result<CompactResult> CompactIndex(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path, const CompactPolicy& policy) = 0;
  virtual base::Result<int64_t> Count(const base::Context& ctx, int64_t source_id) = 0;
  virtual base::Result<int64_t> CountAll(const base::Context& ctx) = 0;
  virtual base::Result<int64_t> CountForRepo(const base::Context& ctx, int64_t source_id,
                                             const std::string& repo_path) = 0;
  // Stores the note (its row id is set) and refreshes the source's
  // registries in the background.
  virtual base::Status CreateNote(const base::Context& ctx, SnapshotNote* note) = 0;
  // All zero.
  virtual base::Result<DedupStatsReport> DedupStats(const base::Context& ctx, const std::vector<int64_t>& times) = 0;
  // Answers how many snapshots (or, without a retention deleter, target
  // rows) were deleted.
  virtual base::Result<int64_t> DeleteSnapshots(const base::Context& ctx, int64_t source_id,
                                                const std::string& repo_path, const std::vector<int64_t>& times) = 0;
  // All zero when no blob reference is known.
  virtual base::Result<SpaceEstimate> EstimateSpaceForDeletion(const base::Context& ctx, int64_t source_id,
                                                               const std::vector<int64_t>& times,
                                                               const std::string& repo_path) = 0;
  virtual base::Result<std::vector<SubSnapshot>> GetDetails(const base::Context& ctx, int64_t source_id,
                                                            int64_t snapshot_time) = 0;
  // Nothing (no error) when the manifest or the file is missing.
  virtual base::Result<std::optional<FileVersion>> GetFileEntry(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo_path, int64_t snapshot_time,
                                                                const std::string& file_path) = 0;
  // Newest first; empty without a manifest reader.
  virtual base::Result<std::vector<FileHistoryEntry>> GetFileHistory(const base::Context& ctx, int64_t source_id,
                                                                     const std::string& repo_path,
                                                                     const std::string& file_path) = 0;
  // The file's version at that snapshot, sized and hashed from its content.
  virtual base::Result<FileVersion> GetFileVersionAt(const base::Context& ctx, int64_t source_id,
                                                     const std::string& repo_path, const std::string& file_path,
                                                     int64_t snapshot_time) = 0;
  // All zero.
  virtual base::Result<IndexStats> GetIndexStats(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path) = 0;
  virtual base::Result<SourceOverview> GetSourceOverview(const base::Context& ctx, int64_t source_id) = 0;
  // Healthy, checked now, nothing checked.
  virtual base::Result<IndexHealthReport> IntegrityCheck(const base::Context& ctx) = 0;
  // Newest first.
  virtual base::Result<SnapshotPage> List(const base::Context& ctx, int64_t source_id, const ListOptions& opts) = 0;
  virtual base::Result<std::vector<Snapshot>> ListAll(const base::Context& ctx) = 0;
  virtual base::Result<ChangedFilePage> ListFileChanges(const base::Context& ctx, int64_t source_id,
                                                        const std::string& repo_path, int64_t snapshot_time,
                                                        const ChangeType& change_type, int64_t limit,
                                                        int64_t offset) = 0;
  virtual base::Result<SnapshotPage> ListForRepo(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path, const ListOptions& opts) = 0;
  // The source's notes whose snapshot still exists.
  virtual base::Result<std::vector<SnapshotNote>> ListNotes(const base::Context& ctx, int64_t source_id) = 0;
  // An empty repository path lists the pins of every repository.
  virtual base::Result<std::vector<snapshot::Pin>> ListPins(const base::Context& ctx, int64_t source_id,
                                                            const std::string& repo_path) = 0;
  // Times without targets are absent.
  virtual base::Result<std::map<int64_t, std::vector<SnapshotTarget>>> ListSnapshotTargets(
      const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& times) = 0;
  // Pin, Unpin, UpdatePinNote, UpdateNoteSource and UpsertNote refresh the
  // source's registries in the background after a successful change.
  virtual base::Status Pin(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                           int64_t snapshot_time, const std::string& note) = 0;
  virtual base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path, int64_t snapshot_time,
                                                    const std::string& file_path) = 0;
  // Reads from the source's first local repository, else its first one.
  virtual base::Result<base::Bytes> ReadFileContentBySource(const base::Context& ctx, int64_t source_id,
                                                            int64_t snapshot_time, const std::string& file_path) = 0;
  // An empty page with status "not_indexed" when the manifest cannot be
  // read; never an error.
  virtual base::Result<DirectoryPage> SearchDirectory(const base::Context& ctx, const SearchRequest& req) = 0;
  // Searches the newest snapshot, or with IncludeDeleted the newest
  // MaxSnapshots (12 by default, at most 60); the limit is kept within
  // 1..200 (50 by default).
  virtual base::Result<DirectoryPage> SearchGlobal(const base::Context& ctx, const GlobalSearchRequest& req) = 0;
  // Distinct blobs over those snapshots of every source; zeros without a
  // blob reference store.
  virtual base::Result<BlobStats> UniqueBlobStatsForSnapshots(const base::Context& ctx,
                                                              const std::vector<int64_t>& times) = 0;
  virtual base::Status Unpin(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                             int64_t snapshot_time) = 0;
  // Relabels the origin of the source's notes; answers how many changed.
  virtual base::Result<int64_t> UpdateNoteSource(const base::Context& ctx, int64_t source_id,
                                                 const std::string& old_source, const std::string& new_source) = 0;
  virtual base::Status UpdatePinNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                     int64_t snapshot_time, const std::string& note) = 0;
  virtual base::Status UpsertNote(const base::Context& ctx, const SnapshotNote& note) = 0;
};

}  // namespace tarnel::snapshot
