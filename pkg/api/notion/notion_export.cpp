// Page versions across snapshots and the subtree export into a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/api/notion/notion_internal.h"
#include "pkg/api/notionrender/render.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/sha256.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/service.h"
#include "pkg/infra/datasync/notion.h"
#include "pkg/platform/beneath.h"

namespace tarnel::api {

namespace nv = notionview;

namespace {

// A JSON value with the keys of every object in sorted order.
base::Json nvSortedKeys(const base::Json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Sorting makes the encoded text independent of the order in the input: {"b":1,"a":2} and
    // {"a":2,"b":1} both come out with a before b, so they hash alike.
    std::sort(keys.begin(), keys.end());
    base::Json out = base::Json::object();
    for (const auto& k : keys) out[k] = nvSortedKeys(j.at(k));
    return out;
  }
  if (j.is_array()) {
    base::Json out = base::Json::array();
    // Array elements keep their places, because the order of blocks is content; only objects
    // inside them are sorted.
    for (const auto& v : j) out.push_back(nvSortedKeys(v));
    return out;
  }
  return j;
}

// Removes the four stamp keys from this object alone. Objects nested inside it keep theirs, and
// erasing an absent key does nothing.
void nvDropStamps(base::Json* j) {
  for (const char* k : {"created_time", "last_edited_time", "created_by", "last_edited_by"}) j->erase(k);
}

}  // namespace

// Hashes what a page says rather than how it was stored: blocks first, then the schema, each
// without its top-level stamps and with sorted keys. Two copies that differ only in
// last_edited_time of a block give the same value. Keys other than blocks and schema don't enter
// the hash once the text parses as a page, so a change to them alone goes unnoticed.
std::string notionContentFingerprint(std::string_view data) {
  base::Sha256Stream h;
  auto parsed = base::JsonParse(data);
  bool shaped = parsed.ok() && parsed->is_object();
  if (shaped) {
    auto b = parsed->find("blocks");
    // A missing or null blocks key still counts as a page, but any other non-array value sends the
    // text to the raw hash below.
    if (b != parsed->end() && !b->is_null() && !b->is_array()) shaped = false;
  }
  if (!shaped) {
    // Text that isn't a page object is hashed byte for byte, so here even a change of spacing
    // gives another value.
    h.Update(base::AsBytes(data));
    return h.HexFinal();
  }
  std::string acc;
  if (auto b = parsed->find("blocks"); b != parsed->end() && b->is_array()) {
    for (const auto& el : *b) {
      if (el.is_object()) {
        base::Json c = el;
        nvDropStamps(&c);
        acc += base::JsonEncode(nvSortedKeys(c));
      } else {
        // An element that isn't an object has no stamps to drop and is encoded as it stands.
        acc += base::JsonEncode(el);
      }
    }
  }
  if (auto s = parsed->find("schema"); s != parsed->end() && !s->is_null()) {
    // An empty schema object adds nothing, so {} and a missing schema compare equal.
    if (s->is_object() && !s->empty()) {
      base::Json c = *s;
      nvDropStamps(&c);
      acc += base::JsonEncode(nvSortedKeys(c));
    }
  }
  h.Update(base::AsBytes(acc));
  return h.HexFinal();
}

// Turns a title into one path element. Separators become underscores and trailing dots and spaces
// go, so neither "." nor ".." can come out: "a/b. " gives "a_b" and ".." gives "_".
std::string sanitizeFilename(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
      c = '_';
    }
  }
  const bool hadText = !out.empty();
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // An empty title stays empty, which lets callers put the item id in its place; a title stripped
  // down to nothing becomes "_" instead.
  if (out.empty() && hadText) return "_";
  return out;
}

// --- Page versions --------------------------------------------------------------

void NotionEndpoints::handleNotionPageVersions(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "GET")) return;
  const std::string rawID = r.Query("page_id");
  if (rawID.empty()) return writeError(w, 400, "bad_request", "page_id is required");
  auto sourceID = nv::RequiredSourceID(r);
  if (!sourceID) return writeError(w, 400, "bad_request", "source_id is required");
  if (!d_.sources) return writeError(w, 400, "bad_request", "source not found");
  auto src = d_.sources->GetByID(r.ctx, *sourceID);
  if (!src.ok() || !*src) return writeError(w, 400, "bad_request", "source not found");
  bool hasRepo = false;
  // One non-empty path is enough; a list holding just empty strings counts as no repository.
  for (const auto& p : (*src)->RepoPaths) hasRepo = hasRepo || !p.empty();
  if (!hasRepo) return writeError(w, 400, "bad_request", "no repo configured");
  if (!d_.snapshots) return writeError(w, 503, "not_available", "Snapshot service not available");
  snapshot::ListOptions opts;
  // Missing, unreadable and non-positive limits all end as 50: "abc" parses to nothing and becomes
  // 0, "-3" stays -3, and both are below 1. A negative offset becomes 0.
  opts.Limit = parseBase10(r.Query("limit")).value_or(0);
  if (opts.Limit < 1) opts.Limit = 50;
  opts.Offset = std::max<int64_t>(0, parseBase10(r.Query("offset")).value_or(0));
  auto page = d_.snapshots->List(r.ctx, *sourceID, opts);
  if (!page.ok()) return writeError(w, 500, "internal_error", page.error().message());
  // An id of another form names no file in any snapshot.
  const auto pageID = normalizeNotionPageID(rawID);
  base::Json versions = base::Json();  // null when no snapshot is listed
  std::string previous;
  // Kept apart from the fingerprint so that the first version with content has nothing to be
  // compared with and reads as unchanged.
  bool havePrevious = false;
  for (const auto& snap : page->Items) {
    base::Json v = base::Json::object();
    v["snapshot_time"] = snap.Timestamp;
    std::optional<std::string> content;
    if (pageID) {
      auto cands = findNotionPageFilePath(r.ctx, *sourceID, snap.Timestamp, *pageID);
      if (cands.ok()) {
        for (const auto& c : *cands) {
          auto data = readSnapshot(r.ctx, *sourceID, snap.Timestamp, c, std::chrono::seconds(5));
          // A candidate that is unreadable or empty gives way to the next one; the first with any
          // bytes is used.
          if (data && !data->empty()) {
            content = std::move(data);
            break;
          }
        }
      }
    }
    if (!content) {
      v["last_edited_time"] = "";
      v["has_content"] = false;
      v["changed"] = false;
      // A gap breaks the comparison, so the next version with content isn't marked changed. In
      // listed order, contents A, B, B give false, true, false, while A, none, B give false three
      // times.
      havePrevious = false;
    } else {
      const std::string fp = notionContentFingerprint(*content);
      // The time shown is the snapshot's creation time in local time, not a stamp read from the
      // page.
      v["last_edited_time"] = base::Time::FromUnixMicro(snap.CreatedAt).Local().FormatRFC3339();
      v["has_content"] = true;
      v["changed"] = havePrevious && fp != previous;
      previous = fp;
      havePrevious = true;
    }
    if (versions.is_null()) versions = base::Json::array();
    versions.push_back(std::move(v));
  }
  // Counts the versions in this answer, after limit and offset, and is 0 while the list is still
  // null.
  const size_t total = versions.is_array() ? versions.size() : 0;
  base::Json out = base::Json::object();
  out["versions"] = std::move(versions);
  out["total"] = total;
  writeJSON(w, 200, out);
}

// --- Subtree export ---------------------------------------------------------------

struct NotionEndpoints::exportJob {
  int64_t sourceID = 0;
  int64_t snapshotTime = 0;
  std::string format, ext, dest;
  // Both maps go to the Markdown renderer. They stay empty when the service can't build them, and
  // the export goes on without them.
  std::map<std::string, std::string> titles;
  std::map<std::string, notion::PathInfo> paths;
  // The item list the export walks; the page lookups of the walk read the
  // same list (the snapshot's, else the live cache), so it is indexed once.
  std::shared_ptr<notionItemIndex> index;
  // Base names given so far in each folder (relative path as key).
  std::map<std::string, std::set<std::string>> used;
};

namespace {

// Joins folder elements with slashes. An empty list gives "", which is the key of the destination
// itself in the table of used names.
std::string nvJoinRel(const std::vector<std::string>& elems) {
  std::string out;
  for (const auto& e : elems) out += (out.empty() ? "" : "/") + e;
  return out;
}

// Writes data as `name` in the folder `folder` beneath dest: a temporary
// file in that folder, renamed over the name. An existing link in the
// folder's path or in the name's place fails.
base::Status nvWriteBeneath(const std::string& dest, const std::vector<std::string>& folder, const std::string& name,
                            std::string_view data) {
  // The returned descriptor is owned here, so each way out below has to close it. The later calls
  // name files relative to it, which ties them to the folder that was opened even if its path
  // changes meanwhile.
  auto dirfd = platform::MkdirAllBeneath(dest, folder, 0755);
  if (!dirfd.ok()) return dirfd.error();
  struct stat st {};
  // A failed lookup is taken as a free name and falls through; real trouble then shows up when the
  // temporary file is created or renamed. A regular file may be replaced.
  if (::fstatat(*dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    ::close(*dirfd);
    return base::Errorf("write %s: not a regular file", name);
  }
  // The temporary file shares the folder with its target, so the rename stays on one file system
  // and readers see the old file or the complete new one. The random part keeps exports writing
  // the same name apart.
  const std::string tmp = "." + name + ".tmp-" + base::NewUUID().substr(0, 8);
  int fd = ::openat(*dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    ::close(*dirfd);
    return base::Errorf("create %s: %s", tmp, std::strerror(e));
  }
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write has stored nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A write may take fewer bytes than asked: with 10 bytes and a first write of 4, the next
    // round starts at byte 4.
    off += size_t(n);
  }
  // Closing can report a write error that was held back, so its result counts before the file gets
  // its final name.
  if (::close(fd) != 0) ok = false;
  if (!ok || ::renameat(*dirfd, tmp.c_str(), *dirfd, name.c_str()) != 0) {
    // Saved before the cleanup calls, which may set errno themselves.
    int e = errno;
    ::unlinkat(*dirfd, tmp.c_str(), 0);
    ::close(*dirfd);
    return base::Errorf("write %s: %s", name, std::strerror(e));
  }
  ::close(*dirfd);
  return base::Status();
}

}  // namespace

// Exports the children of n into folder, not n itself, and goes down into their children. Results
// are reported through the counters alone: a page that fails is counted and the walk continues
// with its sibling.
void NotionEndpoints::exportNode(const base::Context& parent, exportJob& job, const notionPageTreeNode& n,
                                 const std::vector<std::string>& folder, exportCounters& c) {
  // The time limit belongs to this one folder. Nested calls receive parent rather than ctx, so
  // each subfolder starts with its own 300 seconds instead of what its parent has left.
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(300));
  if (ctx.Done()) {
    cancel();
    return;
  }
  // The reference survives the recursion below, because inserting other folders into a std::map
  // doesn't move existing entries.
  auto& used = job.used[nvJoinRel(folder)];
  for (const auto& child : n.Children) {
    const auto& node = *child;
    // A workspace node is no folder of its own: its children land in the same folder and share its
    // table of used names.
    if (node.ObjectType == "workspace") {
      exportNode(parent, job, node, folder, c);
      continue;
    }
    c.processed++;
    if (c.total > 0 && c.processed % 10 == 0) {
      nv::Log().Info("notion export progress",
                     {{"processed", c.processed}, {"total", c.total}, {"exported", c.exported}, {"failed", c.failed}});
    }
    std::string baseName = sanitizeFilename(node.Title);
    // Untitled pages are named by their id.
    if (baseName.empty()) baseName = node.ID;
    // Siblings whose names sanitise alike keep a file each.
    if (used.count(baseName)) baseName += " " + node.ID;
    used.insert(baseName);
    // A page with children becomes a file and a folder side by side, such as Plan.md and Plan/.
    // The folder uses the final name, so children of a renamed sibling follow it.
    if (!node.Children.empty()) {
      std::vector<std::string> sub = folder;
      sub.push_back(baseName);
      auto fd = platform::MkdirAllBeneath(job.dest, sub, 0755);
      if (!fd.ok()) {
        nv::Log().Error("notion export: create sub dir failed",
                        {{"path", job.dest + "/" + nvJoinRel(sub)}, {"error", fd.error().message()}});
        // The whole subtree is skipped and counts as one failure; the page itself is still tried
        // below.
        c.failed++;
      } else {
        ::close(*fd);
        exportNode(parent, job, node, sub, c);
      }
    }
    std::optional<notion::NotionPageDataExport> page;
    auto cands = job.index->Candidates(node.ID);
    if (cands.ok()) {
      for (const auto& cand : *cands) {
        if (job.snapshotTime > 0) {
          // For each candidate the snapshot is asked first and the live copy second, before the
          // next candidate is tried. Snapshot data that doesn't parse as a page also falls back to
          // the live copy.
          if (auto data = readSnapshot(ctx, job.sourceID, job.snapshotTime, cand, std::chrono::seconds(10))) {
            page = nv::ParsePage(*data);
          }
        }
        if (!page) {
          if (auto data = readLive(job.sourceID, cand)) page = nv::ParsePage(*data);
        }
        if (page) break;
      }
    }
    if (!page) {
      c.failed++;
      continue;
    }
    std::string body;
    // The JSON text is both the json format's output and the input of the Markdown renderer; html
    // and pdf are in turn made from that Markdown.
    const std::string encoded = base::JsonEncode(notion::ToJson(*page));
    bool ok = true;
    if (job.format == "json") {
      body = encoded;
    } else {
      auto md = datasync::RenderPageDataToMarkdown(encoded, job.titles, job.paths);
      if (!md.ok()) {
        ok = false;
      } else if (job.format == "markdown") {
        body = std::move(*md);
      } else if (job.format == "html") {
        body = notionrender::RenderMarkdownToHTML(*md, node.Title);
      } else {
        auto pdf = notionrender::RenderMarkdownToPDF(*md, node.Title);
        if (pdf.ok()) {
          body.assign(pdf->begin(), pdf->end());
        } else {
          ok = false;
        }
      }
    }
    // A failed rendering skips the write, so no empty file is left for it.
    if (ok && nvWriteBeneath(job.dest, folder, baseName + job.ext, body).ok()) {
      c.exported++;
    } else {
      c.failed++;
    }
  }
  cancel();
}

void NotionEndpoints::handleNotionExport(http::ResponseWriter& w, http::Request& r) {
  auto body = postJSONBody(w, r);
  if (!body) return;
  // These readers turn an absent or null key into 0 or "". Values of a wrong type are rejected by
  // the loops below before the readers are called.
  auto num = [&](const char* k) -> int64_t {
    auto it = body->find(k);
    return it != body->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  auto text = [&](const char* k) -> std::string {
    auto it = body->find(k);
    return it != body->end() && it->is_string() ? it->get<std::string>() : "";
  };
  for (const char* k : {"source_id", "snapshot_time"}) {
    auto it = body->find(k);
    if (it != body->end() && !it->is_null() && !it->is_number_integer()) {
      return writeError(w, 400, "bad_request", "Invalid JSON body");
    }
  }
  for (const char* k : {"page_id", "format", "dest_path"}) {
    auto it = body->find(k);
    if (it != body->end() && !it->is_null() && !it->is_string()) {
      return writeError(w, 400, "bad_request", "Invalid JSON body");
    }
  }
  exportJob job;
  job.sourceID = num("source_id");
  job.snapshotTime = num("snapshot_time");
  const std::string pageID = text("page_id");
  job.format = text("format");
  job.dest = text("dest_path");
  if (job.sourceID == 0) return writeError(w, 400, "bad_request", "source_id is required");
  if (job.dest.empty()) return writeError(w, 400, "bad_request", "dest_path is required");
  if (auto v = restore::ValidateRestoreDestPath(job.dest); !v.ok()) {
    return writeError(w, 400, "bad_request", v.message());
  }
  // The default is set before the table lookup, so it passes through the same check as a given
  // format.
  if (job.format.empty()) job.format = "markdown";
  static const std::map<std::string, std::string> kExt = {
      {"json", ".json"}, {"markdown", ".md"}, {"html", ".html"}, {"pdf", ".pdf"}};
  auto ext = kExt.find(job.format);
  if (ext == kExt.end()) return writeError(w, 400, "bad_request", "format must be one of: json, markdown, html, pdf");
  job.ext = ext->second;
  if (!notionAvailable(w)) return;
  std::vector<notion::NotionItemExport> items;
  if (job.snapshotTime > 0) {
    if (!d_.sources) return writeError(w, 400, "bad_request", "source not found");
    auto src = d_.sources->GetByID(r.ctx, job.sourceID);
    if (!src.ok() || !*src) return writeError(w, 400, "bad_request", "source not found");
    items = snapshotItems(r.ctx, job.sourceID, job.snapshotTime, "parse notion items from snapshot failed",
                          "snapshot_time");
  }
  // Reached for a live export and also when the snapshot yields no items, in which case the live
  // item cache stands in.
  if (items.empty()) {
    auto data = nv::ReadBeneath(d_.notion->DataDir(), "notion-items-" + std::to_string(job.sourceID) + ".json");
    if (!data) return writeError(w, 404, "not_found", "no cached items found, run sync first");
    items = nv::ParseCachedItems(*data, job.sourceID);
  }
  if (items.empty()) return writeError(w, 404, "not_found", "no items to export");
  auto tree = buildNotionPageTree(items);
  job.index = std::make_shared<notionItemIndex>(items);
  const notionPageTreeNode* root = tree.get();
  if (!pageID.empty()) {
    // The result points into the tree, which therefore has to live until the walk has ended.
    root = findTreeNode(*tree, pageID);
    if (!root) return writeError(w, 400, "bad_request", "page not found");
  }
  if (auto maps = d_.notion->BuildTitlePathMaps(job.sourceID)) std::tie(job.titles, job.paths) = *maps;
  // Checked before anything is created, so a refused destination leaves no folders behind.
  if (isBlockedFsPath(job.dest)) {
    return writeError(w, 400, "invalid_dest_path",
                      "Destination must be an absolute path outside protected system directories");
  }
  std::error_code ec;
  std::filesystem::create_directories(job.dest, ec);
  // Creating a folder that already exists is no error, so the check for a directory is what
  // confirms that the path can be used.
  if (ec || !std::filesystem::is_directory(job.dest, ec)) {
    nv::Log().Error("notion export: create dest dir failed",
                    {{"path", job.dest}, {"error", ec ? ec.message() : "not a folder"}});
    return writeError(w, 500, "internal_error", "failed to create destination directory");
  }
  exportCounters c;
  c.total = countTreeNodes(*root);
  nv::Log().Info("notion export starting", {{"total_nodes", c.total}, {"format", job.format}, {"dest", job.dest}});
  exportNode(r.ctx, job, *root, {}, c);
  nv::Log().Info("notion export complete", {{"exported", c.exported}, {"failed", c.failed}, {"format", job.format}});
  base::Json out = base::Json::object();
  out["exported"] = c.exported;
  out["failed"] = c.failed;
  out["format"] = job.format;
  // Pages that failed don't change the status: the answer is 200 and the caller has to look at the
  // failed count.
  writeJSON(w, 200, out);
}

}  // namespace tarnel::api
