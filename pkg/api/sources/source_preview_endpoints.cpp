/*
 * Answers a preview request by checking the path, walking the folder breadth-first under limits of
 * time and number, and returning JSON. The walk in scanSourcePreview adds each file's size to the
 * totals, to its top-level folder and to the preset of the nearest matching folder above it. This
 * gathers in one previewScanState, which MeasureFolders shares for a second, depth-first walk over
 * the matched folders: both run against one deadline but count their entries separately. A walk
 * cut short or a folder that cannot be opened is no error, it sets partial.
 */
#include "pkg/api/sources/source_preview_endpoints.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <string_view>

#include "pkg/api/request_helpers.h"
#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/infra/fsutil/fsutil.h"

namespace tarnel::api {

namespace {

constexpr auto kScanTime = std::chrono::seconds(10);
constexpr int64_t kMaxVisited = 20000;
constexpr size_t kMaxFolderEntries = 500;
// The scanned path has depth 0, and folders down to depth 8 are listed. One at depth 9 is still
// seen and can match a preset, but is not queued.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxMatched = 8;
constexpr size_t kMaxTopDirs = 10;

// A preset's position in the list is its key during a scan: presetOf and feat hold that index,
// saved and matched are indexed by it.
struct Preset {
  std::string_view id;
  std::vector<std::string_view> names;
};

// The exclusion presets in their fixed order. A folder matches by its exact
// name: on Linux "Target" or "Build" are other folders than the build
// output "target" and "build" (names of other systems' folders are written
// as those systems write them).
const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = {
      {"newBackup.exclude.nodejs",
       {"node_modules", ".npm", ".yarn", ".next", ".nuxt", ".svelte-kit", ".turbo", ".parcel-cache"}},
      {"newBackup.exclude.python",
       {"__pycache__", ".venv", "venv", ".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox", ".conda"}},
      {"newBackup.exclude.go", {"vendor", ".go-cache"}},
      {"newBackup.exclude.rust", {"target", ".cargo"}},
      {"newBackup.exclude.java", {".gradle", ".mvn", ".m2"}},
      {"newBackup.exclude.dotnet", {".nuget"}},
      {"newBackup.exclude.dart", {".dart_tool"}},
      {"newBackup.exclude.dist", {"dist", "build", "out"}},
      {"newBackup.exclude.logs", {"logs"}},
      {"newBackup.exclude.jetbrains", {".idea"}},
      {"newBackup.exclude.vscode", {".vscode"}},
      {"newBackup.exclude.vs", {".vs"}},
      {"newBackup.exclude.eclipse", {".settings"}},
      {"newBackup.exclude.git", {".git"}},
      {"newBackup.exclude.svn", {".svn"}},
      {"newBackup.exclude.hg", {".hg"}},
      {"newBackup.exclude.windows", {"$RECYCLE.BIN", "System Volume Information"}},
      {"newBackup.exclude.macos", {".Spotlight-V100", ".fseventsd", ".Trashes"}},
      {"newBackup.exclude.linux", {".cache"}},
      {"newBackup.exclude.deploy", {".vercel", ".netlify"}},
  };
  return presets;
}

// A folder waiting to be listed. It carries top and feat down from its parent, so a file is
// charged to both without looking at its path again.
struct previewQueueItem {
  std::string path;
  std::string rel;  // relative to the scanned path, "" for the scanned path itself
  int depth = 0;
  // Empty only for the scanned path, whose own files therefore count for no top folder.
  std::string top;
  // Index of the preset matched by this folder or the nearest matching one above it, -1 for none.
  int feat = -1;
};

struct previewScanState {
  base::Time deadline;
  const base::Clock* clock = nullptr;
  int64_t visited = 0;
  int64_t sizeVisited = 0;  // entries the measuring of matched folders looked at
  sourcePreviewResponse out;
  std::map<std::string, sourcePreviewDirStat> top;
  std::map<std::string, int, std::less<>> presetOf;
  std::vector<int64_t> saved;
  std::vector<std::vector<std::string>> matched;

  // Tested before an entry is taken: with 19999 visited one more is allowed, with 20000 none.
  bool exceeded() const { return visited > kMaxVisited - 1 || clock->Now().Sub(deadline) > base::Duration::zero(); }
};

enum class Kind { kLink, kFolder, kFile };

struct Listed {
  std::string name;
  // The d_type, which is DT_UNKNOWN on file systems that do not report it; callers then ask lstat.
  unsigned char type;
};

// The entries of a folder in byte order of their names.
bool ListFolder(const std::string& dir, std::vector<Listed>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out->push_back({std::string(n), e->d_type});
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the later cut to kMaxFolderEntries keep the same
  // names on each run over an unchanged folder.
  std::sort(out->begin(), out->end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return true;
}

// The bytes of the regular files below the folders (relative to root), each
// folder once even when another one of the list holds it. Links are not
// followed. The walk shares the scan's deadline and looks at no more than
// kMaxSizeEntries entries per scan; a cut walk sets partial and answers
// what it counted.
constexpr int64_t kMaxSizeEntries = 20000;

int64_t MeasureFolders(const std::string& root, const std::vector<std::string>& rels, previewScanState& st) {
  int64_t bytes = 0;
  std::vector<std::string> stack;
  for (const auto& rel : rels) {
    // Leaves out a path below another one of the list, whose walk covers it: of "web/dist" and
    // "web/dist/lib/build" only the first is pushed. The test for '/' keeps "web/dist2/out" from
    // passing as a child of "web/dist".
    const bool nested = std::any_of(rels.begin(), rels.end(), [&](const std::string& other) {
      return other != rel && rel.size() > other.size() && rel.compare(0, other.size(), other) == 0 &&
             rel[other.size()] == '/';
    });
    if (!nested) stack.push_back(root == "/" ? "/" + rel : root + "/" + rel);
  }
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    std::vector<Listed> entries;
    if (!ListFolder(dir, &entries)) {
      st.out.partial = true;
      continue;
    }
    for (const auto& e : entries) {
      // sizeVisited is not reset between presets, so all hints of a scan draw on one budget.
      if (st.sizeVisited >= kMaxSizeEntries || st.clock->Now().Sub(st.deadline) > base::Duration::zero()) {
        st.out.partial = true;
        return bytes;
      }
      ++st.sizeVisited;
      const std::string full = dir + "/" + e.name;
      if (e.type == DT_DIR) {
        stack.push_back(full);
        continue;
      }
      if (e.type == DT_LNK) continue;
      // Regular files need lstat for their size, entries of unknown type for their kind too. One
      // that cannot be read is skipped without setting partial.
      struct stat info {};
      if (::lstat(full.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(full);
      } else if (S_ISREG(info.st_mode)) {
        bytes += static_cast<int64_t>(info.st_size);
      }
    }
  }
  return bytes;
}

}  // namespace

base::Json ToJson(const sourcePreviewResponse& r) {
  base::Json j = base::Json::object();
  j["file_count"] = r.file_count;
  j["total_bytes"] = r.total_bytes;
  j["partial"] = r.partial;
  j["network"] = r.network;
  base::Json top = base::Json::array();
  for (const auto& t : r.top_dirs) top.push_back({{"name", t.name}, {"bytes", t.bytes}, {"files", t.files}});
  j["top_dirs"] = std::move(top);
  base::Json hints = base::Json::array();
  for (const auto& h : r.hints) {
    base::Json hj = base::Json::object();
    hj["preset_id"] = h.preset_id;
    hj["label_key"] = h.preset_id;
    hj["reason_key"] = "newBackup.suggestReason";
    hj["matched_dirs"] = h.matched_dirs;
    hj["saved_bytes_estimate"] = h.saved_bytes_estimate;
    hints.push_back(std::move(hj));
  }
  j["hints"] = std::move(hints);
  return j;
}

sourcePreviewResponse scanSourcePreview(const std::string& path, const base::Clock& clock) {
  const auto& presets = Presets();
  previewScanState st;
  st.clock = &clock;
  st.deadline = clock.Now().Add(kScanTime);
  st.saved.assign(presets.size(), 0);
  st.matched.assign(presets.size(), {});
  for (size_t i = 0; i < presets.size(); ++i) {
    for (auto n : presets[i].names) st.presetOf.emplace(std::string(n), static_cast<int>(i));
  }
  std::deque<previewQueueItem> queue;
  queue.push_back({path, "", 0, "", -1});
  // Breadth-first order spends the limits on the upper levels first, so top-level folders are
  // recorded before a deep tree can use them up.
  while (!queue.empty() && !st.exceeded()) {
    previewQueueItem item = std::move(queue.front());
    queue.pop_front();
    std::vector<Listed> entries;
    if (!ListFolder(item.path, &entries)) {
      st.out.partial = true;
      continue;
    }
    // The rest is dropped before it is counted: a folder of 600 entries adds at most 500 to
    // visited.
    if (entries.size() > kMaxFolderEntries) {
      st.out.partial = true;
      entries.resize(kMaxFolderEntries);
    }
    for (const auto& e : entries) {
      if (st.exceeded()) {
        st.out.partial = true;
        break;
      }
      ++st.visited;
      const std::string full = item.path == "/" ? "/" + e.name : item.path + "/" + e.name;
      struct stat info {};
      bool haveInfo = false;
      // The default also stands for sockets, pipes and entries whose lstat fails: they raise
      // file_count by one with a size of 0.
      Kind kind = Kind::kFile;
      if (e.type == DT_LNK) {
        kind = Kind::kLink;
      } else if (e.type == DT_DIR) {
        kind = Kind::kFolder;
      } else if (e.type == DT_UNKNOWN || e.type == DT_REG) {
        haveInfo = ::lstat(full.c_str(), &info) == 0;
        if (haveInfo && S_ISLNK(info.st_mode)) kind = Kind::kLink;
        if (haveInfo && S_ISDIR(info.st_mode)) kind = Kind::kFolder;
      }
      // Links use up a visited entry but are neither counted as files nor entered, so a link back
      // to a parent cannot make the walk loop.
      if (kind == Kind::kLink) continue;
      if (kind == Kind::kFile) {
        const int64_t size = haveInfo && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
        ++st.out.file_count;
        st.out.total_bytes += size;
        if (!item.top.empty()) {
          auto& t = st.top[item.top];
          ++t.files;
          t.bytes += size;
        }
        if (item.feat >= 0) st.saved[static_cast<size_t>(item.feat)] += size;
        continue;
      }
      previewQueueItem sub;
      sub.path = full;
      sub.rel = item.rel.empty() ? e.name : item.rel + "/" + e.name;
      sub.depth = item.depth + 1;
      sub.top = item.top;
      if (item.depth == 0) {
        sub.top = e.name;
        // Entered on sight and not with its first file, so an empty top-level folder is reported
        // with zeros.
        st.top.try_emplace(e.name, sourcePreviewDirStat{e.name, 0, 0});
      }
      sub.feat = item.feat;
      if (auto it = st.presetOf.find(e.name); it != st.presetOf.end()) {
        // A match inside a matched folder takes over: the walk charges files in
        // node_modules/x/dist to the dist preset, not the nodejs one. Measuring can count them
        // under both, so the savings of several hints may overlap.
        sub.feat = it->second;
        auto& m = st.matched[static_cast<size_t>(sub.feat)];
        // Recorded before the depth test below, so a folder too deep to be listed still yields a
        // hint.
        if (m.size() < kMaxMatched && std::find(m.begin(), m.end(), sub.rel) == m.end()) m.push_back(sub.rel);
      }
      if (item.depth < kMaxDepth) {
        queue.push_back(std::move(sub));
      } else {
        st.out.partial = true;
      }
    }
  }
  if (!queue.empty()) st.out.partial = true;

  for (auto& [name, stat] : st.top) st.out.top_dirs.push_back(stat);
  // The map gives byte order of names; a stable sort by bytes keeps it for ties.
  std::stable_sort(st.out.top_dirs.begin(), st.out.top_dirs.end(),
                   [](const sourcePreviewDirStat& a, const sourcePreviewDirStat& b) { return a.bytes > b.bytes; });
  if (st.out.top_dirs.size() > kMaxTopDirs) st.out.top_dirs.resize(kMaxTopDirs);
  for (size_t i = 0; i < presets.size(); ++i) {
    if (st.matched[i].empty()) continue;
    // The walk above stops at its bounds, often before it reaches the
    // files of a folder it matched deep down: each hint's saving is the
    // size of its folders, measured on their own.
    const int64_t measured = MeasureFolders(path, st.matched[i], st);
    // The larger figure is taken because either can fall short: measuring covers at most eight
    // folders and may run out of time or entries, while the walk also charges matches beyond the
    // eighth but may have been cut.
    st.out.hints.push_back({std::string(presets[i].id), st.matched[i], std::max(measured, st.saved[i])});
  }
  // Hints were added in preset order, which the stable sort keeps for equal savings.
  std::stable_sort(st.out.hints.begin(), st.out.hints.end(),
                   [](const sourcePreviewHint& a, const sourcePreviewHint& b) {
                     return a.saved_bytes_estimate > b.saved_bytes_estimate;
                   });
  st.out.network = fsutil::ClassifyPath(path) == fsutil::DriveType::Network;
  return st.out;
}

void SourcePreviewEndpoints::handleSourcePreview(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeError(w, 405, "method_not_allowed", "Only POST is supported");
    return;
  }
  auto body = parseJSONBody(r);
  std::string raw;
  if (!body.ok() || !base::JsonGet(*body, "path", &raw).ok()) {
    writeError(w, 400, "bad_request", "Invalid JSON body");
    return;
  }
  // Trimming only decides whether the path is blank. The untrimmed text goes on, so " /tmp" is
  // refused below.
  if (base::TrimSpace(raw).empty()) {
    writeError(w, 400, "bad_request", "path is required");
    return;
  }
  // The path check, the stat and the scan must all use this normalized form, so that the path
  // allowed is the path read.
  const std::string path = normalizePathForBlocklist(raw);
  if (!isAbsoluteFsPath(path) || isBlockedFsPath(path)) {
    writeError(w, 400, "path_blocked", "Path is not allowed");
    return;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    writeError(w, 400, "path_not_found", "Path does not exist or is not accessible");
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    writeError(w, 400, "not_a_directory", "Path is not a directory");
    return;
  }
  writeJSON(w, 200, ToJson(scanSourcePreview(path, d_.clock ? *d_.clock : *base::SystemClock())));
}

}  // namespace tarnel::api
