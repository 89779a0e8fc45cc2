/*
 * Answers the page tree and snapshot list requests of a Notion source and holds the lookups they
 * rest on. Item lists arrive as JSON from a snapshot or from the cache in the data folder, pass
 * through ParseItems, and are joined with a path map to build a sorted tree or to name the
 * candidate files of a page. A snapshot list that is missing, broken or empty gives way to the
 * live cache. In the handlers a failed check writes its own error response, and the handler must
 * then return without writing again.
 */
#include "pkg/api/notion/notion_endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "pkg/api/notion/notion_internal.h"
#include "pkg/api/notionrender/render.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/escape.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/infra/datasync/notion.h"
#include "pkg/platform/beneath.h"

namespace tarnel::api {

using notion::NotionItemExport;
using notion::NotionPageDataExport;

namespace notionview {

base::Logger Log() { return base::Log().With({{"component", "api"}}); }

// The path is only split and checked here, without touching the disk. A rejected path becomes
// nullopt, so callers treat it like a file that is not there.
std::optional<std::vector<std::string>> CheckedRel(const std::string& rel) {
  auto elems = platform::SplitRelativePath(rel);
  if (!elems.ok()) return std::nullopt;
  return std::move(*elems);
}

// Takes over the descriptor and closes it on each return path, so the caller must not close it
// again. Anything but a regular file, such as a directory or a FIFO, is refused before the first
// read.
std::optional<std::string> ReadFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is repeated. errno has to be looked at before close, which
      // may overwrite it.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Appends by length, not as a C string, so NUL bytes in the file survive.
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ReadBeneath(const std::string& root, const std::string& rel) {
  auto elems = CheckedRel(rel);
  if (!elems) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; ReadFd then
  // turns it away because it is not a regular file.
  auto fd = platform::OpenBeneath(root, *elems, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd.ok()) return std::nullopt;
  return ReadFd(*fd);
}

// Fails in two ways, on text that is not JSON and on JSON that ItemsFromJson does not accept. Both
// errors reach the caller, who decides whether to log, fall back or answer with an error.
base::Result<std::vector<NotionItemExport>> ParseItems(std::string_view data) {
  auto j = base::JsonParse(data);
  if (!j.ok()) return j.error();
  return notion::ItemsFromJson(*j);
}

// A broken cache is logged and becomes an empty list, so the caller cannot tell it from an empty
// cache. handleNotionPages calls ParseItems directly because it answers 500 in that case.
std::vector<NotionItemExport> ParseCachedItems(std::string_view data, int64_t sourceID) {
  auto parsed = ParseItems(data);
  if (parsed.ok()) return std::move(*parsed);
  Log().Warn("parse cached notion items failed", {{"source_id", sourceID}, {"error", parsed.error().message()}});
  return {};
}

// No service, an unreadable file and a parse failure all end as an empty list, and just the last
// one is logged. timeKey is the name of the log field that carries snap.
std::vector<NotionItemExport> SnapshotItems(snapshot::Service* snapshots, const base::Context& ctx, int64_t sourceID,
                                            int64_t snap, const char* what, const char* timeKey) {
  if (snapshots == nullptr) return {};
  auto data = snapshots->ReadFileContentBySource(ctx, sourceID, snap, ".notion-items.json");
  if (!data.ok()) return {};
  // The view points into the buffer held by data, which therefore has to outlive the parse.
  auto items = ParseItems(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (!items.ok()) {
    Log().Warn(what, {{"source_id", sourceID}, {timeKey, snap}, {"error", items.error().message()}});
    return {};
  }
  return std::move(*items);
}

std::optional<NotionPageDataExport> ParsePage(std::string_view data) {
  if (data.empty()) return std::nullopt;
  auto j = base::JsonParse(data);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto p = notion::PageDataFromJson(*j);
  // A page without an item ID counts as unparsable, so callers can rely on Item.ID being set in a
  // returned page.
  if (!p.ok() || p->Item.ID.empty()) return std::nullopt;
  return std::move(*p);
}

std::optional<int64_t> RequiredSourceID(const http::Request& r) {
  auto v = parseBase10(r.Query("source_id"));
  // An explicit 0 is treated like a missing parameter.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// When this returns false the 405 response is already written.
bool RequireMethod(http::ResponseWriter& w, const http::Request& r, std::string_view method) {
  if (r.method == method) return true;
  writeError(w, 405, "method_not_allowed", std::string("Use ") + std::string(method));
  return false;
}

}  // namespace notionview

namespace nv = notionview;

// --- Tree -------------------------------------------------------------------

base::Json ToJson(const notionPageTreeNode& n) {
  // Optional fields are left out when empty, while id, title, object_type and last_edited_time are
  // present even when blank. The recursion keeps no record of visited nodes, so it needs a tree
  // without loops.
  base::Json j = base::Json::object();
  j["id"] = n.ID;
  j["title"] = n.Title;
  j["object_type"] = n.ObjectType;
  if (!n.ParentID.empty()) j["parent_id"] = n.ParentID;
  if (!n.ParentType.empty()) j["parent_type"] = n.ParentType;
  j["last_edited_time"] = n.LastEdited;
  if (!n.URL.empty()) j["url"] = n.URL;
  if (!n.IconURL.empty()) j["icon_url"] = n.IconURL;
  if (!n.CoverURL.empty()) j["cover_url"] = n.CoverURL;
  if (!n.ChildDir.empty()) j["child_dir"] = n.ChildDir;
  if (!n.Children.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& c : n.Children) arr.push_back(ToJson(*c));
    j["children"] = std::move(arr);
  }
  return j;
}

namespace {

// Either condition is enough: an item of parent type "workspace" belongs at the root even if it
// carries a parent ID.
bool nvIsRootParent(const NotionItemExport& it) { return it.ParentID.empty() || it.ParentType == "workspace"; }

// State for one sorting walk. The collator is borrowed and must outlive the struct; null means
// titles are compared by bytes.
struct nvCollatedSort {
  icu::Collator* coll = nullptr;
  std::set<const notionPageTreeNode*> seen;

  // Falls back to byte order if the collator fails on a pair. The two orders differ: bytes put
  // "Banana" before "apple" because 'B' (0x42) is below 'a' (0x61), while root collation puts
  // "apple" first.
  int compareTitles(const std::string& a, const std::string& b) const {
    if (!coll) return a.compare(b);
    UErrorCode st = U_ZERO_ERROR;
    auto res = coll->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), st);
    if (U_FAILURE(st)) return a.compare(b);
    return res;
  }
  void sort(notionPageTreeNode& n) {
    // A node reached a second time is skipped, which also ends the recursion if the links form a
    // loop.
    if (!seen.insert(&n).second) return;
    if (n.Children.empty()) return;
    std::sort(n.Children.begin(), n.Children.end(), [this](const auto& a, const auto& b) {
      // A node with children beats a leaf whatever the titles, so "Zeta" with a subpage comes
      // before a childless "Alpha". Nodes that compare equal have no guaranteed order, since
      // std::sort is not stable.
      bool ac = !a->Children.empty(), bc = !b->Children.empty();
      if (ac != bc) return ac;
      return compareTitles(a->Title, b->Title) < 0;
    });
    for (auto& c : n.Children) sort(*c);
  }
};

}  // namespace

void sortNodeChildren(notionPageTreeNode& n) {
  UErrorCode st = U_ZERO_ERROR;
  // Owned here for the whole walk, as the sorter holds just a raw pointer. If creation fails, coll
  // stays null and the sort still runs in byte order.
  std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(icu::Locale::getRoot(), st));
  nvCollatedSort s;
  if (U_SUCCESS(st)) s.coll = coll.get();
  s.sort(n);
}

// Works in two passes: the first creates a node for each item, the second links them. A child
// listed before its parent can thus still find it.
std::shared_ptr<notionPageTreeNode> buildNotionPageTree(const std::vector<NotionItemExport>& items) {
  auto root = std::make_shared<notionPageTreeNode>();
  root->ID = "root";
  root->Title = "Notion";
  root->ObjectType = "workspace";
  const auto paths = datasync::BuildPathMap(items);
  std::unordered_map<std::string, std::shared_ptr<notionPageTreeNode>> index;
  std::unordered_map<std::string, const NotionItemExport*> itemOf;
  for (const auto& it : items) {
    auto n = std::make_shared<notionPageTreeNode>();
    n->ID = it.ID;
    n->Title = it.Title;
    n->ObjectType = it.ObjectType;
    n->ParentID = it.ParentID;
    n->ParentType = it.ParentType;
    n->LastEdited = it.LastEditedTime.FormatRFC3339();
    n->URL = it.URL;
    n->IconURL = it.IconURL;
    n->CoverURL = it.CoverURL;
    if (auto p = paths.find(it.ID); p != paths.end()) n->ChildDir = p->second.ChildDir;
    // When an ID repeats, the later item replaces the earlier one in both maps.
    index[it.ID] = n;
    // Points into the caller's vector, which stays unchanged while the tree is built.
    itemOf[it.ID] = &it;
  }
  // Whether the parent chain above an item comes back to it.
  auto inLoop = [&](const NotionItemExport& it) {
    std::string cur = it.ParentID;
    // The step limit stops a walk caught in a loop higher up. With A under B, B under A and C
    // under A, the walk from C sees A, B, A, B and gives up after four steps. C is then attached
    // to A, while A and B both go to the root.
    for (size_t steps = 0; steps <= items.size(); steps++) {
      // Tested before the lookup, so an item that names itself as parent is caught at step 0.
      if (cur == it.ID) return true;
      auto p = itemOf.find(cur);
      if (p == itemOf.end() || nvIsRootParent(*p->second)) return false;
      cur = p->second->ParentID;
    }
    return false;  // a loop above that does not hold the item itself
  };
  for (const auto& it : items) {
    auto node = index[it.ID];
    if (nvIsRootParent(it)) {
      root->Children.push_back(node);
      continue;
    }
    auto parent = index.find(it.ParentID);
    // An item whose parent is not in the list is shown at the root instead of being dropped from
    // the tree.
    if (parent == index.end() || inLoop(it)) {
      root->Children.push_back(node);
    } else {
      parent->second->Children.push_back(node);
    }
  }
  // Sorting has to wait until all links are made, because the order depends on which nodes have
  // children.
  sortNodeChildren(*root);
  return root;
}

// The search includes n itself. The result points into the tree and is valid only as long as the
// tree is; null means no match.
const notionPageTreeNode* findTreeNode(const notionPageTreeNode& n, const std::string& id) {
  std::set<const notionPageTreeNode*> seen;
  std::function<const notionPageTreeNode*(const notionPageTreeNode&)> walk =
      [&](const notionPageTreeNode& x) -> const notionPageTreeNode* {
    if (!seen.insert(&x).second) return nullptr;
    if (x.ID == id) return &x;
    for (const auto& c : x.Children)
      if (auto f = walk(*c)) return f;
    return nullptr;
  };
  return walk(n);
}

int countTreeNodes(const notionPageTreeNode& n) {
  int count = 0;
  for (const auto& c : n.Children) {
    // A workspace node adds nothing itself, but its descendants still count. A root holding one
    // page with two subpages gives 3.
    if (c->ObjectType != "workspace") count++;
    count += countTreeNodes(*c);
  }
  return count;
}

// --- Parameters and lookups ---------------------------------------------------

int64_t notionSnapshotParam(std::string_view text) {
  auto v = parseBase10(text);
  // Zero is a normal result here, not an error: callers test for a value above 0 and otherwise use
  // the live data.
  if (!v || *v <= 0) return 0;
  return toSnapshotMicros(*v);
}

std::optional<std::string> normalizeNotionPageID(std::string_view id) {
  std::string out;
  for (char c : id) {
    // Dashes are dropped wherever they stand, not just at the usual UUID positions.
    if (c == '-') continue;
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  // The length is checked after the dashes are gone, so a 36-character UUID with four dashes and a
  // plain 32-digit ID both pass.
  if (out.size() != 32) return std::nullopt;
  return out;
}

// The path map is built from the member items, since list has already been moved from. This relies
// on items being declared before paths in the struct, because members are initialised in
// declaration order.
notionItemIndex::notionItemIndex(std::vector<NotionItemExport> list)
    : items(std::move(list)), paths(datasync::BuildPathMap(items)) {
  // emplace leaves an existing entry alone, so a repeated ID keeps its first position.
  for (size_t i = 0; i < items.size(); i++) first.emplace(items[i].ID, i);
}

base::Result<std::vector<std::string>> notionItemIndex::Candidates(const std::string& pageID) const {
  auto p = paths.find(pageID);
  if (p == paths.end()) return base::Errorf("page %s not found in item cache", pageID);
  auto at = first.find(pageID);
  if (at == first.end()) return base::Errorf("page %s not found", pageID);
  const auto& it = items[at->second];
  // A database has a single candidate, the README.json in its own folder.
  if (it.IsDatabase()) return std::vector<std::string>{p->second.ChildDir + "/README.json"};
  std::vector<std::string> out{p->second.FilePath + ".json"};
  // The second candidate lies inside the page's own folder. With FilePath and ChildDir both "Plan
  // p1", a title that sanitizes to "Plan" and ID "p1", the candidates are "Plan p1.json" and "Plan
  // p1/Plan p1.json". The comparison below avoids listing the same path twice.
  std::string inner = p->second.ChildDir + "/" + datasync::SanitizeName(it.Title) + " " + it.ID + ".json";
  if (inner != out[0]) out.push_back(inner);
  return out;
}

base::Result<std::vector<std::string>> notionPageCandidates(const std::vector<NotionItemExport>& items,
                                                            const std::string& pageID) {
  // Copies the list and rebuilds the path map on each call. Code that looks up many pages in one
  // list should keep a notionItemIndex instead.
  return notionItemIndex(items).Candidates(pageID);
}

bool NotionEndpoints::notionAvailable(http::ResponseWriter& w) const {
  if (d_.notion) return true;
  writeError(w, 503, "not_available", "Notion service not available");
  return false;
}

std::string NotionEndpoints::liveDir(int64_t sourceID) const {
  // Dereferences d_.notion, so callers must first make sure the service is there, for example
  // through notionAvailable.
  return d_.notion->DataDir() + "/virtual/" + std::to_string(sourceID);
}

std::string NotionEndpoints::itemCachePath(int64_t sourceID) const {
  return d_.notion->DataDir() + "/notion-items-" + std::to_string(sourceID) + ".json";
}

std::optional<std::string> NotionEndpoints::readLive(int64_t sourceID, const std::string& rel) const {
  return nv::ReadBeneath(liveDir(sourceID), rel);
}

std::optional<std::string> NotionEndpoints::readSnapshot(const base::Context& ctx, int64_t sourceID, int64_t snap,
                                                         const std::string& rel, base::Duration limit) {
  // The split result is discarded; the call serves just to refuse a bad path before the snapshot
  // service sees it.
  if (!d_.snapshots || !nv::CheckedRel(rel)) return std::nullopt;
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  auto data = d_.snapshots->ReadFileContentBySource(c, sourceID, snap, rel);
  cancel();
  if (!data.ok()) return std::nullopt;
  return std::string(data->begin(), data->end());
}

std::vector<NotionItemExport> NotionEndpoints::snapshotItems(const base::Context& ctx, int64_t sourceID, int64_t snap,
                                                             const char* what, const char* timeKey) {
  return nv::SnapshotItems(d_.snapshots.get(), ctx, sourceID, snap, what, timeKey);
}

base::Result<std::vector<std::string>> NotionEndpoints::findNotionPageFilePath(const base::Context& ctx,
                                                                               int64_t sourceID, int64_t snapshotTime,
                                                                               const std::string& pageID) {
  std::vector<NotionItemExport> items;
  if (snapshotTime > 0) {
    items = snapshotItems(ctx, sourceID, snapshotTime, "parse notion items from snapshot failed", "snapshot_time");
  }
  // The live cache also steps in when a snapshot was asked for but gave no items, so the
  // candidates may then follow the live layout rather than the snapshot's.
  if (items.empty() && d_.notion) {
    if (auto data = nv::ReadBeneath(d_.notion->DataDir(), "notion-items-" + std::to_string(sourceID) + ".json")) {
      items = nv::ParseCachedItems(*data, sourceID);
    }
  }
  if (items.empty()) return base::Errorf("page %s not found: no item cache available", pageID);
  return notionPageCandidates(items, pageID);
}

// --- Page tree and snapshot list ---------------------------------------------

void NotionEndpoints::handleNotionPages(http::ResponseWriter& w, http::Request& r) {
  // The short circuit matters: after a 405 the availability check must not write a second
  // response.
  if (!nv::RequireMethod(w, r, "GET") || !notionAvailable(w)) return;
  auto sourceID = nv::RequiredSourceID(r);
  if (!sourceID) return writeError(w, 400, "bad_request", "source_id is required");
  const int64_t snap = notionSnapshotParam(r.Query("snapshot"));
  std::vector<NotionItemExport> items;
  if (snap > 0 && d_.snapshots) {
    auto [c, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(30));
    auto data = d_.snapshots->ReadFileContentBySource(c, *sourceID, snap, ".notion-items.json");
    cancel();
    // A snapshot without an item list is logged, not reported to the client; items stays empty and
    // the cache below is tried.
    if (!data.ok()) {
      nv::Log().Warn("notion: no .notion-items.json in snapshot",
                     {{"source_id", *sourceID}, {"snapshot", snap}, {"error", data.error().message()}});
    } else {
      auto parsed = nv::ParseItems(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      if (parsed.ok()) {
        items = std::move(*parsed);
      } else {
        nv::Log().Warn("notion: failed to parse snapshot items",
                       {{"source_id", *sourceID}, {"snapshot", snap}, {"error", parsed.error().message()}});
      }
    }
  }
  if (items.empty()) {
    auto data = nv::ReadBeneath(d_.notion->DataDir(), "notion-items-" + std::to_string(*sourceID) + ".json");
    // A missing cache gives 404 and an unparsable one 500. A valid but empty cache is no error and
    // produces a tree without children.
    if (!data) return writeError(w, 404, "not_found", "no cached items found, run sync first");
    auto parsed = nv::ParseItems(*data);
    if (!parsed.ok()) return writeError(w, 500, "internal_error", "failed to parse cached items");
    items = std::move(*parsed);
  }
  auto root = buildNotionPageTree(items);
  base::Json children = base::Json::array();
  for (const auto& c : root->Children) children.push_back(ToJson(*c));
  // The root is written by hand because ToJson omits children when there are none; here clients
  // get an empty array.
  base::Json out = base::Json::object();
  out["id"] = root->ID;
  out["title"] = root->Title;
  out["object_type"] = root->ObjectType;
  out["last_edited_time"] = "";
  out["children"] = std::move(children);
  writeJSON(w, 200, out);
}

void NotionEndpoints::handleNotionSnapshots(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "GET")) return;
  auto sourceID = nv::RequiredSourceID(r);
  if (!sourceID) return writeError(w, 400, "bad_request", "source_id is required");
  // Needs just the snapshot service, so the list still works when the Notion service is absent.
  if (!d_.snapshots) return writeError(w, 503, "not_available", "Snapshot service not available");
  snapshot::ListOptions opts;
  opts.Limit = parseBase10(r.Query("limit")).value_or(0);
  opts.Offset = parseBase10(r.Query("offset")).value_or(0);
  // A missing, unparsable, zero or negative limit becomes 50; "limit=-5" therefore gives a page of
  // up to 50 entries. An unparsable offset starts at 0.
  if (opts.Limit <= 0) opts.Limit = 50;
  auto page = d_.snapshots->List(r.ctx, *sourceID, opts);
  if (!page.ok()) return writeError(w, 500, "internal_error", page.error().message());
  writeJSON(w, 200, snapshot::ToJson(*page));
}

}  // namespace tarnel::api
