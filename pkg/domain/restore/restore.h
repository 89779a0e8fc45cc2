// Restore: the request and task records, the files a task writes, the
// service that runs restore tasks, the folders a restore must never write
// into and the check of a requested destination.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::restore {

inline constexpr std::array<std::string_view, 19> systemDirectories = {
    "/etc",
    "/usr",
    "/bin",
    "/sbin",
    "/lib",
    "/lib64",
    "/boot",
    "/dev",
    "/proc",
    "/sys",
    "/var",
    "/root",
    "/snap",
    "C:\\Windows",
    "C:\\Program Files",
    "C:\\Program Files (x86)",
    "C:\\ProgramData",
    "C:\\System Volume Information",
    "C:\\Recovery",
};

// The real path of a clean absolute path: links of its deepest existing
// ancestor are resolved and the missing elements are appended unresolved.
// Answers the path itself when not even "/" resolves.
std::string ResolveDeepestAncestor(const std::string& path);

// Whether the absolute path is the absolute folder or lies inside it, as
// both are written (cleaned) or with the links of their deepest existing
// ancestors resolved. False when either is empty or relative.
bool InsideFolder(const std::string& folder, const std::string& path);

// Whether a clean absolute path lies in (or is) a POSIX folder of
// systemDirectories, tested on the path itself and on
// ResolveDeepestAncestor of it. The home folder of the server process
// ($HOME, when absolute and not "/") and everything below it are never in
// a system folder, also when the list holds a folder above it. Exact byte
// comparison: no case folding.
bool InSystemDirectory(const std::string& path);

// Refuses a destination that is not a clean absolute path, lies in a system
// folder (also after resolving links of its deepest existing ancestor), or
// is itself a symbolic link.
base::Status ValidateRestoreDestPath(const std::string& dest);

// A destination the restore service refuses when a task is started: inside
// the server's data folder or inside (or equal to) a repository folder,
// where restored files would mix with the repository's own. The message
// names the folder.
inline const base::ErrorKind ErrDestinationRefused{"restore destination refused"};

struct RestoreRequest {
  int64_t SourceID = 0;
  // Microseconds since the Unix epoch; 0 or less: no particular snapshot.
  int64_t SnapshotTime = 0;
  std::string RepoPath;               // empty: the service finds one
  std::string ManifestPath;           // a manifest file to restore from directly
  std::string DestPath;               // the root under which every file is written
  std::string Mode;                   // carried, never interpreted
  std::vector<std::string> RelPaths;  // empty: the whole snapshot
  std::string Conflict;               // empty means "overwrite"
  bool PreservePerms = false;
  bool operator==(const RestoreRequest&) const = default;
};

struct RestoreFileError {
  std::string RelPath;
  std::string Error;
  std::string Phase;  // "write", "cancel", or empty for the whole task
  bool operator==(const RestoreFileError&) const = default;
};

// Status values of a task.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

struct RestoreTask {
  std::string ID;
  RestoreRequest Request;
  std::string Status;
  int64_t TotalFiles = 0;
  int64_t RestoredFiles = 0;
  int64_t FailedFiles = 0;
  // Files of the selection left alone because a file of that name was
  // already at the destination (conflict modes other than "overwrite");
  // they are not part of TotalFiles.
  int64_t SkippedFiles = 0;
  int64_t TotalBytes = 0;
  int64_t RestoredBytes = 0;
  std::vector<RestoreFileError> Errors;
  // The kind (see errkind) of what made the task fail: its own failure, else
  // the first file that failed; "cancelled" for a cancelled task; empty
  // while it runs and when it completed.
  std::string ErrorKind;
  std::optional<int64_t> StartedAt;   // microseconds since the Unix epoch
  std::optional<int64_t> FinishedAt;  // microseconds since the Unix epoch
  std::string CurrentFile;
  int64_t BytesPerSecond = 0;
  int64_t EstimatedETASec = 0;
};

// One file a task writes.
struct FileToRestore {
  std::string RelPath;   // "/"-separated, relative to the snapshot root
  std::string DestPath;  // destination folder joined with RelPath; messages only
  int64_t Size = 0;
  std::string Hash;
  std::vector<snapshot::ChunkRef> Chunks;
  uint32_t Mode = 0644;
  int64_t Mtime = 0;  // microseconds; 0: leave the times the write set
  bool Overwrite = false;
  bool operator==(const FileToRestore&) const = default;
};

base::Json ToJson(const RestoreRequest& r);
base::Json ToJson(const RestoreFileError& e);
base::Json ToJson(const RestoreTask& t);
base::Status FromJson(const base::Json& j, RestoreRequest* out);

// Restore tasks: each runs in the background under a context of its own
// that no caller reaches; callers poll, list and cancel. Every method may
// be called from several tasks at once.
class Service {
 public:
  virtual ~Service() = default;
  // Cancels every pending or running task.
  virtual void CancelAll(const base::Context& ctx) = 0;
  // Never fails; an unknown id changes nothing.
  virtual base::Status CancelTask(const base::Context& ctx, const std::string& id) = 0;
  // A copy of the task, or "task not found: %s".
  virtual base::Result<RestoreTask> GetProgress(const base::Context& ctx, const std::string& id) = 0;
  // Copies of every task, latest StartedAt first.
  virtual base::Result<std::vector<RestoreTask>> ListTasks(const base::Context& ctx) = 0;
  // Records a pending task, starts its run and returns a copy at once.
  virtual base::Result<RestoreTask> StartTask(const base::Context& ctx, const RestoreRequest& req) = 0;
};

}  // namespace tarnel::restore
