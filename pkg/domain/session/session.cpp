// JSON forms of the backup session records.
#include "pkg/domain/session/session.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::session {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {
// A table of any JSON value, written sorted by key and left out when empty.
void PutTable(Json& j, const char* key, const std::string& text) {
  if (text.empty()) return;
  auto parsed = base::JsonParse(text);
  if (!parsed.ok() || !parsed->is_object() || parsed->empty()) return;
  std::map<std::string, Json> sorted;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) sorted[it.key()] = it.value();
  j[key] = base::JsonMap(sorted);
}
}  // namespace

Json ToJson(const SessionPhase& p) {
  Json j = Json::object();
  Put(j, "id", p.ID);
  Put(j, "session_id", p.SessionID);
  Put(j, "phase", p.Phase);
  Put(j, "status", p.Status);
  Put(j, "started_at", p.StartedAt);
  Put(j, "finished_at", p.FinishedAt);
  Put(j, "duration_ms", p.DurationMs);
  PutTable(j, "metrics", p.MetricsJSON);
  return j;
}

Json ToJson(const SessionEvent& e) {
  Json j = Json::object();
  Put(j, "id", e.ID);
  Put(j, "session_id", e.SessionID);
  Put(j, "timestamp", e.Timestamp);
  Put(j, "level", e.Level);
  Put(j, "category", e.Category);
  PutOmit(j, "message_key", e.MessageKey);
  Put(j, "message", e.Message);
  PutTable(j, "detail", e.DetailJSON);
  return j;
}

Json ToJson(const BackupSession& s) {
  Json j = Json::object();
  Put(j, "id", s.ID);
  Put(j, "source_id", s.SourceID);
  Put(j, "source_name", s.SourceName);
  Put(j, "snapshot_time", s.SnapshotTime);
  Put(j, "status", s.Status);
  Put(j, "trigger", s.Trigger);
  Put(j, "started_at", s.StartedAt);
  Put(j, "finished_at", s.FinishedAt);
  Put(j, "duration_ms", s.DurationMs);
  Put(j, "total_files", s.TotalFiles);
  Put(j, "new_files", s.NewFiles);
  Put(j, "changed_files", s.ChangedFiles);
  Put(j, "deleted_files", s.DeletedFiles);
  Put(j, "total_bytes", s.TotalBytes);
  Put(j, "new_bytes", s.NewBytes);
  Put(j, "cached_bytes", s.CachedBytes);
  Put(j, "hashed_bytes", s.HashedBytes);
  Put(j, "uploaded_bytes", s.UploadedBytes);
  Put(j, "excluded_dirs", s.ExcludedDirs);
  Put(j, "excluded_files", s.ExcludedFiles);
  Put(j, "error_count", s.ErrorCount);
  Put(j, "warning_count", s.WarningCount);
  j["repo_paths"] = s.RepoPaths;
  Put(j, "is_lightweight", s.IsLightweight);
  PutOmit(j, "error_message", s.ErrorMessage);
  if (!s.Phases.empty()) {
    Json arr = Json::array();
    for (const auto& p : s.Phases) arr.push_back(ToJson(p));
    j["phases"] = std::move(arr);
  }
  if (!s.Events.empty()) {
    Json arr = Json::array();
    for (const auto& e : s.Events) arr.push_back(ToJson(e));
    j["events"] = std::move(arr);
  }
  return j;
}

}  // namespace tarnel::session
