// JSON forms and small helpers of the source records.
#include "pkg/domain/source/source.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::source {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// Converts backup source records, their resource limits and the create and update requests to and
// from JSON, and supplies small helpers for statuses, cloud ids and the cloud sync conflict error.
// Each writer builds a fresh object, and its reader takes the same key names, so a key has to be
// changed on both sides together. A reader first refuses input that is not an object, then passes
// one jsonrec::Reader through its fields and returns that reader's status at the end. Update
// requests differ from the other records: their optional fields keep "not given" apart from false,
// zero and empty. No state is shared between calls.
bool IsFailure(const BackupStatus& s) { return s == kStatusFailed || s == kStatusCancelled; }
// Built on IsFailure, so a status added there has its error text kept too. Partial is the one
// status that is not a failure yet still keeps its text.
bool KeepsLastError(const BackupStatus& s) { return IsFailure(s) || s == kStatusPartial; }

Json ToJson(const ResourceLimits& r) {
  Json j = Json::object();
  PutOmit(j, "max_cpu_percent", r.MaxCPUPercent);
  PutOmit(j, "max_memory_mb", r.MaxMemoryMB);
  return j;
}

// Some keys differ from the field names: ExcludePatterns is "excludes", CompressionLvl is
// "compression_level" and LastBackupAt is "last_backup". The Source reader below relies on the
// same spellings.
Json ToJson(const Source& s) {
  Json j = Json::object();
  Put(j, "id", s.ID);
  PutOmit(j, "cloud_id", s.CloudID);
  PutOmit(j, "device_id", s.DeviceID);
  PutOmit(j, "hostname", s.Hostname);
  PutOmit(j, "os", s.OS);
  Put(j, "path", s.Path);
  Put(j, "name", s.Name);
  PutOmit(j, "group", s.Group);
  PutOmit(j, "subgroup", s.Subgroup);
  Put(j, "enabled", s.Enabled);
  Put(j, "schedule", s.Schedule);
  PutOmit(j, "schedule_config", s.ScheduleConfig);
  Put(j, "retention", s.Retention);
  PutOmit(j, "retention_custom", s.RetentionCustom);
  PutOmit(j, "retention_min_count", s.RetentionMinCount);
  PutOmit(j, "excludes", s.ExcludePatterns);
  Put(j, "enable_ai", s.EnableAI);
  Put(j, "watch_mode", s.WatchMode);
  PutOmit(j, "compression_type", s.CompressionType);
  PutOmit(j, "compression_level", s.CompressionLvl);
  PutOmit(j, "chunk_concurrency", s.ChunkConcurrency);
  // Assigned directly, so the key is present even when neither limit adds anything to the nested
  // object.
  j["resource_limits"] = ToJson(s.ResourceLimits);
  Put(j, "index_status", s.IndexStatus);
  PutOmit(j, "change_cursor", s.ChangeCursor);
  PutOmit(j, "last_backup", s.LastBackupAt);
  PutOmit(j, "last_status", s.LastStatus);
  PutOmit(j, "last_error", s.LastError);
  PutOmit(j, "last_error_kind", s.LastErrorKind);
  PutOmit(j, "last_finished_at", s.LastFinishedAt);
  PutOmit(j, "last_skipped_links", s.LastSkippedLinks);
  PutOmit(j, "file_count", s.FileCount);
  PutOmit(j, "total_bytes", s.TotalBytes);
  PutOmit(j, "repo_paths", s.RepoPaths);
  PutOmit(j, "source_type", s.SourceType);
  PutOmit(j, "plugin_id", s.PluginID);
  Put(j, "starred", s.Starred);
  Put(j, "read_only", s.ReadOnly);
  Put(j, "created_at", s.CreatedAt);
  Put(j, "updated_at", s.UpdatedAt);
  PutOmit(j, "last_locked_files", s.LastLockedFiles);
  PutOmit(j, "last_locked_paths", s.LastLockedPaths);
  PutOmit(j, "last_locked_at", s.LastLockedAt);
  PutOmit(j, "volume_backup_enabled", s.VolumeBackupEnabled);
  PutOmit(j, "volume_serial", s.VolumeSerial);
  PutOmit(j, "volume_label", s.VolumeLabel);
  return j;
}

Json ToJson(const CreateSourceRequest& r) {
  Json j = Json::object();
  Put(j, "path", r.Path);
  Put(j, "name", r.Name);
  PutOmit(j, "group", r.Group);
  PutOmit(j, "subgroup", r.Subgroup);
  Put(j, "enabled", r.Enabled);
  Put(j, "schedule", r.Schedule);
  PutOmit(j, "schedule_config", r.ScheduleConfig);
  Put(j, "retention", r.Retention);
  PutOmit(j, "retention_custom", r.RetentionCustom);
  PutOmit(j, "excludes", r.ExcludePatterns);
  Put(j, "enable_ai", r.EnableAI);
  Put(j, "watch_mode", r.WatchMode);
  PutOmit(j, "compression_type", r.CompressionType);
  PutOmit(j, "compression_level", r.CompressionLvl);
  PutOmit(j, "chunk_concurrency", r.ChunkConcurrency);
  j["resource_limits"] = ToJson(r.ResourceLimits);
  PutOmit(j, "repo_paths", r.RepoPaths);
  PutOmit(j, "source_type", r.SourceType);
  PutOmit(j, "plugin_id", r.PluginID);
  return j;
}

namespace {

// Tests whether the optional is set, not what it holds. Enabled = false is written as "enabled":
// false, and a Group set to "" is written as an empty string, while an unset field writes no key.
// Dropping empty values here would turn "clear the group" into "leave the group unchanged".
template <class T>
void PutOpt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Reads an optional field: present (and not null) means set.
template <class T>
void GetOpt(jsonrec::Reader& r, const char* key, std::optional<T>* out) {
  // A missing key and an explicit null both return early: the optional keeps its state and no
  // error is recorded.
  const Json* v = base::JsonFind(r.json(), key);
  if (!v || v->is_null()) return;
  // Read into a local first, so a value of the wrong type cannot leave the optional set to a
  // half-read or default value.
  T val{};
  r.Get(key, &val);
  // The reader is shared by all fields of the request, so its state is checked before the optional
  // is set.
  if (r.ok()) *out = std::move(val);
}

}  // namespace

Json ToJson(const UpdateSourceRequest& r) {
  Json j = Json::object();
  PutOpt(j, "name", r.Name);
  PutOpt(j, "group", r.Group);
  PutOpt(j, "subgroup", r.Subgroup);
  PutOpt(j, "enabled", r.Enabled);
  PutOpt(j, "schedule", r.Schedule);
  PutOpt(j, "schedule_config", r.ScheduleConfig);
  PutOpt(j, "retention", r.Retention);
  PutOpt(j, "retention_custom", r.RetentionCustom);
  PutOpt(j, "excludes", r.ExcludePatterns);
  PutOpt(j, "enable_ai", r.EnableAI);
  PutOpt(j, "watch_mode", r.WatchMode);
  PutOpt(j, "compression_type", r.CompressionType);
  PutOpt(j, "compression_level", r.CompressionLvl);
  PutOpt(j, "chunk_concurrency", r.ChunkConcurrency);
  // The limits are a record of their own and need their ToJson, which PutOpt does not call. Limits
  // that are set but both 0 still produce an object, which reads back as set.
  if (r.ResourceLimits) j["resource_limits"] = ToJson(*r.ResourceLimits);
  PutOpt(j, "repo_paths", r.RepoPaths);
  PutOpt(j, "starred", r.Starred);
  PutOpt(j, "read_only", r.ReadOnly);
  PutOpt(j, "hostname", r.Hostname);
  PutOpt(j, "device_id", r.DeviceID);
  PutOpt(j, "os", r.OS);
  PutOpt(j, "path", r.Path);
  PutOpt(j, "source_type", r.SourceType);
  PutOpt(j, "plugin_id", r.PluginID);
  return j;
}

// Takes the numbers as they come: the ranges noted on the struct are not tested here. A missing
// key leaves that limit as it was in *out, which the two callers below use differently.
base::Status FromJson(const Json& j, ResourceLimits* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "source.ResourceLimits");
  jsonrec::Reader r(j);
  r.Get("max_cpu_percent", &out->MaxCPUPercent).Get("max_memory_mb", &out->MaxMemoryMB);
  return r.status();
}

namespace {
// Reads the nested limits in place for Source and CreateSourceRequest. With 50 and 512 already in
// *out, {"max_cpu_percent": 20} gives 20 and 512. A missing or null key changes nothing, and an
// earlier error in the reader skips the step.
void ReadLimits(jsonrec::Reader& r, ResourceLimits* out) {
  const Json* v = base::JsonFind(r.json(), "resource_limits");
  if (!v || v->is_null() || !r.ok()) return;
  base::Status st = FromJson(*v, out);
  // Hands the nested error to the outer reader; without this the caller's final status would not
  // show it.
  if (!st.ok()) r.Fail(st);
}
}  // namespace

// Values go straight into *out, so after an error the record may be partly overwritten. Since
// absent keys keep the old value, pass a fresh Source unless merging is wanted.
base::Status FromJson(const Json& j, Source* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "source.Source");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("cloud_id", &out->CloudID)
      .Get("device_id", &out->DeviceID)
      .Get("hostname", &out->Hostname)
      .Get("os", &out->OS)
      .Get("path", &out->Path)
      .Get("name", &out->Name)
      .Get("group", &out->Group)
      .Get("subgroup", &out->Subgroup)
      .Get("enabled", &out->Enabled)
      .Get("schedule", &out->Schedule)
      .Get("schedule_config", &out->ScheduleConfig)
      .Get("retention", &out->Retention)
      .Get("retention_custom", &out->RetentionCustom)
      .Get("retention_min_count", &out->RetentionMinCount)
      .Get("excludes", &out->ExcludePatterns)
      .Get("enable_ai", &out->EnableAI)
      .Get("watch_mode", &out->WatchMode)
      .Get("compression_type", &out->CompressionType)
      .Get("compression_level", &out->CompressionLvl)
      .Get("chunk_concurrency", &out->ChunkConcurrency);
  // The nested object interrupts the chain because it has its own reader; the same r then carries
  // on, so one status covers the fields on both sides.
  ReadLimits(r, &out->ResourceLimits);
  r.Get("index_status", &out->IndexStatus)
      .Get("change_cursor", &out->ChangeCursor)
      .Get("last_backup", &out->LastBackupAt)
      .Get("last_status", &out->LastStatus)
      .Get("last_error", &out->LastError)
      .Get("last_error_kind", &out->LastErrorKind)
      .Get("last_finished_at", &out->LastFinishedAt)
      .Get("last_skipped_links", &out->LastSkippedLinks)
      .Get("file_count", &out->FileCount)
      .Get("total_bytes", &out->TotalBytes)
      .Get("repo_paths", &out->RepoPaths)
      .Get("source_type", &out->SourceType)
      .Get("plugin_id", &out->PluginID)
      .Get("starred", &out->Starred)
      .Get("read_only", &out->ReadOnly)
      .Get("created_at", &out->CreatedAt)
      .Get("updated_at", &out->UpdatedAt)
      .Get("last_locked_files", &out->LastLockedFiles)
      .Get("last_locked_paths", &out->LastLockedPaths)
      .Get("last_locked_at", &out->LastLockedAt)
      .Get("volume_backup_enabled", &out->VolumeBackupEnabled)
      .Get("volume_serial", &out->VolumeSerial)
      .Get("volume_label", &out->VolumeLabel);
  return r.status();
}

// With a fresh request, keys left out end up as the struct's defaults: no "enabled" key means
// Enabled stays false.
base::Status FromJson(const Json& j, CreateSourceRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "source.CreateSourceRequest");
  jsonrec::Reader r(j);
  r.Get("path", &out->Path)
      .Get("name", &out->Name)
      .Get("group", &out->Group)
      .Get("subgroup", &out->Subgroup)
      .Get("enabled", &out->Enabled)
      .Get("schedule", &out->Schedule)
      .Get("schedule_config", &out->ScheduleConfig)
      .Get("retention", &out->Retention)
      .Get("retention_custom", &out->RetentionCustom)
      .Get("excludes", &out->ExcludePatterns)
      .Get("enable_ai", &out->EnableAI)
      .Get("watch_mode", &out->WatchMode)
      .Get("compression_type", &out->CompressionType)
      .Get("compression_level", &out->CompressionLvl)
      .Get("chunk_concurrency", &out->ChunkConcurrency);
  ReadLimits(r, &out->ResourceLimits);
  r.Get("repo_paths", &out->RepoPaths).Get("source_type", &out->SourceType).Get("plugin_id", &out->PluginID);
  return r.status();
}

// Fields go through GetOpt, so a key that is absent or null stays unset, and a key with a value,
// even false or "", becomes a requested change.
base::Status FromJson(const Json& j, UpdateSourceRequest* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "source.UpdateSourceRequest");
  jsonrec::Reader r(j);
  GetOpt(r, "name", &out->Name);
  GetOpt(r, "group", &out->Group);
  GetOpt(r, "subgroup", &out->Subgroup);
  GetOpt(r, "enabled", &out->Enabled);
  GetOpt(r, "schedule", &out->Schedule);
  GetOpt(r, "schedule_config", &out->ScheduleConfig);
  GetOpt(r, "retention", &out->Retention);
  GetOpt(r, "retention_custom", &out->RetentionCustom);
  GetOpt(r, "excludes", &out->ExcludePatterns);
  GetOpt(r, "enable_ai", &out->EnableAI);
  GetOpt(r, "watch_mode", &out->WatchMode);
  GetOpt(r, "compression_type", &out->CompressionType);
  GetOpt(r, "compression_level", &out->CompressionLvl);
  GetOpt(r, "chunk_concurrency", &out->ChunkConcurrency);
  // Limits are replaced as a pair, not merged. They are read into a fresh record, so
  // {"max_cpu_percent": 50} requests 50 together with MaxMemoryMB 0, which means no memory limit,
  // and {} requests 0 for both.
  if (const Json* v = base::JsonFind(j, "resource_limits"); v && !v->is_null() && r.ok()) {
    ResourceLimits lim;
    base::Status st = FromJson(*v, &lim);
    if (st.ok()) {
      out->ResourceLimits = lim;
    } else {
      r.Fail(st);
    }
  }
  GetOpt(r, "repo_paths", &out->RepoPaths);
  GetOpt(r, "starred", &out->Starred);
  GetOpt(r, "read_only", &out->ReadOnly);
  GetOpt(r, "hostname", &out->Hostname);
  GetOpt(r, "device_id", &out->DeviceID);
  GetOpt(r, "os", &out->OS);
  GetOpt(r, "path", &out->Path);
  GetOpt(r, "source_type", &out->SourceType);
  GetOpt(r, "plugin_id", &out->PluginID);
  return r.status();
}

// For the paths "a" and "b" the text starts "Cloud sync is in progress for: a, b." The separator
// goes before each path but the first, so none trails.
std::string CloudSyncConflictError::Message() const {
  std::string joined;
  for (size_t i = 0; i < RepoPaths.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += RepoPaths[i];
  }
  return "Cloud sync is in progress for: " + joined + ". Please wait for sync to complete before deleting.";
}

base::Error NewCloudSyncConflictError(std::vector<std::string> repo_paths) {
  CloudSyncConflictError e{std::move(repo_paths)};
  // The text must be built before e is moved into the payload, because Message reads RepoPaths.
  std::string msg = e.Message();
  return base::Error::WithPayload(std::move(msg), std::move(e));
}

std::string ResolveCloudID(SourceRepo& repo, const base::Context& ctx, int64_t source_id) {
  auto found = repo.GetByID(ctx, source_id);
  // The result is checked before the optional inside it. A lookup that fails for another reason
  // gives the same text as a missing source, such as "unknown/7" for id 7, so callers cannot tell
  // the two apart.
  if (!found.ok() || !found->has_value()) return "unknown/" + std::to_string(source_id);
  // The first dereference unwraps the result, the second the optional; both were checked above.
  return CloudIDOf(**found);
}

// A stored cloud id wins. Otherwise device "pc1" with id 7 gives "pc1/7", and an empty device id
// gives "unknown/7", the same form ResolveCloudID uses when it finds no source.
std::string CloudIDOf(const Source& s) {
  if (!s.CloudID.empty()) return s.CloudID;
  return (s.DeviceID.empty() ? std::string("unknown") : s.DeviceID) + "/" + std::to_string(s.ID);
}

}  // namespace tarnel::source
