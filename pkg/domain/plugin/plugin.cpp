// JSON forms of the plugin records.
#include "pkg/domain/plugin/plugin.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::plugin {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

namespace {

// An empty map leaves no key at all. The readers below leave a field alone when its key is
// missing, so an empty map survives a round trip into a fresh record.
void putOmitMap(Json& j, const char* key, const StringMap& m) {
  if (!m.empty()) j[key] = base::JsonMap(m);
}

// List counterpart of putOmitMap, for vectors of records. An empty vector and an absent key are
// therefore the same thing in the output.
template <class T>
void putOmitList(Json& j, const char* key, const std::vector<T>& items) {
  if (!items.empty()) j[key] = jsonrec::List(items);
}

// Builds the mismatch text used by the hand-written readers here. The number 5 under nav, for
// example, gives "json: cannot unmarshal number 5 into Go struct field .nav of type
// []plugin.UINavItem". The struct name before the dot stays empty.
base::Error wrongType(const Json& v, std::string_view key, std::string_view type) {
  std::string kind(base::JsonKindName(v));
  // For numbers the value itself joins the kind, as in "number 5"; other kinds are named without
  // their value.
  if (v.is_number()) kind = "number " + base::JsonEncode(v);
  return base::Error("json: cannot unmarshal " + kind + " into Go struct field ." + std::string(key) + " of type " +
                     std::string(type));
}

// A record read from an element: null leaves it empty, anything but an
// object fails.
template <class T>
base::Status readRecord(const Json& v, std::string_view key, std::string_view type, T* out) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_object()) return wrongType(v, key, type);
  // The overload is chosen by the type of out, so this one template serves every record type and
  // recurses when a record holds lists of its own.
  return FromJson(v, out);
}

// Reads a list of records. A missing or null key leaves out untouched, while an empty array clears
// it. Elements are collected in a local vector that replaces out only after the last one has
// parsed, so a bad element in the middle leaves the old list whole.
template <class T>
base::Status getList(const Json& obj, std::string_view key, std::string_view type, std::vector<T>* out) {
  const Json* v = base::JsonFind(obj, key);
  if (!v || v->is_null()) return base::OkStatus();
  // The list itself is reported with the [] prefix, while a bad element is reported by readRecord
  // with the bare type, which tells the two mistakes apart.
  if (!v->is_array()) return wrongType(*v, key, "[]" + std::string(type));
  std::vector<T> res;
  for (const auto& e : *v) {
    // A new item for each element keeps values from leaking into the next one, since readers do
    // not reset missing keys. A null element still adds an item with its defaults, so [null, {}]
    // gives two.
    T item;
    BASE_RETURN_IF_ERROR(readRecord(e, key, type, &item));
    res.push_back(std::move(item));
  }
  *out = std::move(res);
  return base::OkStatus();
}

// Reads a key through a custom function, in the chain of a Reader.
template <class F>
void readWith(jsonrec::Reader& r, F&& f) {
  // Once an earlier field has failed, f is not run and the first error stands. Otherwise its
  // status goes to Fail even when it is OK.
  if (r.ok()) r.Fail(f());
}

}  // namespace

// The key names must match those in the FromJson overload for the same type. A key renamed on one
// side only would raise no error, as the reader takes it for a missing one and keeps the old
// value.
Json ToJson(const PluginDependency& r) {
  Json j = Json::object();
  Put(j, "plugin_id", r.PluginID);
  PutOmit(j, "min_version", r.MinVersion);
  Put(j, "required", r.Required);
  return j;
}

Json ToJson(const ConfigField& r) {
  Json j = Json::object();
  Put(j, "key", r.Key);
  Put(j, "type", r.Type);
  PutOmit(j, "label", r.Label);
  PutOmit(j, "default", r.Default);
  Put(j, "required", r.Required);
  PutOmit(j, "description", r.Description);
  return j;
}

Json ToJson(const UINavItem& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  Put(j, "label_key", r.LabelKey);
  PutOmit(j, "icon", r.Icon);
  return j;
}

Json ToJson(const UIItem& r) {
  Json j = Json::object();
  PutOmit(j, "icon", r.Icon);
  PutOmit(j, "title_key", r.TitleKey);
  PutOmit(j, "desc_key", r.DescKey);
  PutOmit(j, "code", r.Code);
  PutOmit(j, "step", r.Step);
  return j;
}

// The nested items go through putOmitList, so a section without items has no items key.
Json ToJson(const UISection& r) {
  Json j = Json::object();
  Put(j, "type", r.Type);
  PutOmit(j, "title_key", r.TitleKey);
  PutOmit(j, "subtitle_key", r.SubtitleKey);
  PutOmit(j, "icon", r.Icon);
  PutOmit(j, "variant", r.Variant);
  putOmitList(j, "items", r.Items);
  return j;
}

// Each of the three parts is dropped when empty, so a UI with nothing in it becomes {}.
Json ToJson(const PluginUI& r) {
  Json j = Json::object();
  putOmitList(j, "nav", r.Nav);
  if (!r.Sections.empty()) {
    Json s = Json::object();
    // Only the outer map is tested for emptiness: a key whose section list is empty is still
    // written, and so it still exists after reading back.
    for (const auto& [k, v] : r.Sections) s[k] = jsonrec::List(v);
    j["sections"] = std::move(s);
  }
  if (!r.I18n.empty()) {
    Json s = Json::object();
    // Likewise a key with an empty string map is kept, because the check above looks at the outer
    // map alone.
    for (const auto& [k, v] : r.I18n) s[k] = base::JsonMap(v);
    j["i18n"] = std::move(s);
  }
  return j;
}

Json ToJson(const PluginInfo& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  Put(j, "name", r.Name);
  PutOmit(j, "name_en", r.NameEn);
  Put(j, "version", r.Version);
  PutOmit(j, "author", r.Author);
  PutOmit(j, "description", r.Description);
  PutOmit(j, "description_en", r.DescriptionEn);
  PutOmit(j, "icon", r.Icon);
  PutOmit(j, "category", r.Category);
  PutOmit(j, "platforms", r.Platforms);
  PutOmit(j, "min_version", r.MinVersion);
  PutOmit(j, "permissions", r.Permissions);
  Put(j, "builtin", r.Builtin);
  // Assigned without a check, so the ui key is present even for a plugin without any UI, where it
  // holds {}.
  j["ui"] = ToJson(r.UI);
  putOmitList(j, "dependencies", r.Dependencies);
  putOmitList(j, "config_schema", r.ConfigSchema);
  PutOmit(j, "homepage", r.Homepage);
  PutOmit(j, "license", r.License);
  PutOmit(j, "tags", r.Tags);
  return j;
}

Json ToJson(const BackupCategory& r) {
  Json j = Json::object();
  Put(j, "id", r.ID);
  Put(j, "name", r.Name);
  PutOmit(j, "name_en", r.NameEn);
  PutOmit(j, "description", r.Description);
  PutOmit(j, "description_en", r.DescriptionEn);
  Put(j, "default_on", r.DefaultOn);
  PutOmit(j, "estimated_mb", r.EstimatedMB);
  PutOmit(j, "paths", r.Paths);
  return j;
}

Json ToJson(const DetectedApp& r) {
  Json j = Json::object();
  Put(j, "plugin_id", r.PluginID);
  Put(j, "name", r.Name);
  PutOmit(j, "name_en", r.NameEn);
  PutOmit(j, "install_path", r.InstallPath);
  PutOmit(j, "root_path", r.RootPath);
  // Unlike the other lists of this record, this key is written in both cases: an empty list
  // becomes null instead of vanishing, so consumers must accept null here.
  j["config_paths"] = r.ConfigPaths.empty() ? Json(nullptr) : Json(r.ConfigPaths);
  PutOmit(j, "exclude_patterns", r.ExcludePatterns);
  PutOmit(j, "version", r.Version);
  putOmitMap(j, "metadata", r.Metadata);
  putOmitList(j, "categories", r.Categories);
  PutOmit(j, "schedule_hint", r.ScheduleHint);
  PutOmit(j, "watch_hint", r.WatchHint);
  PutOmit(j, "repo_paths", r.RepoPaths);
  return j;
}

Json ToJson(const BackupDecision& r) {
  Json j = Json::object();
  Put(j, "proceed", r.Proceed);
  PutOmit(j, "message", r.Message);
  return j;
}

Json ToJson(const BackupResult& r) {
  Json j = Json::object();
  Put(j, "plugin_id", r.PluginID);
  Put(j, "app_name", r.AppName);
  Put(j, "file_count", r.FileCount);
  Put(j, "total_bytes", r.TotalBytes);
  putOmitMap(j, "metadata", r.Metadata);
  return j;
}

// The password is among the written fields, so the encoded text carries it and should be handled
// like the password itself.
Json ToJson(const RestoreOptions& r) {
  Json j = Json::object();
  PutOmit(j, "target_path", r.TargetPath);
  PutOmit(j, "categories", r.Categories);
  PutOmit(j, "password", r.Password);
  putOmitMap(j, "extra", r.Extra);
  return j;
}

Json ToJson(const DependencyError& r) {
  Json j = Json::object();
  Put(j, "plugin_id", r.PluginID);
  Put(j, "depends_on", r.DependsOn);
  PutOmit(j, "min_version", r.MinVersion);
  PutOmit(j, "found_version", r.FoundVersion);
  Put(j, "required", r.Required);
  Put(j, "message", r.Message);
  return j;
}

Json ToJson(const DirEntry& r) {
  Json j = Json::object();
  Put(j, "name", r.Name);
  Put(j, "is_dir", r.IsDir);
  PutOmit(j, "size", r.Size);
  return j;
}

Json ToJson(const FileInfo& r) {
  Json j = Json::object();
  Put(j, "name", r.Name);
  Put(j, "size", r.Size);
  Put(j, "is_dir", r.IsDir);
  Put(j, "mod_time", r.ModTime);
  return j;
}

Json ToJson(const HTTPRequest& r) {
  Json j = Json::object();
  Put(j, "method", r.Method);
  Put(j, "url", r.URL);
  putOmitMap(j, "headers", r.Headers);
  PutOmit(j, "body", r.Body);
  PutOmit(j, "timeout", r.Timeout);
  return j;
}

Json ToJson(const HTTPResponse& r) {
  Json j = Json::object();
  Put(j, "status_code", r.StatusCode);
  putOmitMap(j, "headers", r.Headers);
  Put(j, "body", r.Body);
  return j;
}

Json ToJson(const CommandRequest& r) {
  Json j = Json::object();
  Put(j, "command", r.Command);
  PutOmit(j, "args", r.Args);
  PutOmit(j, "dir", r.Dir);
  putOmitMap(j, "env", r.Env);
  PutOmit(j, "timeout", r.Timeout);
  return j;
}

// Exit code and both output streams use Put rather than PutOmit, so a code of 0 is written like
// any other.
Json ToJson(const CommandResult& r) {
  Json j = Json::object();
  Put(j, "exit_code", r.ExitCode);
  Put(j, "stdout", r.Stdout);
  Put(j, "stderr", r.Stderr);
  return j;
}

// Readers. Each starts from the record as it is (missing keys leave it).

#define PLUGIN_REQUIRE_OBJECT(j, type) \
  if (!(j).is_object()) return jsonrec::NotAnObject((j), type)

base::Status FromJson(const Json& j, PluginDependency* out) {
  // The macro returns from the enclosing function, so it has to stand before the reads. A
  // top-level null is refused here as well, whereas a null inside a list is caught earlier by
  // readRecord and gives a default record. The type name only serves the error text.
  PLUGIN_REQUIRE_OBJECT(j, "plugin.PluginDependency");
  return jsonrec::Reader(j)
      .Get("plugin_id", &out->PluginID)
      .Get("min_version", &out->MinVersion)
      .Get("required", &out->Required)
      .status();
}

base::Status FromJson(const Json& j, ConfigField* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.ConfigField");
  // The chain gets pointers straight into out, with no staging copy in between. After an error the
  // caller should treat the record as possibly half filled.
  return jsonrec::Reader(j)
      .Get("key", &out->Key)
      .Get("type", &out->Type)
      .Get("label", &out->Label)
      .Get("default", &out->Default)
      .Get("required", &out->Required)
      .Get("description", &out->Description)
      .status();
}

base::Status FromJson(const Json& j, UINavItem* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.UINavItem");
  return jsonrec::Reader(j).Get("id", &out->ID).Get("label_key", &out->LabelKey).Get("icon", &out->Icon).status();
}

base::Status FromJson(const Json& j, UIItem* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.UIItem");
  return jsonrec::Reader(j)
      .Get("icon", &out->Icon)
      .Get("title_key", &out->TitleKey)
      .Get("desc_key", &out->DescKey)
      .Get("code", &out->Code)
      .Get("step", &out->Step)
      .status();
}

base::Status FromJson(const Json& j, UISection* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.UISection");
  // The reader is a named variable here because the items cannot be read by a plain Get in the
  // chain: their element type has its own FromJson and needs getList.
  jsonrec::Reader r(j);
  r.Get("type", &out->Type)
      .Get("title_key", &out->TitleKey)
      .Get("subtitle_key", &out->SubtitleKey)
      .Get("icon", &out->Icon)
      .Get("variant", &out->Variant);
  // The lambda may capture by reference because readWith calls it before returning and does not
  // store it.
  readWith(r, [&] { return getList(j, "items", "plugin.UIItem", &out->Items); });
  return r.status();
}

// Works without a Reader and returns at the first failure. The parts are stored one by one, so a
// bad sections value leaves a nav that was already replaced, while sections and i18n keep their
// old contents.
base::Status FromJson(const Json& j, PluginUI* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.PluginUI");
  BASE_RETURN_IF_ERROR(getList(j, "nav", "plugin.UINavItem", &out->Nav));
  if (const Json* s = base::JsonFind(j, "sections"); s && !s->is_null()) {
    if (!s->is_object()) return wrongType(*s, "sections", "map[string][]plugin.UISection");
    // The finished map replaces the old one as a whole: keys that the JSON does not mention
    // disappear and are not merged.
    std::map<std::string, std::vector<UISection>> res;
    for (auto it = s->begin(); it != s->end(); ++it) {
      // getList looks its value up by key in an object, so the bare value is wrapped under a fixed
      // key first. Errors therefore name sections and not the inner key: {"home": 5} complains
      // about .sections of type []plugin.UISection.
      Json holder = Json::object();
      holder["sections"] = it.value();
      std::vector<UISection> list;
      BASE_RETURN_IF_ERROR(getList(holder, "sections", "plugin.UISection", &list));
      // Stored even when the value was null, so {"home": null} yields home with an empty list.
      res[it.key()] = std::move(list);
    }
    out->Sections = std::move(res);
  }
  if (const Json* s = base::JsonFind(j, "i18n"); s && !s->is_null()) {
    if (!s->is_object()) return wrongType(*s, "i18n", "map[string]map[string]string");
    std::map<std::string, StringMap> res;
    for (auto it = s->begin(); it != s->end(); ++it) {
      // Same wrapping for the inner string map, since JsonGet also reads by key. An error returns
      // before Translations already gathered in res reach out.
      Json holder = Json::object();
      holder["i18n"] = it.value();
      StringMap m;
      BASE_RETURN_IF_ERROR(base::JsonGet(holder, "i18n", &m));
      res[it.key()] = std::move(m);
    }
    out->I18n = std::move(res);
  }
  return base::OkStatus();
}

// Plain fields are read by Get, and nested records by readWith in between. The order of the calls
// does not affect the values, but it decides which error is reported when several keys are wrong.
base::Status FromJson(const Json& j, PluginInfo* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.PluginInfo");
  jsonrec::Reader r(j);
  r.Get("id", &out->ID)
      .Get("name", &out->Name)
      .Get("name_en", &out->NameEn)
      .Get("version", &out->Version)
      .Get("author", &out->Author)
      .Get("description", &out->Description)
      .Get("description_en", &out->DescriptionEn)
      .Get("icon", &out->Icon)
      .Get("category", &out->Category)
      .Get("platforms", &out->Platforms)
      .Get("min_version", &out->MinVersion)
      .Get("permissions", &out->Permissions)
      .Get("builtin", &out->Builtin);
  readWith(r, [&] {
    const Json* ui = base::JsonFind(j, "ui");
    // JsonFind gives a null pointer for a missing key, which must be caught before the dereference
    // below. Both returns have type base::Status, as the lambda's deduced return type requires.
    if (!ui || ui->is_null()) return base::OkStatus();
    // Reads into the existing UI, so a partial object is merged: {"nav": []} clears the navigation
    // but keeps sections and i18n as they were.
    return readRecord(*ui, "ui", "plugin.PluginUI", &out->UI);
  });
  readWith(r, [&] { return getList(j, "dependencies", "plugin.PluginDependency", &out->Dependencies); });
  readWith(r, [&] { return getList(j, "config_schema", "plugin.ConfigField", &out->ConfigSchema); });
  r.Get("homepage", &out->Homepage).Get("license", &out->License).Get("tags", &out->Tags);
  return r.status();
}

base::Status FromJson(const Json& j, BackupCategory* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.BackupCategory");
  return jsonrec::Reader(j)
      .Get("id", &out->ID)
      .Get("name", &out->Name)
      .Get("name_en", &out->NameEn)
      .Get("description", &out->Description)
      .Get("description_en", &out->DescriptionEn)
      .Get("default_on", &out->DefaultOn)
      .Get("estimated_mb", &out->EstimatedMB)
      .Get("paths", &out->Paths)
      .status();
}

base::Status FromJson(const Json& j, DetectedApp* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.DetectedApp");
  jsonrec::Reader r(j);
  r.Get("plugin_id", &out->PluginID)
      .Get("name", &out->Name)
      .Get("name_en", &out->NameEn)
      .Get("install_path", &out->InstallPath)
      .Get("root_path", &out->RootPath)
      .Get("config_paths", &out->ConfigPaths)
      .Get("exclude_patterns", &out->ExcludePatterns)
      .Get("version", &out->Version)
      .Get("metadata", &out->Metadata);
  // Categories are records, so they go through getList and a bad one leaves the previous list in
  // place. The string lists and the metadata map around them are read by Get directly.
  readWith(r, [&] { return getList(j, "categories", "plugin.BackupCategory", &out->Categories); });
  r.Get("schedule_hint", &out->ScheduleHint).Get("watch_hint", &out->WatchHint).Get("repo_paths", &out->RepoPaths);
  return r.status();
}

base::Status FromJson(const Json& j, BackupDecision* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.BackupDecision");
  return jsonrec::Reader(j).Get("proceed", &out->Proceed).Get("message", &out->Message).status();
}

base::Status FromJson(const Json& j, BackupResult* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.BackupResult");
  return jsonrec::Reader(j)
      .Get("plugin_id", &out->PluginID)
      .Get("app_name", &out->AppName)
      .Get("file_count", &out->FileCount)
      .Get("total_bytes", &out->TotalBytes)
      .Get("metadata", &out->Metadata)
      .status();
}

base::Status FromJson(const Json& j, RestoreOptions* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.RestoreOptions");
  return jsonrec::Reader(j)
      .Get("target_path", &out->TargetPath)
      .Get("categories", &out->Categories)
      .Get("password", &out->Password)
      .Get("extra", &out->Extra)
      .status();
}

base::Status FromJson(const Json& j, DependencyError* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.DependencyError");
  return jsonrec::Reader(j)
      .Get("plugin_id", &out->PluginID)
      .Get("depends_on", &out->DependsOn)
      .Get("min_version", &out->MinVersion)
      .Get("found_version", &out->FoundVersion)
      .Get("required", &out->Required)
      .Get("message", &out->Message)
      .status();
}

base::Status FromJson(const Json& j, DirEntry* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.DirEntry");
  return jsonrec::Reader(j).Get("name", &out->Name).Get("is_dir", &out->IsDir).Get("size", &out->Size).status();
}

base::Status FromJson(const Json& j, FileInfo* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.FileInfo");
  return jsonrec::Reader(j)
      .Get("name", &out->Name)
      .Get("size", &out->Size)
      .Get("is_dir", &out->IsDir)
      .Get("mod_time", &out->ModTime)
      .status();
}

// Values set by the caller beforehand act as defaults: with Method preset to GET, an object
// holding only url changes the URL and leaves GET in place.
base::Status FromJson(const Json& j, HTTPRequest* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.HTTPRequest");
  return jsonrec::Reader(j)
      .Get("method", &out->Method)
      .Get("url", &out->URL)
      .Get("headers", &out->Headers)
      .Get("body", &out->Body)
      .Get("timeout", &out->Timeout)
      .status();
}

base::Status FromJson(const Json& j, HTTPResponse* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.HTTPResponse");
  return jsonrec::Reader(j)
      .Get("status_code", &out->StatusCode)
      .Get("headers", &out->Headers)
      .Get("body", &out->Body)
      .status();
}

// No key is demanded here, so {} succeeds and leaves Command as it was. A caller that needs a
// command has to check for it afterwards.
base::Status FromJson(const Json& j, CommandRequest* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.CommandRequest");
  return jsonrec::Reader(j)
      .Get("command", &out->Command)
      .Get("args", &out->Args)
      .Get("dir", &out->Dir)
      .Get("env", &out->Env)
      .Get("timeout", &out->Timeout)
      .status();
}

// A missing exit_code is no error and leaves the previous value, so a fresh record should be
// passed when results must not mix.
base::Status FromJson(const Json& j, CommandResult* out) {
  PLUGIN_REQUIRE_OBJECT(j, "plugin.CommandResult");
  return jsonrec::Reader(j)
      .Get("exit_code", &out->ExitCode)
      .Get("stdout", &out->Stdout)
      .Get("stderr", &out->Stderr)
      .status();
}

#undef PLUGIN_REQUIRE_OBJECT

}  // namespace tarnel::plugin
