// The staging area that accepts pushed files: its session record, its
// storage interface and its errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace tarnel::staging {

// "staged" and "pending" wait for processing, "completed" and "failed" are
// finished; other values pass through unchanged.
using StagingStatus = std::string;

// One push of files that waits in its own folder to be backed up as a
// directed backup of its source. Instants are microseconds since the Unix
// epoch, 0 meaning not set.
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

// Storage of staging sessions; every instant comes from the caller. Safe for
// concurrent use.
class Repo {
 public:
  virtual ~Repo() = default;
  // Fails with the store's error when the id exists already.
  virtual base::Status CreateSession(const base::Context& ctx, const StagingSession& s) = 0;
  // Writes the progress fields; source, name, trigger, message and staging
  // time never change after creation. An unknown id changes nothing.
  virtual base::Status UpdateSession(const base::Context& ctx, const StagingSession& s) = 0;
  // "staging session <id> not found" when there is no such session.
  virtual base::Result<StagingSession> GetSession(const base::Context& ctx, const std::string& id) = 0;
  // Waiting sessions whose retry time (if any) has come, oldest first.
  virtual base::Result<std::vector<StagingSession>> ListPendingSessions(const base::Context& ctx, int64_t now,
                                                                        int64_t limit) = 0;
  // Staged sessions with retries left whose retry time has come, earliest
  // retry first.
  virtual base::Result<std::vector<StagingSession>> ListRetryableSessions(const base::Context& ctx, int64_t now,
                                                                          int64_t limit) = 0;
  // Finished sessions that finished before the cut-off, oldest first.
  virtual base::Result<std::vector<StagingSession>> ListFinishedSessions(const base::Context& ctx, int64_t cutoff,
                                                                         int64_t limit) = 0;
  virtual base::Status DeleteSession(const base::Context& ctx, const std::string& id) = 0;
  // Adds to the counters, only while the session is "staged"; otherwise
  // nothing changes and the call succeeds.
  virtual base::Status AppendFiles(const base::Context& ctx, const std::string& id, int64_t files, int64_t bytes) = 0;
};

// Carries a snake_case code, a message and the HTTP status to answer with;
// its text is the message alone.
struct Error {
  std::string Code;
  std::string Message;
  int Status = 0;
  base::Error ToError() const { return base::Error::WithPayload(Message, *this); }
};

}  // namespace tarnel::staging
