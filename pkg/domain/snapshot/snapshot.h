// Snapshots: the record of one backup run, its per-repository targets,
// notes, pins, file-history spans, paging records and storage interfaces.
//
// Records are plain values. Storage implementations are shared by every
// task and must be safe to call from several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::snapshot {

using SnapshotStatus = std::string;  // "complete" for a recorded run

struct SnapshotTarget {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Status;  // "complete", "syncing", "error", "failed"
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t DurationMs = 0;
  int64_t DeletedCount = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  std::string ManifestPath;
  std::string Error;
  int64_t CreatedAt = 0;
  bool Backfilled = false;
  bool operator==(const SnapshotTarget&) const = default;
};

struct Snapshot {
  int64_t ID = 0;
  int64_t SourceID = 0;
  int64_t Timestamp = 0;
  int64_t FileCount = 0;
  int64_t DirCount = 0;
  int64_t DeletedCount = 0;
  int64_t TotalSize = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  int64_t DurationMs = 0;
  SnapshotStatus Status;
  std::string Trigger;
  std::vector<std::string> Tags;
  int64_t CreatedAt = 0;
  std::vector<SnapshotTarget> Targets;
  bool operator==(const Snapshot&) const = default;
};

// One file of a directed (pushed) backup, listed in SnapshotNote.PushedFiles.
struct PushedFileEntry {
  std::string Path;
  std::string Action;
  int64_t Size = 0;
  bool operator==(const PushedFileEntry&) const = default;
};

struct SnapshotNote {
  int64_t ID = 0;  // row id; not part of the JSON form
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Content;
  std::string PushedFiles;  // JSON text: list of PushedFileEntry
  std::string Source;       // origin, such as "ai"
  int64_t CreatedAt = 0;
  std::string AuthorDeviceID;
  std::string AuthorName;
  bool operator==(const SnapshotNote&) const = default;
};

struct Pin {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Note;
  int64_t CreatedAt = 0;
  bool operator==(const Pin&) const = default;
};

// The per-repository detail of one snapshot.
struct SubSnapshot {
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Status;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t DurationMs = 0;
  int64_t DeletedCount = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  std::string ManifestPath;
  std::string Error;
  bool operator==(const SubSnapshot&) const = default;
};

struct ListOptions {
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct SnapshotPage {
  std::vector<Snapshot> Items;
  int64_t Total = 0;
  bool HasMore = false;
};

struct SnapshotTargetPage {
  std::vector<SnapshotTarget> Items;
  int64_t Total = 0;
  bool HasMore = false;
};

// Times in milliseconds, for the HTTP API.
struct FileHistoryEntryMS {
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  int64_t Size = 0;
  std::string ContentHash;
  int64_t SizeDelta = 0;
  bool IsDeleted = false;
  bool operator==(const FileHistoryEntryMS&) const = default;
};

// One span of unchanged content of a file across snapshots (microseconds).
struct FileHistoryEntry {
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  int64_t Size = 0;
  std::string ContentHash;
  int64_t SizeDelta = 0;
  bool IsDeleted = false;
  // Divides both times by 1000, truncating toward zero.
  FileHistoryEntryMS ToMS() const;
};

// What deleting some snapshots of a source from one repository would free.
// Counts are distinct blob hashes; a shared blob is one that another
// snapshot in the same repository still references.
struct SpaceEstimate {
  int64_t TotalBlobCount = 0;
  int64_t UniqueBlobCount = 0;
  int64_t SharedBlobCount = 0;
  int64_t ReclaimableBytes = 0;
  int64_t TotalBytes = 0;
  bool operator==(const SpaceEstimate&) const = default;
};

// Distinct blobs of a set of snapshots and the sum of their sizes.
struct BlobStats {
  int64_t Count = 0;
  int64_t TotalBytes = 0;
  bool operator==(const BlobStats&) const = default;
};

// --- Reading snapshot contents from manifests ------------------------------

// The file asked for is not in the snapshot (its manifest was read and
// does not list it); every other failure to read a file's content is damage
// or trouble reaching the repository.
inline const base::ErrorKind ErrFileNotInSnapshot{"file not found in snapshot"};

using ListingStatus = std::string;  // "ok", "manifest_missing"
inline constexpr std::string_view kListingOK = "ok";
inline constexpr std::string_view kListingManifestMissing = "manifest_missing";

// One chunk of a file stored in chunks; Offset is the sum of the sizes of
// the chunks before it.
struct ChunkRef {
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string Hash;
  bool operator==(const ChunkRef&) const = default;
};

// A folder ("dir") or file ("file") of a snapshot listing or search.
struct DirectoryEntry {
  std::string Name;
  std::string Type;  // "dir" or "file"
  int64_t Size = 0;
  std::string Hash;
  int64_t MTime = 0;  // Unix microseconds
  int64_t FileCount = 0;
  int64_t DirCount = 0;
  int64_t TotalSize = 0;
  std::string Path;  // "/"-separated, relative to the snapshot root
  bool IsDeleted = false;
  int64_t SnapshotTime = 0;                     // omitted from JSON when 0
  std::optional<std::vector<ChunkRef>> Chunks;  // JSON null when absent
  bool operator==(const DirectoryEntry&) const = default;
};

class SharedListing;  // pkg/domain/snapshot/listing.h

// One page of a listing or search. Entries is absent (JSON null) when a
// search matched nothing, and an empty list for an empty folder or a
// missing manifest.
struct DirectoryPage {
  std::optional<std::vector<DirectoryEntry>> Entries;
  int64_t Total = 0;
  bool HasMore = false;
  ListingStatus Status;
  bool ManifestMissing = false;  // omitted from JSON when false
  // The snapshot (microseconds) whose tree the page shows when it is not the
  // one asked for: an older manifest standing in for a missing one, or
  // another snapshot's listing shown while this one's is being read. 0 when
  // the page is the snapshot's own. JSON "shown_snapshot_time", omitted
  // when 0.
  int64_t ShownSnapshotTime = 0;
  // A page cut from a shared folder listing: Entries are the listing's
  // entries from ListingFrom on, and EncodeDirectoryPage copies their JSON
  // text from it. Not part of the record's value (nor of its JSON).
  std::shared_ptr<const SharedListing> Listing;
  size_t ListingFrom = 0;
  size_t ListingTo = 0;  // the page's entries are the listing's [ListingFrom, ListingTo)
  bool operator==(const DirectoryPage& o) const {
    return Entries == o.Entries && Total == o.Total && HasMore == o.HasMore && Status == o.Status &&
           ManifestMissing == o.ManifestMissing && ShownSnapshotTime == o.ShownSnapshotTime;
  }
};

struct BrowseRequest {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;  // microseconds
  std::string DirPath;
  int64_t Limit = 0;
  int64_t Offset = 0;
  // The caller reads the page from the answer's shared Listing when it
  // carries one; Entries is then left unset instead of being a copy of
  // that slice. For callers that only walk the entries once.
  bool ReadFromListing = false;
  // The caller reads contents through the entries (downloads, archives,
  // mounts): only the snapshot's own manifest answers, never another
  // snapshot's listing or an older manifest, and a manifest that cannot be
  // found or read is an error that names it.
  bool ExactSnapshot = false;
};

struct SearchRequest {
  int64_t SourceID = 0;
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Query;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct GlobalSearchRequest {
  int64_t SourceID = 0;
  std::string RepoPath;
  std::string Query;
  int64_t Limit = 0;
  int64_t Offset = 0;
  bool IncludeDeleted = false;
  int64_t MaxSnapshots = 0;
};

// One file of one snapshot. Versions read from manifests leave ID,
// ModifiedAt, IsDir, IsDeleted and ParentDir zero or empty.
struct FileVersion {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string FilePath;
  std::string FileName;
  int64_t Size = 0;
  std::string ContentHash;
  int64_t ModifiedAt = 0;
  bool IsDir = false;
  bool IsDeleted = false;
  int64_t FirstSeen = 0;  // microseconds
  int64_t LastSeen = 0;
  std::string RepoPath;
  std::string ParentDir;  // omitted from JSON when empty
  bool operator==(const FileVersion&) const = default;
};

using ChangeType = std::string;  // "new", "modified", "deleted"
inline constexpr std::string_view kChangeNew = "new";
inline constexpr std::string_view kChangeModified = "modified";
inline constexpr std::string_view kChangeDeleted = "deleted";

struct ChangedFile {
  std::string FilePath;
  std::string FileName;
  ::tarnel::snapshot::ChangeType ChangeType;
  int64_t Size = 0;
  std::string ContentHash;
  std::string PreviousHash;  // omitted from JSON when empty
  int64_t SizeDelta = 0;
  bool operator==(const ChangedFile&) const = default;
};

struct ChangedFilePage {
  std::vector<ChangedFile> Items;  // never null in JSON
  int64_t Total = 0;
  bool HasMore = false;
};

struct ChangeCounts {
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t DeletedCount = 0;
  int64_t NewBytes = 0;  // current sizes of new and modified files
  bool operator==(const ChangeCounts&) const = default;
};

base::Json ToJson(const ChunkRef& c);
base::Json ToJson(const DirectoryEntry& e);
base::Json ToJson(const DirectoryPage& p);
base::Json ToJson(const FileVersion& v);
base::Json ToJson(const ChangedFile& c);
base::Json ToJson(const ChangedFilePage& p);
base::Json ToJson(const ChangeCounts& c);

base::Json ToJson(const SpaceEstimate& e);
base::Json ToJson(const Snapshot& s);
base::Json ToJson(const SnapshotTarget& t);
base::Json ToJson(const SnapshotNote& n);
base::Json ToJson(const PushedFileEntry& e);
base::Json ToJson(const Pin& p);
base::Json ToJson(const SubSnapshot& s);
base::Json ToJson(const ListOptions& o);
base::Json ToJson(const SnapshotPage& p);
base::Json ToJson(const SnapshotTargetPage& p);
base::Json ToJson(const FileHistoryEntry& e);
base::Json ToJson(const FileHistoryEntryMS& e);
base::Status FromJson(const base::Json& j, Snapshot* out);
base::Status FromJson(const base::Json& j, SnapshotTarget* out);
base::Status FromJson(const base::Json& j, SnapshotNote* out);
base::Status FromJson(const base::Json& j, PushedFileEntry* out);
base::Status FromJson(const base::Json& j, Pin* out);
// Parses the PushedFiles text of a note; empty text is an empty list.
base::Result<std::vector<PushedFileEntry>> ParsePushedFiles(std::string_view text);

// The snapshot rows (one per backup run of a source, keyed by source and
// snapshot time) and the writing side of their per-repository targets.
// Repository paths are normalised (normalizeRepoPath) before use. Safe to
// call from several tasks at once; writes retry a busy database.
class SnapshotRepo {
 public:
  virtual ~SnapshotRepo() = default;
  // The source's snapshot rows; 0 for a source without any.
  virtual base::Result<int64_t> Count(const base::Context& ctx, int64_t source_id) = 0;
  // The snapshot rows of every source; 0 when there are none.
  virtual base::Result<int64_t> CountAll(const base::Context& ctx) = 0;
  // Inserts the row and sets its ID. A row already stored for the source and
  // time is no error (it stays, s->ID unchanged); an absent source fails
  // with "insert snapshot: source %d not found (foreign key violation)".
  virtual base::Status Create(const base::Context& ctx, Snapshot* s) = 0;
  // Inserts the target as given; one already stored for the source,
  // repository and time is kept unchanged, no error.
  virtual base::Status CreateTarget(const base::Context& ctx, const SnapshotTarget& t) = 0;
  // Removes the source's snapshot rows at those times; answers how many (0
  // for an empty list, without a query).
  virtual base::Result<int64_t> DeleteBySourceAndTimestamps(const base::Context& ctx, int64_t source_id,
                                                            const std::vector<int64_t>& times) = 0;
  // Removes the source's targets in that repository at those times; answers
  // how many (0 for an empty list, without a query).
  virtual base::Result<int64_t> DeleteByTime(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                             const std::vector<int64_t>& times) = 0;
  // Whether the source has a snapshot row at that time.
  virtual base::Result<bool> ExistsByTime(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) = 0;
  // The snapshot's targets, one per repository, in no set order; an unknown
  // snapshot is an empty list.
  virtual base::Result<std::vector<SubSnapshot>> GetDetails(const base::Context& ctx, int64_t source_id,
                                                            int64_t snapshot_time) = 0;
  // One page of the source's snapshots, newest first, with the total; a
  // limit of 0 or less means 50. None is an empty page.
  virtual base::Result<SnapshotPage> List(const base::Context& ctx, int64_t source_id, const ListOptions& opts) = 0;
  // Every snapshot row of every source, oldest first; none is an empty list.
  virtual base::Result<std::vector<Snapshot>> ListAll(const base::Context& ctx) = 0;
  // As List, only the snapshots with a target in that repository.
  virtual base::Result<SnapshotPage> ListForRepo(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path, const ListOptions& opts) = 0;
  // Sets the file count and total size of the row; an absent row is no
  // error (nothing changes).
  virtual base::Status UpdateStats(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                   int64_t file_count, int64_t total_size) = 0;
  // Sets the status of one target; an absent target is no error.
  virtual base::Status UpdateTargetStatus(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                          int64_t snapshot_time, const std::string& status) = 0;
  // Inserts the target, or replaces the stored one's status, counts, sizes,
  // duration and manifest path (keeping its error and creation time) and
  // clears its backfilled mark.
  virtual base::Status UpsertTarget(const base::Context& ctx, const SnapshotTarget& t) = 0;
};

// The reading and maintenance side of the per-repository snapshot targets.
// Repository paths are normalised (normalizeRepoPath) before use unless a
// comment says otherwise. Safe to call from several tasks at once.
class SnapshotTargetRepo {
 public:
  virtual ~SnapshotTargetRepo() = default;
  // The source's targets in that repository that were recorded by a run
  // (backfilled ones are not counted); 0 when none.
  virtual base::Result<int64_t> CountByRepo(const base::Context& ctx, int64_t source_id,
                                            const std::string& repo_path) = 0;
  // Inserts the target as given; one already stored for the source,
  // repository and time is kept unchanged, no error.
  virtual base::Status Create(const base::Context& ctx, const SnapshotTarget& t) = 0;
  // Removes the source's targets in that repository at those times; answers
  // how many (0 for an empty list, without a query).
  virtual base::Result<int64_t> DeleteBySnapshot(const base::Context& ctx, int64_t source_id,
                                                 const std::string& repo_path, const std::vector<int64_t>& times) = 0;
  // One page of the source's targets in that repository, newest first, with
  // the total; a limit of 0 or less means 50. None is an empty page.
  virtual base::Result<SnapshotTargetPage> ListByRepo(const base::Context& ctx, int64_t source_id,
                                                      const std::string& repo_path, const ListOptions& opts) = 0;
  // The snapshot's targets in every repository; none is an empty list.
  virtual base::Result<std::vector<SnapshotTarget>> ListBySnapshot(const base::Context& ctx, int64_t source_id,
                                                                   int64_t snapshot_time) = 0;
  // The source's targets at those times, keyed by time; times without
  // targets are absent, and an empty list answers an empty map.
  virtual base::Result<std::map<int64_t, std::vector<SnapshotTarget>>> ListBySource(
      const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& times) = 0;
  // The keys (source, repository, time) of the targets in a "cloud://" or
  // "peer://" repository whose status is "failed" or "error"; none is an
  // empty list.
  virtual base::Result<std::vector<SnapshotTarget>> ListFailedCloud(const base::Context& ctx) = 0;
  // The source's snapshot times in that repository, oldest first; the path is
  // compared exactly as passed (not normalised). None is an empty list.
  virtual base::Result<std::vector<int64_t>> ListSnapshotTimes(const base::Context& ctx, int64_t source_id,
                                                               const std::string& repo_path) = 0;
  // Marks the targets still "syncing" that were created longer than age ago
  // as "error" with the error "syncing timed out (recovered on startup)",
  // and answers their keys (source, repository, time); none is an empty list.
  virtual base::Result<std::vector<SnapshotTarget>> ResetStuckSyncing(const base::Context& ctx,
                                                                      std::chrono::nanoseconds age) = 0;
};

// The notes of snapshots: at most one per snapshot of a source in a
// repository, the repository path compared exactly as passed. Safe to call
// from several tasks at once. The typed suite SnapshotNoteRepoContract
// (snapshot_note_repo_contract.h) checks what is said here on every
// implementation.
class SnapshotNoteRepo {
 public:
  virtual ~SnapshotNoteRepo() = default;
  // Stores the note as given (its CreatedAt too); fails, storing nothing,
  // when the snapshot has a note in that repository already.
  virtual base::Status Create(const base::Context& ctx, SnapshotNote* n) = 0;
  // Inserts the note, or replaces the text, files, origin and author of the
  // snapshot's note while keeping its creation time.
  virtual base::Status Upsert(const base::Context& ctx, const SnapshotNote& n) = 0;
  // Deletes by row id; a missing row is no error.
  virtual base::Status Delete(const base::Context& ctx, int64_t note_id) = 0;
  // Removes the source's notes at those times in every repository, except
  // generated ("ai") ones. An empty list removes nothing.
  virtual base::Status DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                             const std::vector<int64_t>& times) = 0;
  // The same in one repository only (its path compared exactly as passed):
  // the notes of the other repositories at those times stay.
  virtual base::Status DeleteInRepository(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                          const std::vector<int64_t>& times) = 0;
  // Removes the notes of every source and origin created before the cutoff
  // (one created at the cutoff stays); gives how many it removed.
  virtual base::Result<int64_t> DeleteOldNotes(const base::Context& ctx, int64_t cutoff) = 0;
  // Every note of the source, newest snapshot first; the row id is not read.
  virtual base::Result<std::vector<SnapshotNote>> List(const base::Context& ctx, int64_t source_id) = 0;
  // Changes the origin old_origin to new_origin on the source's notes; gives
  // how many it changed.
  virtual base::Result<int64_t> UpdateSource(const base::Context& ctx, int64_t source_id, const std::string& old_origin,
                                             const std::string& new_origin) = 0;
};

// The blob references recorded per snapshot and repository, read for space
// statistics. Empty lists of times give zeros without a query. Safe to call
// from several tasks at once.
class BlobRefRepo {
 public:
  virtual ~BlobRefRepo() = default;
  // What deleting the source's snapshots at those times from that repository
  // would free: the distinct blobs they reference, those also referenced by
  // another snapshot of the repository, and the bytes only they hold. No
  // references recorded gives zeros.
  virtual base::Result<SpaceEstimate> EstimateSpaceForDeletion(const base::Context& ctx, int64_t source_id,
                                                               const std::vector<int64_t>& times,
                                                               const std::string& repo_path) = 0;
  // The distinct blobs referenced at those snapshot times, and their bytes,
  // over every source and repository; zeros when none is recorded.
  virtual base::Result<BlobStats> UniqueBlobStatsForSnapshots(const base::Context& ctx,
                                                              const std::vector<int64_t>& times) = 0;
};

// Pinned snapshots: at most one pin per snapshot of a source in a
// repository, the repository path compared exactly as passed. Safe to call
// from several tasks at once. The typed suite PinRepoContract
// (pin_repo_contract.h) checks what is said here on every implementation.
class PinRepo {
 public:
  virtual ~PinRepo() = default;
  // Stores the pin as given; fails, keeping the first pin, when the snapshot
  // is pinned in that repository already.
  virtual base::Status Create(const base::Context& ctx, const Pin& p) = 0;
  // Removes that one pin; a missing pin is no error.
  virtual base::Status Delete(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                              int64_t snapshot_time) = 0;
  // Removes the source's pins at those times in every repository. An empty
  // list removes nothing.
  virtual base::Status DeleteBySnapshotTimes(const base::Context& ctx, int64_t source_id,
                                             const std::vector<int64_t>& times) = 0;
  // The source's pins in that repository, newest snapshot first; an empty
  // repository path lists the pins of every repository.
  virtual base::Result<std::vector<Pin>> List(const base::Context& ctx, int64_t source_id,
                                              const std::string& repo_path) = 0;
  // Changes the note of that pin; a missing pin is no error and nothing is
  // created.
  virtual base::Status UpdateNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                  int64_t snapshot_time, const std::string& note) = 0;
};

}  // namespace tarnel::snapshot
