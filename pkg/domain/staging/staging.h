// The staging area that accepts pushed files: its session record, its
// storage interface and its errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::backup {
class Service;
}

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
  // Removes the session's row; an unknown id is no error.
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

// "add", "modify" or "delete"; only "delete" is told apart.
using PushAction = std::string;

// One pushed file, also one entry of a session's manifest. RelPath takes
// "/" and "\\" as separators.
struct FilePush {
  std::string RelPath;
  PushAction Action;
  base::Bytes Content;    // the new content; empty: from the patch or the source folder
  std::string Patch;      // unified diff against the source's current file
  std::string PatchBase;  // lower-case hex SHA-256 of the file the patch was made against
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t Mtime = 0;
  bool SourceRead = false;  // the content was copied from the source folder
  bool operator==(const FilePush&) const = default;
};

base::Json ToJson(const FilePush& f);
base::Status FromJson(const base::Json& j, FilePush* out);

// The body of a push.
struct StagingRequest {
  int64_t SourceID = 0;
  std::string SessionID;  // the session to add to; empty: a new session
  std::string Message;
  std::vector<FilePush> Files;
  std::string Trigger;
  std::string NoteSource;
};

// The push body: unknown keys are ignored, a missing or null key keeps its
// zero value, a value of the wrong type is an error.
base::Status FromJson(const base::Json& j, StagingRequest* out);

// The answer of a push.
struct StagingResult {
  std::string SessionID;
  StagingStatus Status;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
};

base::Json ToJson(const StagingResult& r);
// next_retry_at is left out when 0, error_message when empty.
base::Json ToJson(const StagingSession& s);

// Called after a note was written on a pushed backup's snapshot.
using NoteCreatedHook = std::function<void(const base::Context& ctx, int64_t source_id)>;

// The staging area: pushes of files into sessions on disk, and their
// processing into directed backups with a note. Every call may come from
// any task at once.
class Service {
 public:
  virtual ~Service() = default;
  // Stages the files into a new session, or into the session named by the
  // request. Refusals meant for the client carry an Error payload.
  virtual base::Result<StagingResult> Push(const base::Context& ctx, const StagingRequest& req) = 0;
  // Stages the files into a new session of the source. An absent source is
  // refused with the payload {"source_not_found", ..., 404}.
  virtual base::Result<StagingResult> PushFiles(const base::Context& ctx, int64_t source_id, const std::string& message,
                                                std::vector<FilePush> files, const std::string& trigger = "",
                                                const std::string& note_source = "") = 0;
  // The stored session; "staging session <id> not found" when there is none.
  virtual base::Result<StagingSession> GetSession(const base::Context& ctx, const std::string& id) = 0;
  // The backup service that runs staged sessions (null: none); may be set
  // while other calls run.
  virtual void SetBackupService(std::shared_ptr<backup::Service> svc) = 0;
  // How long Cleanup keeps notes (90 days until set; 0 or less keeps them).
  virtual void SetNoteRetentionDays(int days) = 0;
  // The hook called after a pushed backup's note was written (null: none).
  virtual void SetOnNoteCreated(NoteCreatedHook fn) = 0;
  // Runs waiting sessions until one succeeds; the error is the listing's.
  virtual base::Status ProcessNext(const base::Context& ctx) = 0;
  // Runs every due retryable session; the error is the listing's.
  virtual base::Status ProcessRetryable(const base::Context& ctx) = 0;
  // Deletes finished sessions older than max_age_us and old notes.
  virtual base::Status Cleanup(const base::Context& ctx, int64_t max_age_us) = 0;
  // Starts the processor task; it ends when ctx ends.
  virtual void StartBackgroundProcessor(const base::Context& ctx) = 0;
  // Ends the processor and the service's own tasks (note writers, delayed
  // folder removals) and waits for them.
  virtual void Close() = 0;
};

}  // namespace tarnel::staging
