// The audit of deletions inside repositories: one record per garbage
// collection or forced clean-up, listed and summed for the user.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::config {

struct DeleteAuditEntry {
  std::string RepoPath;
  std::string Action;
  std::string Reason;
  std::string Trigger;
  int64_t SourceID = 0;  // 0 or less = no source (stored NULL)
  int BlobsAffected = 0;
  int64_t BytesFreed = 0;
  std::string Details;  // JSON chosen by the writer, stored as given
  bool DryRun = false;
  std::string Error;  // empty is stored NULL
  bool operator==(const DeleteAuditEntry&) const = default;
};

struct DeleteAuditRecord {
  int64_t ID = 0;
  std::string RepoPath;
  std::string Action;
  std::string Reason;
  std::string Trigger;
  int64_t SourceID = 0;
  int BlobsAffected = 0;
  int64_t BytesFreed = 0;
  std::string Details;
  bool DryRun = false;
  std::string Error;
  int64_t CreatedAt = 0;  // microseconds, whole seconds
  bool operator==(const DeleteAuditRecord&) const = default;
};

struct DeleteAuditListOptions {
  std::string RepoPath;
  std::string Action;
  std::string Trigger;
  int64_t SourceID = 0;
  int Limit = 0;   // 50 when below 1, at most 500
  int Offset = 0;  // 0 when negative
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};

struct DeleteAuditPage {
  std::vector<DeleteAuditRecord> Items;  // an empty list, never null
  int64_t Total = 0;
  bool HasMore = false;
};

struct DeleteAuditStats {
  int64_t TotalDeletions = 0;
  int64_t TotalBytesFreed = 0;
  std::map<std::string, int64_t> ByAction;
  std::map<std::string, int64_t> ByTrigger;
  int64_t Last24h = 0;
  int64_t Last7d = 0;
};

base::Json ToJson(const DeleteAuditEntry& e);
base::Json ToJson(const DeleteAuditRecord& r);
base::Json ToJson(const DeleteAuditListOptions& o);
base::Json ToJson(const DeleteAuditPage& p);
base::Json ToJson(const DeleteAuditStats& s);
base::Status FromJson(const base::Json& j, DeleteAuditListOptions* out);

// The audit trail of every deletion of repository data. One object per
// process; every method may be called from several tasks at once.
class DeleteAuditService {
 public:
  virtual ~DeleteAuditService() = default;
  // Writes the record even when ctx is already cancelled, waiting at most 10 s.
  virtual base::Status WriteAuditLog(const base::Context& ctx, const DeleteAuditEntry& e) = 0;
  // One page of the filtered records, newest first, with the filtered total;
  // nothing matching is an empty page. Limit and offset as the options say.
  virtual base::Result<DeleteAuditPage> ListAuditLogs(const base::Context& ctx, const DeleteAuditListOptions& opts) = 0;
  // The sums of one repository path, with the counts of the last 24 hours
  // and 7 days; an empty path sums every repository, none recorded is zeros.
  virtual base::Result<DeleteAuditStats> GetAuditStats(const base::Context& ctx, const std::string& repo_path) = 0;
  // Removes the records older than the given number of (local calendar)
  // days; answers how many.
  virtual base::Result<int64_t> PurgeOldAuditLogs(const base::Context& ctx, int days) = 0;
};

// The stored delete-audit records (delete_audit_log). Implementations are
// safe to call from several threads at once.
class DeleteAuditRepo {
 public:
  virtual ~DeleteAuditRepo() = default;
  // Writes the record, stamped with the database's current time.
  virtual base::Status Insert(const base::Context& ctx, const DeleteAuditEntry& e) = 0;
  // One page of the filtered records, newest first, with the filtered
  // total; nothing matching is an empty page. The limit and offset are used
  // as given.
  virtual base::Result<DeleteAuditPage> List(const base::Context& ctx, const DeleteAuditListOptions& o, int limit,
                                             int offset) = 0;
  // The sums of one repository path (an empty one: every repository); the
  // two recent counts are of the records created at or after the given
  // times, and read 0 when they cannot be counted.
  virtual base::Result<DeleteAuditStats> Stats(const base::Context& ctx, const std::string& repo_path, int64_t since24h,
                                               int64_t since7d) = 0;
  // Removes the records created before the cutoff (Unix microseconds);
  // returns how many (0 when none).
  virtual base::Result<int64_t> DeleteBefore(const base::Context& ctx, int64_t cutoff) = 0;
};

}  // namespace tarnel::config
