// JSON forms of the assistant records.
#include "pkg/domain/ai/ai.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::ai {

using base::Json;
using jsonrec::List;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {

// Zero counts as not set: the key is left out rather than written as 0, so a reader of the JSON
// must take a missing key as zero. MemoryUsage.LimitMB goes through here: 512 gives "limit_mb":
// 512, while 0 gives no limit_mb at all.
void putOmitU(Json& j, const char* key, uint64_t v) {
  if (v != 0) j[key] = v;
}
// Presence depends on the optional alone, not on what the record holds. A BlobStats that is set
// but has total_blobs 0 still gets its key, so "measured, and zero" stays distinct from "not
// measured". The ToJson call is unqualified and picks the overload for T, so a new record type
// needs its own ToJson before it can be passed here.
template <class T>
void putOptional(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = ToJson(*v);
}
// An empty vector writes no key, not an empty array, so once written, a list that was gathered and
// found empty looks the same as one never gathered. getList accepts the missing key on the way
// back.
template <class T>
void putOmitList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = List(v);
}
// A params map: left out when empty or not an object.
void putParams(Json& j, const Json& params) {
  // Both null params and {} end up without the key, so that difference is lost in a round trip.
  // Params of another kind, such as an array, are dropped here without an error, whereas getParams
  // refuses them when reading.
  if (params.is_object() && !params.empty()) j["params"] = params;
}
// Reads the params map for RepairRequest and RepairAction. A missing or null "params" succeeds and
// leaves *out as it was, so a record that is reused keeps its old params.
base::Status getParams(const Json& j, Json* out) {
  const Json* p = base::JsonFind(j, "params");
  if (!p || p->is_null()) return base::OkStatus();
  // An array is refused too, even an empty one: "params": [] is an error, not an empty map. The
  // expected type is named in Go's spelling.
  if (!p->is_object()) return jsonrec::NotAnObject(*p, "map[string]interface {}");
  *out = *p;
  return base::OkStatus();
}

// A record under the key, when present and not null.
template <class T>
base::Status getOptional(const Json& j, const char* key, std::optional<T>* out) {
  // A missing key and an explicit null both succeed without touching *out. Null therefore does not
  // reset an optional that already holds a record; start from a fresh record where that matters.
  const Json* v = base::JsonFind(j, key);
  if (!v || v->is_null()) return base::OkStatus();
  // The record is parsed into a local first and moved out only on success, so a bad one leaves
  // *out as it was instead of half filled.
  T rec;
  if (auto st = FromJson(*v, &rec); !st.ok()) return st;
  *out = std::move(rec);
  return base::OkStatus();
}
// A list of records under the key, when present and not null.
template <class T>
base::Status getList(const Json& j, const char* key, std::vector<T>* out) {
  // As in getOptional, a missing or null list leaves *out unchanged, while a present but empty
  // array clears it.
  const Json* v = base::JsonFind(j, key);
  if (!v || v->is_null()) return base::OkStatus();
  // This check stands before the clear, so a value of the wrong kind is refused with the old list
  // still intact. The helper is the one used for records; "[]" names the expected kind here.
  if (!v->is_array()) return jsonrec::NotAnObject(*v, "[]");
  // The parsed items replace the old contents; without this, parsing twice into one record would
  // append the second list to the first.
  out->clear();
  for (const auto& item : *v) {
    T rec;
    // The first bad item ends the parse, and the items before it stay in *out: of [good, bad,
    // good], one is kept and the error is returned. A null item is not skipped but handed to
    // FromJson, whose overloads here refuse anything that is not an object.
    if (auto st = FromJson(item, &rec); !st.ok()) return st;
    out->push_back(std::move(rec));
  }
  return base::OkStatus();
}

}  // namespace

Json ToJson(const SourceState& s) {
  Json j = Json::object();
  Put(j, "source_id", s.SourceID);
  Put(j, "state", s.State);
  PutOmit(j, "suggestion", s.Suggestion);
  return j;
}

Json ToJson(const WorkflowStep& s) {
  Json j = Json::object();
  Put(j, "name", s.Name);
  Put(j, "description", s.Description);
  Put(j, "action", s.Action);
  return j;
}

Json ToJson(const Workflow& w) {
  Json j = Json::object();
  // Starting from an explicit array makes a workflow without steps write "steps": []. Unlike the
  // lists that go through putOmitList, this key is present even when there is nothing in it.
  Json steps = Json::array();
  for (const auto& s : w.Steps) steps.push_back(ToJson(s));
  j["steps"] = std::move(steps);
  return j;
}

Json ToJson(const DiagnoseRequest& r) {
  Json j = Json::object();
  Put(j, "scope", r.Scope);
  PutOmit(j, "source_id", r.SourceID);
  PutOmit(j, "repo_id", r.RepoID);
  return j;
}

Json ToJson(const LogEntry& e) {
  Json j = Json::object();
  Put(j, "timestamp", e.Timestamp);
  Put(j, "level", e.Level);
  Put(j, "stage", e.Stage);
  PutOmit(j, "message_key", e.MessageKey);
  Put(j, "message", e.Message);
  PutOmit(j, "source_id", e.SourceID);
  return j;
}

Json ToJson(const BackupStatus& s) {
  Json j = Json::object();
  Put(j, "is_running", s.IsRunning);
  PutOmit(j, "progress_stale", s.ProgressStale);
  PutOmit(j, "current_phase", s.CurrentPhase);
  PutOmit(j, "started_at_millis", s.StartedAtMillis);
  return j;
}

Json ToJson(const DiskSpace& d) {
  Json j = Json::object();
  Put(j, "total_bytes", d.TotalBytes);
  Put(j, "used_bytes", d.UsedBytes);
  Put(j, "free_bytes", d.FreeBytes);
  PutOmit(j, "path", d.Path);
  putOmitList(j, "extra", d.Extra);
  return j;
}

Json ToJson(const MemoryUsage& m) {
  Json j = Json::object();
  Put(j, "total_bytes", m.TotalBytes);
  Put(j, "available_bytes", m.AvailableBytes);
  Put(j, "working_set_mb", m.WorkingSetMB);
  // LimitMB has a helper of its own because it is an unsigned 64-bit value; the limit_percent
  // beside it goes through the shared PutOmit.
  putOmitU(j, "limit_mb", m.LimitMB);
  PutOmit(j, "limit_percent", m.LimitPercent);
  return j;
}

Json ToJson(const GCRun& g) {
  Json j = Json::object();
  Put(j, "timestamp", g.Timestamp);
  Put(j, "action", g.Action);
  Put(j, "blobs_removed", g.BlobsRemoved);
  Put(j, "bytes_freed", g.BytesFreed);
  PutOmit(j, "error", g.Error);
  return j;
}

Json ToJson(const BlobStats& b) {
  Json j = Json::object();
  Put(j, "total_blobs", b.TotalBlobs);
  Put(j, "total_bytes", b.TotalBytes);
  Put(j, "orphan_blobs", b.OrphanBlobs);
  Put(j, "avg_blob_bytes", b.AvgBlobBytes);
  Put(j, "db_size_bytes", b.DBSizeBytes);
  return j;
}

Json ToJson(const SourceInfo& s) {
  Json j = Json::object();
  Put(j, "source_id", s.SourceID);
  Put(j, "path", s.Path);
  PutOmit(j, "file_count", s.FileCount);
  PutOmit(j, "total_bytes", s.TotalBytes);
  PutOmit(j, "exclude_patterns", s.ExcludePatterns);
  return j;
}

Json ToJson(const SafetyConfig& s) {
  Json j = Json::object();
  Put(j, "safety_preset", s.SafetyPreset);
  Put(j, "min_blob_age", s.MinBlobAge);
  Put(j, "margin_between_gc", s.MarginBetweenGC);
  Put(j, "trash_retention", s.TrashRetention);
  return j;
}

Json ToJson(const ManifestHealth& m) {
  Json j = Json::object();
  Put(j, "total_snapshots", m.TotalSnapshots);
  // The key is plural while the member is singular, here and for corrupt_manifests. FromJson
  // spells the same keys, so the two must change together. This field goes through PutOmit and its
  // neighbour through Put, so readers should expect only this one to be missing.
  PutOmit(j, "missing_manifests", m.MissingManifest);
  Put(j, "corrupt_manifests", m.CorruptManifest);
  Put(j, "trash_count", m.TrashCount);
  return j;
}

Json ToJson(const CloudSyncStatus& c) {
  Json j = Json::object();
  Put(j, "pending_syncs", c.PendingSyncs);
  Put(j, "stuck_syncs", c.StuckSyncs);
  PutOmit(j, "last_sync_success", c.LastSyncSuccess);
  Put(j, "auth_errors", c.AuthErrors);
  return j;
}

Json ToJson(const NotionSource& n) {
  Json j = Json::object();
  Put(j, "source_id", n.SourceID);
  Put(j, "name", n.Name);
  Put(j, "status", n.Status);
  PutOmit(j, "last_sync_at", n.LastSyncAt);
  // The key differs from the member name: SyncError travels as last_sync_error, and FromJson maps
  // it back the same way. Renaming the member must not change the key.
  PutOmit(j, "last_sync_error", n.SyncError);
  Put(j, "has_token", n.HasToken);
  Put(j, "auto_sync", n.AutoSync);
  PutOmit(j, "item_count", n.ItemCount);
  return j;
}

Json ToJson(const AiNotesStatus& a) {
  Json j = Json::object();
  Put(j, "total_notes", a.TotalNotes);
  Put(j, "ai_notes", a.AiNotes);
  Put(j, "push_notes", a.PushNotes);
  PutOmit(j, "retention_days", a.RetentionDays);
  return j;
}

Json ToJson(const DiagnoseContext& c) {
  // Starting from an object means a context with no section set is written as {}. Each section
  // below is left out on its own, so a partly gathered context is still valid input for FromJson.
  Json j = Json::object();
  putOmitList(j, "recent_errors", c.RecentErrors);
  putOptional(j, "backup_status", c.BackupStatus);
  putOptional(j, "disk_space", c.DiskSpace);
  putOptional(j, "memory_usage", c.MemoryUsage);
  putOmitList(j, "gc_history", c.GCHistory);
  putOptional(j, "blob_stats", c.BlobStats);
  putOmitList(j, "source_info", c.SourceInfo);
  putOptional(j, "safety_config", c.SafetyConfig);
  putOptional(j, "manifest_health", c.ManifestHealth);
  putOptional(j, "cloud_sync_status", c.CloudSyncStatus);
  putOmitList(j, "notion_status", c.NotionStatus);
  putOptional(j, "ai_notes_status", c.AiNotesStatus);
  // Written out by hand because this record's JSON form belongs to certs, and putOptional would
  // make an unqualified ToJson call. The reading side is the TLSStatus overload in this file, so a
  // key renamed in certs must be renamed there as well.
  if (c.TLSStatus) j["tls_status"] = certs::ToJson(*c.TLSStatus);
  return j;
}

Json ToJson(const Fix& f) {
  Json j = Json::object();
  Put(j, "description", f.Description);
  Put(j, "risk", f.Risk);
  Put(j, "reversible", f.Reversible);
  PutOmit(j, "steps", f.Steps);
  return j;
}

Json ToJson(const RepairAction& a) {
  Json j = Json::object();
  Put(j, "id", a.ID);
  Put(j, "type", a.Type);
  Put(j, "description", a.Description);
  Put(j, "risk", a.Risk);
  Put(j, "reversible", a.Reversible);
  putParams(j, a.Params);
  PutOmit(j, "requires_user_action", a.RequiresUserAction);
  PutOmit(j, "user_action_url", a.UserActionURL);
  return j;
}

Json ToJson(const Finding& f) {
  Json j = Json::object();
  Put(j, "category", f.Category);
  Put(j, "severity", f.Severity);
  Put(j, "symptom", f.Symptom);
  PutOmit(j, "root_cause", f.RootCause);
  PutOmit(j, "confidence", f.Confidence);
  PutOmit(j, "evidence", f.Evidence);
  // A finding without a fix has no "fix" key at all; one with a fix whose fields are all empty
  // still has it.
  putOptional(j, "fix", f.Fix);
  putOmitList(j, "repair_actions", f.RepairActions);
  return j;
}

Json ToJson(const DiagnoseResult& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  Put(j, "scope", r.Scope);
  putOmitList(j, "hints", r.Hints);
  // The context is written every time, as {} when it has no sections, though FromJson also accepts
  // a result without it.
  j["context"] = ToJson(r.Context);
  return j;
}

Json ToJson(const RepairRequest& r) {
  Json j = Json::object();
  Put(j, "repair_id", r.RepairID);
  putParams(j, r.Params);
  PutOmit(j, "source_id", r.SourceID);
  PutOmit(j, "confirmed", r.Confirmed);
  return j;
}

Json ToJson(const RepairResult& r) {
  Json j = Json::object();
  Put(j, "success", r.Success);
  Put(j, "message", r.Message);
  PutOmit(j, "requires_user_action", r.RequiresUserAction);
  return j;
}

// This is the pattern of the plain readers below: refuse a value that is not an object, naming the
// record type for the error, then chain the fields through one Reader and return its collected
// status. Fields read before a failure may already be stored in *out, so callers should use the
// record only when the status is OK.
base::Status FromJson(const Json& j, DiagnoseRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.DiagnoseRequest");
  return jsonrec::Reader(j)
      .Get("scope", &out->Scope)
      .Get("source_id", &out->SourceID)
      .Get("repo_id", &out->RepoID)
      .status();
}

base::Status FromJson(const Json& j, RepairRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.RepairRequest");
  jsonrec::Reader r(j);
  r.Get("repair_id", &out->RepairID);
  // Params is a free-form map with its own check, so its status is fed into the Reader by hand.
  // The ok() test keeps an earlier error: if repair_id and params are both bad, the one about
  // repair_id is reported and params is not read.
  if (r.ok()) r.Fail(getParams(j, &out->Params));
  return r.Get("source_id", &out->SourceID).Get("confirmed", &out->Confirmed).status();
}

base::Status FromJson(const Json& j, RepairResult* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.RepairResult");
  return jsonrec::Reader(j)
      .Get("success", &out->Success)
      .Get("message", &out->Message)
      .Get("requires_user_action", &out->RequiresUserAction)
      .status();
}

base::Status FromJson(const Json& j, Fix* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.Fix");
  return jsonrec::Reader(j)
      .Get("description", &out->Description)
      .Get("risk", &out->Risk)
      .Get("reversible", &out->Reversible)
      .Get("steps", &out->Steps)
      .status();
}

base::Status FromJson(const Json& j, RepairAction* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.RepairAction");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID).Get("type", &out->Type).Get("description", &out->Description).Get("risk", &out->Risk);
  r.Get("reversible", &out->Reversible);
  // Same step as in RepairRequest, placed between reversible and requires_user_action so that
  // errors are reported in the order in which ToJson writes the fields.
  if (r.ok()) r.Fail(getParams(j, &out->Params));
  return r.Get("requires_user_action", &out->RequiresUserAction).Get("user_action_url", &out->UserActionURL).status();
}

base::Status FromJson(const Json& j, Finding* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.Finding");
  jsonrec::Reader r(j);
  r.Get("category", &out->Category).Get("severity", &out->Severity).Get("symptom", &out->Symptom);
  r.Get("root_cause", &out->RootCause).Get("confidence", &out->Confidence).Get("evidence", &out->Evidence);
  // The nested records are read by helpers that know nothing of the Reader, so its error must be
  // returned here; otherwise a bad severity would be lost as long as fix and repair_actions parse.
  if (!r.ok()) return r.status();
  if (auto st = getOptional(j, "fix", &out->Fix); !st.ok()) return st;
  // The status of the last list is the result of the whole parse. If it fails, the plain fields
  // and the fix are already stored in *out.
  return getList(j, "repair_actions", &out->RepairActions);
}

base::Status FromJson(const Json& j, LogEntry* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.LogEntry");
  return jsonrec::Reader(j)
      .Get("timestamp", &out->Timestamp)
      .Get("level", &out->Level)
      .Get("stage", &out->Stage)
      .Get("message_key", &out->MessageKey)
      .Get("message", &out->Message)
      .Get("source_id", &out->SourceID)
      .status();
}

base::Status FromJson(const Json& j, BackupStatus* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.BackupStatus");
  return jsonrec::Reader(j)
      .Get("is_running", &out->IsRunning)
      .Get("progress_stale", &out->ProgressStale)
      .Get("current_phase", &out->CurrentPhase)
      .Get("started_at_millis", &out->StartedAtMillis)
      .status();
}

base::Status FromJson(const Json& j, DiskSpace* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.DiskSpace");
  auto st = jsonrec::Reader(j)
                .Get("total_bytes", &out->TotalBytes)
                .Get("used_bytes", &out->UsedBytes)
                .Get("free_bytes", &out->FreeBytes)
                .Get("path", &out->Path)
                .status();
  // Stops before the list, because getList returns only its own status and would hide a bad
  // total_bytes.
  if (!st.ok()) return st;
  return getList(j, "extra", &out->Extra);
}

base::Status FromJson(const Json& j, MemoryUsage* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.MemoryUsage");
  return jsonrec::Reader(j)
      .Get("total_bytes", &out->TotalBytes)
      .Get("available_bytes", &out->AvailableBytes)
      .Get("working_set_mb", &out->WorkingSetMB)
      .Get("limit_mb", &out->LimitMB)
      .Get("limit_percent", &out->LimitPercent)
      .status();
}

base::Status FromJson(const Json& j, GCRun* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.GCRun");
  return jsonrec::Reader(j)
      .Get("timestamp", &out->Timestamp)
      .Get("action", &out->Action)
      .Get("blobs_removed", &out->BlobsRemoved)
      .Get("bytes_freed", &out->BytesFreed)
      .Get("error", &out->Error)
      .status();
}

base::Status FromJson(const Json& j, BlobStats* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.BlobStats");
  return jsonrec::Reader(j)
      .Get("total_blobs", &out->TotalBlobs)
      .Get("total_bytes", &out->TotalBytes)
      .Get("orphan_blobs", &out->OrphanBlobs)
      .Get("avg_blob_bytes", &out->AvgBlobBytes)
      .Get("db_size_bytes", &out->DBSizeBytes)
      .status();
}

base::Status FromJson(const Json& j, SourceInfo* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.SourceInfo");
  return jsonrec::Reader(j)
      .Get("source_id", &out->SourceID)
      .Get("path", &out->Path)
      .Get("file_count", &out->FileCount)
      .Get("total_bytes", &out->TotalBytes)
      .Get("exclude_patterns", &out->ExcludePatterns)
      .status();
}

base::Status FromJson(const Json& j, SafetyConfig* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.SafetyConfig");
  return jsonrec::Reader(j)
      .Get("safety_preset", &out->SafetyPreset)
      .Get("min_blob_age", &out->MinBlobAge)
      .Get("margin_between_gc", &out->MarginBetweenGC)
      .Get("trash_retention", &out->TrashRetention)
      .status();
}

base::Status FromJson(const Json& j, ManifestHealth* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.ManifestHealth");
  return jsonrec::Reader(j)
      .Get("total_snapshots", &out->TotalSnapshots)
      .Get("missing_manifests", &out->MissingManifest)
      .Get("corrupt_manifests", &out->CorruptManifest)
      .Get("trash_count", &out->TrashCount)
      .status();
}

base::Status FromJson(const Json& j, CloudSyncStatus* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.CloudSyncStatus");
  return jsonrec::Reader(j)
      .Get("pending_syncs", &out->PendingSyncs)
      .Get("stuck_syncs", &out->StuckSyncs)
      .Get("last_sync_success", &out->LastSyncSuccess)
      .Get("auth_errors", &out->AuthErrors)
      .status();
}

base::Status FromJson(const Json& j, NotionSource* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.NotionSource");
  return jsonrec::Reader(j)
      .Get("source_id", &out->SourceID)
      .Get("name", &out->Name)
      .Get("status", &out->Status)
      .Get("last_sync_at", &out->LastSyncAt)
      .Get("last_sync_error", &out->SyncError)
      .Get("has_token", &out->HasToken)
      .Get("auto_sync", &out->AutoSync)
      .Get("item_count", &out->ItemCount)
      .status();
}

base::Status FromJson(const Json& j, AiNotesStatus* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.AiNotesStatus");
  return jsonrec::Reader(j)
      .Get("total_notes", &out->TotalNotes)
      .Get("ai_notes", &out->AiNotes)
      .Get("push_notes", &out->PushNotes)
      .Get("retention_days", &out->RetentionDays)
      .status();
}

// The counterpart of certs::ToJson, which writes this record within a DiagnoseContext; the keys
// here must match the ones written there.
base::Status FromJson(const Json& j, TLSStatus* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.TLSStatus");
  return jsonrec::Reader(j)
      .Get("enabled", &out->Enabled)
      .Get("ca_trusted", &out->CATrusted)
      .Get("cert_expiry", &out->CertExpiry)
      .Get("days_to_expiry", &out->DaysToExpiry)
      .Get("sans", &out->SANs)
      .Get("custom_sans", &out->CustomSANs)
      .Get("detected_sans", &out->DetectedSANs)
      .Get("platform", &out->Platform)
      .status();
}

base::Status FromJson(const Json& j, DiagnoseContext* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.DiagnoseContext");
  // The braced list is built in full before the loop starts, so every section is read, in the
  // order listed, even when an early one fails. With a bad backup_status and a bad gc_history,
  // both are tried, the good sections are stored in *out, and the error about backup_status is
  // returned. A new section needs a line here and one in ToJson, and its helper must return
  // base::Status like the others for the list to compile.
  for (auto st :
       {getList(j, "recent_errors", &out->RecentErrors), getOptional(j, "backup_status", &out->BackupStatus),
        getOptional(j, "disk_space", &out->DiskSpace), getOptional(j, "memory_usage", &out->MemoryUsage),
        getList(j, "gc_history", &out->GCHistory), getOptional(j, "blob_stats", &out->BlobStats),
        getList(j, "source_info", &out->SourceInfo), getOptional(j, "safety_config", &out->SafetyConfig),
        getOptional(j, "manifest_health", &out->ManifestHealth),
        getOptional(j, "cloud_sync_status", &out->CloudSyncStatus), getList(j, "notion_status", &out->NotionStatus),
        getOptional(j, "ai_notes_status", &out->AiNotesStatus), getOptional(j, "tls_status", &out->TLSStatus)}) {
    if (!st.ok()) return st;
  }
  return base::OkStatus();
}

base::Status FromJson(const Json& j, DiagnoseResult* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "ai.DiagnoseResult");
  auto st = jsonrec::Reader(j).Get("id", &out->ID).Get("scope", &out->Scope).status();
  if (!st.ok()) return st;
  // An error in id or scope has already returned, so hints are parsed only into a result whose
  // plain fields were good.
  if (auto h = getList(j, "hints", &out->Hints); !h.ok()) return h;
  // Parses straight into out->Context, with no local copy as in getOptional: sections missing from
  // the JSON keep what Context held before, and a failure can leave it partly updated. A missing
  // or null context is accepted and leaves it untouched, while any other value that is not an
  // object is refused by the DiagnoseContext overload.
  if (const Json* c = base::JsonFind(j, "context"); c && !c->is_null()) return FromJson(*c, &out->Context);
  return base::OkStatus();
}

}  // namespace tarnel::ai
