// Notion mounts: the file tree, the open handles, the mount manager and the
// mount endpoints (see notion_mount.h).
#include "pkg/api/notion/notion_mount.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include "pkg/api/notion/notion_internal.h"
#include "pkg/api/notionrender/render.h"
#include "pkg/api/request_helpers.h"
#include "pkg/base/bytes.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/mount/mount.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/infra/datasync/notion.h"

namespace tarnel::api {

using notion::NotionItemExport;
using notion::NotionPageDataExport;
using notion::PathInfo;
namespace nv = notionview;

namespace {

// Accepts just the 32-character lowercase hexadecimal form; an id with dashes or capitals isn't
// recognised, so a path element in that form is treated as an ordinary name.
bool nmIsItemID(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps empty elements: "" gives one empty element and "a//b" gives three. Joining the result with
// nmJoin therefore restores the exact input.
std::vector<std::string> nmSplit(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find('/', start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return out;
}

// The separator goes by position, not by whether the output is empty, so leading empty elements
// survive the round trip.
std::string nmJoin(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string nmLastElem(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// "path" with a leading "prefix/" replaced by "to/"; "prefix" itself becomes "to".
bool nmRebase(std::string& path, const std::string& from, const std::string& to) {
  if (path == from) {
    path = to;
    return true;
  }
  // The slash test keeps names that merely share a beginning apart. Moving "Work/Plan" to
  // "Work/Plan 7" turns "Work/Plan/Notes" into "Work/Plan 7/Notes" and leaves "Work/Planning"
  // alone.
  if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/') {
    path = to + path.substr(from.size());
    return true;
  }
  return false;
}

// Carries the platform's not-exist error as its cause, so a caller can recognise the kind of
// failure without reading the text.
base::Error nmNotFound(const char* op, const std::string& path) {
  return base::Error::WithCause(base::Format("%s %s: %s", op, path, platform::ErrFSNotExist.message()),
                                base::Error(platform::ErrFSNotExist));
}

// Converts a tree entry to the platform's form. A folder's size of 0 is exact, while a file's size
// is flagged as unknown unless the caller vouches for it, since files aren't rendered when the
// tree is built. The modes grant no write access.
platform::SnapshotFileInfo nmInfo(const notionFileInfo& e, bool sizeKnown) {
  platform::SnapshotFileInfo i;
  i.Name = e.name;
  i.Size = e.isDir ? 0 : e.size;
  i.SizeKnown = e.isDir || sizeKnown;
  i.ModTime = e.modTime;
  i.IsDir = e.isDir;
  i.Mode = e.isDir ? 0555 : 0444;
  return i;
}

}  // namespace

// --- Handles ----------------------------------------------------------------

notionMountFile::notionMountFile(std::function<platform::SnapshotFileInfo()> info, loadFn load,
                                 std::shared_ptr<const std::string> data)
    : info_(std::move(info)), load_(std::move(load)), data_(std::move(data)) {}

// Returns the file's bytes, loading them on first use. The lock is held during the load, so
// concurrent readers wait for one load instead of each starting their own. A failure isn't
// remembered, and the next call tries again.
base::Result<std::shared_ptr<const std::string>> notionMountFile::data() {
  std::lock_guard lock(mu_);
  if (data_) return data_;
  auto d = load_();
  if (!d.ok()) return d.error();
  data_ = *d;
  return data_;
}

platform::SnapshotFileInfo notionMountFile::Stat() const {
  // The callback runs before the lock is taken, so it can't deadlock on this handle's mutex.
  auto fi = info_();
  std::lock_guard lock(mu_);
  // Once the bytes are present their length replaces the listed size; Stat itself never triggers a
  // load.
  if (data_) {
    fi.Size = static_cast<int64_t>(data_->size());
    fi.SizeKnown = true;
  }
  return fi;
}

// Copies from a given offset without touching the handle's position. With 10 bytes, offset 8 and a
// buffer of 4, it returns 2. At or past the end it returns 0 without an error, and Read turns that
// into end of file.
base::Result<size_t> notionMountFile::ReadAt(const base::Context&, int64_t offset, std::span<uint8_t> buf) {
  if (offset < 0) return base::Error(platform::ErrFSInvalid);
  auto d = data();
  if (!d.ok()) return d.error();
  const auto& bytes = **d;
  // This test also guards the subtraction below, which would wrap around for an offset beyond the
  // size.
  if (offset >= static_cast<int64_t>(bytes.size())) return size_t(0);
  size_t n = std::min(buf.size(), bytes.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), bytes.data() + offset, n);
  return n;
}

base::Result<size_t> notionMountFile::Read(std::span<uint8_t> buf) {
  auto n = ReadAt(base::Context::Background(), pos_, buf);
  if (!n.ok()) return n.error();
  // An empty buffer reads 0 bytes anywhere in the file, so it isn't taken for the end.
  if (*n == 0 && !buf.empty()) return base::Error(platform::ErrFSEOF);
  pos_ += static_cast<int64_t>(*n);
  return *n;
}

// Moves the position relative to the start (0), the current position (1) or the end (2). In a file
// of 100 bytes, whence 2 with offset -10 gives 90, and -101 is refused with the old position kept.
// A position beyond the end is allowed; the next non-empty Read reports end of file there.
base::Result<int64_t> notionMountFile::Seek(int64_t offset, int whence) {
  int64_t from = 0;
  if (whence == 1) {
    from = pos_;
  } else if (whence == 2) {
    // The end is known just after rendering, so this case may load the file and can fail for that
    // reason.
    auto d = data();
    if (!d.ok()) return d.error();
    from = static_cast<int64_t>((*d)->size());
  } else if (whence != 0) {
    // Any other whence value ignores the offset and goes back to the start.
    offset = 0;
  }
  int64_t pos = 0;
  if (__builtin_add_overflow(from, offset, &pos) || pos < 0) return base::Error(platform::ErrFSInvalid);
  pos_ = pos;
  return pos;
}

base::Result<std::vector<platform::SnapshotFileInfo>> notionMountFile::Readdir(int) {
  return base::Error(platform::ErrFSInvalid);
}
// Writes get a permission error, while operations that don't fit the kind of handle get an
// invalid-operation error.
base::Result<size_t> notionMountFile::Write(std::span<const uint8_t>) { return base::Error(platform::ErrFSPermission); }
base::Status notionMountFile::Close() { return base::OkStatus(); }

notionMountDir::notionMountDir(platform::SnapshotFileInfo self, std::vector<platform::SnapshotFileInfo> entries)
    : self_(std::move(self)), entries_(std::move(entries)) {}

base::Result<size_t> notionMountDir::ReadAt(const base::Context&, int64_t, std::span<uint8_t>) {
  return base::Error(platform::ErrFSInvalid);
}
base::Result<size_t> notionMountDir::Read(std::span<uint8_t>) { return base::Error(platform::ErrFSInvalid); }
base::Result<int64_t> notionMountDir::Seek(int64_t, int) { return base::Error(platform::ErrFSInvalid); }
base::Result<size_t> notionMountDir::Write(std::span<const uint8_t>) { return base::Error(platform::ErrFSPermission); }

// Hands out the entries in portions and remembers where it stopped. Five entries read with a count
// of 2 come as 2, 2 and 1, then end of file. A count of 0 or less returns all that remain, and an
// exhausted listing then gives an empty list instead of an error.
base::Result<std::vector<platform::SnapshotFileInfo>> notionMountDir::Readdir(int count) {
  if (pos_ >= entries_.size()) {
    if (count > 0) return base::Error(platform::ErrFSEOF);
    return std::vector<platform::SnapshotFileInfo>{};
  }
  size_t n = count <= 0 ? entries_.size() - pos_ : std::min(entries_.size() - pos_, static_cast<size_t>(count));
  std::vector<platform::SnapshotFileInfo> out(entries_.begin() + static_cast<ptrdiff_t>(pos_),
                                              entries_.begin() + static_cast<ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

// --- Paths ------------------------------------------------------------------

std::string normalizeNotionPath(std::string_view path) {
  // Brings a name to the form of the tree's keys: "\Work\Plan.md" and "/Work/Plan.md/" both become
  // "Work/Plan.md", and a name of slashes alone becomes "", the root. Doubled slashes and ".."
  // inside the name stay; they are just looked up as they are.
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t a = p.find_first_not_of('/');
  if (a == std::string::npos) return "";
  size_t b = p.find_last_not_of('/');
  return p.substr(a, b - a + 1);
}

// Unknown formats fall to Markdown's extension, so each format yields some extension.
std::string notionMountExt(const std::string& format) {
  if (format == "pdf") return ".pdf";
  if (format == "html") return ".html";
  if (format == "json") return ".json";
  return ".md";
}

// Finds path elements that are still bare item ids because their titles aren't known. Each id is
// returned once, however many paths run through it, so the caller can fetch the missing titles in
// one request.
std::vector<std::string> collectUnknownIDsFromPaths(const std::map<std::string, PathInfo>& paths,
                                                    const std::map<std::string, std::string>& titles) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [id, p] : paths) {
    for (const auto* s : {&p.FilePath, &p.ChildDir}) {
      for (const auto& e : nmSplit(*s)) {
        // The insert comes before the title check, so an id that has a title is also looked at
        // just once.
        if (!nmIsItemID(e) || !seen.insert(e).second) continue;
        if (!titles.count(e)) out.push_back(e);
      }
    }
  }
  return out;
}

// --- Tree -------------------------------------------------------------------

notionMountFS::notionMountFS(Params p) : p_(std::move(p)) {}

// Replaces ids in paths by their cleaned titles, matching whole elements: with a title "Work" for
// an id, "<id>/Plan" becomes "Work/Plan", but an id inside a longer name stays. Two ids with one
// title may now share a path, which is why buildTree calls this before it assigns folders.
void notionMountFS::replaceIDPaths(std::map<std::string, PathInfo>& paths) const {
  std::map<std::string, std::string> repl;
  for (const auto& [id, title] : p_.titleMap) {
    if (!nmIsItemID(id)) continue;
    std::string name = sanitizeFilename(title);
    // A title that cleans to nothing leaves the id in the path, so no element becomes empty.
    if (!name.empty() && name != id) repl[id] = name;
  }
  nv::Log().Info("notion mount: replaceIDPaths", {{"replacements", static_cast<int64_t>(repl.size())}});
  if (repl.empty()) return;
  auto rewrite = [&](std::string& s) {
    auto parts = nmSplit(s);
    bool changed = false;
    for (auto& e : parts) {
      if (auto r = repl.find(e); r != repl.end()) {
        e = r->second;
        changed = true;
      }
    }
    if (changed) s = nmJoin(parts);
    return changed;
  };
  for (auto& [id, p] : paths) {
    rewrite(p.FilePath);
    rewrite(p.ChildDir);
  }
}

// Walks down from root and creates what is missing on the way. An empty dir splits into one empty
// element, which is skipped, so it returns root itself.
notionMountFS::dirNode* notionMountFS::ensureDir(dirNode& root, const std::string& dir) {
  dirNode* n = &root;
  for (const auto& e : nmSplit(dir)) {
    if (e.empty()) continue;
    // Looking up an unknown name inserts an empty pointer, filled on the next line.
    auto& child = n->children[e];
    if (!child) child = std::make_unique<dirNode>();
    n = child.get();
  }
  return n;
}

// Picks a file name that is free in the folder and records it in taken. Three items with stem
// "Plan" and id 7 would get "Plan.md", "Plan 7.md" and "Plan 7 (2).md".
std::string notionMountFS::uniqueName(std::set<std::string>& taken, const std::string& stem, const std::string& ext,
                                      const std::string& id) const {
  std::string name = stem + ext;
  if (taken.insert(name).second) return name;
  name = stem + " " + id + ext;
  for (int n = 2; !taken.insert(name).second; ++n) name = base::Format("%s %s (%d)%s", stem, id, n, ext);
  return name;
}

// Builds all lookup tables of the mount in one pass: paths from the items, a folder per owner,
// then files and listings. It takes no lock, so it has to finish before the tree is shared with
// readers; buildFS calls it on the new tree before returning it.
void notionMountFS::buildTree() {
  builtAt_ = base::Now();
  index_ = std::make_shared<notionItemIndex>(p_.items);
  const std::string ext = notionMountExt(p_.format);
  auto paths = datasync::BuildPathMap(p_.items);
  // Titles have to be in place first, because folder clashes are settled on the final names.
  replaceIDPaths(paths);

  // Every item that owns a folder (a database, or a page with children) gets
  // a folder of its own: a later owner of a folder already taken gets
  // "<name> <id>", and its descendants move with it.
  std::map<std::string, std::vector<std::string>> kids;  // parent id -> child ids
  std::map<std::string, const NotionItemExport*> byID;
  for (const auto& it : p_.items) {
    // Items without a path take no part in the folder assignment, and are skipped again when files
    // are made.
    if (!paths.count(it.ID)) continue;
    byID[it.ID] = &it;
    if (it.ParentType != "workspace" && !it.ParentID.empty()) kids[it.ParentID].push_back(it.ID);
  }
  // Counts the known ancestors of an item: for C in B in A the depths are 2, 1 and 0. An unknown
  // parent ends the climb, and the set of seen ids ends it when parents form a circle.
  auto depthOf = [&](const std::string& id) {
    int d = 0;
    std::set<std::string> seen{id};
    for (auto at = byID.find(id); at != byID.end();) {
      const auto& parent = at->second->ParentID;
      if (at->second->ParentType == "workspace" || parent.empty() || !seen.insert(parent).second) break;
      at = byID.find(parent);
      if (at != byID.end()) ++d;
    }
    return d;
  };
  std::vector<std::pair<int, size_t>> order;
  for (size_t i = 0; i < p_.items.size(); ++i) {
    if (byID.count(p_.items[i].ID)) order.emplace_back(depthOf(p_.items[i].ID), i);
  }
  // Parents come before their children, so a moved folder has already changed its descendants'
  // paths when they claim theirs. The stable sort keeps the items' own order within a depth, which
  // decides who keeps the plain name.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::string> folderOwner;  // child dir -> owning id
  std::set<std::string> claimedIDs;
  for (const auto& [depth, i] : order) {
    const auto& it = p_.items[i];
    auto& pi = paths[it.ID];
    const bool ownsFolder = it.IsDatabase() || pi.HasChildren;
    // An id that occurs twice in the list claims a folder once; otherwise its second entry could
    // move paths again.
    if (!ownsFolder || !claimedIDs.insert(it.ID).second) continue;
    auto owner = folderOwner.find(pi.ChildDir);
    if (owner == folderOwner.end() || owner->second == it.ID) {
      folderOwner[pi.ChildDir] = it.ID;
      continue;
    }
    std::string moved = pi.ChildDir + " " + it.ID;
    // The numbered form is needed when the name with the id is itself already owned.
    for (int n = 2; folderOwner.count(moved); ++n) moved = base::Format("%s %s (%d)", pi.ChildDir, it.ID, n);
    // Copied before ChildDir changes, since the descendants still carry the old prefix and are
    // matched against it.
    const std::string from = pi.ChildDir;
    pi.ChildDir = moved;
    folderOwner[moved] = it.ID;
    // Descendants by their parent chain, not by path: the other owner's
    // items share the old prefix.
    std::set<std::string> seen{it.ID};
    std::deque<std::string> queue(kids[it.ID].begin(), kids[it.ID].end());
    while (!queue.empty()) {
      std::string id = queue.front();
      queue.pop_front();
      // Stops a circle of parents from running forever and keeps the owner's own paths out: its
      // file stays where it was, and just what lies below it moves.
      if (!seen.insert(id).second) continue;
      // The child lists hold just ids that have a path, so this lookup creates no empty entry.
      auto& cp = paths[id];
      nmRebase(cp.FilePath, from, moved);
      nmRebase(cp.ChildDir, from, moved);
      for (const auto& k : kids[id]) queue.push_back(k);
    }
  }
  // Kept with the final folder names because the Markdown renderer receives this map when a file
  // is opened.
  pathMap_ = paths;

  const std::string& scope = p_.scopePath;
  // The slash keeps a scope "Work" from also taking in "Workshop/Notes".
  auto under = [&](const std::string& s) { return s == scope || s.starts_with(scope + "/"); };
  dirNode root;
  std::map<std::string, std::set<std::string>> taken;  // folder -> file names
  std::set<std::string> skipped;
  for (const auto& it : p_.items) {
    auto pit = pathMap_.find(it.ID);
    if (pit == pathMap_.end()) continue;
    const PathInfo& pi = pit->second;
    // A first, coarse filter; the branches below drop what touches the scope but has no file
    // inside it.
    if (!scope.empty() && !under(pi.FilePath) && !under(pi.ChildDir)) continue;
    std::string folder, stem;
    if (it.IsDatabase()) {
      // A database's file lies inside its own folder, as in Tasks/Tasks.md, while a page's file
      // lies beside the folder of its children.
      folder = pi.ChildDir;
      if (!scope.empty()) {
        if (folder == scope) {
          // The scope becomes the root of the mount, so a database that is the scope puts its file
          // at the top level.
          folder.clear();
        } else if (folder.starts_with(scope + "/")) {
          folder = folder.substr(scope.size() + 1);
        } else {
          continue;
        }
      }
      stem = sanitizeFilename(it.Title);
      if (stem.empty()) stem = it.ID;
    } else {
      std::string rel = pi.FilePath;
      if (!scope.empty()) {
        // Just pages below the scope are kept; a page whose path is the scope itself gets no file.
        // With scope "Work", the path "Work/Plan/Notes" becomes folder "Plan" and stem "Notes".
        if (!rel.starts_with(scope + "/")) continue;
        rel = rel.substr(scope.size() + 1);
      }
      auto slash = rel.rfind('/');
      folder = slash == std::string::npos ? "" : rel.substr(0, slash);
      stem = slash == std::string::npos ? rel : rel.substr(slash + 1);
    }
    const std::string check = folder.empty() ? stem + ext : folder + "/" + stem + ext;
    if (!nv::CheckedRel(check)) {
      // A path that would leave the mount or cannot be named: logged once.
      if (skipped.insert(it.ID).second) {
        nv::Log().Warn("notion mount: item skipped, its path is not a plain relative path",
                       {{"id", it.ID}, {"path", check}});
      }
      continue;
    }
    // The name is taken after the path check, so a skipped item reserves nothing in the folder.
    const std::string name = uniqueName(taken[folder], stem, ext, it.ID);
    const std::string path = folder.empty() ? name : folder + "/" + name;
    // The size stays 0 and is reported as unknown, since the content is rendered on opening.
    notionFileInfo fi{name, 0, false, it.LastEditedTime};
    ensureDir(root, folder)->files.push_back(fi);
    // Both maps are filled under the same key. resolveFile relies on it: it looks in the first and
    // then reads the second without a check.
    fileCache_[path] = fi;
    pathToItem_[path] = it;
  }
  buildDirCache(root, "");
}

// Turns the temporary tree into flat listings keyed by path, with "" for the root. Each visited
// folder enters both tables, so isDir and listing agree, and an empty mount still has a root that
// can be listed.
void notionMountFS::buildDirCache(const dirNode& node, const std::string& path) {
  std::vector<notionFileInfo> list;
  for (const auto& [name, child] : node.children) {
    list.push_back({name, 0, true, builtAt_});
    buildDirCache(*child, path.empty() ? name : path + "/" + name);
  }
  for (const auto& f : node.files) list.push_back(f);
  // Folders come first, then names in byte order, so a listing doesn't depend on the order of the
  // items.
  std::stable_sort(list.begin(), list.end(), [](const notionFileInfo& a, const notionFileInfo& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.name < b.name;
  });
  dirCache_[path] = std::move(list);
  loadedDirs_.insert(path);
}

// Reads the stored page of an item. Each candidate path is tried in the snapshot and then in the
// live data before the next one, and content that doesn't parse as a page counts as absent. A
// mount of a snapshot can therefore serve a live page where the snapshot has none.
base::Result<NotionPageDataExport> notionMountFS::loadPageData(const base::Context& ctx,
                                                               const NotionItemExport& item) const {
  auto cands = index_->Candidates(item.ID);
  if (!cands.ok() || cands->empty()) return nmNotFound("open", item.ID);
  const std::string live = p_.dataDir + "/virtual/" + std::to_string(p_.sourceID);
  for (const auto& cand : *cands) {
    // Candidates come from stored item data, so each is checked before it is used as a path.
    if (!nv::CheckedRel(cand)) continue;
    if (p_.snapshotTime > 0 && p_.snapshots) {
      // The 30 seconds apply to each candidate, within whatever limit the caller's context has.
      auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
      auto data = p_.snapshots->ReadFileContentBySource(c, p_.sourceID, p_.snapshotTime, cand);
      cancel();
      if (data.ok()) {
        if (auto page = nv::ParsePage(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
          return std::move(*page);
        }
      }
    }
    if (auto data = nv::ReadBeneath(live, cand)) {
      if (auto page = nv::ParsePage(*data)) return std::move(*page);
    }
  }
  return nmNotFound("open", "page_data");
}

// Renders the file at path from its stored page. Nothing is cached here, so each call reads and
// renders again; the opened handle is what keeps the bytes.
base::Result<std::string> notionMountFS::resolveFile(const base::Context& ctx, const std::string& path) const {
  NotionItemExport item;
  std::string name;
  {
    // The lock covers just the copying of the two entries. Loading and rendering can be slow and
    // work on the copies.
    std::shared_lock lock(mu_);
    auto f = fileCache_.find(path);
    if (f == fileCache_.end()) return nmNotFound("open", path);
    name = f->second.name;
    item = pathToItem_.at(path);
  }
  std::string ext;
  // The output format follows the last extension of the file's name: "v1.2 notes.md" gives ".md".
  // The names were built with the mount's extension at the end, so dots in a title don't matter.
  if (auto dot = name.rfind('.'); dot != std::string::npos) ext = name.substr(dot);
  auto page = loadPageData(ctx, item);
  if (!page.ok()) return page.error();
  const std::string encoded = base::JsonEncode(notion::ToJson(*page));
  // JSON is returned before any rendering, so it can't fail on Markdown.
  if (ext == ".json") return encoded;
  auto md = datasync::RenderPageDataToMarkdown(encoded, p_.titleMap, pathMap_);
  if (!md.ok()) return md.error();
  // The page endpoint's title rule, so both give the same bytes.
  const std::string title = page->Item.Title.empty() ? "Untitled" : page->Item.Title;
  if (ext == ".pdf") {
    auto pdf = notionrender::RenderMarkdownToPDF(*md, title);
    if (!pdf.ok()) return pdf.error();
    return std::string(pdf->begin(), pdf->end());
  }
  if (ext == ".html") return notionrender::RenderMarkdownToHTML(*md, title);
  return std::move(*md);
}

// Returns copies in sorted path order, so the caller can work through them without holding the
// lock.
std::vector<std::string> notionMountFS::filePaths() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(fileCache_.size());
  for (const auto& [p, f] : fileCache_) out.push_back(p);
  return out;
}

std::optional<notionFileInfo> notionMountFS::fileEntry(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto f = fileCache_.find(path);
  if (f == fileCache_.end()) return std::nullopt;
  return f->second;
}

bool notionMountFS::isDir(const std::string& path) const {
  std::shared_lock lock(mu_);
  return loadedDirs_.count(path) > 0;
}

// Nothing means there is no such folder; an existing folder without entries gives an empty list.
std::optional<std::vector<notionFileInfo>> notionMountFS::listing(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto d = dirCache_.find(path);
  if (d == dirCache_.end()) return std::nullopt;
  return d->second;
}

platform::SnapshotFileInfo notionMountFS::dirInfo(const std::string& path) const {
  platform::SnapshotFileInfo i;
  // The root has no last element to show, so it is named "/".
  i.Name = path.empty() ? "/" : nmLastElem(path);
  i.IsDir = true;
  i.Mode = 0555;
  i.ModTime = base::Now();
  return i;
}

base::Result<platform::SnapshotFileInfo> notionMountFS::Stat(const base::Context&, std::string_view name) {
  const std::string path = normalizeNotionPath(name);
  // Folders are looked up before files, here as in Open, and the root always counts as a folder.
  if (path.empty() || isDir(path)) return dirInfo(path);
  if (auto f = fileEntry(path)) return nmInfo(*f, false);
  nv::Log().Info("notion webdav stat not found", {{"name", std::string(name)}});
  return nmNotFound("stat", path);
}

base::Result<std::vector<platform::SnapshotFileInfo>> notionMountFS::ReadDir(const base::Context&,
                                                                             std::string_view name) {
  const std::string path = normalizeNotionPath(name);
  auto list = listing(path);
  if (!list) {
    // A file that is asked for as a folder gets an invalid-operation error, distinct from a name
    // that doesn't exist.
    if (fileEntry(path)) return base::Error(platform::ErrFSInvalid);
    return nmNotFound("readdir", path);
  }
  std::vector<platform::SnapshotFileInfo> out;
  out.reserve(list->size());
  for (const auto& e : *list) out.push_back(nmInfo(e, false));
  return out;
}

// Opens a folder with a copy of its listing or a file with its complete bytes. Reading and
// rendering happen here, so their errors appear on opening and not in the middle of a read.
base::Result<std::shared_ptr<platform::SnapshotFile>> notionMountFS::Open(const base::Context& ctx,
                                                                          std::string_view name) {
  const std::string path = normalizeNotionPath(name);
  if (path.empty() || isDir(path)) {
    auto entries = ReadDir(ctx, path);
    if (!entries.ok()) return entries.error();
    return std::shared_ptr<platform::SnapshotFile>(std::make_shared<notionMountDir>(dirInfo(path), *entries));
  }
  auto f = fileEntry(path);
  if (!f) return nmNotFound("open", path);
  auto data = resolveFile(ctx, path);
  if (!data.ok()) return data.error();
  // The handle shares ownership of these bytes, so it stays usable however the tree is used or
  // released later.
  auto held = std::make_shared<const std::string>(std::move(*data));
  notionFileInfo e = *f;
  // The handle receives the bytes ready, and its first Stat already reports the true size although
  // the entry says unknown.
  return std::shared_ptr<platform::SnapshotFile>(std::make_shared<notionMountFile>(
      [e] { return nmInfo(e, false); }, [held]() -> base::Result<std::shared_ptr<const std::string>> { return held; },
      held));
}

// The tree is read-only, so creating, removing and renaming are refused whatever the name.
base::Status notionMountFS::Mkdir(const base::Context&, std::string_view) {
  return base::Error(platform::ErrFSPermission);
}
base::Status notionMountFS::RemoveAll(const base::Context&, std::string_view) {
  return base::Error(platform::ErrFSPermission);
}
base::Status notionMountFS::Rename(const base::Context&, std::string_view, std::string_view) {
  return base::Error(platform::ErrFSPermission);
}

// --- Manager ----------------------------------------------------------------

namespace {

// A WebDAV mount's address without its credential, for log lines.
std::string nmLoggableAddr(int port) { return base::Format("127.0.0.1:%d", port); }

}  // namespace

base::Json ToJson(const notionMountEntry& e) {
  base::Json j = base::Json::object();
  j["source_id"] = e.SourceID;
  j["snapshot_time"] = e.SnapshotTime;
  j["scope_path"] = e.ScopePath;
  j["format"] = e.Format;
  j["drive_letter"] = e.DriveLetter;
  j["mount_point"] = e.MountPoint;
  j["mount_type"] = e.MountType;
  j["port"] = e.Port;
  j["mounted_at"] = e.MountedAt;
  j["timeout_at"] = e.TimeoutAt;
  return j;
}

// The format isn't part of the key, so one source, snapshot and scope have at most one mount, in
// one format. The scope comes last, after two numbers, so colons in it can't make two keys alike.
std::string notionMountManager::mountKey(int64_t sourceID, int64_t snapshotTime, const std::string& scopePath) {
  return base::Format("%d:%d:%s", sourceID, snapshotTime, scopePath);
}

notionMountManager::notionMountManager(NotionMountDeps deps) : d_(std::move(deps)) {
  // Set before the loop starts, because the loop reads the clock through this pointer.
  if (!d_.clock) d_.clock = base::SystemClock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopLoop_ = cancel;
  // The loop holds a bare pointer to this manager, so the manager mustn't go away before Close has
  // waited for it.
  loop_.Go(ctx, [this](const base::Context& c) {
    base::RunLoop(c, *d_.clock, std::chrono::seconds(60), std::chrono::seconds(60),
                  [this](const base::Context&) { cleanupOnce(); });
  });
}

notionMountManager::~notionMountManager() { Close(); }

void notionMountManager::Close() {
  // The loop is ended first, so that no cleanup runs alongside the teardown below. A repeated
  // call, such as the destructor's after an explicit Close, skips this and finds an empty table.
  std::call_once(stopOnce_, [this] {
    stopLoop_();
    loop_.Wait();
  });
  std::map<std::string, std::unique_ptr<held>> all;
  {
    std::lock_guard lock(mu_);
    // The entries leave the table under the lock and are torn down without it, so slow unmounts
    // don't block other calls.
    all.swap(mounts_);
  }
  for (auto& [key, h] : all) {
    teardown(*h, true);
    nv::Log().Info("notion mount removed at close", {{"key", key}, {"type", h->entry.MountType}});
  }
}

// Tells whether a mount still answers; the caller holds mu_. A FUSE mount is checked by its folder
// and a WebDAV mount by its port and password. If the check isn't configured, the mount counts as
// dead.
bool notionMountManager::aliveLocked(const held& h) const {
  if (h.entry.isFUSE()) return h.fuse && d_.fuseAlive && d_.fuseAlive(h.entry.MountPoint);
  return h.server && h.entry.Port > 0 && d_.probe && d_.probe(h.entry.Port, h.password);
}

// Ends a mount in dependency order: first the kernel mount or server that serves the file layer,
// then the layer, then the drive slot. Callers take the entry out of the table or hold mu_, so
// nobody else uses it meanwhile.
void notionMountManager::teardown(held& h, bool bounded) {
  if (h.fuse) {
    h.fuse->unmount();
    h.fuse.reset();
  }
  if (h.server) {
    if (bounded) {
      h.server->Stop();
    } else {
      h.server->StopUnbounded();
    }
    h.server.reset();
  }
  // Destroyed once nothing serves from it any more.
  if (h.fs) h.fs->Destroy();
  // Given back last, so that a new mount can't claim the folder while the old one still occupies
  // it. WebDAV mounts have no drive letter and skip this.
  if (h.entry.isFUSE() && !h.entry.DriveLetter.empty() && d_.slots) d_.slots->Release(h.entry.DriveLetter);
}

// Gathers items and titles and returns a finished tree. It uses d_.notion without a check; Mount
// makes sure that it is set.
base::Result<std::shared_ptr<notionMountFS>> notionMountManager::buildFS(const base::Context& ctx, int64_t sourceID,
                                                                         int64_t snapshotTime,
                                                                         const std::string& scopePath,
                                                                         const std::string& format) {
  std::vector<NotionItemExport> items;
  if (snapshotTime > 0) {
    items = nv::SnapshotItems(d_.snapshots.get(), ctx, sourceID, snapshotTime,
                              "parse notion items from snapshot failed", "snapshot_time");
  }
  // A snapshot without usable items falls back to the live item cache; a mount with snapshot time
  // 0 starts here.
  if (items.empty()) {
    const std::string name = "notion-items-" + std::to_string(sourceID) + ".json";
    auto data = nv::ReadBeneath(d_.notion->DataDir(), name);
    if (!data) {
      // The not-exist error stays in the chain of causes, so the caller can still tell a missing
      // cache from other failures.
      return base::Errorf("no cached items found: %w",
                          base::Error::WithCause("read " + name + ": " + std::string(platform::ErrFSNotExist.message()),
                                                 base::Error(platform::ErrFSNotExist)));
    }
    items = nv::ParseCachedItems(*data, sourceID);
  }
  if (items.empty()) return base::Error("no items to mount");

  std::map<std::string, std::string> titles;
  std::map<std::string, PathInfo> paths;
  // Without these maps the titles are empty, and folders whose titles aren't known keep their ids
  // as names.
  if (auto maps = d_.notion->BuildTitlePathMaps(sourceID)) std::tie(titles, paths) = *maps;
  auto unknown = collectUnknownIDsFromPaths(paths, titles);
  base::Json idList = base::Json::array();
  for (const auto& id : unknown) idList.push_back(id);
  nv::Log().Info("notion mount: collected unknown IDs from paths",
                 {{"count", static_cast<int64_t>(unknown.size())}, {"ids", base::JsonEncode(idList)}});
  // The request is made just when titles are missing, and waits at most 10 seconds. If it brings
  // nothing, the mount still goes ahead with ids in the paths.
  if (!unknown.empty()) {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
    auto fetched = d_.notion->FetchParentTitles(c, sourceID, unknown);
    cancel();
    const int64_t count = fetched ? static_cast<int64_t>(fetched->size()) : 0;
    nv::Log().Info("notion mount: fetched parent titles", {{"count", count}});
    if (fetched) {
      for (const auto& [id, title] : *fetched) {
        // This has to happen before the tree is built, since buildTree reads the titles once to
        // replace ids in paths.
        titles[id] = title;
        nv::Log().Info("notion mount: ID→title", {{"id", id}, {"title", title}});
      }
    }
  }
  notionMountFS::Params p;
  p.sourceID = sourceID;
  p.snapshotTime = snapshotTime;
  p.scopePath = scopePath;
  p.format = format;
  p.items = std::move(items);
  p.titleMap = std::move(titles);
  p.dataDir = d_.notion->DataDir();
  p.snapshots = d_.snapshots;
  auto tree = std::make_shared<notionMountFS>(std::move(p));
  tree->buildTree();
  return tree;
}

// Mounts through FUSE in a claimed drive slot; the caller holds mu_. On failure both the slot and
// the started layer are given up again and nothing enters the table, so the caller can go on to
// WebDAV.
base::Result<notionMountEntry> notionMountManager::tryFUSEMountLocked(std::shared_ptr<notionFuseFS> fs,
                                                                      const std::string& key,
                                                                      const notionMountEntry& base, bool openExplorer) {
  auto slot = d_.slots->Claim();
  if (!slot.ok()) return base::Errorf("no available drive letter: %w", slot.error());
  fs->start();
  auto mounted = d_.fuseMount(fs, slot->Folder);
  if (!mounted.ok()) {
    // The layer of a failed mount ends at once: its pre-cache stops.
    fs->unmount();
    d_.slots->Release(slot->Name);
    return base::Errorf("mount FUSE: %w", mounted.error());
  }
  auto h = std::make_unique<held>();
  h->entry = base;
  h->entry.DriveLetter = slot->Name;
  h->entry.MountPoint = slot->Folder;
  h->entry.MountType = "fuse";
  h->entry.Port = 0;
  h->entry.MountedAt = d_.clock->Now().UnixMicro();
  h->fuse = std::move(*mounted);
  h->fs = std::move(fs);
  // Copied before the entry moves into the table, because h is empty afterwards and the log and
  // the result still need it.
  notionMountEntry out = h->entry;
  mounts_[key] = std::move(h);
  if (openExplorer && d_.openExplorer) d_.openExplorer(out.MountPoint);
  nv::Log().Info("notion FUSE mount created", {{"source_id", out.SourceID},
                                               {"snapshot", out.SnapshotTime},
                                               {"scope", out.ScopePath},
                                               {"format", out.Format},
                                               {"mount_point", out.MountPoint}});
  return out;
}

// Serves the tree over a WebDAV server on the loopback address; the caller holds mu_. Each mount
// gets a password of its own, which is part of the mount point so that a client can connect with
// that address alone.
base::Result<notionMountEntry> notionMountManager::mountWebDAVLocked(std::shared_ptr<notionFuseFS> fs,
                                                                     const std::string& key,
                                                                     const notionMountEntry& base) {
  if (!d_.loopback) return base::Error("mount notion snapshot: loopback WebDAV server absent");
  auto secret = base::RandomBytes(32);
  if (!secret.ok()) return base::Errorf("mount notion snapshot: credential: %w", secret.error());
  // The 32 random bytes become 43 characters without padding. The URL alphabet has no slash or
  // plus sign, so the text can stand in the address unescaped.
  const std::string password = base::Base64Encode(*secret, base::Base64Kind::RawURL);
  // Request logging is the factory's own.
  auto server = d_.loopback->Start(fs, password, nullptr);
  if (!server.ok()) return base::Errorf("find port: %w", server.error());
  // Started after the server is up, so a failed server start leaves no running layer to stop.
  fs->start();
  auto h = std::make_unique<held>();
  h->entry = base;
  h->entry.Port = (*server)->Port();
  h->entry.MountPoint = base::Format("http://tarnel:%s@127.0.0.1:%d/", password, h->entry.Port);
  h->entry.MountType = "webdav";
  h->entry.MountedAt = d_.clock->Now().UnixMicro();
  // Kept beside the address because the liveness probe has to log in too.
  h->password = password;
  h->server = std::move(*server);
  h->fs = std::move(fs);
  notionMountEntry out = h->entry;
  mounts_[key] = std::move(h);
  nv::Log().Info("notion WebDAV mount created", {{"source_id", out.SourceID},
                                                 {"snapshot", out.SnapshotTime},
                                                 {"scope", out.ScopePath},
                                                 {"format", out.Format},
                                                 {"mount_point", nmLoggableAddr(out.Port)},
                                                 {"port", out.Port}});
  return out;
}

// Returns the existing mount of this key if it still answers, otherwise builds a new one. The lock
// is held throughout, so two requests for the same key can't both mount; other calls on the table
// wait until the tree is built and mounted.
base::Result<notionMountEntry> notionMountManager::Mount(const base::Context& ctx, int64_t sourceID,
                                                         int64_t snapshotTime, const std::string& scopePath,
                                                         const std::string& format, bool openExplorer) {
  std::lock_guard lock(mu_);
  const std::string key = mountKey(sourceID, snapshotTime, scopePath);
  if (auto it = mounts_.find(key); it != mounts_.end()) {
    // A live mount is returned as it is, with the format it was made with, even if this request
    // names another one.
    if (aliveLocked(*it->second)) return it->second->entry;
    const auto& e = it->second->entry;
    nv::Log().Warn("notion mount stale, cleaning up before remount",
                   {{"key", key}, {"mount_point", e.isFUSE() ? e.MountPoint : nmLoggableAddr(e.Port)}});
    // Taken out of the table before teardown, so a failure further down leaves no dead entry
    // behind.
    auto gone = std::move(it->second);
    mounts_.erase(it);
    teardown(*gone, true);
  }
  // Checked after the lookup, so a live mount is still returned when the service is absent.
  if (!d_.notion) return base::Error("notion service not available");
  auto tree = buildFS(ctx, sourceID, snapshotTime, scopePath, format);
  if (!tree.ok()) return tree.error();
  notionMountEntry base;
  base.SourceID = sourceID;
  base.SnapshotTime = snapshotTime;
  base.ScopePath = scopePath;
  base.Format = format;
  // FUSE needs all of these hooks; if one is unset or reports no support, WebDAV is used straight
  // away.
  if (d_.slots && d_.fuseMount && d_.fuseAvailable && d_.fuseAvailable()) {
    auto r = tryFUSEMountLocked(std::make_shared<notionFuseFS>(*tree, d_.limits), key, base, openExplorer);
    if (r.ok()) return r;
    nv::Log().Info("notion FUSE mount failed, falling back to WebDAV", {{"error", r.error().message()}});
  }
  // A fresh layer is made over the same tree, because the one from a failed FUSE attempt has
  // already been shut down.
  return mountWebDAVLocked(std::make_shared<notionFuseFS>(*tree, d_.limits, notionFuseFS::listedSizes::rendered), key,
                           base);
}

// Removes the mount of this key. An unknown key is silently accepted, so repeating the call does
// no harm.
void notionMountManager::Unmount(const base::Context&, int64_t sourceID, int64_t snapshotTime,
                                 const std::string& scopePath) {
  std::unique_ptr<held> h;
  {
    std::lock_guard lock(mu_);
    auto it = mounts_.find(mountKey(sourceID, snapshotTime, scopePath));
    if (it == mounts_.end()) return;
    h = std::move(it->second);
    // After this the key is free, and the teardown below runs without holding up other mounts.
    mounts_.erase(it);
  }
  teardown(*h, true);
  const auto& e = h->entry;
  nv::Log().Info("notion mount removed", {{"source_id", e.SourceID},
                                          {"snapshot", e.SnapshotTime},
                                          {"scope", e.ScopePath},
                                          {"mount_point", e.isFUSE() ? e.MountPoint : nmLoggableAddr(e.Port)},
                                          {"type", e.MountType}});
}

std::vector<notionMountEntry> notionMountManager::ListMounts() const {
  std::lock_guard lock(mu_);
  std::vector<notionMountEntry> out;
  // Copies go out in the order of the key texts, not of the numbers: source 10 comes before source
  // 2.
  for (const auto& [k, h] : mounts_) out.push_back(h->entry);
  return out;
}

std::optional<notionMountEntry> notionMountManager::FindMount(int64_t sourceID, int64_t snapshotTime,
                                                              const std::string& scopePath) const {
  std::lock_guard lock(mu_);
  auto it = mounts_.find(mountKey(sourceID, snapshotTime, scopePath));
  if (it == mounts_.end()) return std::nullopt;
  return it->second->entry;
}

// Drops mounts that have died, in two passes. The first collects dead FUSE mounts and servers
// without a port under the lock and tears them down after releasing it. The second probes the
// remaining servers and tears dead ones down with the lock held.
void notionMountManager::cleanupOnce() {
  std::vector<std::unique_ptr<held>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = mounts_.begin(); it != mounts_.end();) {
      const auto& e = it->second->entry;
      const char* why = nullptr;
      if (e.isFUSE() && !aliveLocked(*it->second)) why = "notion FUSE mount dead, cleaning up";
      if (!e.isFUSE() && e.Port == 0) why = "notion mount server has no port, cleaning up";
      if (why == nullptr) {
        ++it;
        continue;
      }
      nv::Log().Warn(why, {{"source_id", e.SourceID}, {"mount_point", e.isFUSE() ? e.MountPoint : ""}});
      dropped.push_back(std::move(it->second));
      // The entry has moved to the dropped list, so erasing removes just the empty slot and yields
      // the next position.
      it = mounts_.erase(it);
    }
  }
  for (auto& h : dropped) teardown(*h, true);
  // The lock was free in between and the table may have changed, so the second pass starts again
  // from the beginning.
  std::lock_guard lock(mu_);
  for (auto it = mounts_.begin(); it != mounts_.end();) {
    const auto& e = it->second->entry;
    // FUSE mounts were dealt with in the first pass, and the port test comes before the probe, so
    // just servers with a port are contacted.
    if (e.isFUSE() || e.Port <= 0 || aliveLocked(*it->second)) {
      ++it;
      continue;
    }
    nv::Log().Warn("notion mount server dead, cleaning up",
                   {{"source_id", e.SourceID}, {"mount_point", nmLoggableAddr(e.Port)}});
    // Teardown comes before the erase here, because the table still owns the entry.
    teardown(*it->second, true);
    it = mounts_.erase(it);
  }
}

// --- Endpoints --------------------------------------------------------------

namespace {

// One key of a mount body: absent or null leaves *out alone; another type
// than the one asked is a body that cannot be decoded.
bool nmBodyInt(const base::Json& body, const char* key, int64_t* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
  *out = it->get<int64_t>();
  return true;
}

bool nmBodyText(const base::Json& body, const char* key, std::string* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The zero values double as "not given": Mount's handler rejects a source id of 0 and replaces an
// empty format by the default.
struct nmMountRequest {
  int64_t sourceID = 0;
  int64_t snapshotTime = 0;
  std::string scopePath;
  std::string format;
};

// The body of a mount or unmount request; nothing (answered) when it is
// not POST or cannot be decoded.
std::optional<nmMountRequest> nmReadMountBody(http::ResponseWriter& w, http::Request& r, bool withFormat) {
  auto body = postJSONBody(w, r);
  if (!body) return std::nullopt;
  nmMountRequest m;
  // Checking stops at the first bad key. An unmount body isn't checked for a format at all, so one
  // sent along is ignored whatever its type.
  bool ok = nmBodyInt(*body, "source_id", &m.sourceID) && nmBodyInt(*body, "snapshot_time", &m.snapshotTime) &&
            nmBodyText(*body, "scope_path", &m.scopePath) && (!withFormat || nmBodyText(*body, "format", &m.format));
  if (!ok) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return std::nullopt;
  }
  return m;
}

}  // namespace

// Returns the manager, or answers 503 itself and returns null, so callers just have to stop. The
// table is held weakly and may already be gone; the returned pointer keeps the manager alive for
// the request.
std::shared_ptr<notionMountManager> NotionEndpoints::mountManager(http::ResponseWriter& w) const {
  auto table = d_.mounts.lock();
  auto mgr = table ? table->notionMounts() : nullptr;
  if (!mgr) writeError(w, 503, "not_available", "Notion mount manager not available");
  return mgr;
}

void NotionEndpoints::handleNotionMount(http::ResponseWriter& w, http::Request& r) {
  auto m = nmReadMountBody(w, r, true);
  if (!m) return;
  nv::Log().Info("notion mount request", {{"source_id", m->sourceID},
                                          {"snapshot_time", m->snapshotTime},
                                          {"scope_path", m->scopePath},
                                          {"format", m->format}});
  // Filled in after the request is logged, so the log shows what was sent, and before the format
  // check.
  if (m->format.empty()) m->format = "markdown";
  if (m->sourceID == 0) return writeError(w, 400, "bad_request", "source_id is required");
  if (m->format != "json" && m->format != "markdown" && m->format != "html" && m->format != "pdf") {
    return writeError(w, 400, "bad_request", "format must be one of: json, markdown, html, pdf");
  }
  auto mgr = mountManager(w);
  if (!mgr) return;
  // The request never opens a file browser window; the caller gets the mount point and can open
  // it.
  auto e = mgr->Mount(r.ctx, m->sourceID, m->snapshotTime, m->scopePath, m->format, false);
  if (!e.ok()) return writeError(w, 500, "internal_error", e.error().message());
  base::Json out = base::Json::object();
  out["mount_point"] = e->MountPoint;
  out["drive_letter"] = e->DriveLetter;
  out["mount_type"] = e->MountType;
  // Taken from the entry and not from the request, since an existing mount may have another
  // format.
  out["format"] = e->Format;
  out["port"] = e->Port;
  writeJSON(w, 200, out);
}

void NotionEndpoints::handleNotionUnmount(http::ResponseWriter& w, http::Request& r) {
  auto m = nmReadMountBody(w, r, false);
  if (!m) return;
  nv::Log().Info("notion unmount request",
                 {{"source_id", m->sourceID}, {"snapshot_time", m->snapshotTime}, {"scope_path", m->scopePath}});
  auto table = d_.mounts.lock();
  if (auto mgr = table ? table->notionMounts() : nullptr) {
    mgr->Unmount(r.ctx, m->sourceID, m->snapshotTime, m->scopePath);
  }
  // The answer is the same whether a mount was removed, none existed or the manager is gone, since
  // in each case nothing is mounted under that key.
  writeJSON(w, 200, base::Json{{"status", "unmounted"}});
}

void NotionEndpoints::handleNotionMountList(http::ResponseWriter& w, http::Request& r) {
  if (!nv::RequireMethod(w, r, "GET")) return;
  base::Json out = base::Json::array();
  auto table = d_.mounts.lock();
  // Without a manager the answer is an empty array with status 200, unlike mounting, which answers
  // 503.
  if (auto mgr = table ? table->notionMounts() : nullptr) {
    for (const auto& e : mgr->ListMounts()) out.push_back(ToJson(e));
  }
  writeJSON(w, 200, out);
}

}  // namespace tarnel::api
