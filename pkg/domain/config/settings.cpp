// JSON forms of the settings records.
#include "pkg/domain/config/settings.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::config {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {

// Go's Unmarshal of a JSON null into a record leaves it unchanged; any
// other non-object is a type error.
base::Status CheckObject(const Json& j, std::string_view type) {
  // Null and object both answer success, so each caller tests for null itself before it builds a
  // Reader on the value.
  if (j.is_null() || j.is_object()) return base::Status();
  return jsonrec::NotAnObject(j, type);
}

// Reads an object of booleans stored under the key. A missing or null key is no error and leaves
// the map as it was; NotifyChannel uses this for its events.
base::Status GetBoolMap(const Json& j, std::string_view key, std::map<std::string, bool>* out) {
  const Json* v = base::JsonFind(j, key);
  if (v == nullptr || v->is_null()) return base::Status();
  if (!v->is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go struct field .%s of type map[string]bool",
                        std::string(base::JsonKindName(*v)), key);
  }
  // Collected aside and moved into the output only after the last entry, so a bad entry leaves the
  // caller's map unchanged. On success the old entries are replaced, not merged.
  std::map<std::string, bool> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null entry keeps its key with the value false: {"a":null,"b":true} gives a=false and
    // b=true.
    if (it.value().is_null()) {
      m[it.key()] = false;
      continue;
    }
    // Strings and numbers are not converted, so {"a":"yes"} fails the whole map. The error names
    // the outer key, not the entry.
    if (!it.value().is_boolean()) {
      return base::Errorf("json: cannot unmarshal %s into Go struct field .%s of type bool",
                          std::string(base::JsonKindName(it.value())), key);
    }
    m[it.key()] = it.value().get<bool>();
  }
  *out = std::move(m);
  return base::Status();
}

}  // namespace

// Backup-complete and agent-offline stay off, as the struct initialises them; only the four
// problem events are switched on.
NotifyEvents DefaultNotifyEvents() {
  NotifyEvents e;
  e.BackupFailed = true;
  e.CloudSyncFailed = true;
  e.VerifyAlert = true;
  e.StoragePoolAlert = true;
  return e;
}

Json ToJson(const CrossRepoBackupConfig& c) {
  Json j = Json::object();
  Put(j, "enabled", c.Enabled);
  Put(j, "hourly_keep", c.HourlyKeep);
  Put(j, "daily_keep", c.DailyKeep);
  Put(j, "auto_recover_max", c.AutoRecoverMax);
  Put(j, "auto_recover_pct", c.AutoRecoverPct);
  return j;
}

// The Reader gets pointers into the caller's record, not into a copy, so after an error do not
// rely on the record being untouched.
base::Status FromJson(const Json& j, CrossRepoBackupConfig* out) {
  BASE_RETURN_IF_ERROR(CheckObject(j, "config.CrossRepoBackupConfig"));
  if (j.is_null()) return base::Status();
  jsonrec::Reader r(j);
  r.Get("enabled", &out->Enabled)
      .Get("hourly_keep", &out->HourlyKeep)
      .Get("daily_keep", &out->DailyKeep)
      .Get("auto_recover_max", &out->AutoRecoverMax)
      .Get("auto_recover_pct", &out->AutoRecoverPct);
  return r.status();
}

// Zero limits are written like any other number, so the stored text carries all six keys.
Json ToJson(const CacheLimits& c) {
  Json j = Json::object();
  Put(j, "packs_soft_limit_mb", c.PacksSoftLimitMB);
  Put(j, "packs_hard_limit_mb", c.PacksHardLimitMB);
  Put(j, "blobs_soft_limit_mb", c.BlobsSoftLimitMB);
  Put(j, "blobs_hard_limit_mb", c.BlobsHardLimitMB);
  Put(j, "pack_min_sweep_age_h", c.PackMinSweepAgeH);
  Put(j, "blob_min_sweep_age_h", c.BlobMinSweepAgeH);
  return j;
}

base::Status FromJson(const Json& j, CacheLimits* out) {
  BASE_RETURN_IF_ERROR(CheckObject(j, "config.CacheLimits"));
  if (j.is_null()) return base::Status();
  jsonrec::Reader r(j);
  r.Get("packs_soft_limit_mb", &out->PacksSoftLimitMB)
      .Get("packs_hard_limit_mb", &out->PacksHardLimitMB)
      .Get("blobs_soft_limit_mb", &out->BlobsSoftLimitMB)
      .Get("blobs_hard_limit_mb", &out->BlobsHardLimitMB)
      .Get("pack_min_sweep_age_h", &out->PackMinSweepAgeH)
      .Get("blob_min_sweep_age_h", &out->BlobMinSweepAgeH);
  return r.status();
}

Json ToJson(const NotifyEvents& e) {
  Json j = Json::object();
  Put(j, "backup_complete", e.BackupComplete);
  Put(j, "backup_failed", e.BackupFailed);
  Put(j, "cloud_sync_failed", e.CloudSyncFailed);
  Put(j, "verify_alert", e.VerifyAlert);
  Put(j, "agent_offline", e.AgentOffline);
  Put(j, "storage_pool_alert", e.StoragePoolAlert);
  return j;
}

// Missing keys keep what the record already holds, so "missing is off" needs a freshly made
// NotifyEvents. Reading {"backup_failed":false} into DefaultNotifyEvents() would leave the other
// three defaults on.
base::Status FromJson(const Json& j, NotifyEvents* out) {
  BASE_RETURN_IF_ERROR(CheckObject(j, "config.NotifyEvents"));
  if (j.is_null()) return base::Status();
  jsonrec::Reader r(j);
  r.Get("backup_complete", &out->BackupComplete)
      .Get("backup_failed", &out->BackupFailed)
      .Get("cloud_sync_failed", &out->CloudSyncFailed)
      .Get("verify_alert", &out->VerifyAlert)
      .Get("agent_offline", &out->AgentOffline)
      .Get("storage_pool_alert", &out->StoragePoolAlert);
  return r.status();
}

// Written only; AppInfo has no FromJson counterpart.
Json ToJson(const AppInfo& a) {
  Json j = Json::object();
  Put(j, "name", a.Name);
  Put(j, "version", a.Version);
  Put(j, "data_dir", a.DataDir);
  Put(j, "storage_unlocked", a.StorageUnlocked);
  Put(j, "platform", a.Platform);
  return j;
}

// The password, when there is one, goes into this text in clear, so the result has to be sealed
// before it is stored.
Json ToJson(const EmailConfig& c) {
  Json j = Json::object();
  Put(j, "host", c.Host);
  Put(j, "port", c.Port);
  Put(j, "username", c.Username);
  PutOmit(j, "password", c.Password);
  Put(j, "from", c.From);
  Put(j, "to", c.To);
  Put(j, "use_tls", c.UseTLS);
  return j;
}

// Since an empty password is left out on writing, reading such a text into a used record keeps
// that record's old password; start from a new EmailConfig to get an empty one.
base::Status FromJson(const Json& j, EmailConfig* out) {
  BASE_RETURN_IF_ERROR(CheckObject(j, "config.EmailConfig"));
  if (j.is_null()) return base::Status();
  jsonrec::Reader r(j);
  r.Get("host", &out->Host)
      .Get("port", &out->Port)
      .Get("username", &out->Username)
      .Get("password", &out->Password)
      .Get("from", &out->From)
      .Get("to", &out->To)
      .Get("use_tls", &out->UseTLS);
  return r.status();
}

// The secret is in clear here too. An empty secret or format drops its key, while an empty URL is
// still written.
Json ToJson(const WebhookConfig& c) {
  Json j = Json::object();
  Put(j, "url", c.URL);
  PutOmit(j, "secret", c.Secret);
  PutOmit(j, "format", c.Format);
  Put(j, "enabled", c.Enabled);
  return j;
}

base::Status FromJson(const Json& j, WebhookConfig* out) {
  BASE_RETURN_IF_ERROR(CheckObject(j, "config.WebhookConfig"));
  if (j.is_null()) return base::Status();
  jsonrec::Reader r(j);
  r.Get("url", &out->URL).Get("secret", &out->Secret).Get("format", &out->Format).Get("enabled", &out->Enabled);
  return r.status();
}

// Carries the channel's credentials unsealed inside "config".
Json ToJson(const NotifyChannel& c) {
  Json j = Json::object();
  Put(j, "id", c.ID);
  Put(j, "type", c.Type);
  PutOmit(j, "name", c.Name);
  Put(j, "enabled", c.Enabled);
  // Empty maps are left out altogether, not written as {}. A new record reads back with empty
  // maps, so the round trip still compares equal.
  if (!c.Config.empty()) j["config"] = base::JsonMap(c.Config);
  if (!c.Events.empty()) j["events"] = base::JsonMap(c.Events);
  PutOmit(j, "min_severity", c.MinSeverity);
  return j;
}

base::Status FromJson(const Json& j, NotifyChannel* out) {
  BASE_RETURN_IF_ERROR(CheckObject(j, "config.NotifyChannel"));
  if (j.is_null()) return base::Status();
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("type", &out->Type)
      .Get("name", &out->Name)
      .Get("enabled", &out->Enabled)
      .Get("config", &out->Config);
  // Events go through GetBoolMap, whose status is handed to the reader so that the final status
  // covers this field too. The guard skips the map once an earlier field has failed, so no second
  // error is passed on.
  if (r.ok()) r.Fail(GetBoolMap(j, "events", &out->Events));
  r.Get("min_severity", &out->MinSeverity);
  return r.status();
}

// Without channels this gives {"channels":[]}, not null. The difference matters on reading: an
// empty array clears the list, a null leaves it as it was.
Json ToJson(const NotifyChannelsConfig& c) {
  Json j = Json::object();
  Json arr = Json::array();
  for (const auto& ch : c.Channels) arr.push_back(ToJson(ch));
  j["channels"] = std::move(arr);
  return j;
}

base::Status FromJson(const Json& j, NotifyChannelsConfig* out) {
  BASE_RETURN_IF_ERROR(CheckObject(j, "config.NotifyChannelsConfig"));
  if (j.is_null()) return base::Status();
  const Json* arr = base::JsonFind(j, "channels");
  // A missing or null "channels" keeps whatever channels the record already holds.
  if (arr == nullptr || arr->is_null()) return base::Status();
  if (!arr->is_array()) {
    return base::Errorf("json: cannot unmarshal %s into Go struct field .channels of type []config.NotifyChannel",
                        std::string(base::JsonKindName(*arr)));
  }
  // Built aside so that one bad element, such as the 1 in [1], returns its error with the caller's
  // list intact. On success the new list replaces the old one.
  std::vector<NotifyChannel> chans;
  for (const auto& item : *arr) {
    // Each element is read into a new channel, so fields it lacks get defaults and not values from
    // the element before. A null element is accepted and adds an empty channel.
    NotifyChannel ch;
    BASE_RETURN_IF_ERROR(FromJson(item, &ch));
    chans.push_back(std::move(ch));
  }
  out->Channels = std::move(chans);
  return base::Status();
}

}  // namespace tarnel::config
