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
  // Leaves before the parser runs: an empty text is how the records say there is no table, and j
  // then gets no key at all.
  if (text.empty()) return;
  auto parsed = base::JsonParse(text);
  // The order matters: ok() must hold before parsed is dereferenced. A text that does not parse,
  // one like [1] that is no object, and {} all leave j as it was, so bad stored text costs one key
  // and not the whole record.
  if (!parsed.ok() || !parsed->is_object() || parsed->empty()) return;
  std::map<std::string, Json> sorted;
  // The std::map puts the top-level keys in byte order whatever their order in the text:
  // {"b":1,"a":2} is collected as a, then b. Values are taken whole, so this loop does not reorder
  // the keys of nested objects.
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
  // The stored text becomes a nested object under the key, not a quoted string the reader would
  // have to parse again.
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
  // A run without repositories answers null, as an empty stored list does.
  if (s.RepoPaths.empty()) {
    j["repo_paths"] = nullptr;
  } else {
    j["repo_paths"] = s.RepoPaths;
  }
  Put(j, "is_lightweight", s.IsLightweight);
  PutOmit(j, "error_message", s.ErrorMessage);
  PutOmit(j, "error_kind", s.ErrorKind);
  Put(j, "skipped_links", s.SkippedLinks);
  PutOmit(j, "skipped_link_paths", s.SkippedLinkPaths);
  // No failed files means no key, unlike repo_paths above, which turns null when empty. The list
  // may be shorter than error_count, since a session keeps at most kSessionSampleLimit of them.
  if (!s.FailedFiles.empty()) {
    Json arr = Json::array();
    for (const auto& f : s.FailedFiles) {
      Json e = Json::object();
      Put(e, "path", f.Path);
      Put(e, "error", f.Error);
      // Moving e out is fine because every pass of the loop builds a new object.
      arr.push_back(std::move(e));
    }
    j["failed_files"] = std::move(arr);
  }
  // Phases are empty on a session straight from Repo::GetSession, and also when
  // Service::GetSession could not read them, so an absent key does not prove that the run had no
  // phases.
  if (!s.Phases.empty()) {
    Json arr = Json::array();
    for (const auto& p : s.Phases) arr.push_back(ToJson(p));
    j["phases"] = std::move(arr);
  }
  // Left out when empty, for the same reasons as the phases.
  if (!s.Events.empty()) {
    Json arr = Json::array();
    for (const auto& e : s.Events) arr.push_back(ToJson(e));
    j["events"] = std::move(arr);
  }
  return j;
}

Json ToJson(const ListSessionsOptions& o) {
  Json j = Json::object();
  // The three filters go through PutOmit because zero or empty means "match all"; limit and offset
  // go through Put.
  PutOmit(j, "source_id", o.SourceID);
  PutOmit(j, "status", o.Status);
  PutOmit(j, "trigger", o.Trigger);
  Put(j, "limit", o.Limit);
  Put(j, "offset", o.Offset);
  return j;
}

Json ToJson(const SessionPage& p) {
  Json j = Json::object();
  if (p.Items.empty()) {
    // An empty page answers null and not []. With an offset past the end of 30 matching sessions,
    // items is null while total still says 30, so readers must not take null items for an empty
    // store.
    j["items"] = nullptr;
  } else {
    Json arr = Json::array();
    // Each session goes through the BackupSession form above, so a change to its keys shows here
    // too.
    for (const auto& s : p.Items) arr.push_back(ToJson(s));
    j["items"] = std::move(arr);
  }
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  return j;
}

Json ToJson(const DailyStat& d) {
  Json j = Json::object();
  Put(j, "date", d.Date);
  Put(j, "sessions", d.Sessions);
  Put(j, "new_bytes", d.NewBytes);
  Put(j, "errors", d.Errors);
  return j;
}

Json ToJson(const SessionStats& s) {
  Json j = Json::object();
  Put(j, "total_sessions", s.TotalSessions);
  // Written as the 0..1 fraction the record holds, not as a percentage: 3 completed of 4 gives
  // 0.75.
  Put(j, "success_rate", s.SuccessRate);
  Put(j, "total_new_bytes", s.TotalNewBytes);
  Put(j, "avg_duration_ms", s.AvgDurationMs);
  Put(j, "avg_dedup_rate", s.AvgDedupRate);
  Json triggers = Json::object();
  // An empty map still gives by_trigger as {}, while by_day below is left out when it has no days.
  for (const auto& [k, v] : s.ByTrigger) triggers[k] = v;
  j["by_trigger"] = std::move(triggers);
  if (!s.ByDay.empty()) {
    Json arr = Json::array();
    // The days keep the order of the vector, oldest first; nothing is sorted here.
    for (const auto& d : s.ByDay) arr.push_back(ToJson(d));
    j["by_day"] = std::move(arr);
  }
  return j;
}

}  // namespace tarnel::session
