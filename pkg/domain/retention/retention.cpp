// Retention records: JSON forms and the safety helpers.
#include "pkg/domain/retention/retention.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::retention {

// Rounds up, so 1.2 seconds becomes 2 and a single nanosecond becomes 1; rounding down would turn
// a wait of under a second into 0, which means unknown. A zero or negative wait gives 0. The
// number travels as the error's payload, where AsRefusal finds it.
base::Error Refused(std::string message, Duration retryAfter) {
  int64_t secs = 0;
  if (retryAfter > Duration(0)) secs = std::chrono::ceil<std::chrono::seconds>(retryAfter).count();
  return base::Error::WithPayload(std::move(message), Refusal{secs});
}

using base::Json;

// Sets all five optional counts, so the JSON form of this policy carries every key.
GFSConfig SmartGFSDefaults() {
  GFSConfig g;
  g.KeepAllValue = 1;
  g.KeepAllUnit = "hours";
  g.Hourly = 24;
  g.Daily = 7;
  g.Weekly = 4;
  g.Monthly = 6;
  g.Yearly = 3;
  return g;
}

// Switches not named here keep the false of their member initialisers, so a new switch in the
// struct starts off in every preset unless it is set here.
SafetyParams DefaultSafetyParams() {
  using std::chrono::hours;
  using std::chrono::minutes;
  SafetyParams p;
  p.MinBlobAge = minutes(5);
  p.PostBackupCooldown = hours(1);
  p.MarginBetweenGC = hours(4);
  p.RetainRecentPacks = 10;
  p.RequireFullIndex = true;
  p.MaxGCParallelism = 4;
  p.TrashRetention = hours(24);
  p.ForeignTrashRetention = hours(24 * 90);
  p.EpochGC.Enabled = true;
  return p;
}

// Starts from the defaults and overwrites only what differs, so a changed default also reaches
// both named presets wherever they do not override it. MinBlobAge, for example, stays at 5 minutes
// in all of them, and "aggressive" keeps a parallelism of 4.
SafetyParams SafetyParamsFromPreset(std::string_view name) {
  using std::chrono::hours;
  using std::chrono::minutes;
  SafetyParams p = DefaultSafetyParams();
  if (name == "aggressive") {
    p.PostBackupCooldown = minutes(30);
    p.MarginBetweenGC = hours(1);
    p.RetainRecentPacks = 5;
    p.TrashRetention = hours(4);
    p.ForeignTrashRetention = hours(24 * 30);
  } else if (name == "paranoid") {
    p.PostBackupCooldown = hours(2);
    p.MarginBetweenGC = hours(24);
    p.RetainRecentPacks = 20;
    p.MaxGCParallelism = 2;
    p.TrashRetention = hours(72);
    p.ForeignTrashRetention = hours(24 * 180);
  }
  return p;
}

// Overwrites the old durations, so clearing SafetyNone afterwards does not bring them back; a
// second call changes nothing more. EstimatedRetentionTime is 0 from then on. RetainRecentPacks
// and RequireFullIndex are not touched.
void SafetyParams::ApplySafetyNone() {
  if (!SafetyNone) return;
  SkipMinBlobAge = true;
  SkipTrashRetention = true;
  SkipPostBackupCheck = true;
  MinBlobAge = Duration{0};
  MarginBetweenGC = Duration{0};
  TrashRetention = Duration{0};
  ForeignTrashRetention = Duration{0};
}

// A missing key stands for zero or empty, so a reader cannot tell a count of 0 from one not yet
// reported.
Json ToJson(const LocalGCStatus& s) {
  Json j = Json::object();
  j["running"] = s.Running;
  if (!s.RepoPath.empty()) j["repo_path"] = s.RepoPath;
  if (!s.Phase.empty()) j["phase"] = s.Phase;
  if (s.StartedAt != 0) j["started_at"] = s.StartedAt;
  if (s.AliveBlobs != 0) j["alive_blobs"] = s.AliveBlobs;
  if (s.TotalBlobs != 0) j["total_blobs"] = s.TotalBlobs;
  if (s.OrphansFound != 0) j["orphans_found"] = s.OrphansFound;
  if (s.OrphansDeleted != 0) j["orphans_deleted"] = s.OrphansDeleted;
  if (!s.ClonedDeviceHosts.empty()) {
    j["cloned_device_hosts"] = Json::array();
    for (const auto& h : s.ClonedDeviceHosts) j["cloned_device_hosts"].push_back(h);
  }
  return j;
}

Json ToJson(const CustomRetentionConfig& c) {
  Json j = Json::object();
  j["type"] = c.Type;
  if (!c.Config.empty()) {
    auto parsed = base::JsonParse(c.Config);
    // Config holds JSON text, so it is parsed and embedded as a value: {"hourly":24} comes out as
    // an object, not as a quoted string. Text that does not parse is written as a JSON string
    // instead of being dropped.
    j["config"] = parsed.ok() ? *parsed : Json(c.Config);
  }
  j["keep_last"] = c.KeepLast;
  if (c.MinCount != 0) j["min_count"] = c.MinCount;
  if (!c.IncludeTags.empty()) j["include_tags"] = c.IncludeTags;
  if (!c.ExcludeTags.empty()) j["exclude_tags"] = c.ExcludeTags;
  return j;
}

Json ToJson(const GCDirectivesStatus& s) {
  Json j = Json::object();
  j["cloud_id"] = s.CloudID;
  j["entry_count"] = s.EntryCount;
  j["total_hashes"] = s.TotalHashes;
  if (s.OldestSnapshot != 0) j["oldest_snapshot"] = s.OldestSnapshot;
  if (s.NewestSnapshot != 0) j["newest_snapshot"] = s.NewestSnapshot;
  return j;
}

// The conditions test whether a count is present, not whether it is nonzero: an Hourly of 0 is
// written as 0, an unset one leaves the key out.
Json ToJson(const GFSConfig& g) {
  Json j = Json::object();
  j["keep_all_value"] = g.KeepAllValue;
  j["keep_all_unit"] = g.KeepAllUnit;
  if (g.Hourly) j["hourly"] = *g.Hourly;
  if (g.Daily) j["daily"] = *g.Daily;
  if (g.Weekly) j["weekly"] = *g.Weekly;
  if (g.Monthly) j["monthly"] = *g.Monthly;
  if (g.Yearly) j["yearly"] = *g.Yearly;
  return j;
}

// Durations go out as whole nanoseconds, so 5 minutes is 300000000000. Every key is written, even
// when false or zero. ConfirmClonedDevice is left out on purpose of its contract: it holds for one
// run and must not be stored.
Json ToJson(const SafetyParams& p) {
  Json j = Json::object();
  j["min_blob_age"] = p.MinBlobAge.count();
  j["post_backup_cooldown"] = p.PostBackupCooldown.count();
  j["margin_between_gc"] = p.MarginBetweenGC.count();
  j["retain_recent_packs"] = p.RetainRecentPacks;
  j["require_full_index"] = p.RequireFullIndex;
  j["max_gc_parallelism"] = p.MaxGCParallelism;
  j["dry_run"] = p.DryRun;
  j["safety_none"] = p.SafetyNone;
  j["skip_min_blob_age"] = p.SkipMinBlobAge;
  j["skip_trash_retention"] = p.SkipTrashRetention;
  j["skip_post_backup_check"] = p.SkipPostBackupCheck;
  j["skip_background_gc"] = p.SkipBackgroundGC;
  j["force"] = p.Force;
  j["full_scan"] = p.FullScan;
  j["trash_retention"] = p.TrashRetention.count();
  j["foreign_trash_retention"] = p.ForeignTrashRetention.count();
  Json epoch = Json::object();
  epoch["enabled"] = p.EpochGC.Enabled;
  j["epoch_gc"] = std::move(epoch);
  return j;
}

namespace {
// Absent and null both leave the count as it was, which keeps "not given" apart from 0. The value
// is read into a local first, so a failed read never sets the optional.
void GetCount(jsonrec::Reader& r, const char* key, std::optional<int64_t>* out) {
  const Json* v = base::JsonFind(r.json(), key);
  if (!v || v->is_null() || !r.ok()) return;
  int64_t n = 0;
  r.Get(key, &n);
  if (r.ok()) *out = n;
}
void GetDuration(jsonrec::Reader& r, const char* key, Duration* out) {
  // Seeded with the current value, so a read that leaves n alone also leaves the duration as it
  // was.
  int64_t n = out->count();
  r.Get(key, &n);
  if (r.ok()) *out = Duration{n};
}
}  // namespace

// Fills the record in place and reports through the reader's status at the end, so after an error
// some fields may already be changed.
base::Status FromJson(const Json& j, GFSConfig* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "retention.GFSConfig");
  jsonrec::Reader r(j);
  r.Get("keep_all_value", &out->KeepAllValue).Get("keep_all_unit", &out->KeepAllUnit);
  GetCount(r, "hourly", &out->Hourly);
  GetCount(r, "daily", &out->Daily);
  GetCount(r, "weekly", &out->Weekly);
  GetCount(r, "monthly", &out->Monthly);
  GetCount(r, "yearly", &out->Yearly);
  return r.status();
}

base::Status FromJson(const Json& j, CustomRetentionConfig* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "retention.CustomRetentionConfig");
  jsonrec::Reader r(j);
  r.Get("type", &out->Type)
      .Get("keep_last", &out->KeepLast)
      .Get("min_count", &out->MinCount)
      .Get("include_tags", &out->IncludeTags)
      .Get("exclude_tags", &out->ExcludeTags);
  // Kept as text and not checked here, because its shape depends on the type; a null leaves Config
  // untouched.
  if (const Json* c = base::JsonFind(j, "config"); c && !c->is_null()) out->Config = base::JsonEncode(*c);
  return r.status();
}

// Reads the same nanosecond counts that ToJson writes. ConfirmClonedDevice is not read, so JSON
// input cannot set it.
base::Status FromJson(const Json& j, SafetyParams* out) {
  if (!j.is_object()) return jsonrec::NotAnObject(j, "retention.SafetyParams");
  jsonrec::Reader r(j);
  GetDuration(r, "min_blob_age", &out->MinBlobAge);
  GetDuration(r, "post_backup_cooldown", &out->PostBackupCooldown);
  GetDuration(r, "margin_between_gc", &out->MarginBetweenGC);
  r.Get("retain_recent_packs", &out->RetainRecentPacks)
      .Get("require_full_index", &out->RequireFullIndex)
      .Get("max_gc_parallelism", &out->MaxGCParallelism)
      .Get("dry_run", &out->DryRun)
      .Get("safety_none", &out->SafetyNone)
      .Get("skip_min_blob_age", &out->SkipMinBlobAge)
      .Get("skip_trash_retention", &out->SkipTrashRetention)
      .Get("skip_post_backup_check", &out->SkipPostBackupCheck)
      .Get("skip_background_gc", &out->SkipBackgroundGC)
      .Get("force", &out->Force)
      .Get("full_scan", &out->FullScan);
  GetDuration(r, "trash_retention", &out->TrashRetention);
  GetDuration(r, "foreign_trash_retention", &out->ForeignTrashRetention);
  // Skipped once an earlier field has failed, so that the first error is the one reported.
  if (const Json* e = base::JsonFind(j, "epoch_gc"); e && !e->is_null() && r.ok()) {
    if (!e->is_object()) return jsonrec::NotAnObject(*e, "retention.EpochGCPolicy");
    jsonrec::Reader er(*e);
    er.Get("enabled", &out->EpochGC.Enabled);
    // Hands the nested reader's result to the outer one; without this a bad "enabled" would go
    // unnoticed.
    r.Fail(er.status());
  }
  return r.status();
}

}  // namespace tarnel::retention
