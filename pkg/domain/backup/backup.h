// Backup runs: live progress, the refusal of a run requested too soon, and
// the daily backup window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"

namespace tarnel::backup {

// "queued", "preparing", "waiting_for_lease" (for another holder's lease of
// a repository), "scanning", "chunking", "writing", "finalizing" (running),
// and the final "complete", "error", "cancelled".
using BackupPhase = std::string;

// True for the seven phases of a run in progress.
bool IsRunningPhase(const BackupPhase& p);

struct RepoStatusEntry {
  std::string RepoPath;
  std::string Phase;
  std::string Error;
  bool operator==(const RepoStatusEntry&) const = default;
};

struct BackupProgress {
  int64_t SourceID = 0;
  std::string SourceName;
  std::string SessionID;
  BackupPhase Phase;
  int64_t TotalFiles = 0;
  int64_t ProcessedFiles = 0;
  int64_t TotalBytes = 0;
  int64_t ProcessedBytes = 0;
  std::string CurrentFile;
  int64_t BytesPerSecond = 0;
  int64_t EstimatedETASec = 0;
  int64_t Errors = 0;
  int64_t SkippedFiles = 0;
  int64_t LockedFiles = 0;
  int64_t FailedFiles = 0;
  std::string Trigger;
  int64_t SourceIndex = 0;
  int64_t SourceCount = 0;
  int64_t GlobalTotalFiles = 0;
  int64_t GlobalProcessedFiles = 0;
  std::string Warning;
  int64_t CachedBytes = 0;
  int64_t CachedFiles = 0;
  int64_t ExcludedDirs = 0;
  int64_t ExcludedFiles = 0;
  int64_t HashedBytes = 0;
  int64_t HashedFiles = 0;
  int64_t UploadedBytes = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool InProcess = false;
  std::vector<RepoStatusEntry> RepoStatuses;
  bool operator==(const BackupProgress&) const = default;
};

base::Json ToJson(const RepoStatusEntry& e);
base::Json ToJson(const BackupProgress& p);

inline const base::ErrorKind ErrTooRecent{"backup started too recently"};
inline const base::ErrorKind ErrAlreadyRunning{"backup already running"};
// A run asked of a source that is switched off (any trigger but "manual").
inline const base::ErrorKind ErrSourceDisabled{"source is disabled"};

// The refusal of a backup requested too soon after the previous one.
struct TooRecentError {
  int64_t SourceID = 0;
  std::string SourceName;
  base::Duration RetryAfter{0};
  // "backup started too recently: source 7 (Docs), please wait 25s"
  std::string Message() const;
};
// The error value: it is ErrTooRecent (base::Is) and carries the payload
// (base::As<TooRecentError>).
base::Error NewTooRecentError(int64_t source_id, std::string source_name, base::Duration retry_after);

// A daily window in minutes of the day (0..1439 each).
struct BackupWindow {
  int Start = 0;
  int End = 0;
  // Whether the time's minute of the day (in its own zone) lies inside.
  // A window whose start equals its end places no restriction.
  bool Contains(base::Time t) const;
  bool operator==(const BackupWindow&) const = default;
};

// "HH:MM-HH:MM"; empty text means no window (0, 0).
base::Result<BackupWindow> ParseBackupWindow(std::string_view text);

// The outcome of one repository of a run: "complete", "error", or
// "syncing" for a remote repository whose upload was started.
struct RepoBackupResult {
  std::string RepoPath;
  std::string Status;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t DurationMs = 0;
  int64_t DeletedCount = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  std::string Error;
  std::string ManifestFileName;
  bool operator==(const RepoBackupResult&) const = default;
};

// The outcome of one backup run over every repository of a source. Status
// is "complete" unless no local repository succeeded ("error"). The counts
// of files, folders and new data are the source's, counted once (those of
// the first repository written); RepoResults holds each repository's own.
struct BackupResult {
  std::string SessionID;
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;  // microseconds; 0 when no snapshot was written
  std::vector<std::string> RepoPaths;
  std::string Status;
  int64_t FilesBackedUp = 0;
  int64_t FilesSkipped = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t DeletedFiles = 0;
  int64_t BytesTotal = 0;
  int64_t BytesNew = 0;
  int64_t CachedBytes = 0;
  int64_t CachedFiles = 0;
  int64_t HashedBytes = 0;
  int64_t UploadedBytes = 0;
  int64_t DurationMs = 0;
  std::vector<RepoBackupResult> RepoResults;
  bool PartialRepo = false;
  std::vector<std::string> FailedRepoPaths;
  std::vector<std::string> Errors;
  int64_t EmptyDirs = 0;
  int64_t FailedFiles = 0;
  std::vector<std::string> FailedPaths;
  std::vector<std::string> FailedErrors;
  int64_t LockedFiles = 0;
  std::vector<std::string> LockedPaths;
  bool CloudSyncPending = false;
  // Folders below the source's root in the snapshot.
  int64_t DirCount = 0;
  // Symbolic links left out of the snapshot; each is a warning of the run.
  // The first 20 of their paths.
  int64_t SkippedLinks = 0;
  std::vector<std::string> SkippedLinkPaths;
  int64_t WarningCount = 0;
};

base::Json ToJson(const RepoBackupResult& r);
base::Json ToJson(const BackupResult& r);

// One pushed file of a directed backup.
struct DirectedFileInfo {
  std::string RelPath;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t Mtime = 0;
};

// A backup of files pushed into a staging folder. The backup service reads
// SourceID and StagingDir only; the rest is the staging service's.
struct DirectedBackupParams {
  int64_t SourceID = 0;
  std::string StagingDir;
  std::vector<DirectedFileInfo> AddFiles;
  std::vector<std::string> DeleteFiles;
  std::string Message;
};

// What the next backup of a source would do.
struct DryRunResult {
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t TotalFiles = 0;
  int64_t TotalBytes = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t UnchangedFiles = 0;
  int64_t DeletedFiles = 0;
  int64_t NewBytes = 0;
  int64_t CachedBytes = 0;
  int64_t ExcludedDirs = 0;
  int64_t ExcludedFiles = 0;
  int64_t DurationMs = 0;
  bool operator==(const DryRunResult&) const = default;
};

base::Json ToJson(const DryRunResult& r);

// One empty folder of a run, as the hand-off file carries it (JSON keys
// "rel_path" and "name").
struct ManifestEmptyDir {
  std::string RelPath;
  std::string Name;
  bool operator==(const ManifestEmptyDir&) const = default;
};

// The input records of the hand-off writer: one engine run of one source.
struct OMBRELFileEntry {
  std::string RelPath;
  std::string Hash;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Mode = 0;
  std::string RepoPath;
};

// The outcome of the run in one repository.
struct OMBRELTargetRepoResult {
  std::string Path;
  std::string Status;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t DurationMs = 0;
  int64_t DeletedCount = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  std::string ManifestFileName;
};

struct OMBRELManifestData {
  int64_t SourceID = 0;
  std::string CloudID;
  std::string DeviceID;
  int64_t SnapshotTime = 0;  // microseconds
  int64_t DurationMs = 0;
  std::vector<std::string> RepoPaths;
  std::vector<OMBRELFileEntry> Files;
  std::vector<std::string> AllCurrentPaths;
  std::vector<std::string> ExcludePatterns;
  std::vector<ManifestEmptyDir> EmptyDirs;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t NewBytes = 0;
  std::vector<OMBRELTargetRepoResult> TargetRepos;
};

// The hand-off writer: writes the record of one run into the data
// directory for the indexer. Safe to call from several runs at once.
using WriteOMBRELManifestFunc = std::function<base::Status(const std::string& data_dir, const OMBRELManifestData&)>;

// The repository-relative path of a snapshot's manifest as its target
// record stores it: ".tarnel-backup/manifests/<cloud id>/" and the manifest
// file name, or, when the name is empty, "<unix seconds>_<device>.json.zst".
// The backup service and the indexer build target records through it, so
// one snapshot gets one form of the path whoever records it.
std::string TargetManifestPath(std::string_view cloud_id, int64_t snapshot_time, std::string_view device,
                               std::string_view manifest_file_name);

// The snapshot indexer as the backup service meets it. Called from every
// backup run's task, several at once.
class Indexer {
 public:
  virtual ~Indexer() = default;
  // Queues the indexing of a finished snapshot and returns at once; the
  // indexer reports its own failures.
  virtual void SchedulePostIndex(int64_t source_id, int64_t snapshot_time, const std::vector<std::string>& repo_paths,
                                 const std::vector<std::string>& excludes) = 0;
  // A channel closed when the indexing pass now running for the source
  // ends; nullptr when none runs.
  virtual std::shared_ptr<base::Channel<bool>> WaitRunning(int64_t source_id) = 0;
};

// Gives the memory of finished runs back to the system. Called from every
// backup run's task, several at once.
class MemoryGuard {
 public:
  virtual ~MemoryGuard() = default;
  // Called after each run ends; nothing is returned and nothing fails.
  virtual void TrimMemory() = 0;
};

}  // namespace tarnel::backup
