// JSON forms of the activity-log and clean-up-log records.
#include "pkg/domain/config/log_service.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::config {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// Every field goes through Put, unlike LogEntry below, where many go through PutOmit. The keys are
// the same sixteen that FromJson reads, so a key renamed here must be renamed there too, or an
// entry no longer survives the round trip.
Json ToJson(const LogWriteEntry& e) {
  Json j = Json::object();
  Put(j, "source_id", e.SourceID);
  Put(j, "source_name", e.SourceName);
  Put(j, "level", e.Level);
  Put(j, "stage", e.Stage);
  Put(j, "message_key", e.MessageKey);
  Put(j, "message", e.Message);
  Put(j, "file_path", e.FilePath);
  Put(j, "bytes_processed", e.BytesProcessed);
  Put(j, "snapshot_time", e.SnapshotTime);
  Put(j, "duration_ms", e.DurationMs);
  Put(j, "files_new", e.FilesNew);
  Put(j, "files_changed", e.FilesChanged);
  Put(j, "files_deleted", e.FilesDeleted);
  Put(j, "uploaded_bytes", e.UploadedBytes);
  Put(j, "trace_id", e.TraceID);
  Put(j, "session_id", e.SessionID);
  return j;
}

// JSON null counts as nothing to read: it succeeds with *out untouched, so defaults or earlier
// values stay. Any other non-object, such as an array, fails with NotAnObject. The fields are
// written in place, with no temporary to fall back on if a read fails.
base::Status FromJson(const Json& j, LogWriteEntry* out) {
  if (j.is_null()) return base::Status();
  if (!j.is_object()) return jsonrec::NotAnObject(j, "config.LogWriteEntry");
  jsonrec::Reader r(j);
  r.Get("source_id", &out->SourceID)
      .Get("source_name", &out->SourceName)
      .Get("level", &out->Level)
      .Get("stage", &out->Stage)
      .Get("message_key", &out->MessageKey)
      .Get("message", &out->Message)
      .Get("file_path", &out->FilePath)
      .Get("bytes_processed", &out->BytesProcessed)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("duration_ms", &out->DurationMs)
      .Get("files_new", &out->FilesNew)
      .Get("files_changed", &out->FilesChanged)
      .Get("files_deleted", &out->FilesDeleted)
      .Get("uploaded_bytes", &out->UploadedBytes)
      .Get("trace_id", &out->TraceID)
      .Get("session_id", &out->SessionID);
  // The chain is not checked between fields, so this is the one place where a failed read reaches
  // the caller.
  return r.status();
}

// The three file counts use Put, while bytes_processed, duration_ms and uploaded_bytes use
// PutOmit, so a reader of the JSON must allow for those being absent.
Json ToJson(const LogEntry& e) {
  Json j = Json::object();
  Put(j, "id", e.ID);
  PutOmit(j, "source_id", e.SourceID);
  PutOmit(j, "source_name", e.SourceName);
  PutOmit(j, "snapshot_time", e.SnapshotTime);
  Put(j, "level", e.Level);
  PutOmit(j, "stage", e.Stage);
  PutOmit(j, "message_key", e.MessageKey);
  Put(j, "message", e.Message);
  PutOmit(j, "file_path", e.FilePath);
  PutOmit(j, "bytes_processed", e.BytesProcessed);
  PutOmit(j, "duration_ms", e.DurationMs);
  Put(j, "files_new", e.FilesNew);
  Put(j, "files_changed", e.FilesChanged);
  Put(j, "files_deleted", e.FilesDeleted);
  PutOmit(j, "uploaded_bytes", e.UploadedBytes);
  PutOmit(j, "trace_id", e.TraceID);
  PutOmit(j, "session_id", e.SessionID);
  Put(j, "created_at", e.CreatedAt);
  return j;
}

Json ToJson(const ListLogOptions& o) {
  Json j = Json::object();
  PutOmit(j, "source_id", o.SourceID);
  PutOmit(j, "snapshot_time", o.SnapshotTime);
  Put(j, "limit", o.Limit);
  Put(j, "offset", o.Offset);
  PutOmit(j, "level", o.Level);
  PutOmit(j, "stage", o.Stage);
  PutOmit(j, "search", o.Search);
  PutOmit(j, "start_time", o.StartTime);
  PutOmit(j, "end_time", o.EndTime);
  return j;
}

// Follows the same null and non-object rules as LogWriteEntry. The options are not checked against
// each other: a start_time later than end_time is passed on without an error.
base::Status FromJson(const Json& j, ListLogOptions* out) {
  if (j.is_null()) return base::Status();
  if (!j.is_object()) return jsonrec::NotAnObject(j, "config.ListLogOptions");
  jsonrec::Reader r(j);
  r.Get("source_id", &out->SourceID)
      .Get("snapshot_time", &out->SnapshotTime)
      .Get("limit", &out->Limit)
      .Get("offset", &out->Offset)
      .Get("level", &out->Level)
      .Get("stage", &out->Stage)
      .Get("search", &out->Search)
      .Get("start_time", &out->StartTime)
      .Get("end_time", &out->EndTime);
  return r.status();
}

// Clients meet two forms of items: null for an empty page, an array otherwise. The total is
// written independently, so a page with no items and a Total of 120 gives items null beside total
// 120.
Json ToJson(const LogPage& p) {
  Json j = Json::object();
  if (p.Items.empty()) {
    j["items"] = nullptr;  // no row matched: no list at all
  } else {
    Json arr = Json::array();
    for (const auto& e : p.Items) arr.push_back(ToJson(e));
    j["items"] = std::move(arr);
  }
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  return j;
}

Json ToJson(const LogStatsResult& s) {
  Json j = Json::object();
  Put(j, "total", s.Total);
  // Assigned unconditionally, so by_level is present even when nothing was counted.
  j["by_level"] = base::JsonMap(s.ByLevel);
  Put(j, "last_24h", s.Last24h);
  Put(j, "last_7d", s.Last7d);
  return j;
}

Json ToJson(const CleanupLogEntry& e) {
  Json j = Json::object();
  Put(j, "id", e.ID);
  Put(j, "repo_path", e.RepoPath);
  Put(j, "action", e.Action);
  Put(j, "blobs_removed", e.BlobsRemoved);
  Put(j, "bytes_freed", e.BytesFreed);
  Put(j, "dry_run", e.DryRun);
  PutOmit(j, "error", e.Error);
  Put(j, "created_at", e.CreatedAt);
  return j;
}

// Unlike LogPage, an empty page gives items as [], so code reading both pages can't treat their
// empty forms alike.
Json ToJson(const CleanupLogPage& p) {
  Json j = Json::object();
  Json arr = Json::array();
  for (const auto& e : p.Items) arr.push_back(ToJson(e));
  j["items"] = std::move(arr);
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  return j;
}

}  // namespace tarnel::config
