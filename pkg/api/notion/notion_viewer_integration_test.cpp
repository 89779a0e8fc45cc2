// The Notion viewer over a whole installation: a workspace served by the
// fake Notion, brought in by a real sync and backed up by the real backup
// service into a local repository, then read back through the server's
// main chain, live and from snapshots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/api/notion/notion_endpoints.h"
#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/base/json.h"
#include "tests/fixtures/notion_fake.h"

namespace tarnel::api::testing {
namespace {

using base::Json;
namespace fs = std::filesystem;

// Builds a Notion rich text array with a single run. The text goes in twice, as text.content and
// as plain_text, because Notion sends both: "A/B" gives one element with "A/B" in each place.
Json nvRichText(const std::string& t) {
  return Json::array({{{"type", "text"}, {"text", {{"content", t}, {"link", nullptr}}}, {"plain_text", t}}});
}

// The fake of the process (its address is read once per process).
fixtures::NotionFake& ProcessNotionFake() {
  // The lambda runs on the first call and the object then stays until the process ends, so the
  // tests share one workspace and a page changed by one test can look changed to those after it.
  // If the lambda throws, the static stays unset and the next call tries again.
  static std::unique_ptr<fixtures::NotionFake> fake = [] {
    Json seed = fixtures::GenerateNotionWorkspace({});
    // Titles that matter to the viewer, on top-level pages.
    const char* titles[] = {"计划 Plan", "..", "A/B", "A:B", "Emoji 😀"};
    // Counts the titles already placed and so indexes the next one. They cover a name outside
    // ASCII, a parent directory reference, two names that become the same file name on export, and
    // a character above U+FFFF.
    size_t next = 0;
    for (auto& it : seed["items"]) {
      auto& item = it["item"];
      if (next >= std::size(titles)) break;
      if (item.value("object", "") != "page" || item["parent"].value("type", "") != "workspace") continue;
      item["properties"] = {{"title", {{"id", "title"}, {"type", "title"}, {"title", nvRichText(titles[next])}}}};
      if (next == 0) {
        for (auto& b : it["blocks"]) {
          if (b.value("type", "") == "paragraph") {
            b["paragraph"]["rich_text"] = nvRichText("你好 world");
            break;
          }
        }
      }
      next++;
    }
    auto f = fixtures::StartNotionFake(seed);
    if (!f.ok()) throw std::runtime_error(f.error().message());
    (*f)->ApplyEnv();
    return std::move(*f);
  }();
  return *fake;
}

// Runs a program found through PATH and returns what it wrote to standard output. A failed pipe or
// a program that can't be started both give an empty string, and the exit status is not passed on,
// so callers judge by the text.
std::string nvRun(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and static destructors that
    // the child copied from the test process, the fake's among them.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see the end of the output.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the output is drained, since a child blocked on a full pipe would not
  // exit.
  waitpid(pid, &status, 0);
  return out;
}

// pdftotext sets spaces and line breaks by the page layout, so they are removed before searching:
// "计划 Plan" is looked up as "计划Plan". Going byte by byte works for UTF-8, whose multi-byte
// characters contain neither of the two.
std::string nvSqueeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

// Reads the file byte for byte. A missing file reads as an empty string, so a search in its text
// fails without a crash.
std::string nvSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One installation per test around the shared fake. A test calls World() before anything that
// names the source, since World sets repo and sid and the path helpers build on sid.
// WaitBackupWindow counts from lastBackup, which SyncAndWait sets, so a second snapshot takes the
// order change, wait, sync.
class NotionViewerDoneWhen : public AdminAPIFixture {
 protected:
  void SetUp() override {
    // Starting the fake also puts its address into the environment, so it comes before the base
    // SetUp runs anything that could read it.
    fake = &ProcessNotionFake();
    AdminAPIFixture::SetUp();
  }

  // A repository, a Notion account with the fake's token, and one synced
  // and backed-up snapshot.
  void World() {
    repo = (dir.path() / "repo").string();
    fs::create_directories(repo);
    auto made = a->Call("POST", "/api/v1/repositories", Json{{"path", repo}, {"encrypt", false}});
    // A failed ASSERT leaves this helper but not the test that called it, which is why the tests
    // wrap World and SyncAndWait in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(made.status, 201) << made.body;
    auto setup = a->Call("POST", "/api/v1/notion/auto-setup", Json{{"name", "w"}, {"repo_paths", {repo}}});
    ASSERT_EQ(setup.status, 200) << setup.body;
    sid = setup.json["source_id"].get<int64_t>();
    auto cfg = a->Call("PUT", "/api/v1/notion/config", Json{{"source_id", sid}, {"access_token", fake->token()}});
    ASSERT_EQ(cfg.status, 200) << cfg.body;
    ASSERT_TRUE(cfg.json["has_token"].get<bool>());
    SyncAndWait(1);
  }

  // Starts a manual sync and waits until the source has `snapshots`
  // snapshots and no sync runs.
  void SyncAndWait(int64_t snapshots) {
    auto s = a->Call("POST", "/api/v1/notion/sync", Json{{"source_id", sid}});
    ASSERT_EQ(s.status, 202) << s.body;
    EXPECT_EQ(s.json["status"], "syncing");
    EXPECT_EQ(s.json["source_id"], sid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto list = Snapshots();
      auto cfg = a->Call("GET", "/api/v1/notion/config?source_id=" + std::to_string(sid));
      // All three conditions are needed. The count rules out a poll made before the sync has got
      // going, when the status may not be "syncing" yet; the status and IsRunning rule out leaving
      // while a sync or backup is still finishing.
      if (list.json.value("total", int64_t(0)) >= snapshots && cfg.json.value("status", "") != "syncing" &&
          !a->ctr->BackupService->IsRunning(sid)) {
        // Taken when the end is noticed, thus not before the backup finished, so 31 s counted from
        // here cover the 30 s window.
        lastBackup = std::chrono::steady_clock::now();
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << list.body << cfg.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The backup service refuses a second backup of a source within 30 s of
  // the last one; a second snapshot has to wait that long.
  void WaitBackupWindow() { std::this_thread::sleep_until(lastBackup + std::chrono::seconds(31)); }

  Answer Snapshots() { return a->Call("GET", "/api/v1/notion/snapshots?source_id=" + std::to_string(sid)); }
  Answer Get(const std::string& path) { return a->Call("GET", path); }
  std::string Q() const { return "source_id=" + std::to_string(sid); }
  fs::path Live() const { return a->root() / "virtual" / std::to_string(sid); }
  fs::path Cache() const { return a->root() / ("notion-items-" + std::to_string(sid) + ".json"); }

  // The id of the first node of the tree with that title.
  std::string IDOf(const Json& tree, const std::string& title) {
    // Depth first, a node before its children. The title of the node passed in is not looked at,
    // and no match gives an empty string.
    for (const auto& c : tree.value("children", Json::array())) {
      if (c.value("title", "") == title) return c["id"];
      auto in = IDOf(c, title);
      if (!in.empty()) return in;
    }
    return "";
  }
  // Lists the ids below the given node, parents before children. The node itself is left out, so
  // for the whole tree the size is the number of items without the root.
  std::vector<std::string> AllIDs(const Json& tree) {
    std::vector<std::string> out;
    for (const auto& c : tree.value("children", Json::array())) {
      out.push_back(c["id"]);
      auto in = AllIDs(c);
      out.insert(out.end(), in.begin(), in.end());
    }
    return out;
  }

  fixtures::NotionFake* fake = nullptr;
  std::string repo;
  int64_t sid = 0;
  std::chrono::steady_clock::time_point lastBackup;
};

// Tells the two sources of the page tree apart by making them differ: the cache is rewritten after
// the backup, so "计划 Plan" then has to come from the snapshot and "Only Live" from the cache.
TEST_F(NotionViewerDoneWhen, PageTreeFromSnapshotAndLive) {
  ASSERT_NO_FATAL_FAILURE(World());
  auto live = Get("/api/v1/notion/pages?" + Q());
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.json["id"], "root");
  EXPECT_EQ(live.json["last_edited_time"], "");
  ASSERT_FALSE(IDOf(live.json, "计划 Plan").empty()) << live.body;
  const int64_t snap = Snapshots().json["items"][0]["timestamp"].get<int64_t>();

  // The live cache now holds one other item; the snapshot keeps its own.
  Json only = Json::array({{{"id", std::string(32, 'f')},
                            {"title", "Only Live"},
                            {"last_edited_time", "2026-01-01T00:00:00Z"},
                            {"object_type", "page"},
                            {"parent_type", "workspace"}}});
  // The temporary stream closes at the end of the statement, so the request that follows finds a
  // complete file.
  std::ofstream(Cache()) << base::JsonEncode(only);
  // Milliseconds when the snapshot time has whole ones, else microseconds.
  const std::string param = snap % 1000 == 0 ? std::to_string(snap / 1000) : std::to_string(snap);
  // A timestamp of 1700000000123000 microseconds is sent as 1700000000123, while 1700000000123456
  // goes out unchanged; the endpoint has to match both.
  auto fromSnap = Get("/api/v1/notion/pages?" + Q() + "&snapshot=" + param);
  ASSERT_EQ(fromSnap.status, 200);
  EXPECT_FALSE(IDOf(fromSnap.json, "计划 Plan").empty()) << fromSnap.body;
  EXPECT_TRUE(IDOf(fromSnap.json, "Only Live").empty());
  // A snapshot that does not exist gives the live tree.
  for (const char* other : {"1700000000000", "0", "-4", "abc"}) {
    auto g = Get("/api/v1/notion/pages?" + Q() + "&snapshot=" + other);
    ASSERT_EQ(g.status, 200) << other;
    EXPECT_EQ(IDOf(g.json, "Only Live"), std::string(32, 'f')) << other;
  }
  // Without the cache the fallback has nothing to show, and the unknown snapshot ends in a 404.
  fs::remove(Cache());
  auto none = Get("/api/v1/notion/pages?" + Q() + "&snapshot=1700000000000");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(ErrorMessage(none), "no cached items found, run sync first");
}

TEST_F(NotionViewerDoneWhen, PageInFourForms) {
  ASSERT_NO_FATAL_FAILURE(World());
  auto tree = Get("/api/v1/notion/pages?" + Q());
  const std::string id = IDOf(tree.json, "计划 Plan");
  ASSERT_FALSE(id.empty());
  const std::string page = "/api/v1/notion/page/" + id + "?" + Q();
  auto js = Get(page);
  ASSERT_EQ(js.status, 200) << js.body;
  EXPECT_EQ(js.json["item"]["title"], "计划 Plan");
  EXPECT_NE(js.body.find("你好 world"), std::string::npos);
  // Nested blocks come back under "children".
  bool nested = false;
  for (const auto& b : js.json["blocks"]) nested = nested || (b.contains("children") && !b["children"].empty());
  EXPECT_TRUE(nested) << js.body;
  // Some page of the workspace has a downloaded attachment, linked to the
  // attachment endpoint with its modification time.
  bool linked = false;
  for (const auto& pid : AllIDs(tree.json)) {
    auto p = Get("/api/v1/notion/page/" + pid + "?" + Q());
    auto at = p.body.find("/api/v1/notion/attachment?source_id=" + std::to_string(sid) + "\\u0026path=");
    if (at == std::string::npos)
      at = p.body.find("/api/v1/notion/attachment?source_id=" + std::to_string(sid) + "&path=");
    if (at != std::string::npos) {
      linked = true;
      EXPECT_NE(p.body.find("v=", at), std::string::npos);
      // Notion puts an expiry_time on links to files it hosts. The link now leads to the local
      // copy, so the field has to be gone.
      EXPECT_EQ(p.body.find("expiry_time"), std::string::npos);
      break;
    }
  }
  EXPECT_TRUE(linked);

  auto md = Get(page + "&format=md");
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(md.header.Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_NE(md.body.find("你好 world"), std::string::npos) << md.body;
  EXPECT_FALSE(md.header.Has("Content-Disposition"));

  auto html = Get(page + "&format=html");
  ASSERT_EQ(html.status, 200);
  // Scripts fall under default-src 'none' here, while the page's embedded style sheet needs
  // style-src 'unsafe-inline' to take effect.
  EXPECT_EQ(html.header.Get("Content-Security-Policy"),
            "default-src 'none'; img-src 'self' data: https:; media-src 'self' https:; style-src 'unsafe-inline'");
  EXPECT_NE(html.body.find("<h1>计划 Plan</h1>"), std::string::npos);

  auto pdf = Get(page + "&format=pdf&download=true");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.header.Get("Content-Type"), "application/pdf");
  // The plain filename keeps the ASCII part, "Plan.pdf". The filename* form holds the full name as
  // percent-encoded UTF-8, where 计 is E8 AE A1 and the space is 20.
  EXPECT_EQ(pdf.header.Get("Content-Disposition"),
            "attachment; filename=\"Plan.pdf\"; filename*=UTF-8''%E8%AE%A1%E5%88%92%20Plan.pdf");
  const auto pdfPath = dir.path() / "page.pdf";
  std::ofstream(pdfPath, std::ios::binary) << pdf.body;
  // Extracting the text shows that the PDF maps its glyphs back to characters. Without pdftotext
  // installed the text is empty and the checks below fail.
  const auto text = nvSqueeze(nvRun({"pdftotext", pdfPath.string(), "-"}));
  EXPECT_NE(text.find("计划Plan"), std::string::npos) << text;
  EXPECT_NE(text.find("你好world"), std::string::npos) << text;

  auto dl = Get(page + "&download=true");
  EXPECT_EQ(dl.header.Get("Content-Type"), "application/json");
  EXPECT_NE(std::string(dl.header.Get("Content-Disposition")).find(".json"), std::string::npos);
  // Not recognised forms answer JSON; download=1 is no download.
  auto upper = Get(page + "&format=PDF&download=1");
  EXPECT_EQ(upper.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(upper.header.Has("Content-Disposition"));
  // Ids of another form read nothing.
  EXPECT_EQ(Get("/api/v1/notion/page/not-a-notion-id?" + Q()).status, 404);
  EXPECT_EQ(ErrorMessage(Get("/api/v1/notion/page/" + std::string(32, 'e') + "?" + Q())), "page not found");
}

TEST_F(NotionViewerDoneWhen, AttachmentConfined) {
  ASSERT_NO_FATAL_FAILURE(World());
  const std::string base = "/api/v1/notion/attachment?" + Q() + "&path=";
  // %2F is a slash once decoded: "../x" leaves the directory at once, and "a/../../x" goes down
  // one level and up two.
  for (const char* bad : {"..%2Fx", "a%2F..%2F..%2Fx"}) {
    auto g = Get(base + bad);
    EXPECT_EQ(g.status, 400) << bad;
    EXPECT_EQ(ErrorMessage(g), "invalid path") << bad;
  }
  // The name lies inside the live directory but the link's target does not. The answer equals that
  // for a missing file, so it does not tell that something was there.
  fs::create_symlink("/etc/passwd", Live() / "evil.png");
  auto evil = Get(base + "evil.png");
  EXPECT_EQ(evil.status, 404);
  EXPECT_EQ(ErrorMessage(evil), "attachment not found");
  EXPECT_EQ(evil.body.find("root:"), std::string::npos);
  std::ofstream(Live() / "pic.SVG") << "<svg/>";
  // This path has a ".." too but stays inside: "sub/../pic.SVG" reduces to "pic.SVG", although the
  // test makes no "sub" directory.
  auto svg = Get(base + "sub%2F..%2Fpic.SVG");
  ASSERT_EQ(svg.status, 200);
  // SVG can carry scripts, so it goes out as a plain download that the browser may not sniff back
  // into an image.
  EXPECT_EQ(svg.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(svg.header.Get("Content-Disposition"), "attachment; filename=pic.SVG");
  EXPECT_EQ(svg.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(svg.body, "<svg/>");
  std::ofstream(Live() / "说明.html") << "<p>x</p>";
  auto html = Get(base + "%E8%AF%B4%E6%98%8E.html");
  EXPECT_EQ(html.header.Get("Content-Disposition"), "attachment; filename*=utf-8''%E8%AF%B4%E6%98%8E.html");
  EXPECT_EQ(html.header.Get("Cache-Control"), "private, no-store");
  std::ofstream(Live() / "x.PNG") << "png";
  auto png = Get(base + "x.PNG");
  // The type is found from the extension whatever its case. An image may be cached for an hour,
  // unlike the HTML file above, which must not be stored.
  EXPECT_EQ(png.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(png.header.Get("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(png.header.Get("ETag"), Get(base + "x.PNG").header.Get("ETag"));
  EXPECT_EQ(Get(base + ".").status, 404);
  EXPECT_EQ(ErrorMessage(Get("/api/v1/notion/attachment?" + Q())), "path is required");
}

// Makes two snapshots with two kinds of change between them: one page gets a new edit time, the
// other new content. The changed flag must follow the content.
TEST_F(NotionViewerDoneWhen, VersionsMarkChanges) {
  ASSERT_NO_FATAL_FAILURE(World());
  const auto tree = Get("/api/v1/notion/pages?" + Q()).json;
  const std::string touched = IDOf(tree, "A:B"), edited = IDOf(tree, "A/B");
  ASSERT_FALSE(touched.empty() || edited.empty());
  ASSERT_TRUE(fake->Touch(touched));
  ASSERT_TRUE(fake->Edit(edited, "a new first paragraph"));
  WaitBackupWindow();
  ASSERT_NO_FATAL_FAILURE(SyncAndWait(2));
  auto versions = [&](const std::string& id, const std::string& extra = "") {
    auto v = Get("/api/v1/notion/page-versions?page_id=" + id + "&" + Q() + extra);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void and this lambda returns
    // the JSON.
    EXPECT_EQ(v.status, 200) << v.body;
    return v.json;
  };
  // Newest first: the first entry has nothing listed before it.
  const auto t = versions(touched, "&limit=0");
  ASSERT_EQ(t["total"], 2) << t.dump();
  EXPECT_TRUE(t["versions"][0]["has_content"].get<bool>());
  EXPECT_FALSE(t["versions"][0]["changed"].get<bool>());
  EXPECT_TRUE(t["versions"][1]["has_content"].get<bool>());
  EXPECT_FALSE(t["versions"][1]["changed"].get<bool>()) << "the edit time alone moved";
  EXPECT_NE(t["versions"][1]["last_edited_time"], "");
  const auto e = versions(edited);
  ASSERT_EQ(e["total"], 2) << e.dump();
  // The flag sits on the older entry, which is compared with the newer one listed just before it.
  // So the edit made between the snapshots shows at index 1, and index 0 has nothing to be
  // compared with.
  EXPECT_TRUE(e["versions"][1]["changed"].get<bool>()) << "a block was edited";
  const auto absent = versions(std::string(32, 'e'));
  ASSERT_EQ(absent["total"], 2);
  for (const auto& x : absent["versions"]) {
    EXPECT_FALSE(x["has_content"].get<bool>());
    EXPECT_EQ(x["last_edited_time"], "");
  }
  const auto past = versions(touched, "&offset=10");
  // Past the end the list is null and not an empty array, and the total falls to 0.
  EXPECT_TRUE(past["versions"].is_null());
  EXPECT_EQ(past["total"], 0);
}

TEST_F(NotionViewerDoneWhen, AccountsLifecycle) {
  auto empty = Get("/api/v1/notion/accounts");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json, (Json{{"accounts", Json::array()}}));
  auto none = Get("/api/v1/notion/config");
  EXPECT_EQ(none.json, (Json{{"source_id", 0}, {"has_token", false}, {"status", "never"}}));
  ASSERT_NO_FATAL_FAILURE(World());
  // Setting up the same name again returns the existing source, even without repo_paths.
  auto again = a->Call("POST", "/api/v1/notion/auto-setup", Json{{"name", "w"}});
  EXPECT_EQ(again.json["source_id"], sid);
  auto accounts = Get("/api/v1/notion/accounts");
  ASSERT_EQ(accounts.json["accounts"].size(), 1u) << accounts.body;
  EXPECT_EQ(accounts.json["accounts"][0]["status"], "idle");
  EXPECT_GT(accounts.json["accounts"][0]["item_count"].get<int>(), 0);
  auto cfg = Get("/api/v1/notion/config?" + Q());
  EXPECT_EQ(cfg.json["status"], "idle");
  EXPECT_TRUE(cfg.json["has_token"].get<bool>());
  EXPECT_EQ(cfg.body.find(fake->token()), std::string::npos);

  auto ok = a->Call("POST", "/api/v1/notion/test", Json{{"access_token", fake->token()}});
  EXPECT_EQ(ok.json["connected"], true);
  EXPECT_GT(ok.json["page_count"].get<int>(), 0);
  auto bad = a->Call("POST", "/api/v1/notion/test", Json{{"access_token", "not-a-token"}});
  // A refused token is a result of the test and not a failed request, so the status stays 200 and
  // "connected" carries the outcome.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.json["connected"], false);
  EXPECT_EQ(bad.json["error"],
            "Connection failed. Verify the integration token is valid and the Notion workspace is accessible.");

  // disconnect wins over the token and auto_sync sent with it: the answer shows no token and no
  // automatic sync.
  auto off = a->Call("PUT", "/api/v1/notion/config",
                     Json{{"source_id", sid}, {"access_token", "new"}, {"auto_sync", true}, {"disconnect", true}});
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json, (Json{{"source_id", sid}, {"auto_sync", false}, {"interval_min", 60}, {"has_token", false}}));

  auto del = a->Call("POST", "/api/v1/notion/delete", Json{{"source_id", sid}});
  ASSERT_EQ(del.status, 200);
  EXPECT_FALSE(fs::exists(Live()));
  EXPECT_EQ(Get("/api/v1/notion/accounts").json["accounts"].size(), 0u);
  // These run after the delete, when no source is left. An empty body counts as broken JSON for
  // config and delete, while sync takes it and then misses the source_id.
  struct Case {
    const char *method, *path, *body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/api/v1/notion/accounts", "", 405, "Use GET"},
      {"DELETE", "/api/v1/notion/config", "", 405, "Method not allowed"},
      {"PUT", "/api/v1/notion/config", "", 400, "Invalid JSON body"},
      {"PUT", "/api/v1/notion/config", "{}", 400, "source_id is required"},
      {"GET", "/api/v1/notion/sync", "", 405, "Use POST"},
      {"POST", "/api/v1/notion/sync", "[1", 400, "invalid JSON body"},
      {"POST", "/api/v1/notion/sync", "", 400, "source_id is required"},
      {"POST", "/api/v1/notion/test", "{}", 400, "access_token is required"},
      {"POST", "/api/v1/notion/delete", "", 400, "Invalid JSON body"},
      {"POST", "/api/v1/notion/delete", "{}", 400, "source_id is required"},
      {"POST", "/api/v1/notion/re-render", "{\"source_id\":999}", 400, "source not found"},
  };
  for (const auto& c : cases) {
    auto got = a->Call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(ErrorMessage(got), c.message) << c.method << " " << c.path << " " << c.body;
  }
}

// Exports the whole workspace and counts the files, so that titles mapping to one name, or a title
// such as "..", can neither lose a page nor write outside the destination.
TEST_F(NotionViewerDoneWhen, ExportNoClobberNoEscape) {
  ASSERT_NO_FATAL_FAILURE(World());
  const auto out = dir.path() / "out";
  auto ex = a->Call("POST", "/api/v1/notion/export", Json{{"source_id", sid}, {"dest_path", out.string()}});
  ASSERT_EQ(ex.status, 200) << ex.body;
  EXPECT_EQ(ex.json["format"], "markdown");
  EXPECT_EQ(ex.json["failed"], 0) << ex.body;
  const auto tree = Get("/api/v1/notion/pages?" + Q()).json;
  const int pages = int(AllIDs(tree).size());
  EXPECT_EQ(ex.json["exported"], pages);
  // "A/B" and "A:B" both written; ".." is a file inside the destination.
  int ab = 0;
  // Slash and colon both become an underscore, so "A/B" and "A:B" both want "A_B.md". One gets it
  // and the other a name starting with "A_B "; which is which is left open.
  for (const auto& e : fs::directory_iterator(out)) {
    const auto name = e.path().filename().string();
    if (name == "A_B.md" || (name.starts_with("A_B ") && name.ends_with(".md"))) ab++;
  }
  EXPECT_EQ(ab, 2);
  EXPECT_TRUE(fs::exists(out / "_.md"));
  EXPECT_NE(nvSlurp(out / "计划 Plan.md").find("你好 world"), std::string::npos);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) files++;
  // Equal counts mean that no page overwrote another and no extra file was written.
  EXPECT_EQ(files, size_t(pages));

  // A link planted where a file goes is not followed.
  const auto planted = dir.path() / "planted";
  fs::create_directories(planted);
  std::ofstream(dir.path() / "outside.md") << "keep";
  fs::create_symlink(dir.path() / "outside.md", planted / "计划 Plan.md");
  auto ex2 = a->Call("POST", "/api/v1/notion/export",
                     Json{{"source_id", sid}, {"dest_path", planted.string()}, {"format", "html"}});
  ASSERT_EQ(ex2.status, 200);
  EXPECT_EQ(nvSlurp(dir.path() / "outside.md"), "keep");
  EXPECT_TRUE(fs::exists(planted / "计划 Plan.html"));

  // Each body breaks one rule and must get a 400. The format is called "markdown" here, so the
  // "md" of the page endpoint is refused, and an unknown page_id gives 400 where the page endpoint
  // gives 404.
  struct Case {
    Json body;
    std::string message;
  } cases[] = {
      {{{"source_id", sid}, {"dest_path", "/etc/notion-x"}}, "dest_path cannot be inside a system directory"},
      {{{"source_id", sid}, {"dest_path", "rel/x"}}, "dest_path must be an absolute path"},
      {{{"source_id", sid}, {"dest_path", out.string()}, {"format", "md"}},
       "format must be one of: json, markdown, html, pdf"},
      {{{"dest_path", out.string()}}, "source_id is required"},
      {{{"source_id", sid}}, "dest_path is required"},
      {{{"source_id", sid}, {"dest_path", out.string()}, {"page_id", "nope"}}, "page not found"},
  };
  for (const auto& c : cases) {
    auto got = a->Call("POST", "/api/v1/notion/export", c.body);
    EXPECT_EQ(got.status, 400) << c.body.dump();
    EXPECT_EQ(ErrorMessage(got), c.message) << c.body.dump();
  }
  EXPECT_FALSE(fs::exists("/etc/notion-x"));
}

TEST_F(NotionViewerDoneWhen, ReRenderDestChecked) {
  ASSERT_NO_FATAL_FAILURE(World());
  auto etc = a->Call("POST", "/api/v1/notion/re-render", Json{{"source_id", sid}, {"output_dir", "/etc"}});
  EXPECT_EQ(etc.status, 400);
  EXPECT_EQ(ErrorMessage(etc), "dest_path cannot be inside a system directory");
  auto def = a->Call("POST", "/api/v1/notion/re-render", Json{{"source_id", sid}});
  ASSERT_EQ(def.status, 200) << def.body;
  // The default lies beside the live directory and not in it, so rendered files don't mix with
  // synced ones: source 1 would use virtual/1-md.
  EXPECT_EQ(def.json["output_dir"], Live().string() + "-md");
  EXPECT_GT(def.json["rendered"].get<int>(), 0);
  size_t md = 0;
  for (const auto& e : fs::recursive_directory_iterator(Live().string() + "-md"))
    if (e.path().extension() == ".md") md++;
  EXPECT_GT(md, 0u);
}

// Without a Notion service every endpoint but the snapshot list answers
// 503 (the family over empty deps).
TEST(NotionEndpoints, AbsentServices) {
  auto f = std::make_shared<NotionEndpoints>(NotionDeps{});
  struct Case {
    void (NotionEndpoints::*m)(http::ResponseWriter&, http::Request&);
    const char *method, *target;
    int status;
    std::string message;
  } cases[] = {
      {&NotionEndpoints::handleNotionPages, "GET", "/api/v1/notion/pages?source_id=1", 503,
       "Notion service not available"},
      {&NotionEndpoints::handleNotionPages, "POST", "/api/v1/notion/pages", 405, "Use GET"},
      {&NotionEndpoints::handleNotionPage, "GET", "/api/v1/notion/page/x?source_id=1", 503,
       "Notion service not available"},
      {&NotionEndpoints::handleNotionAttachment, "GET", "/api/v1/notion/attachment?source_id=1", 400,
       "path is required"},
      {&NotionEndpoints::handleNotionAttachment, "GET", "/api/v1/notion/attachment?source_id=1&path=a", 503,
       "Notion service not available"},
      {&NotionEndpoints::handleNotionConfig, "DELETE", "/api/v1/notion/config", 503, "Notion service not available"},
      {&NotionEndpoints::handleNotionAccounts, "PUT", "/api/v1/notion/accounts", 405, "Use GET"},
      {&NotionEndpoints::handleNotionSync, "POST", "/api/v1/notion/sync", 503, "Notion service not available"},
      {&NotionEndpoints::handleNotionPageVersions, "GET", "/api/v1/notion/page-versions?source_id=1", 400,
       "page_id is required"},
      {&NotionEndpoints::handleNotionSnapshots, "GET", "/api/v1/notion/snapshots", 400, "source_id is required"},
  };
  // The table also pins the order of the checks: pages and accounts look at the method first and
  // attachment at its path, but config reports the absent service even for a method it would
  // refuse.
  for (const auto& c : cases) {
    // The std::string makes this compare the texts and not the pointers. A POST gets a source_id,
    // so it is not turned away for lacking one.
    auto r = Local(c.method, c.target, c.method == std::string("POST") ? "{\"source_id\":1}" : "");
    auto got = Serve(bindHandler(f, c.m), r);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    // 5xx messages reach the client as the generic text; the code tells.
    if (c.status == 503) {
      EXPECT_EQ(ErrorCode(got), "not_available") << c.method << " " << c.target;
    } else {
      EXPECT_EQ(ErrorMessage(got), c.message) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace tarnel::api::testing
