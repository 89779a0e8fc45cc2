// Backup sessions: the durable record of one backup run with its timed
// phases and events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"

namespace tarnel::session {

using SessionStatus = std::string;  // "running", "completed", "failed", "cancelled"
using TriggerType = std::string;    // "manual", "api", "schedule", "watch", "volume", "directed", "checkpoint"

struct SessionPhase {
  int64_t ID = 0;
  std::string SessionID;
  std::string Phase;
  std::string Status;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  int64_t DurationMs = 0;
  std::string MetricsJSON;  // object text; empty when there are none
  bool operator==(const SessionPhase&) const = default;
};

struct SessionEvent {
  int64_t ID = 0;
  std::string SessionID;
  int64_t Timestamp = 0;
  std::string Level;
  std::string Category;
  std::string MessageKey;
  std::string Message;
  std::string DetailJSON;  // object text; empty when there is none
  bool operator==(const SessionEvent&) const = default;
};

// A file a run could not back up, and why ("<path>: <reason>" as the
// pipeline wrote it, without the path).
struct FailedFile {
  std::string Path;
  std::string Error;
  bool operator==(const FailedFile&) const = default;
};

// How many of a run's left-out links and failed files a session keeps.
inline constexpr size_t kSessionSampleLimit = 20;

struct BackupSession {
  std::string ID;
  int64_t SourceID = 0;
  std::string SourceName;
  int64_t SnapshotTime = 0;
  SessionStatus Status;
  TriggerType Trigger;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  int64_t DurationMs = 0;
  int64_t TotalFiles = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t DeletedFiles = 0;
  int64_t TotalBytes = 0;
  int64_t NewBytes = 0;
  int64_t CachedBytes = 0;
  int64_t HashedBytes = 0;
  int64_t UploadedBytes = 0;
  int64_t ExcludedDirs = 0;
  int64_t ExcludedFiles = 0;
  int64_t ErrorCount = 0;
  int64_t WarningCount = 0;
  std::vector<std::string> RepoPaths;
  bool IsLightweight = false;
  std::string ErrorMessage;
  // The kind of the error that ended the run (see errkind); empty when the
  // run had none.
  std::string ErrorKind;
  // Symbolic links the run left out, with the first kSessionSampleLimit of
  // their paths, and the first kSessionSampleLimit failed files (ErrorCount
  // counts them all).
  int64_t SkippedLinks = 0;
  std::vector<std::string> SkippedLinkPaths;
  std::vector<FailedFile> FailedFiles;
  std::vector<SessionPhase> Phases;
  std::vector<SessionEvent> Events;
};

// Filters and page of a session listing; zero or empty filters match all.
struct ListSessionsOptions {
  int64_t SourceID = 0;
  std::string Status;
  std::string Trigger;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct SessionPage {
  std::vector<BackupSession> Items;
  int64_t Total = 0;
  bool HasMore = false;
};

// One local calendar day of sessions.
struct DailyStat {
  std::string Date;  // "2006-01-02"
  int64_t Sessions = 0;
  int64_t NewBytes = 0;
  int64_t Errors = 0;
  bool operator==(const DailyStat&) const = default;
};

struct SessionStats {
  int64_t TotalSessions = 0;
  double SuccessRate = 0;  // completed / total, 0..1
  int64_t TotalNewBytes = 0;
  int64_t AvgDurationMs = 0;
  double AvgDedupRate = 0;  // cached bytes / total bytes of completed runs
  std::map<std::string, int64_t> ByTrigger;
  std::vector<DailyStat> ByDay;  // oldest first
};

// What closing the sessions left running by an earlier process did.
struct RecoverResult {
  int64_t Recovered = 0;
  std::vector<int64_t> Requeue;  // source ids, each once
};

// Metrics and Detail are tables of any JSON value, kept as object text; a
// text that is not a JSON object is left out of the JSON form.
base::Json ToJson(const SessionPhase& p);
base::Json ToJson(const SessionEvent& e);
base::Json ToJson(const BackupSession& s);
base::Json ToJson(const ListSessionsOptions& o);
base::Json ToJson(const SessionPage& p);
base::Json ToJson(const DailyStat& d);
base::Json ToJson(const SessionStats& s);

// Storage of sessions with their phases and events. Safe for concurrent use.
class Repo {
 public:
  virtual ~Repo() = default;
  // Sets the event's ID.
  virtual base::Status CreateEvent(const base::Context& ctx, SessionEvent* e) = 0;
  // All or none, in one transaction; sets every event's ID.
  virtual base::Status CreateEvents(const base::Context& ctx, std::vector<SessionEvent>* events) = 0;
  // Sets the phase's ID.
  virtual base::Status CreatePhase(const base::Context& ctx, SessionPhase* p) = 0;
  // Inserts the session under its ID (without counters); an ID stored
  // already fails. Writes retry a busy database.
  virtual base::Status CreateSession(const base::Context& ctx, const BackupSession& s) = 0;
  // Without phases and events; an unknown id fails with the store's
  // missing-row error (sqlite::ErrNoRows).
  virtual base::Result<BackupSession> GetSession(const base::Context& ctx, const std::string& id) = 0;
  // Days of 0 or less mean no time limit; a source id of 0 means all sources.
  virtual base::Result<SessionStats> GetSessionStats(const base::Context& ctx, int64_t source_id, int days) = 0;
  // The session's events, oldest first; none (or an unknown session) is an
  // empty list.
  virtual base::Result<std::vector<SessionEvent>> ListEvents(const base::Context& ctx,
                                                             const std::string& session_id) = 0;
  // The session's phases, oldest first; none is an empty list.
  virtual base::Result<std::vector<SessionPhase>> ListPhases(const base::Context& ctx,
                                                             const std::string& session_id) = 0;
  // One page of the filtered sessions, newest start first, with the
  // filtered total; a limit below 1 means 20, at most 200. None is an empty
  // page.
  virtual base::Result<SessionPage> ListSessions(const base::Context& ctx, const ListSessionsOptions& opts) = 0;
  // Deletes finished sessions older than that many days with their phases
  // and events; returns the number of sessions deleted.
  virtual base::Result<int64_t> PurgeOldSessions(const base::Context& ctx, int days) = 0;
  // Rewrites the status, end, duration and metrics of the phase with p.ID;
  // an unknown id changes nothing and succeeds.
  virtual base::Status UpdatePhase(const base::Context& ctx, const SessionPhase& p) = 0;
  // Rewrites every field but the source, name, trigger and start of the
  // session with s.ID; an unknown id changes nothing and succeeds.
  virtual base::Status UpdateSession(const base::Context& ctx, const BackupSession& s) = 0;
};

}  // namespace tarnel::session
