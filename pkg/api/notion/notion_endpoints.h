// The Notion viewer family: the page tree and snapshot list of a Notion
// source, one page as JSON, Markdown, HTML or PDF, its attachments, its
// versions across snapshots, the account, configuration and sync
// endpoints, and the subtree export into a folder.
//
// A Notion backup is read from the live export folder `<data>/virtual/<id>`
// with the item cache `<data>/notion-items-<id>.json`, or from one snapshot
// of the source (its `.notion-items.json` and page files). Every relative
// path taken from an item list or a path map is checked before it is
// joined to a root (no "..", not absolute, no NUL); one that fails counts
// as not found. Files are opened beneath their root, never through a link
// that leaves it. The handlers keep no state of their own; a manual sync
// runs on a task of its own that nothing cancels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/family.h"
#include "pkg/base/bytes.h"
#include "pkg/domain/notion/notion.h"

namespace tarnel::snapshot {
class Service;
}
namespace tarnel::source {
class Service;
}
namespace tarnel::backup {
class Service;
}

namespace tarnel::api {

class Server;

// One node of the page tree; the root has id "root", title "Notion" and
// object type "workspace".
struct notionPageTreeNode {
  std::string ID, Title, ObjectType, ParentID, ParentType, LastEdited, URL, IconURL, CoverURL, ChildDir;
  std::vector<std::shared_ptr<notionPageTreeNode>> Children;
};
base::Json ToJson(const notionPageTreeNode& n);

// The tree of an item list, sorted (sortNodeChildren). An item whose parent
// chain comes back to itself is placed at the root.
std::shared_ptr<notionPageTreeNode> buildNotionPageTree(const std::vector<notion::NotionItemExport>& items);
// Nodes with children first, then titles by the root collation order; one
// collator for the whole walk.
void sortNodeChildren(notionPageTreeNode& n);
// The first node of the subtree with that id, depth-first pre-order.
const notionPageTreeNode* findTreeNode(const notionPageTreeNode& n, const std::string& id);
// Nodes below n (n not counted) whose object type is not "workspace".
int countTreeNodes(const notionPageTreeNode& n);

// The snapshot parameter of the Notion endpoints: 1 .. 10^15-1 are
// milliseconds (times 1000), larger values microseconds; absent, 0,
// negative or unparsable give 0, the live export.
int64_t notionSnapshotParam(std::string_view text);
// The candidate files of a page in an item list ("page %s not found..."
// errors as the lookup words them).
base::Result<std::vector<std::string>> notionPageCandidates(const std::vector<notion::NotionItemExport>& items,
                                                            const std::string& pageID);
// An item list with its path map and the first position of each id, for
// many lookups in one list.
struct notionItemIndex {
  explicit notionItemIndex(std::vector<notion::NotionItemExport> list);
  base::Result<std::vector<std::string>> Candidates(const std::string& pageID) const;
  std::vector<notion::NotionItemExport> items;
  std::map<std::string, notion::PathInfo> paths;
  std::map<std::string, size_t> first;
};
// A page id as 32 lower-case hexadecimal digits (dashes removed), or
// nothing when it has another form.
std::optional<std::string> normalizeNotionPageID(std::string_view id);

// The export's file-name rule: the nine characters / \ : * ? " < > | become
// "_", trailing dots and spaces are removed; a name of dots and spaces only
// gives "_", an empty one "".
std::string sanitizeFilename(std::string_view name);
// The plain (ASCII) download name of a title; "export" when nothing is left.
std::string toASCIIFilename(std::string_view title);
std::string contentDisposition(const std::string& plain, const std::string& full, const std::string& ext);
// Child blocks of a flat list moved under the blocks they name as parent.
std::vector<base::Json> nestBlocks(const std::vector<base::Json>& blocks);
// The SHA-256 of a page file without its edit stamps (hex).
std::string notionContentFingerprint(std::string_view data);

struct NotionDeps {
  // Absent: every endpoint but the snapshot list answers 503 "Notion
  // service not available".
  std::shared_ptr<notion::NotionService> notion;
  // Absent: snapshots are never read (the live export serves), the
  // snapshot list and page versions answer 503.
  std::shared_ptr<snapshot::Service> snapshots;
  // Absent: page versions, re-render and snapshot exports answer "source
  // not found".
  std::shared_ptr<source::Service> sources;
  // Absent: a manual sync runs the Notion service's own Sync.
  std::shared_ptr<backup::Service> backup;
  // The server's Notion mount manager. Absent: mounts answer 503, the list
  // is empty and unmounts do nothing.
  std::weak_ptr<NotionMountTable> mounts;
};

class NotionEndpoints {
 public:
  explicit NotionEndpoints(NotionDeps deps) : d_(std::move(deps)) {}

  void handleNotionPages(http::ResponseWriter& w, http::Request& r);
  void handleNotionSnapshots(http::ResponseWriter& w, http::Request& r);
  void handleNotionPage(http::ResponseWriter& w, http::Request& r);
  void handleNotionAttachment(http::ResponseWriter& w, http::Request& r);
  void handleNotionPageVersions(http::ResponseWriter& w, http::Request& r);
  void handleNotionAccounts(http::ResponseWriter& w, http::Request& r);
  void handleNotionConfig(http::ResponseWriter& w, http::Request& r);
  void handleNotionSync(http::ResponseWriter& w, http::Request& r);
  void handleNotionTest(http::ResponseWriter& w, http::Request& r);
  void handleNotionAutoSetup(http::ResponseWriter& w, http::Request& r);
  void handleNotionDelete(http::ResponseWriter& w, http::Request& r);
  void handleNotionReRender(http::ResponseWriter& w, http::Request& r);
  void handleNotionExport(http::ResponseWriter& w, http::Request& r);
  // Mounts (notion_mount.cpp).
  void handleNotionMount(http::ResponseWriter& w, http::Request& r);
  void handleNotionUnmount(http::ResponseWriter& w, http::Request& r);
  void handleNotionMountList(http::ResponseWriter& w, http::Request& r);

  // The candidate files of a page in the snapshot's item list (snapshot >
  // 0), else in the live item cache.
  base::Result<std::vector<std::string>> findNotionPageFilePath(const base::Context& ctx, int64_t sourceID,
                                                                int64_t snapshotTime, const std::string& pageID);

 private:
  bool notionAvailable(http::ResponseWriter& w) const;
  // The current mount manager; answers 503 and gives null when there is none.
  std::shared_ptr<notionMountManager> mountManager(http::ResponseWriter& w) const;
  std::string liveDir(int64_t sourceID) const;
  std::string itemCachePath(int64_t sourceID) const;
  // The item list of a snapshot; empty when it cannot be read or parsed
  // (parse failures logged with `what`).
  std::vector<notion::NotionItemExport> snapshotItems(const base::Context& ctx, int64_t sourceID, int64_t snap,
                                                      const char* what, const char* timeKey);
  // The bytes of a relative path in the live folder; nothing when the path
  // fails the check or the file cannot be read.
  std::optional<std::string> readLive(int64_t sourceID, const std::string& rel) const;
  std::optional<std::string> readSnapshot(const base::Context& ctx, int64_t sourceID, int64_t snap,
                                          const std::string& rel, base::Duration limit);
  void respondPageData(http::ResponseWriter& w, http::Request& r, int64_t sourceID,
                       const notion::NotionPageDataExport& page, const std::string& raw);
  void respondMarkdownObject(http::ResponseWriter& w, const std::string& pageID, const std::string& md);
  void rewriteBlockURLs(std::vector<base::Json>* blocks, int64_t sourceID, const std::string& childDir);
  void rewriteItemURLs(base::Json* item, int64_t sourceID, const std::string& childDir);
  std::string attachmentLink(int64_t sourceID, const std::string& rel) const;

  void readConfig(http::ResponseWriter& w, http::Request& r);
  void saveConfig(http::ResponseWriter& w, http::Request& r);

  struct exportCounters {
    int exported = 0, failed = 0, processed = 0, total = 0;
  };
  struct exportJob;
  void exportNode(const base::Context& ctx, exportJob& job, const notionPageTreeNode& n,
                  const std::vector<std::string>& folder, exportCounters& c);

  NotionDeps d_;
};

// Routes of the Notion viewer family (routes_notion.cpp).
void registerNotionRoutes(Server& s);

}  // namespace tarnel::api
