// JSON forms of the delete-audit records.
#include "pkg/domain/config/delete_audit.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::config {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {

// Serves both DeleteAuditEntry and DeleteAuditRecord, which are separate structs, by relying on
// equal field names; a field added here must exist in both or the file stops compiling.
template <class T>
void PutEntryFields(Json& j, const T& e) {
  Put(j, "repo_path", e.RepoPath);
  Put(j, "action", e.Action);
  Put(j, "reason", e.Reason);
  Put(j, "trigger", e.Trigger);
  PutOmit(j, "source_id", e.SourceID);
  Put(j, "blobs_affected", e.BlobsAffected);
  Put(j, "bytes_freed", e.BytesFreed);
  // The text may itself be JSON, but it is passed on as the stored string; nothing here parses it.
  PutOmit(j, "details", e.Details);
  Put(j, "dry_run", e.DryRun);
  PutOmit(j, "error", e.Error);
}

}  // namespace

Json ToJson(const DeleteAuditEntry& e) {
  Json j = Json::object();
  PutEntryFields(j, e);
  return j;
}

Json ToJson(const DeleteAuditRecord& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  PutEntryFields(j, r);
  Put(j, "created_at", r.CreatedAt);
  return j;
}

Json ToJson(const DeleteAuditListOptions& o) {
  Json j = Json::object();
  PutOmit(j, "repo_path", o.RepoPath);
  PutOmit(j, "action", o.Action);
  PutOmit(j, "trigger", o.Trigger);
  PutOmit(j, "source_id", o.SourceID);
  // Written as held, without the default or the cap: a Limit of 0 goes out as 0, not 50.
  Put(j, "limit", o.Limit);
  Put(j, "offset", o.Offset);
  PutOmit(j, "start_time", o.StartTime);
  PutOmit(j, "end_time", o.EndTime);
  return j;
}

// JSON null succeeds and leaves *out as it was. Otherwise the fields are read straight into *out,
// so after an error the caller can't count on its old contents. The bounds aren't applied here: a
// limit of 900 stays 900, not 500.
base::Status FromJson(const Json& j, DeleteAuditListOptions* out) {
  if (j.is_null()) return base::Status();
  if (!j.is_object()) return jsonrec::NotAnObject(j, "config.DeleteAuditListOptions");
  jsonrec::Reader r(j);
  r.Get("repo_path", &out->RepoPath)
      .Get("action", &out->Action)
      .Get("trigger", &out->Trigger)
      .Get("source_id", &out->SourceID)
      .Get("limit", &out->Limit)
      .Get("offset", &out->Offset)
      .Get("start_time", &out->StartTime)
      .Get("end_time", &out->EndTime);
  return r.status();
}

Json ToJson(const DeleteAuditPage& p) {
  Json j = Json::object();
  Json arr = Json::array();
  for (const auto& r : p.Items) arr.push_back(ToJson(r));
  // Assigned even with no records, so an empty page carries [] rather than null.
  j["items"] = std::move(arr);
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  return j;
}

Json ToJson(const DeleteAuditStats& s) {
  Json j = Json::object();
  Put(j, "total_deletions", s.TotalDeletions);
  Put(j, "total_bytes_freed", s.TotalBytesFreed);
  j["by_action"] = base::JsonMap(s.ByAction);
  j["by_trigger"] = base::JsonMap(s.ByTrigger);
  Put(j, "last_24h", s.Last24h);
  Put(j, "last_7d", s.Last7d);
  return j;
}

}  // namespace tarnel::config
