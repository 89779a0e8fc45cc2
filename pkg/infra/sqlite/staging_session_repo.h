// The staging_sessions table: one row per push of files that waits in its
// own folder to be backed up as a directed backup of its source. Every
// instant (microseconds since the Unix epoch, 0 meaning not set) comes from
// the caller; the repository never reads the clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// "staged" and "pending" wait for processing, "completed" and "failed" are
// finished; other values pass through unchanged.
using StagingStatus = std::string;

// The staging package does not carry this record yet, so it lives beside
// its table for now.
struct StagingSession {
  std::string ID;
  int64_t SourceID = 0;
  std::string SourceName;
  StagingStatus Status;
  std::string Trigger;
  std::string Message;
  int64_t StagedAt = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  int64_t RetryCount = 0;
  int64_t MaxRetries = 0;
  int64_t NextRetryAt = 0;  // 0 when no retry is planned
  std::string ErrorMessage;
  std::string StagingDir;
  bool operator==(const StagingSession&) const = default;
};

class StagingSessionRepo final {
 public:
  explicit StagingSessionRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // Fails with the database's error when the id exists already.
  base::Status CreateSession(const base::Context& ctx, const StagingSession& s);
  // Writes the progress fields; source, name, trigger, message and staging
  // time never change after creation. An unknown id changes nothing.
  base::Status UpdateSession(const base::Context& ctx, const StagingSession& s);
  // "staging session <id> not found" when there is no such row.
  base::Result<StagingSession> GetSession(const base::Context& ctx, const std::string& id);
  // Waiting sessions whose retry time (if any) has come, oldest first.
  base::Result<std::vector<StagingSession>> ListPendingSessions(const base::Context& ctx, int64_t now, int64_t limit);
  // Staged sessions with retries left whose retry time has come, earliest
  // retry first.
  base::Result<std::vector<StagingSession>> ListRetryableSessions(const base::Context& ctx, int64_t now, int64_t limit);
  // Finished sessions that finished before the cut-off, oldest first.
  base::Result<std::vector<StagingSession>> ListFinishedSessions(const base::Context& ctx, int64_t cutoff,
                                                                 int64_t limit);
  base::Status DeleteSession(const base::Context& ctx, const std::string& id);
  // Adds to the counters inside the statement, only while the session is
  // "staged"; otherwise nothing changes and the call succeeds.
  base::Status AppendFiles(const base::Context& ctx, const std::string& id, int64_t files, int64_t bytes);

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<StagingSessionRepo> NewStagingSessionRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
