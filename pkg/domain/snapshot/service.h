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
#include <functional>
#include <map>
#include <memory>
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
namespace tarnel::cloud {
class Backend;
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
// lock, repository operation locks, pinned snapshots skipped). The snapshot
// service calls it from request tasks, several at once.
class RetentionDeleter {
 public:
  virtual ~RetentionDeleter() = default;
  // Answers how many snapshot rows it removed; times that are not stored
  // count nothing.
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
// to a remote store, except by RewriteRegistryFields for a cloud://
// repository whose open backend the caller hands over.
//
// An unknown source, a source whose repository paths cannot be read and a
// registry that does not load end the work on that source or path; the
// Update, Refresh and Spread operations log such failures at warn level and
// never return them. Implementations keep no state between calls and may be
// called from several tasks at once: each file is loaded, changed and
// replaced atomically, so the later of two concurrent saves wins.
// What one registry rewrite came to: `load` is the failed load of the stored
// registry (nothing was then written), `save` the failed write.
struct RegistryRewrite {
  base::Status load;
  base::Status save;
};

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
  // Rewrites the fields `change` sets in the registry of cloud_id for one
  // repository, keeping every other field stored: a local folder's registry
  // in its metadata folder; with `remote` (the open backend of a cloud://
  // repository, rooted at the repository folder) the object in that
  // repository, downloaded, changed and uploaded again. An absent registry
  // is made new (cloud id set) before the change; one that cannot be read
  // for another reason is left alone and its error answered as `load`.
  // Logs nothing.
  virtual RegistryRewrite RewriteRegistryFields(const base::Context& ctx, const std::string& repo_path,
                                                const std::string& cloud_id,
                                                const std::shared_ptr<cloud::Backend>& remote,
                                                const std::function<void(ombrel::simple::SourceRegistry&)>& change) = 0;
};

// A view of snapshots that have finished but are not in the snapshot store
// yet (their hand-off files wait for the indexer), laid over pages and
// counts read from the store. The merges never change the overlay and
// return the page given when nothing of it applies. Safe to call from many
// request tasks at once.
//
// An overlay applies to (source, repository path) when it holds a snapshot
// of the source and the path is empty or one of that snapshot's targets.
class PreviewOverlay {
 public:
  virtual ~PreviewOverlay() = default;
  // The page with the source's pending snapshot added (status "preview"),
  // newest first, cut to limit and offset, Total one higher; unchanged when
  // the page already holds a snapshot of that time.
  virtual SnapshotPage MergeWithSnapshotList(const SnapshotPage& page, int64_t source_id, const std::string& repo_path,
                                             int64_t limit, int64_t offset) const = 0;
  // The count plus one when the overlay applies.
  virtual int64_t MergeWithSnapshotCount(int64_t count, int64_t source_id, const std::string& repo_path) const = 0;
  // The folder page with the pending snapshot's changed entries of that
  // folder in place of the page's, its deleted paths hidden, folders first
  // by name, cut to limit and offset.
  virtual DirectoryPage MergeWithDirectory(const DirectoryPage& page, int64_t source_id, const std::string& repo_path,
                                           const std::string& dir_path, int64_t limit, int64_t offset) const = 0;
  virtual bool HasPreviewSnapshot(int64_t source_id, const std::string& repo_path) const = 0;
};

// Operations in name order. Unless a comment says otherwise an operation
// answers its collaborator's result and error unchanged, and a store the
// service was built without fails the call with "<store> not configured"
// (for example "snapshot repository not configured"). Repository paths are
// given as stored in the snapshot's targets.
class Service {
 public:
  virtual ~Service() = default;

  // Change counts per time, eight at a time; a time whose count failed is
  // missing from the map (never an error). Without a manifest reader the
  // counts come from the stored targets (all of them for an empty
  // repository path), and times without targets are missing.
  virtual base::Result<std::map<int64_t, ChangeCounts>> BatchCountChanges(const base::Context& ctx, int64_t source_id,
                                                                          const std::string& repo_path,
                                                                          const std::vector<int64_t>& times) = 0;
  // The folder in the newest snapshot of the source, read from its first
  // target; an empty page with status "not_indexed" when there is no
  // snapshot or target (or they cannot be read), never an error.
  virtual base::Result<DirectoryPage> BrowseCurrent(const base::Context& ctx, int64_t source_id,
                                                    const std::string& dir_path, const ListOptions& opts) = 0;
  // One folder of one snapshot, paged. An empty page with status
  // "manifest_missing" when the manifest cannot be read; never an error,
  // but for a request with ExactSnapshot, which fails naming the manifest
  // that is missing or stood in for. A page showing another snapshot's
  // tree says which in ShownSnapshotTime.
  virtual base::Result<DirectoryPage> BrowseDirectory(const base::Context& ctx, const BrowseRequest& req) = 0;
  // Drops the manifests and listings the manifest reader keeps in memory.
  virtual void ClearCaches() = 0;
  // All zero: there is no index to compact.
  virtual base::Result<CompactResult> CompactIndex(const base::Context& ctx, int64_t source_id,
                                                   const std::string& repo_path, const CompactPolicy& policy) = 0;
  // The source's snapshots; 0 for a source without any (or unknown).
  virtual base::Result<int64_t> Count(const base::Context& ctx, int64_t source_id) = 0;
  // The snapshots of every source; 0 when there are none.
  virtual base::Result<int64_t> CountAll(const base::Context& ctx) = 0;
  // The source's snapshots in that repository recorded by a run (backfilled
  // targets not counted); 0 when none.
  virtual base::Result<int64_t> CountForRepo(const base::Context& ctx, int64_t source_id,
                                             const std::string& repo_path) = 0;
  // Stores the note (its row id is set) and refreshes the source's
  // registries in the background. A snapshot that has a note in that
  // repository already fails, storing nothing.
  virtual base::Status CreateNote(const base::Context& ctx, SnapshotNote* note) = 0;
  // All zero.
  virtual base::Result<DedupStatsReport> DedupStats(const base::Context& ctx, const std::vector<int64_t>& times) = 0;
  // Deletes through the retention deleter and answers how many snapshots it
  // removed; without one, removes the targets in that repository, then,
  // when any went, the notes (but generated ones) and pins of those times
  // in that repository (failures of these two logged), and answers how many
  // targets went; an empty repository path then deletes nothing and fails.
  // Times not stored count nothing.
  virtual base::Result<int64_t> DeleteSnapshots(const base::Context& ctx, int64_t source_id,
                                                const std::string& repo_path, const std::vector<int64_t>& times) = 0;
  // What deleting those snapshots from that repository would free; all zero
  // when no blob reference is known.
  virtual base::Result<SpaceEstimate> EstimateSpaceForDeletion(const base::Context& ctx, int64_t source_id,
                                                               const std::vector<int64_t>& times,
                                                               const std::string& repo_path) = 0;
  // The snapshot's targets, one per repository; an unknown snapshot is an
  // empty list.
  virtual base::Result<std::vector<SubSnapshot>> GetDetails(const base::Context& ctx, int64_t source_id,
                                                            int64_t snapshot_time) = 0;
  // The file's entry in that snapshot. Nothing (no error) when the manifest
  // or the file is missing; "manifest fallback not configured" without a
  // manifest reader.
  virtual base::Result<std::optional<FileVersion>> GetFileEntry(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo_path, int64_t snapshot_time,
                                                                const std::string& file_path) = 0;
  // One entry per distinct content, newest first; a file never stored gives
  // an empty list, and so does a service without a manifest reader. Only a
  // failure to list the source's snapshots is an error.
  virtual base::Result<std::vector<FileHistoryEntry>> GetFileHistory(const base::Context& ctx, int64_t source_id,
                                                                     const std::string& repo_path,
                                                                     const std::string& file_path) = 0;
  // The file's version at that snapshot, sized and hashed from its content;
  // a missing manifest or file fails as ReadFileContent does.
  virtual base::Result<FileVersion> GetFileVersionAt(const base::Context& ctx, int64_t source_id,
                                                     const std::string& repo_path, const std::string& file_path,
                                                     int64_t snapshot_time) = 0;
  // All zero.
  virtual base::Result<IndexStats> GetIndexStats(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path) = 0;
  // The source's name, totals, snapshot count (0 when it cannot be counted)
  // and last backup. An absent source fails with an error that is
  // source::ErrSourceNotFound ("source %d not found").
  virtual base::Result<SourceOverview> GetSourceOverview(const base::Context& ctx, int64_t source_id) = 0;
  // Healthy, checked now, nothing checked.
  virtual base::Result<IndexHealthReport> IntegrityCheck(const base::Context& ctx) = 0;
  // One page of the source's snapshots, newest first, with the total; a
  // limit of 0 or less means 50. None is an empty page.
  virtual base::Result<SnapshotPage> List(const base::Context& ctx, int64_t source_id, const ListOptions& opts) = 0;
  // Every snapshot of every source, oldest first; none is an empty list.
  virtual base::Result<std::vector<Snapshot>> ListAll(const base::Context& ctx) = 0;
  // The files that the snapshot added, changed or removed against the
  // source's previous snapshot that has a manifest (all new without one),
  // by path, paged (a limit of 0 or less means 100); an empty change type
  // lists every kind. A missing manifest is an error ("manifest not found
  // for source=%d snap=%d").
  virtual base::Result<ChangedFilePage> ListFileChanges(const base::Context& ctx, int64_t source_id,
                                                        const std::string& repo_path, int64_t snapshot_time,
                                                        const ChangeType& change_type, int64_t limit,
                                                        int64_t offset) = 0;
  // As List, only the snapshots with a target in that repository.
  virtual base::Result<SnapshotPage> ListForRepo(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path, const ListOptions& opts) = 0;
  // The source's notes whose snapshot still exists; none is an empty list.
  virtual base::Result<std::vector<SnapshotNote>> ListNotes(const base::Context& ctx, int64_t source_id) = 0;
  // The source's pins, newest snapshot first; an empty repository path
  // lists the pins of every repository. None is an empty list.
  virtual base::Result<std::vector<snapshot::Pin>> ListPins(const base::Context& ctx, int64_t source_id,
                                                            const std::string& repo_path) = 0;
  // The targets of those snapshots, keyed by time; times without targets
  // are absent (and every time is, without a target store).
  virtual base::Result<std::map<int64_t, std::vector<SnapshotTarget>>> ListSnapshotTargets(
      const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& times) = 0;
  // Pins the snapshot in that repository with a note. Pin, Unpin,
  // UpdatePinNote, UpdateNoteSource and UpsertNote refresh the source's
  // registries in the background after a successful change. A snapshot
  // already pinned there fails, keeping the first pin.
  virtual base::Status Pin(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                           int64_t snapshot_time, const std::string& note) = 0;
  // The file's whole content, checked against its entry's size and hash.
  // A missing manifest ("no manifest found for source=%d snap=%d") or file
  // ("file %s not found in manifest (...)") is an error, as is a service
  // without a manifest reader.
  virtual base::Result<base::Bytes> ReadFileContent(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path, int64_t snapshot_time,
                                                    const std::string& file_path) = 0;
  // Reads from the source's first local repository, else its first one; a
  // source without repositories fails with "no repo configured for source
  // %d".
  virtual base::Result<base::Bytes> ReadFileContentBySource(const base::Context& ctx, int64_t source_id,
                                                            int64_t snapshot_time, const std::string& file_path) = 0;
  // The entries of one snapshot whose names match. An empty page with status
  // "not_indexed" when the manifest cannot be read; never an error.
  virtual base::Result<DirectoryPage> SearchDirectory(const base::Context& ctx, const SearchRequest& req) = 0;
  // Searches the newest snapshot, or with IncludeDeleted the newest
  // MaxSnapshots (12 by default, at most 60); the limit is kept within
  // 1..200 (50 by default). A blank query gives an empty page ("empty"), a
  // source without snapshots an empty page "manifest_missing".
  virtual base::Result<DirectoryPage> SearchGlobal(const base::Context& ctx, const GlobalSearchRequest& req) = 0;
  // Distinct blobs over those snapshots of every source; zeros without a
  // blob reference store.
  virtual base::Result<BlobStats> UniqueBlobStatsForSnapshots(const base::Context& ctx,
                                                              const std::vector<int64_t>& times) = 0;
  // Removes that pin; a missing pin is no error.
  virtual base::Status Unpin(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                             int64_t snapshot_time) = 0;
  // Relabels the origin of the source's notes; answers how many changed (0
  // when none had that origin).
  virtual base::Result<int64_t> UpdateNoteSource(const base::Context& ctx, int64_t source_id,
                                                 const std::string& old_source, const std::string& new_source) = 0;
  // Changes the note of that pin; a missing pin is no error and nothing is
  // created.
  virtual base::Status UpdatePinNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                     int64_t snapshot_time, const std::string& note) = 0;
  // Inserts the note, or replaces the text, files, origin and author of the
  // snapshot's note in that repository, keeping its creation time.
  virtual base::Status UpsertNote(const base::Context& ctx, const SnapshotNote& note) = 0;
};

}  // namespace tarnel::snapshot
