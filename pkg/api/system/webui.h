// The web interface's file tree and its serving.
//
// The tree is chosen at every server start: the copy built into the program
// (from web/dist when the build found one), else web/dist beside the
// executable, else web/dist under the working directory. Files on disk are
// read per request. Without any tree, "/" answers a short fixed page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/types.h"

namespace tarnel::api {

// A read-only tree of files addressed by slash-separated names.
class WebFS {
 public:
  virtual ~WebFS() = default;
  // The bytes of a regular file; nullopt for a missing file or a folder.
  virtual std::optional<std::string> ReadFile(std::string_view name) const = 0;
  // Whether the top level holds any entry.
  virtual bool HasEntries() const = 0;
};

// One file compiled into the program.
struct EmbeddedFile {
  std::string_view name;  // "index.html", "assets/app.js"
  std::string_view data;
};
// The files compiled into the program (empty when the build had no web/dist).
const std::vector<EmbeddedFile>& EmbeddedWebFiles();

std::shared_ptr<WebFS> NewEmbeddedFS(const std::vector<EmbeddedFile>& files);
std::shared_ptr<WebFS> NewDirFS(std::string root);

// Chooses the tree (see above) and records whether the interface exists.
void initWebUI();
// Whether the last initWebUI found a tree.
bool webUIAvailable();
// The tree in use (nullptr when unavailable); tests may install their own.
std::shared_ptr<WebFS> webUIFS();
void setWebUIForTest(std::shared_ptr<WebFS> fs);

// The content type of a file name's extension (lower-cased), or
// "application/octet-stream".
std::string_view contentTypeFor(std::string_view name);
// Writes the named file with its content type and cache rule; false (and
// nothing written) when the tree has no such file.
bool serveFileFromFS(http::ResponseWriter& w, const WebFS& fs, std::string_view name);

// The web-interface family: "/" and every path no other route takes. Serves
// the file of the path, else (outside /api/ and /webdav/) index.html for the
// interface's own routes, else 404; without a tree, the fixed page at "/".
void serveWebUI(http::ResponseWriter& w, http::Request& r);

class Server;
// Registers "/" (routes_webui.cpp); it needs no deps: the tree is chosen by
// initWebUI.
void registerWebUIRoutes(Server& s);

// The fixed page served at "/" when there is no web interface.
inline constexpr std::string_view kNoWebUIPage =
    "<html><body><h1>Tarnel Backup</h1><p>Web UI not available. Use the desktop app or API.</p></body></html>";

}  // namespace tarnel::api
