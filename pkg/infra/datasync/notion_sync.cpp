// One sync run of a Notion source: the API requests with their retry
// budgets, the listing, the block fetch, the downloads and the run itself
// (SyncToDir, Sync, ReRender).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/infra/datasync/notion.h"

namespace tarnel::datasync {

namespace {

// Carries out one run of a Notion source. A run lists the items, derives titles and paths from the
// full list, then takes the items one by one: blocks are fetched and saved as a JSON record while
// attachments download on background tasks. SyncToDir writes into a folder, Sync gathers
// everything for the staging service, and ReRender turns records on disk into Markdown. The state
// shared with the download tasks sits in NotionSyncer::Impl, and a run waits for its downloads
// before it returns.
constexpr auto kNotionRetryAfterCap = std::chrono::seconds(120);
constexpr int kNotionMaxDepth = 10;
constexpr int kNotionMaxCalls = 50;
// Covers all block requests of one page together with their retry pauses; a page that runs over it
// is reported as failed while the run goes on.
constexpr auto kNotionPageFetchLimit = std::chrono::seconds(180);
constexpr int kNotionDownloadSlots = 4;

base::Logger notionLog() { return base::Log().With({{"component", "notion"}}); }

// A relative path of the tree, checked: no empty, "." or ".." component and
// not absolute.
base::Result<std::string> treePath(const std::string& root, const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return base::Errorf("path %q lies outside the tree", rel);
  // The loop also runs at the very end of the text so that a trailing slash is seen: "a/" gives
  // the parts "a" and "", and the empty one is refused, as it is in "a//b".
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    const std::string_view part = std::string_view(rel).substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return base::Errorf("path %q lies outside the tree", rel);
    at = end + 1;
  }
  return root + "/" + rel;
}

// Makes the folders of `rel`'s parent below root (0700), refusing links.
base::Status makeTreeDirsUncached(const std::string& root, const std::string& rel) {
  std::error_code ec;
  // A missing root is created with its parents and then given its mode; a root that is already
  // there keeps the mode it has.
  if (!std::filesystem::is_directory(root, ec)) {
    std::filesystem::create_directories(root, ec);
    if (ec) return base::Errorf("mkdir %s: %s", root, ec.message());
    ::chmod(root.c_str(), 0700);
  }
  std::string cur = root;
  size_t at = 0;
  while (true) {
    // Each turn handles the part before a slash, so the file name itself is left out: "A/B/x.json"
    // makes root/A and then root/A/B.
    const size_t slash = rel.find('/', at);
    if (slash == std::string::npos) break;
    cur += "/" + rel.substr(at, slash - at);
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails the S_ISDIR test. EEXIST from mkdir
    // is accepted because another download task may make the same folder between the two calls.
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Errorf("mkdir %s: not a folder", cur);
    } else if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Errorf("mkdir %s: %s", cur, std::strerror(errno));
    }
    at = slash + 1;
  }
  return base::OkStatus();
}

// The folders one run has made or found already, so that each is checked
// once per run.
struct notionDirCache {
  std::mutex mu;
  std::set<std::string> made;
};

// The same, once per folder and run when a cache is given.
base::Status makeTreeDirs(const std::string& root, const std::string& rel, notionDirCache* cache = nullptr) {
  const size_t lastSlash = rel.rfind('/');
  const std::string parent = root + "/" + (lastSlash == std::string::npos ? "" : rel.substr(0, lastSlash));
  // The lock is not held while folders are made. Two tasks may therefore both miss and make the
  // same folder, which works because an existing one is accepted. The path is recorded after
  // success, so a failed folder is tried again by the next file.
  if (cache != nullptr) {
    std::lock_guard l(cache->mu);
    if (cache->made.count(parent)) return base::OkStatus();
  }
  BASE_RETURN_IF_ERROR(makeTreeDirsUncached(root, rel));
  if (cache != nullptr) {
    std::lock_guard l(cache->mu);
    cache->made.insert(parent);
  }
  return base::OkStatus();
}

// The path is checked before a folder is made. The file's content is replaced in place, and
// O_NOFOLLOW makes the open fail when the last component is a link.
base::Status writeTreeFile(const std::string& root, const std::string& rel, std::string_view data,
                           notionDirCache* cache = nullptr) {
  const std::string path = BASE_TRY(treePath(root, rel));
  BASE_RETURN_IF_ERROR(makeTreeDirs(root, rel, cache));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", path, std::strerror(errno));
  size_t off = 0;
  // write may take fewer bytes than offered, so the rest is offered again. EINTR means nothing was
  // taken, and the same piece is repeated.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can change errno, so the write's own code is kept first.
      const int e = errno;
      ::close(fd);
      return base::Errorf("write %s: %s", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write at close, so its result counts too.
  if (::close(fd) != 0) return base::Errorf("close %s: %s", path, std::strerror(errno));
  return base::OkStatus();
}

// nullopt stands for a refused path, a missing file and a link alike. An empty file gives an empty
// string, so callers that need content test for both.
std::optional<std::string> readTreeFile(const std::string& root, const std::string& rel) {
  auto path = treePath(root, rel);
  if (!path.ok()) return std::nullopt;
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Gives -1 when the path is missing, a link or anything but a regular file, which keeps 0 free for
// a file that is really empty.
int64_t treeFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// "a.png?x=1" becomes "a.png"; without a question mark find gives npos and substr keeps the whole
// text. Lets two addresses of one file be compared when just their query differs.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// Gives sixteen hex digits from one generator shared by the download tasks. The lock is needed
// because each draw changes the generator's state.
std::string randomSuffix() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard l(mu);
  return base::Format("%016x", gen());
}

// If an ID occurs twice in the list, the later item's title stays.
TitleMap titleMapOf(const std::vector<notionItem>& items) {
  TitleMap t;
  for (const auto& it : items) t[it.ID] = it.Title;
  return t;
}

// The page record's present copy: `<FilePath>.json`, else
// `<ChildDir>/<name> <id>.json`.
std::optional<notionPageData> readPresentRecord(const std::string& root, const pathInfo& p, const notionItem& item) {
  auto text = readTreeFile(root, p.FilePath + ".json");
  if (!text || text->empty())
    text = readTreeFile(root, p.ChildDir + "/" + SanitizeName(item.Title) + " " + item.ID + ".json");
  // A missing, empty or unparsable record gives nullopt, so SyncToDir treats the page as one it
  // has not saved yet.
  if (!text || text->empty()) return std::nullopt;
  auto j = base::JsonParse(*text);
  if (!j.ok()) return std::nullopt;
  auto pd = notion::PageDataFromJson(*j, false);
  if (!pd.ok()) return std::nullopt;
  return *pd;
}

// The files of a record by their relative path, with their address
// without its query.
std::map<std::string, std::string> recordFiles(const notionPageData& pd, const pathInfo& p) {
  std::map<std::string, std::string> out;
  // The paths have to be built just as in pageDownloads and checkAttachmentsExist, "cover" or
  // "icon" plus the address's extension or .png, because SyncToDir looks them up by the RelPath of
  // the queued download.
  if (isDownloadableAssetURL(pd.Item.CoverURL)) {
    out[p.ChildDir + "/cover" + extFromURL(pd.Item.CoverURL, ".png")] = withoutQuery(pd.Item.CoverURL);
  }
  if (isDownloadableAssetURL(pd.Item.IconURL)) {
    out[p.ChildDir + "/icon" + extFromURL(pd.Item.IconURL, ".png")] = withoutQuery(pd.Item.IconURL);
  }
  for (const auto& a : extractAttachments(pd.Blocks, p.ChildDir)) out[a.RelPath] = withoutQuery(a.URL);
  return out;
}

// The next page's cursor of a list answer, empty after the last page. A
// cursor the answers already gave would ask for a page already read: a
// server that repeats one would keep the listing going for ever.
base::Result<std::string> notionNextCursor(const base::Json& j, std::set<std::string>* seen, const char* what) {
  // A list ends when has_more is false, and also when has_more is set but no cursor comes with it.
  // The seen set belongs to one list: each caller keeps it outside its page loop and starts the
  // next list with an empty one.
  if (!extractBool(j, "has_more")) return std::string();
  std::string cursor = extractString(j, "next_cursor");
  if (cursor.empty()) return cursor;
  if (!seen->insert(cursor).second) return base::Errorf("notion %s: the answer repeats its cursor %q", what, cursor);
  return cursor;
}

}  // namespace

// mu guards slotsTaken, busyPaths and downloaded, and cv serves the waits on the first two.
// Because tasks with different conditions share cv, a release has to use notify_all: notify_one
// could wake a task whose condition still fails while the one that could go on sleeps.
struct NotionSyncer::Impl {
  std::shared_ptr<base::Clock> clock;
  base::Duration stall = std::chrono::seconds(60);
  // The download pool of the run.
  std::mutex mu;
  std::condition_variable cv;
  int slotsTaken = 0;
  // Targets that are being downloaded now; a second task for the same path waits until the first
  // has removed it.
  std::set<std::string> busyPaths;
  // Counts the queued download tasks. They hold raw pointers to this struct and to the syncer, so
  // the count has to reach zero before either goes away.
  base::WaitGroup outstanding;
  std::vector<staging::FilePush> downloaded;  // Sync: files in the order their downloads finished
  notionDirCache dirs;
};

NotionSyncer::NotionSyncer(NotionSyncerDeps d) : d_(std::move(d)), impl_(std::make_unique<Impl>()) {
  impl_->clock = d_.clock ? d_.clock : base::SystemClock();
  impl_->stall = d_.stallTTL;
  // The service passes its address in; the fallback lets a syncer be built without one.
  if (d_.apiURL.empty()) d_.apiURL = notionHosts().APIURL;
}

// impl_ is destroyed after this body, so waiting here keeps the tasks' pointers valid for as long
// as they run.
NotionSyncer::~NotionSyncer() { impl_->outstanding.Wait(); }

// --- Requests ---------------------------------------------------------------

base::Result<std::string> NotionSyncer::doRequestWithRetry(const base::Context& ctx, const std::string& method,
                                                           const std::string& url, const base::Json* body, int retries,
                                                           int rateLimitRetries) {
  // There are two separate budgets: transport failures use up retries and 429 answers use up
  // rateLimitRetries, so one kind does not eat the other's attempts. Status 200 returns the body,
  // and the remaining statuses end the call without another attempt.
  while (true) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + d_.accessToken}, {"Notion-Version", kNotionVersion}};
    if (body != nullptr) {
      req.body = base::JsonEncode(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!d_.httpClient) return base::Error("notion create request: no HTTP client");
    const base::Time start = impl_->clock->Now();
    auto resp = d_.httpClient->Do(ctx, req, kNotionAPIBodyLimit);
    if (!resp.ok()) {
      // A cancelled context also shows up as a failed request; checking it first returns the
      // cancellation rather than spending a retry on it.
      if (ctx.Done()) return ctx.Err().error();
      if (retries <= 0) return base::Error::Wrap("notion http request", resp.error());
      // The wait doubles as the budget falls: doRequest starts with 2 retries, which gives 1 << 1
      // = 2 seconds, then 1 << 2 = 4. retries must not exceed 3, or the shift count turns
      // negative.
      const auto wait = std::chrono::seconds(1 << (3 - retries));
      notionLog().Warn("notion api request failed, retrying", {{"error", resp.error()},
                                                               {"retries_left", retries},
                                                               {"wait", base::Duration(wait)},
                                                               {"elapsed", impl_->clock->Now().Sub(start)}});
      if (!impl_->clock->Sleep(ctx, wait)) return ctx.Err().error();
      --retries;
      continue;
    }
    if (resp->status == 429) {
      if (rateLimitRetries <= 0) return base::Error("notion api rate limited, max retries exceeded");
      base::Duration wait = std::chrono::seconds(1);
      const std::string ra = resp->Header("Retry-After");
      char* end = nullptr;
      const double secs = ra.empty() ? -1 : std::strtod(ra.c_str(), &end);
      // The header has to be a plain number of seconds. "5" waits 5 seconds, "300" is cut to the
      // cap of 120, and a date does not parse to its end, which leaves the wait at 1 second.
      if (!ra.empty() && end != nullptr && *end == '\0' && secs >= 0 && std::isfinite(secs)) {
        wait = std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs)),
                                        kNotionRetryAfterCap);
      }
      notionLog().Warn("notion api rate limited, retrying",
                       {{"retry_after", wait}, {"rate_limit_retries_left", rateLimitRetries}});
      if (!impl_->clock->Sleep(ctx, wait)) return ctx.Err().error();
      --rateLimitRetries;
      continue;
    }
    if (resp->status == 200) return std::move(resp->body);
    return base::Errorf("notion api error %d: %s", resp->status, resp->body);
  }
}

base::Result<std::string> NotionSyncer::doRequest(const base::Context& ctx, const std::string& method,
                                                  const std::string& url, const base::Json* body) {
  // Two retries after transport failures and three after rate limits, so one call sends at most 1
  // + 2 + 3 = 6 requests.
  return doRequestWithRetry(ctx, method, url, body, 2, 3);
}

// --- Listing ----------------------------------------------------------------

base::Result<std::vector<notionItem>> NotionSyncer::listAllItems(const base::Context& ctx) {
  // Reads the search to its end, 100 results a page. Results that parseNotionItem does not accept
  // are left out quietly, while a failed request or an unreadable answer drops the whole listing,
  // so a caller gets a list read to its end or an error.
  std::vector<notionItem> items;
  std::string cursor;
  std::set<std::string> cursors;
  while (true) {
    base::Json body{{"page_size", 100}};
    if (!cursor.empty()) body["start_cursor"] = cursor;
    const std::string text = BASE_TRY(doRequest(ctx, "POST", d_.apiURL + "/v1/search", &body));
    auto j = base::JsonParse(text);
    if (!j.ok()) return base::Error::Wrap("notion parse search", j.error());
    if (!j->is_object()) return base::Error("notion parse search: not an object");
    if (const base::Json* r = base::JsonFind(*j, "results"); r != nullptr && r->is_array()) {
      for (const auto& x : *r) {
        if (auto it = parseNotionItem(x)) items.push_back(std::move(*it));
      }
    }
    cursor = BASE_TRY(notionNextCursor(*j, &cursors, "search"));
    if (cursor.empty()) break;
  }
  notionLog().Info("notion list all items", {{"total", static_cast<int64_t>(items.size())}});
  return items;
}

base::Result<std::pair<std::vector<notionItem>, std::vector<notionItem>>> NotionSyncer::listChangedItems(
    const base::Context& ctx, base::Time since) {
  std::vector<notionItem> cached;
  if (since != base::Time()) cached = loadItemCache();
  // An incremental listing needs both a start time and a cached list to merge into. If either is
  // lacking, the changed and the full list are the same complete one.
  if (since == base::Time() || cached.empty()) {
    auto all = BASE_TRY(listAllItems(ctx));
    return std::make_pair(all, all);
  }
  std::vector<notionItem> changed;
  std::string cursor;
  std::set<std::string> cursors;
  bool stop = false;
  while (!stop) {
    base::Json body{{"page_size", 100}, {"sort", {{"timestamp", "last_edited_time"}, {"direction", "descending"}}}};
    if (!cursor.empty()) body["start_cursor"] = cursor;
    const std::string text = BASE_TRY(doRequest(ctx, "POST", d_.apiURL + "/v1/search", &body));
    auto j = base::JsonParse(text);
    if (!j.ok()) return base::Error::Wrap("notion parse search", j.error());
    if (!j->is_object()) return base::Error("notion parse search: not an object");
    if (const base::Json* r = base::JsonFind(*j, "results"); r != nullptr && r->is_array()) {
      for (const auto& x : *r) {
        auto it = parseNotionItem(x);
        if (!it) continue;
        // Results come newest edit first, so the first one not edited after since ends the walk.
        // With since at 12:00, results edited at 12:30, 12:10 and 11:50 give two changed items,
        // and no further page is asked for.
        if (!it->LastEditedTime.After(since)) {
          stop = true;
          break;
        }
        changed.push_back(std::move(*it));
      }
    }
    cursor = BASE_TRY(notionNextCursor(*j, &cursors, "search"));
    if (cursor.empty()) break;
  }
  notionLog().Info("notion incremental fetch", {{"changed", static_cast<int64_t>(changed.size())},
                                                {"cached_total", static_cast<int64_t>(cached.size())},
                                                {"source_id", d_.sourceID}});
  // The merge comes before changed is moved into the result; the other order would merge an empty
  // list.
  auto full = mergeItems(cached, changed);
  return std::make_pair(std::move(changed), std::move(full));
}

std::string NotionSyncer::itemCachePath() const {
  // An empty cache folder turns the cache off: loading then gives no items and saving returns at
  // once.
  if (d_.cacheDir.empty()) return "";
  return d_.cacheDir + "/" + base::Format("notion-items-%d.json", d_.sourceID);
}

std::vector<notionItem> NotionSyncer::loadItemCache() const {
  const std::string path = itemCachePath();
  if (path.empty()) return {};
  // Whatever goes wrong here gives an empty list, which listChangedItems answers with a complete
  // listing.
  auto text = readTreeFile(d_.cacheDir, base::Format("notion-items-%d.json", d_.sourceID));
  if (!text) return {};
  auto j = base::JsonParse(*text);
  if (!j.ok()) return {};
  auto items = notion::ItemsFromJson(*j, false);
  return items.ok() ? *items : std::vector<notionItem>{};
}

void NotionSyncer::saveItemCache(const std::vector<notionItem>& items) const {
  if (itemCachePath().empty()) return;
  saveItemCacheText(encodeNotionJSON(notion::ToJson(items)));
}

// The cache is an aid to later runs, so a failure is logged and the sync goes on. mkdir makes the
// last folder alone; its parent has to exist.
void NotionSyncer::saveItemCacheText(const std::string& text) const {
  if (itemCachePath().empty()) return;
  if (::mkdir(d_.cacheDir.c_str(), 0700) != 0 && errno != EEXIST) {
    notionLog().Warn("notion mkdir cache dir failed", {{"error", std::string(std::strerror(errno))}});
    return;
  }
  const std::string rel = base::Format("notion-items-%d.json", d_.sourceID);
  if (auto st = writeTreeFile(d_.cacheDir, rel, text); !st.ok()) {
    notionLog().Warn("notion write items cache failed", {{"path", itemCachePath()}, {"error", st.error()}});
  }
}

// --- Blocks -----------------------------------------------------------------

base::Result<std::vector<base::Json>> NotionSyncer::fetchBlocks(const base::Context& ctx, const std::string& pageID,
                                                                bool* complete) {
  notionLog().Info("notion fetchBlocks start", {{"page_id", pageID}, {"source_id", d_.sourceID}});
  const base::Time start = impl_->clock->Now();
  // Both variables are shared by the whole recursion: calls adds up over the nested blocks of the
  // page, and each level can clear whole.
  int calls = 0;
  bool whole = true;
  auto blocks = fetchBlockChildren(ctx, pageID, 0, &calls, &whole);
  if (!blocks.ok()) {
    notionLog().Warn("notion fetchBlocks failed", {{"page_id", pageID},
                                                   {"error", blocks.error()},
                                                   {"api_calls", calls},
                                                   {"elapsed", impl_->clock->Now().Sub(start)},
                                                   {"source_id", d_.sourceID}});
    return blocks.error();
  }
  notionLog().Info("notion fetchBlocks done", {{"page_id", pageID},
                                               {"blocks", static_cast<int64_t>(blocks->size())},
                                               {"api_calls", calls},
                                               {"elapsed", impl_->clock->Now().Sub(start)},
                                               {"source_id", d_.sourceID}});
  // Written on success alone; after an error the caller's flag keeps its value.
  if (complete != nullptr) *complete = whole;
  return blocks;
}

base::Result<std::vector<base::Json>> NotionSyncer::fetchBlockChildren(const base::Context& ctx,
                                                                       const std::string& blockID, int depth,
                                                                       int* calls, bool* complete) {
  // Both limits cut the tree short without an error: the block stays in its parent's list without
  // children, and complete turns false. The page's own list is depth 0, so lists at depths 0 to 10
  // are read.
  if (depth > kNotionMaxDepth) {
    *complete = false;
    return std::vector<base::Json>{};
  }
  // Tested when a block is entered, not between the pages of one list, so a long list already
  // begun is read to its end and the count can pass 50. Retries inside doRequest are not counted.
  if (*calls >= kNotionMaxCalls) {
    notionLog().Warn("notion fetchBlocks API limit reached, returning partial blocks",
                     {{"block_id", blockID}, {"api_calls", *calls}, {"source_id", d_.sourceID}});
    *complete = false;
    return std::vector<base::Json>{};
  }
  std::vector<base::Json> out;
  std::string cursor;
  std::set<std::string> cursors;
  while (true) {
    if (ctx.Done()) return ctx.Err().error();
    std::string url = d_.apiURL + "/v1/blocks/" + blockID + "/children?page_size=100";
    if (!cursor.empty()) url += "&start_cursor=" + cursor;
    ++*calls;
    if (*calls % 50 == 0) {
      notionLog().Info("notion fetchBlocks progress",
                       {{"api_calls", *calls}, {"depth", depth}, {"block_id", blockID}, {"source_id", d_.sourceID}});
    }
    const std::string text = BASE_TRY(doRequest(ctx, "GET", url, nullptr));
    auto j = base::JsonParse(text);
    if (!j.ok()) return base::Error::Wrap("notion parse blocks", j.error());
    if (!j->is_object()) return base::Error("notion parse blocks: not an object");
    if (base::Json* r = j->contains("results") ? &(*j)["results"] : nullptr; r != nullptr && r->is_array()) {
      for (auto& b : *r) {
        if (!b.is_object()) continue;
        if (extractBool(b, "in_trash")) continue;
        base::Json block = std::move(b);
        const std::string id = extractString(block, "id");
        if (extractBool(block, "has_children")) {
          std::string plain = id;
          // The check takes the ID without its dashes, while the request further down uses it as
          // received.
          std::erase(plain, '-');
          if (!isNotionItemID(plain)) {
            *complete = false;  // an id we do not put into a request path
          } else {
            auto kids = fetchBlockChildren(ctx, id, depth + 1, calls, complete);
            if (!kids.ok()) {
              // A child list that fails costs just that subtree: the block is kept without
              // children and the page is marked incomplete. Once the context is done, the error
              // goes up instead, because the requests that follow would fail too.
              if (ctx.Done()) return ctx.Err().error();
              notionLog().Warn("notion fetch child blocks failed", {{"block_id", id}, {"error", kids.error()}});
              *complete = false;
            } else if (!kids->empty()) {
              base::Json arr = base::Json::array();
              for (auto& k : *kids) arr.push_back(std::move(k));
              block["children"] = std::move(arr);
              // Keys in sorted order, as the records keep them.
              base::Json sorted = base::Json::object();
              std::vector<std::string> keys;
              for (const auto& [k, v] : block.items()) keys.push_back(k);
              std::sort(keys.begin(), keys.end());
              for (const auto& k : keys) sorted[k] = block[k];
              block = std::move(sorted);
            }
          }
        }
        out.push_back(std::move(block));
      }
    }
    cursor = BASE_TRY(notionNextCursor(*j, &cursors, "block children"));
    if (cursor.empty()) return out;
  }
}

// --- Attachments ------------------------------------------------------------

namespace {

// One streamed download into a staging file beside the target.
struct notionFileSink {
  std::string label;
  std::string tmpPath;
  int fd = -1;
  int64_t written = 0;
  int64_t limit = 0;
  // The Content-Length of the 200 answer, or -1 when the header is absent. It is compared with
  // written at the end to find a transfer that was cut short.
  int64_t declared = -1;
  // Time of the last accepted piece, by which downloadAttachmentToDir tells a stalled transfer
  // from another failure. It is real elapsed time, not the injected clock that the retry pauses
  // use.
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();

  // Nothing is created until a 200 answer that is not HTML brings its first piece, so redirects
  // and error pages leave no file behind. The messages begin with "download ", "create file" or
  // "write file", which downloadAttachmentToDir matches to tell them from transport errors; keep
  // the two in step.
  base::Status take(const httpclient::Response& head, std::string_view piece) {
    if (head.status >= 300 && head.status < 400) return base::OkStatus();  // a redirect's own body
    if (head.status != 200) return base::Errorf("download %s: status %d", label, head.status);
    if (head.Header("Content-Type").rfind("text/html", 0) == 0) {
      return base::Errorf("download %s: got HTML response, not a binary file", label);
    }
    if (fd < 0) {
      if (std::string cl = head.Header("Content-Length"); !cl.empty()) declared = std::strtoll(cl.c_str(), nullptr, 10);
      // O_EXCL makes the open fail if the random name is already taken, rather than write into
      // another task's staging file.
      fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_EXCL, 0600);
      if (fd < 0) return base::Errorf("create file: open %s: %s", tmpPath, std::strerror(errno));
    }
    // Tested before the write, so the file does not grow past the limit. A body of exactly limit
    // bytes is accepted.
    if (written + static_cast<int64_t>(piece.size()) > limit) {
      return base::Errorf("download %s: larger than %d bytes", label, limit);
    }
    size_t off = 0;
    while (off < piece.size()) {
      const ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write file: %s", std::strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
    written += static_cast<int64_t>(piece.size());
    lastData = std::chrono::steady_clock::now();
    return base::OkStatus();
  }
  // The struct has no destructor, so each attempt has to call this itself, before the finished
  // file is checked and renamed. Resetting fd makes a second call harmless.
  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// Streams into a staging file and renames it over the target once the checks pass, so a reader
// finds the old file or the finished new one. A complete file already there is kept unless replace
// is set, which SyncToDir does for a changed address. At most two attempts are made, 2 seconds
// apart.
base::Status NotionSyncer::downloadAttachmentToDir(const base::Context& ctx, const std::string& root,
                                                   const notionAttachment& a, bool replace) {
  const std::string target = BASE_TRY(treePath(root, a.RelPath));
  if (!d_.downloadClient) return base::Error("create download request: no download client");
  BASE_RETURN_IF_ERROR(d_.downloadClient->CheckDownloadURL(a.URL));
  const std::string label = a.MediaType;
  // Two downloads to one path never run at once.
  {
    std::unique_lock l(impl_->mu);
    // A task from notionQueueDownload keeps its download slot while it waits here. That cannot
    // lock up the pool: the task that holds the path already has a slot of its own and frees the
    // path when it returns.
    impl_->cv.wait(l, [&] { return impl_->busyPaths.count(target) == 0; });
    impl_->busyPaths.insert(target);
  }
  struct release {
    Impl* i;
    std::string p;
    ~release() {
      std::lock_guard l(i->mu);
      i->busyPaths.erase(p);
      i->cv.notify_all();
    }
  } releasing{impl_.get(), target};
  // Looked at after the path is claimed, so a file that another task has just finished is found
  // here and not fetched again.
  if (const int64_t size = treeFileSize(target); size >= 0 && !replace) {
    if (isFileComplete(target, size)) return base::OkStatus();
    notionLog().Warn("notion incomplete attachment found, re-downloading", {{"path", target}, {"size", size}});
  }
  BASE_RETURN_IF_ERROR(makeTreeDirs(root, a.RelPath, &impl_->dirs));
  constexpr int kAttempts = 2;
  const auto backoff = std::chrono::seconds(2);
  for (int attempt = 1;; ++attempt) {
    notionFileSink sink;
    sink.label = label;
    // The staging file lies in the target's folder, which keeps the rename within one file system,
    // and each attempt gets a name of its own.
    sink.tmpPath = target + ".part-" + randomSuffix();
    sink.limit = kNotionDiskLimit;
    httpclient::Request req;
    req.url = a.URL;
    req.bodySink = [&sink](const httpclient::Response& head, std::string_view piece) { return sink.take(head, piece); };
    // The client's cap sits one byte above the sink's limit, which leaves room for the sink to see
    // an oversized body and refuse it with its own message.
    auto resp = d_.downloadClient->Do(ctx, req, static_cast<size_t>(kNotionDiskLimit) + 1);
    base::Status st = base::OkStatus();
    if (!resp.ok()) {
      const std::string text = resp.error().message();
      // These are the prefixes of the sink's own messages, which pass through unchanged; other
      // errors come from the transport and are given context below.
      if (text.rfind("download ", 0) == 0 || text.rfind("create file", 0) == 0 || text.rfind("write file", 0) == 0) {
        st = resp.error();
      } else if (std::chrono::steady_clock::now() - sink.lastData >= impl_->stall * 9 / 10) {
        // Nine tenths of the limit already count: with a limit of 60 seconds, a gap of 54 is
        // reported as a stall. The margin covers a transport timeout that fires slightly early.
        st = base::Errorf("write file: download stalled: no data for %s", base::Duration(impl_->stall));
      } else {
        st = base::Error::Wrap(base::Format("download %s", label), resp.error());
      }
    } else if (resp->status != 200) {
      st = base::Errorf("download %s: status %d", label, resp->status);
    } else if (resp->Header("Content-Type").rfind("text/html", 0) == 0) {
      st = base::Errorf("download %s: got HTML response, not a binary file", label);
    } else if (sink.fd < 0) {
      // An empty body: an empty file.
      sink.fd = ::open(sink.tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_EXCL, 0600);
      if (sink.fd < 0) st = base::Errorf("create file: %s", std::strerror(errno));
      if (std::string cl = resp->Header("Content-Length"); !cl.empty())
        sink.declared = std::strtoll(cl.c_str(), nullptr, 10);
    }
    sink.closeFile();
    if (st.ok() && !isFileComplete(sink.tmpPath, sink.written, sink.declared)) {
      if (sink.declared >= 0 && sink.written < sink.declared) {
        st = base::Errorf("download %s: incomplete write %d/%d bytes after %d attempts", label, sink.written,
                          sink.declared, attempt);
      } else {
        st = base::Errorf("download %s: file integrity check failed after %d attempts", label, attempt);
      }
    }
    if (st.ok()) {
      if (::rename(sink.tmpPath.c_str(), target.c_str()) != 0) {
        st = base::Errorf("rename %s: %s", target, std::strerror(errno));
        ::unlink(sink.tmpPath.c_str());
        return st;
      }
      return base::OkStatus();
    }
    ::unlink(sink.tmpPath.c_str());
    // Refusals and limits do not change on a second attempt.
    const std::string text = st.error().message();
    // The decision rests on the message text, so rewording the errors above or in the sink changes
    // what is tried again.
    const bool final = text.find("larger than") != std::string::npos || text.find("refused") != std::string::npos ||
                       text.find("HTML response") != std::string::npos || ctx.Done();
    if (attempt >= kAttempts || final) return st;
    notionLog().Warn(
        "notion download failed, retrying",
        {{"attempt", attempt}, {"backoff", base::Duration(backoff)}, {"path", a.RelPath}, {"error", st.error()}});
    if (!impl_->clock->Sleep(ctx, backoff)) return ctx.Err().error();
  }
}

// The in-memory counterpart that Sync uses. It makes a single attempt and holds the whole file, so
// its limit is kNotionMemoryLimit rather than the one for files on disk.
base::Result<base::Bytes> NotionSyncer::downloadAttachmentData(const base::Context& ctx, const notionAttachment& a) {
  if (!d_.downloadClient) return base::Error("create download request: no download client");
  BASE_RETURN_IF_ERROR(d_.downloadClient->CheckDownloadURL(a.URL));
  const std::string label = a.MediaType;
  base::Bytes data;
  httpclient::Request req;
  req.url = a.URL;
  req.bodyInto = &data;
  // One byte above the limit, so that the size test below can tell a body of exactly the limit
  // from a larger one.
  auto resp = d_.downloadClient->Do(ctx, req, static_cast<size_t>(kNotionMemoryLimit) + 1);
  if (!resp.ok()) return base::Error::Wrap(base::Format("download %s", label), resp.error());
  if (resp->status != 200) return base::Errorf("download %s: status %d", label, resp->status);
  if (resp->Header("Content-Type").rfind("text/html", 0) == 0) {
    return base::Errorf("download %s: got HTML response, not a binary file", label);
  }
  if (static_cast<int64_t>(data.size()) > kNotionMemoryLimit) {
    return base::Errorf("download %s: larger than %d bytes", label, kNotionMemoryLimit);
  }
  if (std::string cl = resp->Header("Content-Length"); !cl.empty()) {
    const int64_t declared = std::strtoll(cl.c_str(), nullptr, 10);
    // An absent, zero or unreadable length is not compared, since strtoll gives 0 for text without
    // a number.
    if (declared > 0 && static_cast<int64_t>(data.size()) < declared) {
      return base::Errorf("download %s: incomplete read %d/%d bytes", label, data.size(), declared);
    }
  }
  return data;
}

bool NotionSyncer::checkAttachmentsExist(const std::string& root, const notionItem& item, const pathInfo& p,
                                         const std::vector<base::Json>& blocks) const {
  auto present = [&](const std::string& rel) {
    auto path = treePath(root, rel);
    if (!path.ok()) return true;  // never downloaded: nothing to miss
    // A file that is there but fails isFileComplete counts as missing, so that it is downloaded
    // again.
    const int64_t size = treeFileSize(*path);
    return size >= 0 && isFileComplete(*path, size);
  };
  // Cover and icon need no blocks, which lets findItemsWithMissingAttachments call this with an
  // empty list before it reads a record.
  if (isDownloadableAssetURL(item.CoverURL) && !present(p.ChildDir + "/cover" + extFromURL(item.CoverURL, ".png"))) {
    return false;
  }
  if (isDownloadableAssetURL(item.IconURL) && !present(p.ChildDir + "/icon" + extFromURL(item.IconURL, ".png"))) {
    return false;
  }
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    const std::string type = extractString(b, "type");
    if (type != "pdf" && type != "file" && type != "audio" && type != "image" && type != "video") continue;
    // The keys are built from the block's type: an image is looked up at image.type and
    // image.file.url. Media of another kind than "file", or whose address IsNotionS3URL does not
    // accept, is not expected on disk.
    if (extractString(b, type + ".type") != "file") continue;
    const std::string url = extractString(b, type + ".file.url");
    if (!IsNotionS3URL(url)) continue;
    const std::string id = extractString(b, "id");
    if (!isNotionBlockID(id)) continue;
    if (!present(mediaRelPath(p.ChildDir, id, type, url))) return false;
  }
  return true;
}

std::vector<notionItem> NotionSyncer::findItemsWithMissingAttachments(const std::vector<notionItem>& items,
                                                                      const PathMap& paths,
                                                                      const std::string& root) const {
  std::vector<notionItem> out;
  for (const auto& it : items) {
    if (it.IsDatabase()) continue;
    auto p = paths.find(it.ID);
    if (p == paths.end()) continue;
    if (!checkAttachmentsExist(root, it, p->second, {})) {
      out.push_back(it);
      continue;
    }
    // The record is opened once cover and icon are known to be there, which spares a read for
    // pages already found lacking. A page without a readable record is not reported on account of
    // its blocks.
    auto rec = readPresentRecord(root, p->second, it);
    if (rec && !checkAttachmentsExist(root, it, p->second, rec->Blocks)) out.push_back(it);
  }
  return out;
}

// --- The run ----------------------------------------------------------------

namespace {

// One download waiting for the pool. kind and pageID serve the log line of a failure; replace asks
// for a fresh copy even when a complete file is there, and has no effect on downloads into memory.
struct notionQueued {
  std::string kind;  // "cover", "icon", "attachment"
  std::string pageID;
  notionAttachment att;
  bool replace = false;
};

// A folder that cannot be opened counts as empty, so a root that does not exist yet makes
// SyncToDir write the full list. The entries "." and ".." do not count as content.
bool rootIsEmpty(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// The downloads of one page: cover, icon, then the block files.
std::vector<notionQueued> pageDownloads(const notionItem& item, const pathInfo& p,
                                        const std::vector<notionAttachment>& atts) {
  std::vector<notionQueued> q;
  if (isDownloadableAssetURL(item.CoverURL)) {
    q.push_back(
        {"cover", item.ID, {"", item.CoverURL, p.ChildDir + "/cover" + extFromURL(item.CoverURL, ".png"), "", ""}});
  }
  if (isDownloadableAssetURL(item.IconURL)) {
    q.push_back({"icon", item.ID, {"", item.IconURL, p.ChildDir + "/icon" + extFromURL(item.IconURL, ".png"), "", ""}});
  }
  for (const auto& a : atts) q.push_back({"attachment", item.ID, a});
  return q;
}

}  // namespace

// Queues one download on the run's pool (at most 4 at once); `root` empty
// downloads into memory for Sync.
static void notionQueueDownload(NotionSyncer* s, NotionSyncer::Impl* impl, const base::Context& ctx,
                                const std::string& root, notionQueued q) {
  // root and q go into the task by value because the caller's loop moves on before the task has
  // finished with them.
  impl->outstanding.Go(ctx, [s, impl, root, q = std::move(q)](const base::Context& tctx) {
    {
      std::unique_lock l(impl->mu);
      // Each queued item has a task of its own; this wait is what limits the transfers running at
      // one time.
      impl->cv.wait(l, [&] { return impl->slotsTaken < kNotionDownloadSlots; });
      ++impl->slotsTaken;
    }
    // Declared outside the locked scope above because its destructor takes mu itself: inside that
    // scope it would run with the lock still held and deadlock.
    struct slot {
      NotionSyncer::Impl* i;
      ~slot() {
        std::lock_guard l(i->mu);
        --i->slotsTaken;
        i->cv.notify_all();
      }
    } holding{impl};
    base::Status st = base::OkStatus();
    if (!root.empty()) {
      st = s->downloadAttachmentToDir(tctx, root, q.att, q.replace);
    } else {
      auto data = s->downloadAttachmentData(tctx, q.att);
      if (data.ok()) {
        // Tasks finish in no fixed order and append under the lock; Sync reads the list after it
        // has waited for all of them.
        std::lock_guard l(impl->mu);
        staging::FilePush f;
        f.RelPath = q.att.RelPath;
        f.Action = "modify";
        f.Size = static_cast<int64_t>(data->size());
        f.Content = std::move(*data);
        impl->downloaded.push_back(std::move(f));
      } else {
        st = data.error();
      }
    }
    // A failed download is logged; it neither fails the run nor puts the page on the failed list.
    // In a folder, the gap shows up later when checkAttachmentsExist looks at that page again.
    if (!st.ok()) {
      notionLog().Warn("notion download " + q.kind + " failed",
                       {{"page_id", q.pageID}, {"path", q.att.RelPath}, {"error", st.error()}});
    }
  });
}

// The work is chosen in this order: the full list for an empty root, else the changed items plus
// the retry pages, else pages whose files are missing. For each page the record on disk decides
// whether its blocks are fetched or reused, or the page is skipped. count covers page records
// written, not databases. partial is filled when the run is cancelled in its loop; other errors
// leave it as it was.
base::Result<NotionRunResult> NotionSyncer::SyncToDir(const base::Context& ctx, base::Time since,
                                                      const std::string& root, const std::vector<std::string>& retry,
                                                      NotionRunResult* partial) {
  NotionRunResult res;
  auto listed = listChangedItems(ctx, since);
  if (!listed.ok()) return base::Error::Wrap("notion list items", listed.error());
  auto& [changed, full] = *listed;
  const TitleMap titles = titleMapOf(full);
  // Titles and paths come from the full list, not from the changed part, since a changed page can
  // lie below an unchanged one or refer to it.
  const PathMap paths = buildPathMap(full);
  if (full.empty()) return res;
  res.items = static_cast<int>(full.size());
  std::vector<notionItem> work;
  // Tested before the run writes into the root, because the first file would make it look used.
  const bool freshRoot = rootIsEmpty(root);
  if (freshRoot) {
    work = full;
  } else {
    work = changed;
    // Pages the last run failed are taken up again while they are listed.
    std::set<std::string> inWork;
    for (const auto& w : work) inWork.insert(w.ID);
    std::set<std::string> again(retry.begin(), retry.end());
    for (const auto& it : full) {
      if (again.count(it.ID) && !inWork.count(it.ID)) {
        work.push_back(it);
        inWork.insert(it.ID);
      }
    }
  }
  if (work.empty()) {
    // With nothing edited and nothing to retry, the run turns to repair: it goes through all
    // listed pages for files that are gone or incomplete.
    work = findItemsWithMissingAttachments(full, paths, root);
    if (work.empty()) return res;
    notionLog().Info("notion found items with missing attachments",
                     {{"count", static_cast<int64_t>(work.size())}, {"source_id", d_.sourceID}});
  }
  notionLog().Info("notion sync starting", {{"total_items", static_cast<int64_t>(full.size())},
                                            {"changed_items", static_cast<int64_t>(work.size())},
                                            {"source_id", d_.sourceID}});
  // The full list does not change during the run: encoded once, for the
  // item cache (saved once within the run, and on every way out) and the
  // tree's item list.
  const std::string fullText = encodeNotionJSON(notion::ToJson(full));
  bool cacheSaved = false;
  // Runs on each return below: it saves the item cache, then waits for the queued downloads. It
  // borrows fullText, which is declared before it and is therefore destroyed after it.
  struct finish {
    NotionSyncer* s;
    const std::string& text;
    ~finish() {
      s->saveItemCacheText(text);
      s->impl_->outstanding.Wait();
    }
  } finishing{this, fullText};
  int skipped = 0;
  const int total = static_cast<int>(work.size());
  for (int j = 0; j < total; ++j) {
    const notionItem& item = work[static_cast<size_t>(j)];
    if (ctx.Done()) {
      notionLog().Warn("notion sync cancelled",
                       {{"processed", j}, {"total", total}, {"written", res.count}, {"source_id", d_.sourceID}});
      if (partial != nullptr) *partial = res;
      return ctx.Err().error();
    }
    if (j > 0 && j % 50 == 0) {
      notionLog().Info("notion sync progress", {{"processed", j},
                                                {"total", total},
                                                {"written", res.count},
                                                {"skipped", skipped},
                                                {"source_id", d_.sourceID}});
    }
    // Happens at j = 100, so in a long run the list is on disk well before the end; cacheSaved
    // keeps later hundreds from writing the same text again.
    if (j > 0 && j % 100 == 0 && !cacheSaved) {
      saveItemCacheText(fullText);
      cacheSaved = true;
    }
    // Reported before the item is looked at, so skipped items count as well, and the first of 40
    // items reports 1 of 40.
    if (d_.onProgress) d_.onProgress(j + 1, total, item.Title);
    auto pit = paths.find(item.ID);
    if (pit == paths.end()) continue;
    const pathInfo& p = pit->second;
    if (item.IsDatabase()) {
      const std::string rel = p.ChildDir + "/README.json";
      if (auto st = writeTreeFile(root, rel, marshalDatabaseJSON(item), &impl_->dirs); !st.ok()) {
        notionLog().Warn("notion write database failed", {{"page_id", item.ID}, {"error", st.error()}});
        res.failed.push_back(item.ID);
      }
      continue;
    }
    // Keeps the log short on large runs: pages with index 0, 1, 2, 50, 100 and so on get their own
    // lines.
    const bool verbose = j < 3 || j % 50 == 0;
    // A fresh root holds no record yet.
    const std::optional<notionPageData> present = freshRoot ? std::nullopt : readPresentRecord(root, p, item);
    std::optional<std::vector<base::Json>> blocks;
    // An equal edit time is taken as an unchanged page. With its files in place it is skipped;
    // with files missing, the saved blocks are reused, which spares the API calls, and they are
    // fetched again when the record holds none.
    if (present && present->Item.LastEditedTime == item.LastEditedTime) {
      if (checkAttachmentsExist(root, item, p, present->Blocks)) {
        ++skipped;
        if (verbose) {
          notionLog().Info("notion page unchanged, skipping",
                           {{"idx", j}, {"page_id", item.ID}, {"title", item.Title}, {"source_id", d_.sourceID}});
        }
        continue;
      }
      if (!present->Blocks.empty()) {
        notionLog().Info("notion page unchanged but attachments missing, reusing cached blocks",
                         {{"page_id", item.ID}, {"title", item.Title}, {"source_id", d_.sourceID}});
        blocks = present->Blocks;
      } else {
        notionLog().Info("notion page unchanged but attachments missing, re-fetching",
                         {{"page_id", item.ID}, {"title", item.Title}, {"source_id", d_.sourceID}});
      }
    }
    if (verbose) {
      notionLog().Info("notion fetching blocks",
                       {{"idx", j}, {"page_id", item.ID}, {"title", item.Title}, {"source_id", d_.sourceID}});
    }
    bool complete = true;
    if (!blocks) {
      // The limit applies to this page through a context of its own. ctx stays live when the time
      // runs out, so one slow page does not end the run.
      auto [pctx, cancel] = base::WithTimeout(ctx, kNotionPageFetchLimit);
      auto fetched = fetchBlocks(pctx, item.ID, &complete);
      cancel();
      if (!fetched.ok()) {
        if (ctx.Done()) continue;  // the loop's next turn reports the cancellation
        // The present record, if any, stays as it was, and the page is
        // taken up again by the next run.
        notionLog().Warn(present ? "notion fetch blocks failed, preserving existing content"
                                 : "notion fetch blocks failed, skipping page",
                         {{"page_id", item.ID}, {"title", item.Title}, {"error", fetched.error()}});
        res.failed.push_back(item.ID);
        continue;
      }
      blocks = std::move(*fetched);
    }
    // processBlocks is called for the attachments it collects. The text it renders is dropped here
    // because the tree holds JSON records; ReRender is where that text is used.
    std::vector<notionAttachment> atts;
    (void)processBlocks(*blocks, p.ChildDir, paths, titles, item, &atts);
    if (verbose) {
      notionLog().Info("notion page processed", {{"idx", j},
                                                 {"page_id", item.ID},
                                                 {"title", item.Title},
                                                 {"blocks", static_cast<int64_t>(blocks->size())},
                                                 {"attachments", static_cast<int64_t>(atts.size())}});
    }
    // A file whose address changed since the present record is fetched anew.
    std::map<std::string, std::string> before;
    if (present) before = recordFiles(*present, p);
    for (auto q : pageDownloads(item, p, atts)) {
      // A cover that moves from a.png to b.png still maps to cover.png, and the complete old file
      // would be kept without replace. The query is left out of the comparison, so an address that
      // is merely signed anew does not cause a download.
      if (auto b = before.find(q.att.RelPath); b != before.end() && b->second != withoutQuery(q.att.URL)) {
        q.replace = true;
      }
      notionQueueDownload(this, impl_.get(), ctx, root, std::move(q));
    }
    notionPageData pd;
    pd.Item = item;
    pd.Blocks = std::move(*blocks);
    // Whether the page has attachments goes into the choice of the record's path, so atts has to
    // be filled before this point.
    const std::string rel = pageJSONRelPath(p, !atts.empty(), item);
    if (auto st = writeTreeFile(root, rel, encodeNotionJSON(notion::ToJson(pd)), &impl_->dirs); !st.ok()) {
      notionLog().Warn("notion write page failed",
                       {{"page_id", item.ID}, {"title", item.Title}, {"error", st.error()}});
      res.failed.push_back(item.ID);
      continue;
    }
    ++res.count;
    if (!complete) res.failed.push_back(item.ID);  // written with what was fetched; fetched whole next time
  }
  // The tree's README and item list are written after the downloads have ended. The finisher waits
  // once more, which is then over at once.
  impl_->outstanding.Wait();
  // Written when no readable README.md is there, so one that has been edited is left alone.
  if (!readTreeFile(root, "README.md")) {
    if (auto st = writeTreeFile(root, "README.md", buildReadme()); !st.ok()) {
      notionLog().Warn("notion write readme failed", {{"error", st.error()}});
    }
  }
  // An item list that is already equal is not rewritten, which leaves its modification time as it
  // was.
  if (auto cur = readTreeFile(root, ".notion-items.json"); !cur || *cur != fullText) {
    if (auto st = writeTreeFile(root, ".notion-items.json", fullText); !st.ok()) {
      notionLog().Warn("notion write items cache failed", {{"error", st.error()}});
    }
  }
  notionLog().Info("notion sync complete", {{"written", res.count},
                                            {"skipped", skipped},
                                            {"total_items", static_cast<int64_t>(full.size())},
                                            {"changed_items", static_cast<int64_t>(work.size())},
                                            {"failed", static_cast<int64_t>(res.failed.size())},
                                            {"source_id", d_.sourceID}});
  return res;
}

// Gathers records, downloads and the two index files in memory and hands them to the staging
// service in one call at the end, so a run cancelled midway stages nothing. Saved records are not
// consulted: each changed or retried page is fetched anew, and databases are written from the
// listing alone.
base::Result<NotionRunResult> NotionSyncer::Sync(const base::Context& ctx, base::Time since,
                                                 const std::vector<std::string>& retry, NotionRunResult* partial) {
  NotionRunResult res;
  auto listed = listChangedItems(ctx, since);
  if (!listed.ok()) return base::Error::Wrap("notion list items", listed.error());
  auto& [changed0, full] = *listed;
  if (full.empty()) return res;
  res.items = static_cast<int>(full.size());
  const TitleMap titles = titleMapOf(full);
  const PathMap paths = buildPathMap(full);
  std::vector<notionItem> changed = changed0;
  {
    std::set<std::string> in;
    for (const auto& c : changed) in.insert(c.ID);
    std::set<std::string> again(retry.begin(), retry.end());
    for (const auto& it : full) {
      // A retry page is added when it is still listed and not among the changed ones, so it is
      // taken up once. IDs that are no longer listed drop out here.
      if (again.count(it.ID) && !in.count(it.ID)) {
        changed.push_back(it);
        in.insert(it.ID);
      }
    }
  }
  // Comes before the finisher is set up, so a run without work leaves the cache file untouched.
  if (changed.empty()) return res;
  struct finish {
    NotionSyncer* s;
    const std::vector<notionItem>& full;
    ~finish() {
      s->saveItemCache(full);
      s->impl_->outstanding.Wait();
    }
  } finishing{this, full};
  std::vector<staging::FilePush> files;
  // Called from the run's own task alone, so files needs no lock; the download tasks put their
  // results into impl_->downloaded instead.
  auto stage = [&](const std::string& rel, std::string content) {
    staging::FilePush f;
    f.RelPath = rel;
    f.Action = "modify";
    f.Size = static_cast<int64_t>(content.size());
    f.Content = base::Bytes(content.begin(), content.end());
    files.push_back(std::move(f));
  };
  const int total = static_cast<int>(changed.size());
  for (int j = 0; j < total; ++j) {
    const notionItem& item = changed[static_cast<size_t>(j)];
    if (ctx.Done()) {
      notionLog().Warn("notion sync cancelled", {{"processed", j}, {"total", total}, {"source_id", d_.sourceID}});
      // Nothing has been staged at this point, so the count is zero however many items were
      // processed. The failed IDs are still passed on.
      res.count = 0;
      if (partial != nullptr) *partial = res;
      return ctx.Err().error();
    }
    // Encodes and saves the list at each hundredth item, where SyncToDir saves its ready-made text
    // once within the loop.
    if (j > 0 && j % 100 == 0) saveItemCache(full);
    if (d_.onProgress) d_.onProgress(j + 1, total, item.Title);
    auto pit = paths.find(item.ID);
    if (pit == paths.end()) continue;
    const pathInfo& p = pit->second;
    if (item.IsDatabase()) {
      stage(p.ChildDir + "/README.json", marshalDatabaseJSON(item));
      continue;
    }
    auto [pctx, cancel] = base::WithTimeout(ctx, kNotionPageFetchLimit);
    bool complete = true;
    auto blocks = fetchBlocks(pctx, item.ID, &complete);
    cancel();
    if (!blocks.ok()) {
      notionLog().Warn("notion fetch blocks failed, skipping page to preserve existing data",
                       {{"page_id", item.ID}, {"title", item.Title}, {"error", blocks.error()}});
      res.failed.push_back(item.ID);
      continue;
    }
    std::vector<notionAttachment> atts;
    (void)processBlocks(*blocks, p.ChildDir, paths, titles, item, &atts);
    notionLog().Info("notion page processed", {{"idx", j},
                                               {"page_id", item.ID},
                                               {"title", item.Title},
                                               {"blocks", static_cast<int64_t>(blocks->size())},
                                               {"attachments", static_cast<int64_t>(atts.size())}});
    for (auto q : pageDownloads(item, p, atts)) notionQueueDownload(this, impl_.get(), ctx, "", std::move(q));
    notionPageData pd;
    pd.Item = item;
    pd.Blocks = std::move(*blocks);
    stage(pageJSONRelPath(p, !atts.empty(), item), encodeNotionJSON(notion::ToJson(pd)));
    // An incomplete page is staged with what was read and put on the failed list as well, which
    // places it among the retry pages of the next run.
    if (!complete) res.failed.push_back(item.ID);
  }
  // The wait makes downloaded final. Its files then follow the records, and the list is emptied so
  // that another run on this syncer would not push them a second time.
  impl_->outstanding.Wait();
  {
    std::lock_guard l(impl_->mu);
    for (auto& f : impl_->downloaded) files.push_back(std::move(f));
    impl_->downloaded.clear();
  }
  stage("README.md", buildReadme());
  stage(".notion-items.json", encodeNotionJSON(notion::ToJson(full)));
  // The items taken up less those on the failed list: 12 items with 2 failed give 10. An
  // incomplete page counts as failed although its record is staged, and databases count here,
  // unlike in SyncToDir.
  const int n = std::max(0, total - static_cast<int>(res.failed.size()));
  if (!d_.stagingSvc) return base::Error("notion push files: no staging service");
  auto pushed = d_.stagingSvc->PushFiles(ctx, d_.sourceID, base::Format("Notion sync: %d items", n), std::move(files));
  if (!pushed.ok()) return base::Error::Wrap("notion push files", pushed.error());
  res.count = n;
  return res;
}

// Makes two passes over the records: the first collects the items so that titles and paths are
// known, the second renders with them. Files are read again in the second pass rather than kept,
// so memory holds the blocks of one page at a time. An unreadable record is logged and left out,
// while a failed write ends the run.
base::Result<int> NotionSyncer::ReRender(const base::Context& ctx, const std::string& srcDir,
                                         const std::string& outDir) {
  std::vector<std::string> files;
  std::error_code ec;
  namespace fs = std::filesystem;
  fs::recursive_directory_iterator it(srcDir, ec), end;
  if (ec) return base::Errorf("notion walk cache dir: %s", ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Errorf("notion walk cache dir: %s", ec.message());
    // is_regular_file follows links and would accept a link to a file, so links are ruled out by
    // their own test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    // Kept relative to srcDir because treePath, which readTreeFile goes through, refuses absolute
    // paths.
    files.push_back(fs::relative(it->path(), srcDir, ec).string());
  }
  // A directory walk has no fixed order; sorting gives the items, and the maps built from them,
  // the same order on each run.
  std::sort(files.begin(), files.end());
  if (files.empty()) return 0;
  auto readRecord = [&](const std::string& rel) -> std::optional<notionPageData> {
    auto text = readTreeFile(srcDir, rel);
    if (!text) {
      notionLog().Warn("notion re-render read failed", {{"path", rel}, {"error", std::string("unreadable")}});
      return std::nullopt;
    }
    auto j = base::JsonParse(*text);
    auto pd = j.ok() ? notion::PageDataFromJson(*j, false) : base::Result<notionPageData>(j.error());
    if (!pd.ok()) {
      notionLog().Warn("notion re-render unmarshal failed", {{"path", rel}, {"error", pd.error()}});
      return std::nullopt;
    }
    return *pd;
  };
  std::vector<notionItem> items;
  for (const auto& f : files) {
    if (auto pd = readRecord(f)) items.push_back(pd->Item);
  }
  const TitleMap titles = titleMapOf(items);
  const PathMap paths = buildPathMap(items);
  int count = 0;
  for (const auto& f : files) {
    if (ctx.Done()) return ctx.Err().error();
    auto pd = readRecord(f);
    if (!pd) continue;
    auto p = paths.find(pd->Item.ID);
    if (p == paths.end()) continue;
    std::string rel, text;
    if (pd->Item.IsDatabase()) {
      // Databases are taken in: their README under their title.
      rel = p->second.ChildDir + "/README.md";
      text = buildDatabaseSchema(pd->Item);
    } else {
      // A page record without blocks gives no Markdown file and is not counted.
      if (pd->Blocks.empty()) continue;
      std::vector<notionAttachment> atts;
      text = processBlocks(pd->Blocks, p->second.ChildDir, paths, titles, pd->Item, &atts);
      rel = pageJSONRelPath(p->second, !atts.empty(), pd->Item);
      // Cuts the five characters of ".json" and puts ".md" in their place: "A/Page.json" becomes
      // "A/Page.md". This relies on pageJSONRelPath giving a path with that ending.
      rel = rel.substr(0, rel.size() - 5) + ".md";
    }
    if (auto st = makeTreeDirs(outDir, rel); !st.ok())
      return base::Error::Wrap(base::Format("mkdir for re-render %s", rel), st.error());
    if (auto st = writeTreeFile(outDir, rel, text); !st.ok()) {
      return base::Error::Wrap(base::Format("write re-render %s", rel), st.error());
    }
    ++count;
  }
  return count;
}

}  // namespace tarnel::datasync
