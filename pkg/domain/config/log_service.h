// The activity log (the user-visible history of what the server did for
// each source) and the clean-up log (one row per repository clean-up
// action). Activity entries are written asynchronously in batches; reads
// and the clean-up log are synchronous.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::config {

// One entry to write. Every field is stored as given.
struct LogWriteEntry {
  int64_t SourceID = 0;
  std::string SourceName;
  std::string Level;  // "info", "warn", "error"
  std::string Stage;
  std::string MessageKey;
  std::string Message;
  std::string FilePath;
  int64_t BytesProcessed = 0;
  int64_t SnapshotTime = 0;  // microseconds; 0 = not yet known
  int64_t DurationMs = 0;
  int64_t FilesNew = 0;
  int64_t FilesChanged = 0;
  int64_t FilesDeleted = 0;
  int64_t UploadedBytes = 0;
  std::string TraceID;
  std::string SessionID;
  bool operator==(const LogWriteEntry&) const = default;
};

// One entry read back; NULL columns of older rows read as 0 or empty.
struct LogEntry {
  int64_t ID = 0;
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t SnapshotTime = 0;
  std::string Level;
  std::string Stage;
  std::string MessageKey;
  std::string Message;
  std::string FilePath;
  int64_t BytesProcessed = 0;
  int64_t DurationMs = 0;
  int64_t FilesNew = 0;
  int64_t FilesChanged = 0;
  int64_t FilesDeleted = 0;
  int64_t UploadedBytes = 0;
  std::string TraceID;
  std::string SessionID;
  int64_t CreatedAt = 0;  // microseconds, whole seconds
  bool operator==(const LogEntry&) const = default;
};

struct ListLogOptions {
  int64_t SourceID = 0;
  int64_t SnapshotTime = 0;
  int Limit = 0;   // 50 when below 1, at most 500
  int Offset = 0;  // 0 when negative
  std::string Level;
  std::string Stage;
  std::string Search;  // matched as "%<text>%" against message and file path
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};

struct LogPage {
  std::vector<LogEntry> Items;  // JSON null when empty
  int64_t Total = 0;
  bool HasMore = false;
};

struct LogStatsResult {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByLevel;
  int64_t Last24h = 0;
  int64_t Last7d = 0;
};

struct CleanupLogEntry {
  int64_t ID = 0;
  std::string RepoPath;
  std::string Action;  // "gc", "cleanup_excluded", "verify", "repair", "all-repos"
  int64_t BlobsRemoved = 0;
  int64_t BytesFreed = 0;
  bool DryRun = false;
  std::string Error;
  int64_t CreatedAt = 0;
  bool operator==(const CleanupLogEntry&) const = default;
};

struct CleanupLogPage {
  std::vector<CleanupLogEntry> Items;  // an empty list, never null
  int64_t Total = 0;
  bool HasMore = false;
};

base::Json ToJson(const LogWriteEntry& e);
base::Json ToJson(const LogEntry& e);
base::Json ToJson(const ListLogOptions& o);
base::Json ToJson(const LogPage& p);
base::Json ToJson(const LogStatsResult& s);
base::Json ToJson(const CleanupLogEntry& e);
base::Json ToJson(const CleanupLogPage& p);
base::Status FromJson(const base::Json& j, LogWriteEntry* out);
base::Status FromJson(const base::Json& j, ListLogOptions* out);

// One service object per process, shared by every task: every method may
// be called from several at once (Close included, which runs once).
class LogService {
 public:
  virtual ~LogService() = default;
  // Queues the entry for the batch writer (writes it at once when the queue
  // is full). Entries of level "error" or "warn", entries without a message
  // key and entries of the stages "backup", "cloud_sync" and "gc" are always
  // written; other entries of one source and message key are written at
  // most once per five minutes. Always returns no error; after Close the
  // entry is dropped.
  virtual base::Status WriteEntry(const base::Context& ctx, const LogWriteEntry& e) = 0;
  // WriteEntry of an entry made of these fields.
  virtual base::Status Write(const base::Context& ctx, int64_t source_id, const std::string& level,
                             const std::string& stage, const std::string& message_key, const std::string& message,
                             const std::string& file_path, int64_t bytes_processed, int64_t snapshot_time) = 0;
  // Ties the source's untied entries of the last ten minutes before the
  // snapshot time to that snapshot; none to tie is no error.
  virtual base::Status UpdateSnapshotTime(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) = 0;
  // One page of the filtered entries, newest first, with the filtered total;
  // nothing matching is an empty page. Limit and offset as ListLogOptions says.
  virtual base::Result<LogPage> List(const base::Context& ctx, const ListLogOptions& opts) = 0;
  // The entry counts by level and of the last 24 hours and 7 days; a source
  // id of 0 or less counts every source, one without entries counts zeros.
  virtual base::Result<LogStatsResult> GetLogStats(const base::Context& ctx, int64_t source_id) = 0;
  // Removes activity entries older than the given number of days (local
  // calendar days); answers how many.
  virtual base::Result<int64_t> PurgeOld(const base::Context& ctx, int days) = 0;
  // Writes one clean-up row at once (not queued).
  virtual base::Status WriteCleanupLog(const base::Context& ctx, const std::string& repo_path,
                                       const std::string& action, int64_t blobs_removed, int64_t bytes_freed,
                                       bool dry_run, const std::string& error_text) = 0;
  // The newest clean-up rows; 50 when the limit is 0 or less; none is an
  // empty list.
  virtual base::Result<std::vector<CleanupLogEntry>> GetCleanupLogs(const base::Context& ctx, int limit) = 0;
  // ActivityLogRepo::ListCleanups with a limit of 50 when it is 0 or less.
  virtual base::Result<CleanupLogPage> ListCleanupLogs(const base::Context& ctx, const std::string& repo_path,
                                                       const std::string& action, int limit, int offset) = 0;
  // Writes everything queued, then stops the writer; later calls do nothing.
  virtual void Close() = 0;
};

// The stored activity and clean-up logs (activity_logs, cleanup_logs). The
// log service keeps the queue, the sampling and the retries; this is where
// the rows are written and read. Implementations are safe to call from
// several threads at once.
class ActivityLogRepo {
 public:
  virtual ~ActivityLogRepo() = default;

  // What writing a batch in one transaction came to: when the transaction
  // could not begin nothing was written; otherwise each failed entry has
  // its error (the others are written when the commit succeeds).
  struct BatchResult {
    base::Status Begin;
    std::vector<base::Error> Rows;
    base::Status Commit;
  };

  // Writes one entry, stamped with the database's current time.
  virtual base::Status Insert(const base::Context& ctx, const LogWriteEntry& e) = 0;
  // Writes the entries in one transaction, each stamped as by Insert.
  virtual BatchResult InsertBatch(const base::Context& ctx, const std::vector<LogWriteEntry>& batch) = 0;
  // Sets the snapshot time of the source's untied entries created at or
  // after `since` (Unix microseconds); none is no error.
  virtual base::Status TieToSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                     int64_t since) = 0;
  // One page of the filtered entries, newest first, with the filtered total.
  // The limit and offset are used as given; nothing matching is an empty page.
  virtual base::Result<LogPage> List(const base::Context& ctx, const ListLogOptions& o, int limit, int offset) = 0;
  // The counts of one source (or every source for an id of 0 or less); the
  // two recent counts are of the entries created at or after the given
  // times, and read 0 when they cannot be counted.
  virtual base::Result<LogStatsResult> Stats(const base::Context& ctx, int64_t source_id, int64_t since24h,
                                             int64_t since7d) = 0;
  // Removes the activity entries created before the cutoff (Unix
  // microseconds); returns how many (0 when none).
  virtual base::Result<int64_t> DeleteBefore(const base::Context& ctx, int64_t cutoff) = 0;

  // Writes one clean-up row, stamped with the database's current time.
  virtual base::Status InsertCleanup(const base::Context& ctx, const std::string& repo_path, const std::string& action,
                                     int64_t blobs_removed, int64_t bytes_freed, bool dry_run,
                                     const std::string& error_text) = 0;
  // The newest clean-up rows, at most limit; none is an empty list.
  virtual base::Result<std::vector<CleanupLogEntry>> RecentCleanups(const base::Context& ctx, int limit) = 0;
  // One page of the clean-up rows of a repository path and action (either
  // empty: any), newest first, with the filtered total; limit and offset
  // are used as given.
  virtual base::Result<CleanupLogPage> ListCleanups(const base::Context& ctx, const std::string& repo_path,
                                                    const std::string& action, int limit, int offset) = 0;
};

}  // namespace tarnel::config
