// JSON forms of the Notion sync records.
#include "pkg/domain/notion/notion.h"

#include "pkg/base/json.h"

namespace tarnel::notion {

namespace {

// Absent, null, {} and [] all count as empty. A scalar such as 0, false or "" does not, so it
// would still be written out. The !j test has to come first because the later ones dereference j.
bool notionEmptyJson(const std::optional<base::Json>& j) {
  return !j || j->is_null() || ((j->is_object() || j->is_array()) && j->empty());
}

// A missing key and a value of another type both give "", so callers cannot tell them apart and no
// error is raised.
std::string notionStr(const base::Json& j, const char* key) {
  const base::Json* v = base::JsonFind(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Reads the fields under the given keys into `it`, filling only empty ones
// when `onlyEmpty` is set. A present time that does not parse fails.
base::Status notionReadItem(const base::Json& j, NotionItemExport* it, const char* const keys[10], bool onlyEmpty) {
  // In the first pass the field takes whatever was read, even "". In the filling pass a set field
  // wins: Title "A" stays when the other key holds "B", while an empty ParentType takes the value
  // found.
  auto fill = [&](std::string* f, const char* k) {
    if (!onlyEmpty || f->empty()) {
      std::string v = notionStr(j, k);
      if (!v.empty() || !onlyEmpty) *f = v;
    }
  };
  // Only the id has its type checked: a number here fails the whole item, whereas a missing or
  // null id passes and leaves ID empty. The check runs in the filling pass too, even when ID is
  // already set.
  const base::Json* idv = base::JsonFind(j, keys[0]);
  if (idv != nullptr && !idv->is_string() && !idv->is_null()) return base::Errorf("json: %s is not a string", keys[0]);
  fill(&it->ID, keys[0]);
  fill(&it->Title, keys[1]);
  // A default Time stands for "not set". When filling, a time already read is kept and the other
  // key is not even parsed, so a malformed value there cannot fail the item. A value that is not a
  // string is skipped.
  if (!onlyEmpty || it->LastEditedTime == base::Time()) {
    if (const base::Json* t = base::JsonFind(j, keys[2]); t != nullptr && t->is_string()) {
      auto tm = base::ParseRFC3339(t->get<std::string>());
      if (!tm.ok()) return tm.error();
      it->LastEditedTime = *tm;
    }
  }
  fill(&it->ParentType, keys[3]);
  fill(&it->ParentID, keys[4]);
  fill(&it->ObjectType, keys[5]);
  // Properties read as {} in the first pass still count as empty here, so the second key set may
  // replace them. A null never overwrites anything.
  if (!onlyEmpty || notionEmptyJson(it->Properties)) {
    if (const base::Json* p = base::JsonFind(j, keys[6]); p != nullptr && !p->is_null()) it->Properties = *p;
  }
  fill(&it->URL, keys[7]);
  fill(&it->CoverURL, keys[8]);
  fill(&it->IconURL, keys[9]);
  return base::OkStatus();
}

// notionReadItem picks keys by position, so this table and the legacy one must keep the same
// order. Index 2 is parsed as a time and index 6 is taken as raw JSON; the other eight are
// strings.
constexpr const char* kNotionItemKeys[10] = {"id",        "title",       "last_edited_time", "parent_type",
                                             "parent_id", "object_type", "properties",       "url",
                                             "cover_url", "icon_url"};
constexpr const char* kNotionLegacyKeys[10] = {"ID",       "Title",      "LastEditedTime", "ParentType",
                                               "ParentID", "ObjectType", "Properties",     "URL",
                                               "CoverURL", "IconURL"};

}  // namespace

// The id, title, time and object type are written even when empty. The other keys appear only with
// content, and ItemFromJson reads a key left out as an empty field.
base::Json ToJson(const NotionItemExport& it) {
  base::Json j = base::Json::object();
  j["id"] = it.ID;
  j["title"] = it.Title;
  j["last_edited_time"] = it.LastEditedTime.FormatRFC3339Nano();
  if (!it.ParentType.empty()) j["parent_type"] = it.ParentType;
  if (!it.ParentID.empty()) j["parent_id"] = it.ParentID;
  j["object_type"] = it.ObjectType;
  if (!notionEmptyJson(it.Properties)) j["properties"] = *it.Properties;
  if (!it.URL.empty()) j["url"] = it.URL;
  if (!it.CoverURL.empty()) j["cover_url"] = it.CoverURL;
  if (!it.IconURL.empty()) j["icon_url"] = it.IconURL;
  return j;
}

base::Result<NotionItemExport> ItemFromJson(const base::Json& j, bool legacy) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal %s into item", std::string(base::JsonKindName(j)));
  NotionItemExport it;
  BASE_RETURN_IF_ERROR(notionReadItem(j, &it, kNotionItemKeys, false));
  // One missing field of the three is enough to start the second pass, which may then fill any
  // empty field, Title and URL included. ToJson leaves out an empty parent_type, so an item it
  // wrote can come through here as well; values already read survive. With all three present, an
  // empty Title stays empty.
  if (legacy && (it.ParentType.empty() || it.ObjectType.empty() || it.LastEditedTime == base::Time())) {
    if (auto st = notionReadItem(j, &it, kNotionLegacyKeys, true); !st.ok()) {
      return base::Error::Wrap("notion unmarshal legacy item", st.error());
    }
  }
  return it;
}

// The item is written whatever it holds, while blocks and schema appear only with content. A
// schema of {} is dropped, so it comes back as absent.
base::Json ToJson(const NotionPageDataExport& p) {
  base::Json j = base::Json::object();
  j["item"] = ToJson(p.Item);
  if (!p.Blocks.empty()) {
    base::Json b = base::Json::array();
    for (const auto& x : p.Blocks) b.push_back(x);
    j["blocks"] = std::move(b);
  }
  if (!notionEmptyJson(p.Schema)) j["schema"] = *p.Schema;
  return j;
}

// The item is required, but blocks and schema may be missing or null. Blocks of another type fail
// instead of being ignored. The legacy switch reaches only the item, since the outer keys have a
// single spelling.
base::Result<NotionPageDataExport> PageDataFromJson(const base::Json& j, bool legacy) {
  if (!j.is_object())
    return base::Errorf("json: cannot unmarshal %s into page data", std::string(base::JsonKindName(j)));
  NotionPageDataExport p;
  const base::Json* item = base::JsonFind(j, "item");
  if (item == nullptr || !item->is_object()) return base::Error("json: page data has no item");
  p.Item = BASE_TRY(ItemFromJson(*item, legacy));
  if (const base::Json* b = base::JsonFind(j, "blocks"); b != nullptr && !b->is_null()) {
    if (!b->is_array()) return base::Error("json: blocks is not an array");
    for (const auto& x : *b) p.Blocks.push_back(x);
  }
  if (const base::Json* s = base::JsonFind(j, "schema"); s != nullptr && !s->is_null()) p.Schema = *s;
  return p;
}

base::Json ToJson(const PathInfo& p) {
  return base::Json{{"file_path", p.FilePath}, {"child_dir", p.ChildDir}, {"has_children", p.HasChildren}};
}

// Order and duplicates are kept. The first entry that fails ends the read with its error, so
// callers get the full list or none of it.
base::Result<std::vector<NotionItemExport>> ItemsFromJson(const base::Json& j, bool legacy) {
  if (!j.is_array())
    return base::Errorf("json: cannot unmarshal %s into item list", std::string(base::JsonKindName(j)));
  std::vector<NotionItemExport> out;
  out.reserve(j.size());
  for (const auto& x : j) out.push_back(BASE_TRY(ItemFromJson(x, legacy)));
  return out;
}

// An empty list gives [] and not null, which ItemsFromJson needs, as it rejects anything but an
// array.
base::Json ToJson(const std::vector<NotionItemExport>& items) {
  base::Json a = base::Json::array();
  for (const auto& it : items) a.push_back(ToJson(it));
  return a;
}

// The token is included whenever the record holds one, so a caller that must not pass it on has to
// clear AccessToken first.
base::Json ToJson(const NotionConfig& c) {
  base::Json j = base::Json::object();
  if (!c.AccessToken.empty()) j["access_token"] = c.AccessToken;
  j["source_id"] = c.SourceID;
  j["auto_sync"] = c.AutoSync;
  j["interval_min"] = c.IntervalMin;
  return j;
}

base::Json ToJson(const NotionLiveProgress& p) {
  base::Json j{{"processed", p.Processed}, {"total", p.Total}};
  if (!p.Current.empty()) j["current"] = p.Current;
  return j;
}

// A zero time or count is left out, but status and total_synced are written even at "" and 0. A
// last sync of 0 items therefore has no last_sync_count key.
base::Json ToJson(const NotionSyncState& s) {
  base::Json j = base::Json::object();
  if (s.LastSyncAt != 0) j["last_sync_at"] = s.LastSyncAt;
  if (s.LastSyncCount != 0) j["last_sync_count"] = s.LastSyncCount;
  if (!s.LastSyncError.empty()) j["last_sync_error"] = s.LastSyncError;
  j["status"] = s.Status;
  j["total_synced"] = s.TotalSynced;
  if (s.ItemCount != 0) j["item_count"] = s.ItemCount;
  if (!s.FailedPageIDs.empty()) j["failed_page_ids"] = s.FailedPageIDs;
  // This goes one way: SyncStateFromJson does not read sync_progress, so a state read back has a
  // null pointer here.
  if (s.SyncProgress) j["sync_progress"] = ToJson(*s.SyncProgress);
  return j;
}

base::Result<NotionSyncState> SyncStateFromJson(const base::Json& j) {
  if (!j.is_object())
    return base::Errorf("json: cannot unmarshal %s into sync state", std::string(base::JsonKindName(j)));
  NotionSyncState s;
  // Clears the default "idle", so that Status holds that word only if the JSON supplied it. Each
  // read below returns at its first error.
  s.Status.clear();
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "last_sync_at", &s.LastSyncAt));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "last_sync_count", &s.LastSyncCount));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "last_sync_error", &s.LastSyncError));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "status", &s.Status));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "total_synced", &s.TotalSynced));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "item_count", &s.ItemCount));
  BASE_RETURN_IF_ERROR(base::JsonGet(j, "failed_page_ids", &s.FailedPageIDs));
  return s;
}

// Shares its key names with the sync state although the fields are named differently: LastSync
// becomes last_sync_at and Interval becomes interval_min. Unlike there, a total of 0 is left out.
base::Json ToJson(const NotionAccount& a) {
  base::Json j{{"source_id", a.SourceID},
               {"name", a.Name},
               {"has_token", a.HasToken},
               {"auto_sync", a.AutoSync},
               {"interval_min", a.Interval}};
  if (a.LastSync != 0) j["last_sync_at"] = a.LastSync;
  if (a.SyncCount != 0) j["last_sync_count"] = a.SyncCount;
  if (!a.SyncError.empty()) j["last_sync_error"] = a.SyncError;
  j["status"] = a.Status;
  if (a.TotalSync != 0) j["total_synced"] = a.TotalSync;
  if (a.ItemCount != 0) j["item_count"] = a.ItemCount;
  if (!a.FailedPageIDs.empty()) j["failed_page_ids"] = a.FailedPageIDs;
  return j;
}

}  // namespace tarnel::notion
