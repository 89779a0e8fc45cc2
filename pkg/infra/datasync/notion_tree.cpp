// The backup tree's layout: ids, the path map and the placement of
// records; and the parsing of search results into items.
#include <algorithm>
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/infra/datasync/notion.h"

namespace tarnel::datasync {

namespace {

// Turns Notion search results into items and works out where each item's file sits in the backup
// tree. parseNotionItem() drops results that are trashed or lack a usable id or time, and
// mergeItems() lays changed items over cached ones. buildPathMap() follows each item's parents to
// a file path and a directory for its children, from which pageJSONRelPath() picks the JSON file's
// place. Item ids are handled as 32 hex digits, so parsing removes the dashes first.
bool isHexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The path resolution of one list: ids resolved in id order, a parent
// loop broken by placing the item met again at the top level.
class pathResolver {
 public:
  // Stores pointers into items, so the list must outlive the resolver.
  explicit pathResolver(const std::vector<notionItem>& items) {
    for (const auto& it : items) {
      if (!isNotionItemID(it.ID)) continue;
      byID_[it.ID] = &it;
    }
    // Runs once the index is complete, so the parent of a replaced duplicate is not counted as
    // having children.
    for (const auto& [id, it] : byID_) {
      if (!parentOf(*it).empty()) hasChildren_.insert(parentOf(*it));
    }
  }

  // Moves the result out, so a resolver is good for one run.
  PathMap run() {
    for (const auto& [id, it] : byID_) resolve(id);
    return std::move(out_);
  }

 private:
  static std::string parentOf(const notionItem& it) {
    if (it.ParentType == "workspace" || !isNotionItemID(it.ParentID)) return "";
    return it.ParentID;
  }

  // Resolves the parents first and remembers each result, so an item is placed once however many
  // children ask for it. The returned reference stays valid while entries are added, because
  // std::map does not move its nodes.
  const pathInfo& resolve(const std::string& id) {
    if (auto f = out_.find(id); f != out_.end()) return f->second;
    auto it = byID_.find(id);
    if (it == byID_.end()) {
      // A parent outside the list.
      const std::string n = SanitizeName(id);
      // The entry is kept in the result too, so the map can hold ids that are not items of the
      // list.
      return out_[id] = pathInfo{n, n, false};
    }
    const notionItem& item = *it->second;
    const std::string name = SanitizeName(item.Title);
    const std::string stem = name + " " + item.ID;
    pathInfo p;
    p.HasChildren = hasChildren_.count(id) > 0;
    const std::string parent = parentOf(item);
    // With A under B and B under A, resolving A asks for B, which asks for A again. A is then in
    // progress and goes to the top level, B lands below it, and the outer call for A finds that
    // entry and returns it.
    if (parent.empty() || inProgress_.count(id) > 0) {
      p.FilePath = stem;
      p.ChildDir = name;
    } else {
      inProgress_.insert(id);
      const pathInfo& pp = resolve(parent);
      inProgress_.erase(id);
      // The loop came back to this item and placed it already.
      if (auto f = out_.find(id); f != out_.end()) return f->second;
      // With titles that SanitizeName() leaves alone, "Notes" with id X under a top-level "Plan"
      // gets the file path "Plan/Notes X" and the child directory "Plan/Notes". Only the file path
      // carries the id.
      p.FilePath = pp.ChildDir + "/" + stem;
      p.ChildDir = pp.ChildDir + "/" + name;
    }
    return out_[id] = p;
  }

  std::map<std::string, const notionItem*> byID_;
  std::set<std::string> hasChildren_;
  std::set<std::string> inProgress_;
  PathMap out_;
};

std::string parseParentID(const std::string& kind, const base::Json* parent) {
  // Any other kind, "block_id" for one, gives an empty parent id, and the resolver then places the
  // item at the top level.
  const char* key = kind == "page_id"          ? "page_id"
                    : kind == "database_id"    ? "database_id"
                    : kind == "data_source_id" ? "data_source_id"
                                               : nullptr;
  if (key == nullptr || parent == nullptr) return "";
  std::string id = extractString(*parent, key);
  std::erase(id, '-');
  return id;
}

}  // namespace

// The length test also keeps out the empty string, which isHexDigits() accepts.
bool isNotionItemID(std::string_view id) { return id.size() == 32 && isHexDigits(id); }

// The dashed form: groups of 8, 4, 4, 4 and 12 hex digits, which puts the dashes at 8, 13, 18 and
// 23.
bool isNotionBlockID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : std::isxdigit(static_cast<unsigned char>(id[i])) == 0) return false;
  }
  return true;
}

PathMap buildPathMap(const std::vector<notionItem>& items) {
  // Later items with the same id replace earlier ones: the resolver's index
  // keeps the last.
  return pathResolver(items).run();
}

std::map<std::string, notion::PathInfo> BuildPathMap(const std::vector<notion::NotionItemExport>& items) {
  return buildPathMap(items);
}

std::string pageJSONRelPath(const pathInfo& p, bool hasAttachments, const notionItem& item) {
  // A top-level "Plan" with id X is written as "Plan X.json". If it has no children but does have
  // a cover, icon or attachment, it moves into its own directory as "Plan/Plan X.json".
  if (p.HasChildren || (item.CoverURL.empty() && item.IconURL.empty() && !hasAttachments)) return p.FilePath + ".json";
  return p.ChildDir + "/" + SanitizeName(item.Title) + " " + item.ID + ".json";
}

std::string encodeNotionJSON(const base::Json& j) { return base::JsonEncode(j); }

std::string marshalDatabaseJSON(const notionItem& item) {
  notionPageData d;
  d.Item = item;
  d.Schema = item.Properties;
  return encodeNotionJSON(notion::ToJson(d));
}

std::string parseIconURL(const base::Json* icon) {
  if (icon == nullptr || icon->is_null() || !icon->is_object()) return "";
  const std::string type = extractString(*icon, "type");
  if (type == "file") return extractString(*icon, "file.url");
  if (type == "external") return extractString(*icon, "external.url");
  if (type.empty() || type == "emoji") return "";
  // For a type not known here, the first member object with a non-empty "url" supplies the
  // address.
  for (const auto& [k, v] : icon->items()) {
    if (v.is_object()) {
      if (std::string u = extractString(v, "url"); !u.empty()) return u;
    }
  }
  return "";
}

std::string extractTitleFromProperties(const base::Json* props) {
  if (props == nullptr || !props->is_object()) return "";
  // The title property is found by its type, since its name can be anything.
  for (const auto& [name, v] : props->items()) {
    if (!v.is_object() || extractString(v, "type") != "title") continue;
    const base::Json* t = base::JsonFind(v, "title");
    if (t == nullptr || !t->is_array() || t->empty()) continue;
    return plainRichText(t);
  }
  return "";
}

std::optional<notionItem> parseNotionItem(const base::Json& r) {
  if (!r.is_object()) return std::nullopt;
  if (const base::Json* t = base::JsonFind(r, "in_trash"); t != nullptr && t->is_boolean() && t->get<bool>()) {
    return std::nullopt;
  }
  notionItem it;
  it.ObjectType = extractString(r, "object");
  it.ID = extractString(r, "id");
  std::erase(it.ID, '-');
  // An item needs a time: the creation time stands in for a missing or unreadable edit time, and
  // without either the item is dropped.
  auto edited = base::ParseRFC3339(extractString(r, "last_edited_time"));
  if (!edited.ok()) edited = base::ParseRFC3339(extractString(r, "created_time"));
  if (!edited.ok()) return std::nullopt;
  it.LastEditedTime = *edited;
  const base::Json* props = base::JsonFind(r, "properties");
  if (props != nullptr && !props->is_null()) it.Properties = *props;
  // Databases and data sources carry their title at the top level; pages keep it among their
  // properties.
  if (it.ObjectType == "database" || it.ObjectType == "data_source") {
    it.Title = plainRichText(base::JsonFind(r, "title"));
  } else {
    it.Title = extractTitleFromProperties(props);
  }
  if (it.Title.empty()) it.Title = "Untitled";
  if (const base::Json* parent = base::JsonFind(r, "parent"); parent != nullptr && parent->is_object()) {
    it.ParentType = extractString(*parent, "type");
    it.ParentID = parseParentID(it.ParentType, parent);
  }
  if (const base::Json* cover = base::JsonFind(r, "cover"); cover != nullptr && cover->is_object()) {
    const std::string t = extractString(*cover, "type");
    if (t == "file") it.CoverURL = extractString(*cover, "file.url");
    if (t == "external") it.CoverURL = extractString(*cover, "external.url");
  }
  it.IconURL = parseIconURL(base::JsonFind(r, "icon"));
  it.URL = extractString(r, "url");
  // Ids name files: anything but Notion's form is dropped.
  if (!isNotionItemID(it.ID) || (!it.ParentID.empty() && !isNotionItemID(it.ParentID))) {
    base::Log().Warn("notion item with a malformed id dropped", {{"id", it.ID}, {"parent_id", it.ParentID}});
    return std::nullopt;
  }
  return it;
}

// The result keeps the cached order, with changed items replacing cached ones in place and new
// ones appended in the order they came. If an id occurs twice in changed, the first one wins.
std::vector<notionItem> mergeItems(const std::vector<notionItem>& cached, const std::vector<notionItem>& changed) {
  std::map<std::string, const notionItem*> byID;
  for (const auto& c : changed) {
    if (!byID.count(c.ID)) byID[c.ID] = &c;
  }
  std::set<std::string> cachedIDs;
  std::vector<notionItem> out;
  out.reserve(cached.size() + changed.size());
  for (const auto& c : cached) {
    cachedIDs.insert(c.ID);
    auto f = byID.find(c.ID);
    out.push_back(f != byID.end() ? *f->second : c);
  }
  for (const auto& c : changed) {
    if (!cachedIDs.count(c.ID)) {
      // Recording the id here keeps a second copy in changed from being appended.
      cachedIDs.insert(c.ID);
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tarnel::datasync
