/*
 * Checks file serving through a built server, and content types and folder reads by direct calls.
 * Each WebUITest writes a small site into a temporary folder and installs it with setWebUIForTest
 * before sending requests. The installed tree is shared by the whole process, so TearDown clears
 * it to keep it from reaching later tests.
 */
#include "pkg/api/system/webui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/testing/server_test_util.h"

namespace tarnel::api {
namespace {

// Creates missing parent folders first, as ofstream does not. The temporary stream closes at the
// end of the statement, so the text is written out before the next step reads it.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class WebUITest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    tree = std::make_unique<base::testing::TempDir>("webui");
    WriteFile(tree->path() / "index.html", "<html>index</html>");
    WriteFile(tree->path() / "favicon.svg", "<svg/>");
    WriteFile(tree->path() / "assets" / "app-1a2b.js", "console.log(1)");
    // The upper-case extension tests the lower-casing in contentTypeFor: ".PNG" must be found as
    // ".png".
    WriteFile(tree->path() / "assets" / "LOGO.PNG", "png");
    WriteFile(tree->path() / "readme", "plain");
    setWebUIForTest(NewDirFS(tree->path().string()));
    Build();
  }
  void TearDown() override {
    setWebUIForTest(nullptr);
    ServerFixture::TearDown();
  }
  std::unique_ptr<base::testing::TempDir> tree;
};

// "/assets/" is cleaned to "assets", a folder, so ReadFile refuses it and index.html answers. The
// missing script takes the same way and gets the HTML cache rule, not the long one for assets. The
// POST case shows that the method does not matter for a file.
TEST_F(WebUITest, FilesIndexFallbackAndCacheRules) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string type;
    std::string cache;
  } cases[] = {
      {"GET", "/", 200, "<html>index</html>", "text/html; charset=utf-8", "no-store, no-cache, must-revalidate"},
      {"GET", "/assets/app-1a2b.js", 200, "console.log(1)", "application/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"GET", "/favicon.svg", 200, "<svg/>", "image/svg+xml; charset=utf-8", "no-cache"},
      {"GET", "/assets/LOGO.PNG", 200, "png", "image/png", "public, max-age=31536000, immutable"},
      {"GET", "/readme", 200, "plain", "application/octet-stream", "no-cache"},
      {"GET", "/sources/42", 200, "<html>index</html>", "text/html; charset=utf-8",
       "no-store, no-cache, must-revalidate"},
      {"GET", "/assets/missing.js", 200, "<html>index</html>", "text/html; charset=utf-8",
       "no-store, no-cache, must-revalidate"},
      {"GET", "/assets/", 200, "<html>index</html>", "text/html; charset=utf-8", "no-store, no-cache, must-revalidate"},
      {"POST", "/favicon.svg", 200, "<svg/>", "image/svg+xml; charset=utf-8", "no-cache"},
      // An API path no route takes answers the JSON error, not the page.
      {"GET", "/api/v1/unknown", 404,
       "{\"error\":{\"code\":\"not_found\",\"message\":\"Unknown API route: /api/v1/unknown\"}}\n",
       "application/json; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    auto r = testing::Remote(c.method, c.path);
    auto a = Call(r);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.header.Get("Content-Type"), c.type) << c.path;
    // An empty cache value means that the case makes no claim about the header.
    if (!c.cache.empty()) {
      EXPECT_EQ(a.header.Get("Cache-Control"), c.cache) << c.path;
    }
  }
}

// The health page of the interface shares its address with the health
// answer: a browser opening it gets the interface, a monitor or script the
// answer.
TEST_F(WebUITest, HealthIsThePageOnlyForABrowserOpeningIt) {
  auto opened = testing::Remote("GET", "/health");
  // Browsers send this value when the user opens an address as a page, while script requests carry
  // values such as "cors".
  opened.header.Set("Sec-Fetch-Mode", "navigate");
  auto page = Call(opened);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>index</html>");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* mode : {"", "cors", "same-origin"}) {
    auto r = testing::Remote("GET", "/health");
    // The empty mode stands for a client that sends no such header at all.
    if (*mode) r.header.Set("Sec-Fetch-Mode", mode);
    auto a = Call(r);
    EXPECT_EQ(a.status, 200) << mode;
    EXPECT_EQ(a.json["status"], "ok") << mode;
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8") << mode;
  }
}

TEST_F(WebUITest, NamesNeverLeaveTheTree) {
  // The file really exists beside the tree, so a refusal below cannot come from the file being
  // absent.
  WriteFile(tree->path().parent_path() / "webui-outside.txt", "secret");
  auto fs = NewDirFS(tree->path().string());
  EXPECT_FALSE(fs->ReadFile("../webui-outside.txt").has_value());
  EXPECT_FALSE(fs->ReadFile("/etc/passwd").has_value());
  // A folder inside the tree is not a regular file and gives nullopt as well.
  EXPECT_FALSE(fs->ReadFile("assets").has_value());
  // An escaped traversal is cleaned to a name inside the tree.
  auto r = testing::Remote("GET", "/%2e%2e/webui-outside.txt");
  auto a = Call(r);
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
  // The file lies outside the temporary folder, so it has to be removed separately.
  std::filesystem::remove(tree->path().parent_path() / "webui-outside.txt");
}

// Covers extensions that the served files above do not use, plus three edge cases: "a.JSON" is
// lower-cased, "x.js.map" counts as ".map" because the last dot decides, and the dot in
// "dir.d/file" is ignored.
TEST(ContentTypeTest, ExtensionTable) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.css", "text/css; charset=utf-8"},
      {"a.JSON", "application/json; charset=utf-8"},
      {"a.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"i.webp", "image/webp"},
      {"x.js.map", "application/json; charset=utf-8"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.name), c.type) << c.name;
  // Pins the length of the fixed page, so a change to its text that alters the length has to be
  // made here too.
  EXPECT_EQ(kNoWebUIPage.size(), 104u);
}

}  // namespace
}  // namespace tarnel::api
