// Hand-off files: the record of one finished engine run of one source that
// the backup service leaves in <data>/pending for the indexer, its JSON
// form, the writing, listing, reading and moving of such files, their
// conversion into snapshot and target records, and the clean-ups of the
// data directory that the indexer runs every 10 minutes.
//
// Folders directly under the data directory:
//   pending/          hand-off files waiting for the indexer (0700, files 0600)
//   indexed/          hand-off files indexed; removed an hour after writing
//   cache/            caches of other parts; files removed 24 h after change
//   cloud-manifests/  local copies of remote repositories' manifests, one
//                     folder per cloud id
//
// Everything here is a plain function: no state, no locks. Two writes of one
// snapshot end with the later file under the final name.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::safety {

inline constexpr const char* kPendingDirName = "pending";
inline constexpr const char* kIndexedDirName = "indexed";
inline constexpr const char* kCacheDirName = "cache";

// One file new or changed in the run; mtime and mode as the producer wrote
// them.
struct manifestFileSummary {
  std::string RelPath;
  std::string Hash;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Mode = 0;
  bool operator==(const manifestFileSummary&) const = default;
};

// The outcome of the run in one repository.
struct manifestTargetRepoResult {
  std::string Path;
  std::string Status;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t DurationMs = 0;
  int64_t DeletedCount = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  std::string ManifestFileName;  // omitted from JSON when empty
  bool operator==(const manifestTargetRepoResult&) const = default;
};

struct manifestSnapshotMeta {
  int64_t FileCount = 0;
  int64_t DirCount = 0;
  int64_t DeletedCount = 0;
  int64_t TotalSize = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  std::vector<manifestTargetRepoResult> TargetRepos;
  bool operator==(const manifestSnapshotMeta&) const = default;
};

// The hand-off record. Lists are written as JSON null when empty and read
// back empty from null.
struct IndexerManifest {
  int64_t Version = 0;
  int64_t SourceID = 0;
  std::string SourceName;
  std::string CloudID;   // omitted when empty
  std::string DeviceID;  // omitted when empty
  int64_t SnapshotTime = 0;
  int64_t DurationMs = 0;
  std::string Trigger;  // omitted when empty
  std::vector<std::string> RepoPaths;
  bool IsPureLightweight = false;
  std::vector<manifestFileSummary> ChangedSummaries;
  std::vector<std::string> DeletedPaths;
  std::vector<backup::ManifestEmptyDir> EmptyDirs;
  std::vector<std::string> AllCurrentPaths;
  std::vector<std::string> ScannedPaths;
  std::vector<std::string> NewRepoPaths;
  std::vector<std::string> ExcludePatterns;
  manifestSnapshotMeta SnapshotMeta;
  bool operator==(const IndexerManifest&) const = default;

  // A new snapshot record (status "complete", created at now).
  snapshot::Snapshot ToSnapshotRecord(base::Time now) const;
  // One target record per repository result, in order; each manifest path
  // as the backup service stores it (backup::TargetManifestPath) under the
  // cloud id, or the decimal source id without one, and with the device id,
  // or the decimal source id without one, in the default file name.
  std::vector<snapshot::SnapshotTarget> ToSnapshotTargets(base::Time now) const;
  std::set<std::string> ToCurrentPathsMap() const;
  std::set<std::string> ToScannedPathsMap() const;
  const std::vector<manifestFileSummary>& ToFileSummaries() const { return ChangedSummaries; }
};

base::Json ToJson(const IndexerManifest& m);
base::Status FromJson(const base::Json& j, IndexerManifest* out);

// "<local date>T<hh-mm-ss>_<source id>_<snapshot time>.json".
std::string ManifestFileName(int64_t source_id, int64_t snapshot_time);

// Writes the record (Version set to 1) compactly to <data>/pending, 0600,
// through a temporary file; "create manifest dir: %w", "write manifest tmp:
// %w".
base::Status WriteManifest(const std::string& data_dir, IndexerManifest m);
// The record of an engine run mapped onto a hand-off record and written.
IndexerManifest FromOMBRELManifestData(const backup::OMBRELManifestData& data);
base::Status WriteOMBRELManifest(const std::string& data_dir, const backup::OMBRELManifestData& data);

// The full paths of the files of <data>/pending whose names end in ".json"
// (folders and links left out), in byte order of the names; an absent folder
// is an empty list; "read manifest dir: %w".
base::Result<std::vector<std::string>> ListPendingManifests(const std::string& data_dir);
// "read manifest: %w", "unmarshal manifest: %w".
base::Result<IndexerManifest> ReadManifest(const std::string& path);
// Moves a pending file into <data>/indexed, replacing a file of that name;
// "create indexed dir: %w"; a failed rename answers the system's error.
base::Status MoveManifestToDone(const std::string& data_dir, const std::string& path);

// The clean-ups answer how many entries they removed; an absent folder
// counts 0. Entries are examined without following links: a link is an
// entry of its own, removed when its own change time is old enough, and
// nothing outside the cleaned folder is ever reached.
//
// Files of <data>/indexed older than max_age; the folder goes when emptied.
base::Result<int64_t> CleanupIndexedDir(const std::string& data_dir, base::Duration max_age, base::Time now);
// Files at any depth of <data>/cache older than max_age; folders that list
// empty go too. "read cache dir: %w".
base::Result<int64_t> CleanupCacheDir(const std::string& data_dir, base::Duration max_age, base::Time now);
// Folders of <data>/cloud-manifests named by a decimal number that is
// neither the id nor the cloud id of an existing source. "read
// cloud-manifests dir: %w".
base::Result<int64_t> CleanupOrphanCloudManifests(const std::string& data_dir, const std::set<int64_t>& source_ids,
                                                  const std::set<std::string>& cloud_ids);

}  // namespace tarnel::safety
