// The configuration mirror document: encoding, decoding and source entries.
#include "pkg/infra/sqlite/config_mirror.h"

#include <array>

#include "pkg/base/json.h"
#include "pkg/base/log.h"

namespace tarnel::sqlite {
namespace {

// Leaving out an empty value loses nothing, because a missing key reads back as the zero value.
// With omit_empty false the key is written even when v is empty, which keeps it present in every
// entry.
void putStr(base::Json& j, const char* key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  j[key] = v;
}
// Zero counts as empty here, so a compression level of 0 leaves no key and reads back as 0.
// Narrower integer fields widen to int64_t on the way in.
void putInt(base::Json& j, const char* key, int64_t v, bool omit_empty) {
  if (omit_empty && v == 0) return;
  j[key] = v;
}
void putBool(base::Json& j, const char* key, bool v, bool omit_empty) {
  if (omit_empty && !v) return;
  j[key] = v;
}
// There is no omit flag, since an empty list never gets a key. The elements go into a real JSON
// array, unlike exclude_patterns, which is stored as JSON text inside a string.
void putList(base::Json& j, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  j[key] = std::move(a);
}

// Reports a problem that does not stop the load: sourceJSONToModel calls it and then still returns
// the record, with the affected field left at its default.
void logMirrorError(std::string_view msg, const base::Error& err) {
  base::Log().Error(msg, {{"component", "dualwriteconfigrepo"}, {"error", err.message()}});
}

// The array under key; absent or null is an empty array.
base::Result<const base::Json*> arrayAt(const base::Json& obj, const char* key) {
  // Static, so that the pointer handed out for an absent or null key stays valid after the return
  // and callers can loop over it without a null check.
  static const base::Json kEmpty = base::Json::array();
  const base::Json* v = base::JsonFind(obj, key);
  if (v == nullptr || v->is_null()) return &kEmpty;
  // Any other type is an error, not an empty list: "sources": {} fails the document, while
  // "sources": null passes.
  if (!v->is_array()) {
    return base::Errorf("json: cannot unmarshal %s into Go struct field .%s of type []", base::JsonKindName(*v), key);
  }
  // This points into obj, so obj must outlive every use of the result.
  return v;
}

// Reads every key of a source entry; exclusion and limit texts are returned
// undecoded.
base::Status readSourceEntry(const base::Json& e, source::Source* s, std::string* excludes, std::string* limits) {
  // An array, string or null entry is refused here, before any key lookup.
  if (!e.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type sourceJSON", base::JsonKindName(e));
  }
  // The first key of the wrong type ends the read and leaves *s partly filled, so callers must
  // drop the record on error. A key added to modelToSourceJSON must be read here as well, or its
  // value is lost on the way back.
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "id", &s->ID));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "cloud_id", &s->CloudID));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "device_id", &s->DeviceID));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "hostname", &s->Hostname));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "os", &s->OS));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "path", &s->Path));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "name", &s->Name));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "group_name", &s->Group));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "subgroup", &s->Subgroup));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "enabled", &s->Enabled));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "schedule", &s->Schedule));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "schedule_config", &s->ScheduleConfig));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "retention", &s->Retention));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "retention_custom", &s->RetentionCustom));
  // Read through a local int and then assigned, so the assignment makes any conversion the field's
  // own type needs.
  int min_count = 0;
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "retention_min_count", &min_count));
  s->RetentionMinCount = min_count;
  // Only the JSON type is checked at this point. The text "[not json" is still a string and
  // passes; sourceJSONToModel decodes it later and treats a failure there as a logged problem, not
  // an error.
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "exclude_patterns", excludes));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "enable_ai", &s->EnableAI));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "watch_mode", &s->WatchMode));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "compression_type", &s->CompressionType));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "compression_level", &s->CompressionLvl));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "chunk_concurrency", &s->ChunkConcurrency));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "resource_limits", limits));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "index_status", &s->IndexStatus));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "change_cursor", &s->ChangeCursor));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "last_backup_at", &s->LastBackupAt));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "file_count", &s->FileCount));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "total_bytes", &s->TotalBytes));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "repo_paths", &s->RepoPaths));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "starred", &s->Starred));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "read_only", &s->ReadOnly));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "source_type", &s->SourceType));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "plugin_id", &s->PluginID));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "created_at", &s->CreatedAt));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "updated_at", &s->UpdatedAt));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "last_locked_files", &s->LastLockedFiles));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "last_locked_paths", &s->LastLockedPaths));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "last_locked_at", &s->LastLockedAt));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "volume_backup_enabled", &s->VolumeBackupEnabled));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "volume_serial", &s->VolumeSerial));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "volume_label", &s->VolumeLabel));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "last_status", &s->LastStatus));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "last_error", &s->LastError));
  BASE_RETURN_IF_ERROR(base::JsonGet(e, "last_finished_at", &s->LastFinishedAt));
  return base::Status();
}

}  // namespace

// The match is exact and case-sensitive: "api_token" is secret, "api_token_x" and
// "web_ui_password_hash" are not.
bool IsSecretSettingKey(std::string_view key) {
  // The size is part of the type and must change with the list. A size larger than the number of
  // names would leave an empty entry at the end, and the empty key would then count as secret.
  static constexpr std::array<std::string_view, 6> kSecret = {"api_token",    "web_ui_password", "web_ui_totp_secret",
                                                              "email_config", "webhook_config",  "notify_channels"};
  for (auto k : kSecret) {
    if (k == key) return true;
  }
  return false;
}

// Keys appear in the order of these calls, and the tests compare that order exactly, so moving a
// call changes the document's layout. The last argument of each put call decides whether an empty
// value keeps its key.
base::Json modelToSourceJSON(const source::Source& s) {
  base::Json j = base::Json::object();
  putInt(j, "id", s.ID, false);
  putStr(j, "cloud_id", s.CloudID, true);
  putStr(j, "device_id", s.DeviceID, true);
  putStr(j, "hostname", s.Hostname, true);
  putStr(j, "os", s.OS, true);
  putStr(j, "path", s.Path, false);
  putStr(j, "name", s.Name, false);
  putStr(j, "group_name", s.Group, true);
  putStr(j, "subgroup", s.Subgroup, true);
  putBool(j, "enabled", s.Enabled, false);
  putStr(j, "schedule", s.Schedule, false);
  putStr(j, "schedule_config", s.ScheduleConfig, true);
  putStr(j, "retention", s.Retention, false);
  putStr(j, "retention_custom", s.RetentionCustom, true);
  putInt(j, "retention_min_count", s.RetentionMinCount, true);
  // An absent list is JSON null, as the database's readers expect.
  base::Json excludes = base::Json(nullptr);
  if (!s.ExcludePatterns.empty()) {
    excludes = base::Json::array();
    for (const auto& p : s.ExcludePatterns) excludes.push_back(p);
  }
  // The list is encoded twice: the patterns *.tmp and cache/ become the text ["*.tmp","cache/"],
  // which is then stored as one JSON string. With no patterns the string is "null", so the key is
  // present in either case.
  j["exclude_patterns"] = base::JsonEncode(excludes);
  putBool(j, "enable_ai", s.EnableAI, false);
  putStr(j, "watch_mode", s.WatchMode, false);
  putStr(j, "compression_type", s.CompressionType, true);
  putInt(j, "compression_level", s.CompressionLvl, true);
  putInt(j, "chunk_concurrency", s.ChunkConcurrency, true);
  // The omit flag has no effect for zero limits: they encode to the two characters "{}", which is
  // not an empty string, so the key is still written.
  putStr(j, "resource_limits", base::JsonEncode(source::ToJson(s.ResourceLimits)), true);
  putStr(j, "index_status", s.IndexStatus, true);
  putStr(j, "change_cursor", s.ChangeCursor, true);
  putInt(j, "last_backup_at", s.LastBackupAt, true);
  putInt(j, "file_count", s.FileCount, true);
  putInt(j, "total_bytes", s.TotalBytes, true);
  putList(j, "repo_paths", s.RepoPaths);
  putBool(j, "starred", s.Starred, false);
  putBool(j, "read_only", s.ReadOnly, false);
  putStr(j, "source_type", s.SourceType, true);
  putStr(j, "plugin_id", s.PluginID, true);
  putInt(j, "created_at", s.CreatedAt, true);
  putInt(j, "updated_at", s.UpdatedAt, true);
  putInt(j, "last_locked_files", s.LastLockedFiles, true);
  putList(j, "last_locked_paths", s.LastLockedPaths);
  putInt(j, "last_locked_at", s.LastLockedAt, true);
  putBool(j, "volume_backup_enabled", s.VolumeBackupEnabled, true);
  putStr(j, "volume_serial", s.VolumeSerial, true);
  putStr(j, "volume_label", s.VolumeLabel, true);
  putStr(j, "last_status", s.LastStatus, true);
  putStr(j, "last_error", s.LastError, true);
  putInt(j, "last_finished_at", s.LastFinishedAt, true);
  return j;
}

base::Result<source::Source> sourceJSONToModel(const base::Json& entry) {
  source::Source s;
  std::string excludes;
  std::string limits;
  // A wrong JSON type fails the whole entry here. From this point on, undecodable text costs only
  // its own field.
  BASE_RETURN_IF_ERROR(readSourceEntry(entry, &s, &excludes, &limits));
  // Empty text and "[]" already mean no patterns and skip the parser. The text "null" goes through
  // it and is caught by the is_null check, which leaves st good and the list empty.
  if (!excludes.empty() && excludes != "[]") {
    auto parsed = base::JsonParse(excludes);
    std::vector<std::string> list;
    base::Status st;
    if (!parsed.ok()) {
      st = parsed.error();
    } else if (!parsed->is_null()) {
      // JsonGet looks a value up by key, so the bare value is wrapped in a one-key object to reuse
      // its list decoding and type check. Text such as {"a":1} parses but is not a list, and so
      // ends in an error status here.
      base::Json wrap = base::Json::object();
      wrap["v"] = *parsed;
      st = base::JsonGet(wrap, "v", &list);
    }
    // The record receives the list only after the complete decode succeeded, so a list that breaks
    // off halfway never reaches it.
    if (st.ok()) {
      s.ExcludePatterns = std::move(list);
    } else {
      logMirrorError("parse exclude patterns failed", st.error());
    }
  }
  if (!limits.empty()) {
    auto parsed = base::JsonParse(limits);
    // Decoded into a separate value for the same reason: a failure partway through leaves the
    // record's limits at their defaults.
    source::ResourceLimits rl;
    // The parsed value may be read only when parsing succeeded; otherwise the parse error itself
    // becomes the status to log.
    base::Status st = parsed.ok() ? source::FromJson(*parsed, &rl) : base::Status(parsed.error());
    if (st.ok()) {
      s.ResourceLimits = rl;
    } else {
      logMirrorError("parse resource limits failed", st.error());
    }
  }
  return s;
}

std::string EncodeConfigDocument(const ConfigDocument& doc) {
  base::Json j = base::Json::object();
  // Version is written as the caller set it, not taken from kConfigMirrorVersion, so a default
  // document would carry 0. Both this key and updated_at are present even when the lists are
  // empty.
  j["version"] = doc.Version;
  j["updated_at"] = doc.UpdatedAt;
  if (!doc.Sources.empty()) {
    base::Json a = base::Json::array();
    for (const auto& s : doc.Sources) a.push_back(modelToSourceJSON(s));
    j["sources"] = std::move(a);
  }
  if (!doc.Repositories.empty()) {
    base::Json a = base::Json::array();
    for (const auto& r : doc.Repositories) {
      base::Json e = base::Json::object();
      e["id"] = r.ID;
      e["path"] = r.Path;
      // The one optional key of a repository entry; the others are written even when they hold 0,
      // false or empty text.
      putStr(e, "display_name", r.DisplayName, true);
      e["type"] = r.Type;
      e["encrypted"] = r.Encrypted;
      a.push_back(std::move(e));
    }
    j["repositories"] = std::move(a);
  }
  if (!doc.CloudBackends.empty()) {
    base::Json a = base::Json::array();
    for (const auto& c : doc.CloudBackends) {
      base::Json e = base::Json::object();
      e["id"] = c.ID;
      e["type"] = c.Type;
      e["name"] = c.Name;
      // A backend without a stored configuration has no such key, and the parser gives it back as
      // empty text. The value is copied as it stands, with no sealing or unsealing here.
      putStr(e, "config_encrypted", c.ConfigEncrypted, true);
      a.push_back(std::move(e));
    }
    j["cloud_backends"] = std::move(a);
  }
  // Settings is a std::map, so the keys come out sorted whatever the order of insertion. A setting
  // with an empty value is kept; only an empty map drops the key. No filtering by
  // IsSecretSettingKey happens here, so the caller must leave secrets out.
  if (!doc.Settings.empty()) j["settings"] = base::JsonMap(doc.Settings);
  return base::JsonEncodeIndent(j, 2);
}

base::Result<ConfigDocument> ParseConfigDocument(std::string_view text) {
  auto parsed = base::JsonParse(text);
  if (!parsed.ok()) return parsed.error();
  // The array pointers fetched below point into this parsed value, which therefore has to live
  // until the function returns.
  const base::Json& j = *parsed;
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type sqlite.configJSON", base::JsonKindName(j));
  }
  ConfigDocument doc;
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "version", &doc.Version));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "updated_at", &doc.UpdatedAt));
  const base::Json* sources = BASE_TRY(arrayAt(j, "sources"));
  // The sources are walked twice. If the first entry has undecodable exclusion text and the second
  // has "id": "7", this pass stops at the second entry before the conversion can log anything
  // about the first.
  for (const auto& e : *sources) {
    // Check the types first so that a bad entry fails the whole document
    // without logging; the conversion's own log lines come from the loaders.
    source::Source probe;
    std::string ex;
    std::string lim;
    BASE_RETURN_IF_ERROR(readSourceEntry(e, &probe, &ex, &lim));
  }
  // Types have been checked by now, so what can still go wrong is the text of exclusions or
  // limits, and that is logged while the entry loads with the field empty.
  for (const auto& e : *sources) doc.Sources.push_back(BASE_TRY(sourceJSONToModel(e)));
  const base::Json* repos = BASE_TRY(arrayAt(j, "repositories"));
  for (const auto& e : *repos) {
    // One malformed entry fails the whole document; it is not skipped, so a caller never receives
    // a shortened list that looks complete.
    if (!e.is_object()) return base::Errorf("json: cannot unmarshal %s into repository entry", base::JsonKindName(e));
    MirrorRepo r;
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "id", &r.ID));
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "path", &r.Path));
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "display_name", &r.DisplayName));
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "type", &r.Type));
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "encrypted", &r.Encrypted));
    doc.Repositories.push_back(std::move(r));
  }
  const base::Json* clouds = BASE_TRY(arrayAt(j, "cloud_backends"));
  for (const auto& e : *clouds) {
    if (!e.is_object()) return base::Errorf("json: cannot unmarshal %s into cloud entry", base::JsonKindName(e));
    MirrorCloud c;
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "id", &c.ID));
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "type", &c.Type));
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "name", &c.Name));
    BASE_RETURN_IF_ERROR(base::JsonGet(e, "config_encrypted", &c.ConfigEncrypted));
    doc.CloudBackends.push_back(std::move(c));
  }
  // Missing or null settings give an empty map. Values must be strings: {"a":1} is an error, not
  // converted to "1".
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "settings", &doc.Settings));
  return doc;
}

}  // namespace tarnel::sqlite
