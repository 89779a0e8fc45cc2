// Backup sessions: the durable record of one backup run with its timed
// phases and events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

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
  std::vector<SessionPhase> Phases;
  std::vector<SessionEvent> Events;
};

// Metrics and Detail are tables of any JSON value, kept as object text; a
// text that is not a JSON object is left out of the JSON form.
base::Json ToJson(const SessionPhase& p);
base::Json ToJson(const SessionEvent& e);
base::Json ToJson(const BackupSession& s);

}  // namespace tarnel::session
