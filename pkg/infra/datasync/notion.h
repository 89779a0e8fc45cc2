// Notion sync: one sync run of a Notion source (NotionSyncer) and the pure
// parts it is made of. The run lists the workspace through Notion's search
// (in full or since an instant, merged into the item cache), fetches the
// block tree of each changed page, and writes the backup tree: one JSON
// record per page and database, the attachments, README.md and the item
// list `.notion-items.json`. The same records render to Markdown without
// network access (RenderPageDataToMarkdown, ReRender).
//
// The tree's files lie in the data directory and hold the user's
// workspace: files are made 0600, folders 0700, every path is checked to
// lie below the root, and files are opened without following links. Ids
// from Notion name files only when they have the form of Notion ids.
//
// The free functions are pure and may be called from any task. A
// NotionSyncer serves one run on one task (its downloads run on up to 4
// tasks of their own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json_fwd.h"
#include "pkg/base/time.h"
#include "pkg/domain/notion/notion.h"
#include "pkg/domain/staging/staging.h"
#include "pkg/infra/datasync/notion_transport.h"

namespace tarnel::datasync {

using notionItem = notion::NotionItemExport;
using notionPageData = notion::NotionPageDataExport;
using pathInfo = notion::PathInfo;
using PathMap = std::map<std::string, pathInfo>;
using TitleMap = std::map<std::string, std::string>;

inline constexpr const char* kNotionVersion = "2026-03-11";

// --- Text helpers -----------------------------------------------------------

// The rich text of block[key][field] ("paragraph.rich_text") as Markdown:
// text escaped (EscapeMarkdownText), annotations, safe links.
std::string extractRichText(const base::Json& block, std::string_view path);
// The plain text of rich-text items, joined, unescaped.
std::string plainRichText(const base::Json* items);
std::string extractString(const base::Json& j, std::string_view path);
bool extractBool(const base::Json& j, std::string_view path);
// A title as a file or folder name: the nine characters / \ < > : " | ? *
// and control characters become "_", white space is trimmed, a name of
// dots only becomes "_", an empty one "Untitled"; at most 200 bytes, cut at
// a character boundary.
std::string SanitizeName(std::string_view name);
// "#..." and http, https, mailto and tel targets, trimmed; else "".
std::string sanitizeMarkdownHref(std::string_view href);
std::string yamlEscape(std::string_view s);
// Text for Markdown outside code: & < > as entities, [ ] | and the other
// Markdown punctuation backslash-escaped.
std::string EscapeMarkdownText(std::string_view s);
// A relative link target of our own, percent-encoded where Markdown would
// end or break it (space, parentheses, angle brackets, "%", "#", "?").
std::string encodeLinkTarget(std::string_view rel);

// --- Tree -------------------------------------------------------------------

// 32 hexadecimal digits (item ids without hyphens).
bool isNotionItemID(std::string_view id);
// 8-4-4-4-12 hexadecimal digits (block ids as the API gives them).
bool isNotionBlockID(std::string_view id);
PathMap buildPathMap(const std::vector<notionItem>& items);
std::map<std::string, notion::PathInfo> BuildPathMap(const std::vector<notion::NotionItemExport>& items);
std::string pageJSONRelPath(const pathInfo& p, bool hasAttachments, const notionItem& item);
std::string marshalDatabaseJSON(const notionItem& item);
// The JSON text of records as the tree stores them.
std::string encodeNotionJSON(const base::Json& j);

// --- Listing ----------------------------------------------------------------

std::optional<notionItem> parseNotionItem(const base::Json& result);
std::string parseIconURL(const base::Json* icon);
std::string extractTitleFromProperties(const base::Json* properties);
std::string extractPropertyValue(const base::Json& value, const std::string& type, const TitleMap& titles);
std::vector<notionItem> mergeItems(const std::vector<notionItem>& cached, const std::vector<notionItem>& changed);
// Numbers as Go's %v prints a float64.
std::string formatNotionNumber(double v);

// --- Attachments ------------------------------------------------------------

struct notionAttachment {
  std::string BlockID;
  std::string URL;
  std::string RelPath;
  std::string Caption;
  std::string MediaType;
};

std::string extFromURL(std::string_view url, std::string_view fallback);
inline std::string ExtFromURL(std::string_view url, std::string_view fallback) { return extFromURL(url, fallback); }
bool IsNotionS3URL(std::string_view url);
bool isLocalFilePath(std::string_view url);
bool isNonDownloadableURL(std::string_view url);
bool isDownloadableAssetURL(std::string_view url);
// The extension of a media block's file whose URL has none.
std::string mediaFallbackExt(const std::string& type);
// The one name of a media block's file, for the download and the presence
// check alike: folder, "/", block id, extension.
std::string mediaRelPath(const std::string& dir, const std::string& blockID, const std::string& type,
                         const std::string& url);
struct mediaDetails {
  std::string fileURL, externalURL, caption;
};
// The attachment of one media block (a block id that is no UUID gives none).
std::optional<notionAttachment> extractMediaAttachment(const base::Json& block, const std::string& blockID,
                                                       const std::string& dir, mediaDetails* details);
std::vector<notionAttachment> extractAttachments(const std::vector<base::Json>& blocks, const std::string& dir);
// Whole: the size equals the declared length when there is one (>= 0), and
// JPEG and PNG files of 8 bytes or more end with their end markers.
bool isFileComplete(const std::string& path, int64_t size, int64_t declared = -1);

// --- Rendering --------------------------------------------------------------

std::string buildDatabaseSchema(const notionItem& item);
std::string buildReadme();
base::Result<std::string> RenderPageDataToMarkdown(std::string_view pageData, const TitleMap& titles,
                                                   const std::map<std::string, notion::PathInfo>& paths);

// --- The run ----------------------------------------------------------------

// Byte limits of attachment downloads.
inline constexpr int64_t kNotionDiskLimit = int64_t(5) << 30;
inline constexpr int64_t kNotionMemoryLimit = int64_t(100) << 20;
inline constexpr size_t kNotionAPIBodyLimit = size_t(10) << 20;

struct NotionSyncerDeps {
  std::string accessToken;
  std::shared_ptr<staging::Service> stagingSvc;
  int64_t sourceID = 0;
  std::shared_ptr<NotionHTTPClient> httpClient;
  std::shared_ptr<NotionHTTPClient> downloadClient;
  std::string cacheDir;  // empty: no item cache
  std::function<void(int processed, int total, const std::string& current)> onProgress;
  std::shared_ptr<base::Clock> clock;  // waits of the retries; null: the system clock
  std::string apiURL;                  // empty: notionHosts().APIURL
  std::string webURL;                  // empty: notionHosts().WebURL
  // A download that receives nothing for this long has stalled; the
  // download client's no-progress limit (60 s from newNotionHTTPClient).
  base::Duration stallTTL = std::chrono::seconds(60);
  // The addresses of the files in the pages' present records (id -> rel
  // path -> URL without query), for the re-download of changed files; built
  // by the run itself.
};

struct NotionRunResult {
  int count = 0;
  int items = 0;
  std::vector<std::string> failed;
};

class NotionSyncer {
 public:
  explicit NotionSyncer(NotionSyncerDeps d);
  ~NotionSyncer();

  // Mirrors the workspace into `root`; `retry` are ids failed by the last
  // run, taken up again when still listed.
  base::Result<NotionRunResult> SyncToDir(const base::Context& ctx, base::Time since, const std::string& root,
                                          const std::vector<std::string>& retry, NotionRunResult* partial);
  // Hands the changed files to the staging service.
  base::Result<NotionRunResult> Sync(const base::Context& ctx, base::Time since, const std::vector<std::string>& retry,
                                     NotionRunResult* partial);
  base::Result<int> ReRender(const base::Context& ctx, const std::string& srcDir, const std::string& outDir);

  // Parts, for the tests and the service.
  base::Result<std::string> doRequestWithRetry(const base::Context& ctx, const std::string& method,
                                               const std::string& url, const base::Json* body, int retries,
                                               int rateLimitRetries);
  base::Result<std::string> doRequest(const base::Context& ctx, const std::string& method, const std::string& url,
                                      const base::Json* body);
  base::Result<std::vector<notionItem>> listAllItems(const base::Context& ctx);
  // changed, full
  base::Result<std::pair<std::vector<notionItem>, std::vector<notionItem>>> listChangedItems(const base::Context& ctx,
                                                                                             base::Time since);
  // Blocks with children embedded; `complete` false when a limit cut it.
  base::Result<std::vector<base::Json>> fetchBlocks(const base::Context& ctx, const std::string& pageID,
                                                    bool* complete);
  std::string processBlocks(const std::vector<base::Json>& blocks, const std::string& dir, const PathMap& paths,
                            const TitleMap& titles, const notionItem& item, std::vector<notionAttachment>* atts);
  std::string itemCachePath() const;
  std::vector<notionItem> loadItemCache() const;
  void saveItemCache(const std::vector<notionItem>& items) const;
  // The same with the list already encoded.
  void saveItemCacheText(const std::string& text) const;
  // Downloads one file under the root (5 GiB at most, streamed).
  base::Status downloadAttachmentToDir(const base::Context& ctx, const std::string& root, const notionAttachment& a,
                                       bool replace = false);
  base::Result<base::Bytes> downloadAttachmentData(const base::Context& ctx, const notionAttachment& a);
  bool checkAttachmentsExist(const std::string& root, const notionItem& item, const pathInfo& p,
                             const std::vector<base::Json>& blocks) const;
  std::vector<notionItem> findItemsWithMissingAttachments(const std::vector<notionItem>& items, const PathMap& paths,
                                                          const std::string& root) const;

  struct Impl;

 private:
  base::Result<std::vector<base::Json>> fetchBlockChildren(const base::Context& ctx, const std::string& blockID,
                                                           int depth, int* calls, bool* complete);
  void renderBlocks(const std::vector<const base::Json*>& blocks, const std::string& dir, const PathMap& paths,
                    const TitleMap& titles, std::string* out, std::vector<notionAttachment>* atts);
  void writePropertiesToYAML(std::string* out, const base::Json* props, const TitleMap& titles);

  NotionSyncerDeps d_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::datasync
