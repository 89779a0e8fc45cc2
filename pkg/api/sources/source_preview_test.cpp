/*
 * Drives the preview route with authenticated requests against real folder trees in a temporary
 * directory and checks the JSON that comes back. File lays out the trees, Preview sends the
 * request, and root is the prefix of the requested paths. The expected numbers follow from the
 * file sizes written in the tests and from the scan's limits of 500 entries a folder and 8 levels,
 * so a changed limit needs changed trees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/api/sources/source_preview_endpoints.h"
#include "pkg/api/testing/routes_system_test_util.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using testing::ErrorCode;

class SourcePreviewTest : public testing::SystemFixture {
 protected:
  void SetUp() override {
    Build();
    // canonical resolves links in the temporary path, so the requests name the real folder.
    root = fs::canonical(tmp.path()).string();
  }
  testing::Answer Preview(const std::string& path) {
    return Call(Authed("POST", "/api/v1/sources/preview", base::JsonEncode(base::Json{{"path", path}})));
  }
  // Creates the missing parents too, so one call adds a whole branch.
  void File(const fs::path& p, size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }

  base::testing::TempDir tmp{"source_preview"};
  std::string root;
};

TEST_F(SourcePreviewTest, CountsTopFoldersAndHints) {
  const fs::path p = tmp.path() / "p";
  File(p / "node_modules" / "m" / "index.js", 100);
  File(p / "node_modules" / "n" / "a.js", 20);
  File(p / "src" / "main.c", 5);
  File(p / "src" / "build" / "out.o", 40);  // a deeper match
  File(p / "top.txt", 3);
  fs::create_directories(p / "empty");
  fs::create_directory_symlink("/usr", p / "link");  // counted as visited only, never followed
  File(tmp.path() / "outside.bin", 1000);
  // The 1000 bytes behind this link must not show up in the totals.
  fs::create_symlink(tmp.path() / "outside.bin", p / "filelink");

  auto a = Preview(root + "/p");
  ASSERT_EQ(a.status, 200) << a.body;
  // Five files of 100 + 20 + 5 + 40 + 3 = 168 bytes. top.txt lies in no folder, so the top folders
  // below sum to 165.
  EXPECT_EQ(a.json["file_count"], 5);
  EXPECT_EQ(a.json["total_bytes"], 168);
  EXPECT_EQ(a.json["partial"], false);
  EXPECT_EQ(a.json["network"], false);
  // Compared as text, which also fixes the order of the keys and of the folders. src holds 5 + 40
  // = 45 bytes.
  EXPECT_EQ(base::JsonEncode(a.json["top_dirs"]),
            R"([{"name":"node_modules","bytes":120,"files":2},{"name":"src","bytes":45,"files":2},)"
            R"({"name":"empty","bytes":0,"files":0}])");
  ASSERT_EQ(a.json["hints"].size(), 2u) << a.body;
  EXPECT_EQ(a.json["hints"][0]["preset_id"], "newBackup.exclude.nodejs");
  EXPECT_EQ(a.json["hints"][0]["label_key"], "newBackup.exclude.nodejs");
  EXPECT_EQ(a.json["hints"][0]["reason_key"], "newBackup.suggestReason");
  EXPECT_EQ(a.json["hints"][0]["matched_dirs"], base::Json::array({"node_modules"}));
  EXPECT_EQ(a.json["hints"][0]["saved_bytes_estimate"], 120);
  EXPECT_EQ(a.json["hints"][1]["preset_id"], "newBackup.exclude.dist");
  // The 40 bytes are charged to this preset and still count for src above.
  EXPECT_EQ(a.json["hints"][1]["matched_dirs"], base::Json::array({"src/build"}));
  EXPECT_EQ(a.json["hints"][1]["saved_bytes_estimate"], 40);

  // An empty folder: empty arrays, not null.
  fs::create_directories(tmp.path() / "bare");
  auto bare = Preview(root + "/bare");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(base::JsonEncode(bare.json),
            R"({"file_count":0,"total_bytes":0,"partial":false,"network":false,"top_dirs":[],"hints":[]})");
}

// Folders match their presets by exact name, their paths keep their case,
// and a hint's saving is the size of its folders also where the bounded
// walk never listed them.
TEST_F(SourcePreviewTest, SuggestionsMatchExactNamesKeepCaseAndMeasureTheirFolders) {
  const fs::path p = tmp.path() / "look";
  File(p / "include" / "llvm-14" / "llvm" / "Target" / "X86.h", 369);  // a header folder, not Rust output
  File(p / "Build" / "notes.txt", 7);                                  // not "build"
  File(p / "Web" / "App" / "node_modules" / "lib" / "x.js", 300);
  // Found at depth 9, below the walk's 8 levels: matched, never listed.
  fs::path deep = p / "d1" / "d2" / "d3" / "d4" / "d5" / "d6" / "d7" / "d8" / ".git";
  // d8 is the last folder listed. It shows .git, which is matched but not queued, so the 1000
  // bytes come from measuring alone.
  File(deep / "objects" / "pack", 1000);
  // More entries than the walk looks at in one folder.
  for (int i = 0; i < 600; ++i) File(p / "Web" / "dist" / ("chunk" + std::to_string(i) + ".js"), 10);

  auto a = Preview(root + "/look");
  ASSERT_EQ(a.status, 200) << a.body;
  // Keyed by preset, so the checks do not depend on the order by saving.
  std::map<std::string, base::Json> hints;
  for (const auto& h : a.json["hints"]) hints[h["preset_id"].get<std::string>()] = h;
  // Only "Target" exists here, and the rust preset names "target".
  EXPECT_FALSE(hints.count("newBackup.exclude.rust")) << a.body;
  ASSERT_TRUE(hints.count("newBackup.exclude.nodejs")) << a.body;
  EXPECT_EQ(hints["newBackup.exclude.nodejs"]["matched_dirs"], base::Json::array({"Web/App/node_modules"}));
  EXPECT_EQ(hints["newBackup.exclude.nodejs"]["saved_bytes_estimate"], 300);
  ASSERT_TRUE(hints.count("newBackup.exclude.git")) << a.body;
  EXPECT_EQ(hints["newBackup.exclude.git"]["matched_dirs"], base::Json::array({"d1/d2/d3/d4/d5/d6/d7/d8/.git"}));
  EXPECT_EQ(hints["newBackup.exclude.git"]["saved_bytes_estimate"], 1000);
  ASSERT_TRUE(hints.count("newBackup.exclude.dist")) << a.body;
  EXPECT_EQ(hints["newBackup.exclude.dist"]["matched_dirs"], base::Json::array({"Web/dist"}));
  // 600 files of 10 bytes. The walk sees only 500 of them, 5000 bytes, so 6000 shows that the
  // measured size won.
  EXPECT_EQ(hints["newBackup.exclude.dist"]["saved_bytes_estimate"], 6000);
  EXPECT_EQ(a.json["partial"], true) << "the walk itself was cut";
}

TEST_F(SourcePreviewTest, BoundsMakeThePreviewPartial) {
  // 501 entries: only the first 500 in name order are looked at.
  const fs::path wide = tmp.path() / "wide";
  fs::create_directories(wide);
  // Padding to three digits makes byte order equal number order, so f500 sorts last. It alone has
  // content, 4 bytes, so a total of 0 proves it was left out.
  for (int i = 0; i < 501; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    std::ofstream(wide / name) << (i == 500 ? "late" : "");
  }
  auto a = Preview(root + "/wide");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["partial"], true);
  EXPECT_EQ(a.json["file_count"], 500);
  EXPECT_EQ(a.json["total_bytes"], 0) << "f500 is not counted";

  // Ten levels: the folder at depth 8 is seen but not listed.
  // Ten levels with a file in each: the folders down to depth 8 are
  // listed, their subfolders are not.
  fs::path cur = tmp.path() / "deep";
  // l1 to l8 are listed and add one file each. l9 is only seen from l8, which makes the result
  // partial, and l10 is not reached.
  for (int i = 1; i <= 10; ++i) {
    cur /= "l" + std::to_string(i);
    File(cur / "f", 1);
  }
  auto d = Preview(root + "/deep");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.json["partial"], true);
  EXPECT_EQ(d.json["file_count"], 8);

  // The counterpart: a tree within the limits is not partial.
  fs::path shallow = tmp.path() / "shallow" / "a" / "b";
  File(shallow / "f", 1);
  auto s = Preview(root + "/shallow");
  EXPECT_EQ(s.json["partial"], false) << s.body;
}

TEST_F(SourcePreviewTest, Refusals) {
  File(tmp.path() / "file", 1);
  // The cases follow the order of the handler's checks, and code and message tell which one
  // answered. The last two build on root, which has to pass the path check for the later ones to
  // be reached.
  struct Case {
    std::string method, body;
    std::string code, message;
  } cases[] = {
      {"GET", "", "method_not_allowed", "Only POST is supported"},
      {"POST", "not json", "bad_request", "Invalid JSON body"},
      {"POST", "", "bad_request", "Invalid JSON body"},
      {"POST", R"({"path":7})", "bad_request", "Invalid JSON body"},
      {"POST", R"({"path":" \t "})", "bad_request", "path is required"},
      {"POST", R"({"path":"relative/dir"})", "path_blocked", "Path is not allowed"},
      {"POST", R"({"path":" /tmp"})", "path_blocked", "Path is not allowed"},
      {"POST", R"({"path":"/etc"})", "path_blocked", "Path is not allowed"},
      {"POST", R"({"path":"/home/../usr/lib"})", "path_blocked", "Path is not allowed"},
      {"POST", base::JsonEncode(base::Json{{"path", root + "/missing"}}), "path_not_found",
       "Path does not exist or is not accessible"},
      {"POST", base::JsonEncode(base::Json{{"path", root + "/file"}}), "not_a_directory", "Path is not a directory"},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed(c.method, "/api/v1/sources/preview", c.body));
    EXPECT_EQ(a.status, c.method == "GET" ? 405 : 400) << c.body << ": " << a.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.body;
    EXPECT_EQ(a.json["error"].value("message", ""), c.message) << c.body;
  }
}

}  // namespace
}  // namespace tarnel::api
