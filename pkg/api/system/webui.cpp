/*
 * Picks one file tree at start-up and answers page requests from it. initWebUI stores an in-memory
 * tree or a folder tree, both seen through WebFS, in a pointer guarded by a mutex. serveWebUI
 * takes its own shared_ptr to that tree for each request, so a tree replaced meanwhile lives on
 * until the request ends. The request path is decoded, cleaned to a relative name, read whole into
 * memory and written with a content type and cache rule, with index.html as the fallback.
 */
#include "pkg/api/system/webui.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "pkg/api/http/helpers.h"
#include "pkg/api/http/router.h"

namespace tarnel::api {

namespace fs = std::filesystem;

namespace {

class EmbeddedFS : public WebFS {
 public:
  explicit EmbeddedFS(const std::vector<EmbeddedFile>& files) {
    // The key is a copy of the name, but the value is only a view, so the bytes behind f.data must
    // outlive this tree. On a duplicate name emplace keeps the first entry.
    for (const auto& f : files) files_.emplace(std::string(f.name), f.data);
  }
  std::optional<std::string> ReadFile(std::string_view name) const override {
    auto it = files_.find(std::string(name));
    if (it == files_.end()) return std::nullopt;
    return std::string(it->second);
  }
  bool HasEntries() const override { return !files_.empty(); }

 private:
  std::map<std::string, std::string_view> files_;
};

class DirFS : public WebFS {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}
  std::optional<std::string> ReadFile(std::string_view name) const override {
    // Names come cleaned and relative; a ".." segment never gets here, but
    // refuse one anyway rather than leave the folder.
    if (name.empty() || name.front() == '/' || name == ".." || name.rfind("../", 0) == 0 ||
        name.find("/../") != std::string_view::npos) {
      return std::nullopt;
    }
    fs::path p = fs::path(root_) / std::string(name);
    std::error_code ec;
    // The error_code overload makes a missing file or a failed lookup come back as false instead
    // of an exception. Folders stop here too.
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // For an empty file this sets failbit on ss, not badbit on in, so the result is an empty
    // string and not nullopt.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
  }
  bool HasEntries() const override {
    std::error_code ec;
    // On an error the iterator equals the end iterator, so a folder that is missing or cannot be
    // opened counts as having no entries.
    return fs::directory_iterator(root_, ec) != fs::directory_iterator();
  }

 private:
  std::string root_;
};

// Guards the two variables below, which are set together so that g_available is true exactly when
// g_fs is not null.
std::mutex g_mu;
std::shared_ptr<WebFS> g_fs;
bool g_available = false;

// A folder is a candidate unless it plainly does not exist; another
// failure (no access) still selects it, as the files may become readable.
bool Candidate(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !(ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory));
}

// Turns a URL path into a tree name: "/assets/" becomes "assets" and "/" becomes "". CleanPath
// must return at least "/", because substr(1) throws on an empty string and otherwise drops the
// first character whatever it is.
std::string CleanName(std::string_view path) {
  std::string c = http::CleanPath(path);
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c.substr(1);
}

}  // namespace

#ifdef TARNEL_NO_EMBEDDED_WEBUI
// An empty list makes initWebUI look for a folder on disk.
const std::vector<EmbeddedFile>& EmbeddedWebFiles() {
  static const std::vector<EmbeddedFile> none;
  return none;
}
#endif

std::shared_ptr<WebFS> NewEmbeddedFS(const std::vector<EmbeddedFile>& files) {
  return std::make_shared<EmbeddedFS>(files);
}
std::shared_ptr<WebFS> NewDirFS(std::string root) { return std::make_shared<DirFS>(std::move(root)); }

void initWebUI() {
  std::shared_ptr<WebFS> chosen;
  auto embedded = NewEmbeddedFS(EmbeddedWebFiles());
  if (embedded->HasEntries()) {
    chosen = embedded;
  } else {
    std::error_code ec;
    // On Linux this link names the running executable. If it cannot be read, neither folder is
    // tried and the tree stays null.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      fs::path a = exe.parent_path() / "web" / "dist";
      if (Candidate(a)) {
        chosen = NewDirFS(a.string());
      } else {
        fs::path cwd = fs::current_path(ec);
        // Without a known working directory the path stays relative, so it is resolved at each
        // file access.
        fs::path b = ec ? fs::path("web") / "dist" : cwd / "web" / "dist";
        if (Candidate(b)) chosen = NewDirFS(b.string());
      }
    }
  }
  // Locked only for the assignment, so the disk lookups above do not hold up requests. A repeated
  // call that finds nothing clears the earlier tree.
  std::lock_guard lock(g_mu);
  g_fs = chosen;
  g_available = chosen != nullptr;
}

bool webUIAvailable() {
  std::lock_guard lock(g_mu);
  return g_available;
}

std::shared_ptr<WebFS> webUIFS() {
  std::lock_guard lock(g_mu);
  return g_fs;
}

void setWebUIForTest(std::shared_ptr<WebFS> fs) {
  std::lock_guard lock(g_mu);
  g_fs = std::move(fs);
  g_available = g_fs != nullptr;
}

std::string_view contentTypeFor(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: in "dir.d/file" the dot is at 5 minus 2,
  // index 3, and the slash at 5, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".webp", "image/webp"},
      {".map", "application/json; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

bool serveFileFromFS(http::ResponseWriter& w, const WebFS& fs, std::string_view name) {
  auto data = fs.ReadFile(name);
  if (!data) return false;
  std::string_view type = contentTypeFor(name);
  w.header().Set("Content-Type", type);
  // HTML is tested first, so a page under assets/ is still not stored. Files under assets/ may be
  // kept for 31536000 seconds, which is 365 days, without asking again, so changed content there
  // needs a new file name. The prefix matches only names without a leading slash.
  if (type == "text/html; charset=utf-8") {
    w.header().Set("Cache-Control", "no-store, no-cache, must-revalidate");
  } else if (name.rfind("assets/", 0) == 0) {
    w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    w.header().Set("Cache-Control", "no-cache");
  }
  w.WriteHeader(200);
  (void)w.Write(*data);
  return true;
}

void serveWebUI(http::ResponseWriter& w, http::Request& r) {
  // An API path no route takes is a client's mistake that a client reads
  // as JSON, never a page.
  if (r.path.rfind("/api/", 0) == 0 || r.path == "/api") {
    http::writeError(w, 404, "not_found", "Unknown API route: " + r.path);
    return;
  }
  auto tree = webUIFS();
  if (!tree) {
    if (r.path == "/") {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(kNoWebUIPage);
      return;
    }
    http::NotFound(w, r);
    return;
  }
  std::string path = r.DecodedPath();
  // The root must be mapped here, as CleanName would turn it into an empty name that matches no
  // file.
  if (path == "/") path = "/index.html";
  if (serveFileFromFS(w, *tree, CleanName(path))) return;
  // A path such as "/sources/42" has no file and gets index.html with status 200. The decoded path
  // is tested, so a path that gains its /api/ prefix only by decoding gets a 404 instead of the
  // page.
  if (path.rfind("/api/", 0) != 0 && path.rfind("/webdav/", 0) != 0) {
    if (serveFileFromFS(w, *tree, "index.html")) return;
  }
  http::NotFound(w, r);
}

}  // namespace tarnel::api
