// Notion mounts over a whole installation: a workspace served by the fake
// Notion, brought in by a real sync and backed up into a local repository,
// then mounted through FUSE in a slot folder (where /dev/fuse opens) and
// through the loopback WebDAV server, read with the system's own calls, raw
// HTTP and rclone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/api/notion/notion_mount.h"
#include "pkg/api/testing/admin_api_fixture.h"
#include "pkg/api/testing/rclone_util.h"
#include "pkg/api/webdav/mount_server.h"
#include "pkg/api/webdav/testing/mount_client.h"
#include "pkg/base/json.h"
#include "pkg/domain/mount/mount.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/infra/services/mount/mount_service.h"
#include "pkg/platform/fuse_host.h"
#include "tests/fixtures/notion_fake.h"

namespace tarnel::api::testing {
namespace {

using base::Json;
namespace fs = std::filesystem;
namespace wt = webdav::testing;

constexpr const char* kNoFuse = "no /dev/fuse here: FUSE mount tests skipped";

// A rich text array with a single item. The text stands in both content and plain_text, so a
// renderer finds it in either place.
Json nmiText(const std::string& t) {
  return Json::array({{{"type", "text"}, {"text", {{"content", t}, {"link", nullptr}}}, {"plain_text", t}}});
}

// Takes the id by value and strips its dashes, as "ab-cd" becomes "abcd". File names and page URLs
// in these tests carry this form.
std::string nmiPlain(std::string id) {
  std::erase(id, '-');
  return id;
}

// The ids of the pages the tests look at, in the fake's form.
struct nmiIDs {
  std::string home, plan, dots, lacking, db1, db2, row1, row3;
};

// Empty until NotionMountFake has run once, as that call fills it. SetUp makes the call before any
// test body reads an id.
nmiIDs& nmiSeedIDs() {
  static nmiIDs ids;
  return ids;
}

// The fake of the process: two databases "Tasks" under the page "Home", a
// page "计划 Plan" long enough to render past 20 KB of HTML, a page ".." and
// a page whose blocks the first sync cannot fetch.
fixtures::NotionFake& NotionMountFake() {
  // Built once per process and shared by all tests here, so a test that sets faults on it must
  // clear them again.
  static std::unique_ptr<fixtures::NotionFake> fake = [] {
    fixtures::NotionSeedOptions o;
    o.pages = 8;
    o.databases = 2;
    o.rowsPerDatabase = 2;
    o.attachments = 0;
    Json seed = fixtures::GenerateNotionWorkspace(o);
    auto& items = seed["items"];
    auto& ids = nmiSeedIDs();
    // The positions follow from the options: 2 databases at 0 and 1, then 2 x 2 rows at 2 to 5, so
    // 6 is the first page outside a database. Item 4 is thus the first row of the second database.
    // Changing the counts above shifts these indexes.
    ids.db1 = items[0]["item"]["id"];
    ids.db2 = items[1]["item"]["id"];
    ids.row1 = items[2]["item"]["id"];
    ids.row3 = items[4]["item"]["id"];
    ids.home = items[6]["item"]["id"];
    ids.plan = items[7]["item"]["id"];
    ids.dots = items[8]["item"]["id"];
    ids.lacking = items[9]["item"]["id"];
    // Replaces the whole properties object, so the title is the only property left on the page.
    auto title = [&](size_t i, const std::string& t) {
      items[i]["item"]["properties"] = {{"title", {{"id", "title"}, {"type", "title"}, {"title", nmiText(t)}}}};
    };
    // Same title and same parent on purpose: both databases would get the folder "Home/Tasks",
    // which forces the mount to tell them apart.
    for (size_t db : {size_t(0), size_t(1)}) {
      items[db]["item"]["title"] = nmiText("Tasks");
      items[db]["item"]["parent"] = {{"type", "page_id"}, {"page_id", ids.home}};
    }
    title(6, "Home");
    title(7, "计划 Plan");
    title(8, "..");
    title(9, "Lacking");
    auto& blocks = items[7]["blocks"];
    // Only the first paragraph gets the marker text that tests later search for in served pages.
    for (auto& b : blocks) {
      if (b.value("type", "") == "paragraph") {
        b["paragraph"]["rich_text"] = nmiText("你好 world");
        break;
      }
    }
    // The counter goes into both ends of the id to keep the blocks distinct: i = 255 gives
    // 000000ff-0000-4000-8000-0000000000ff.
    for (int i = 0; i < 600; ++i) {
      blocks.push_back(
          {{"object", "block"},
           {"id", base::Format("0000%04x-0000-4000-8000-%012x", i, i)},
           {"type", "paragraph"},
           {"has_children", false},
           {"paragraph", {{"rich_text", nmiText(base::Format("Line %d of a long page, with text.", i))}}}});
    }
    auto f = fixtures::StartNotionFake(seed);
    // An exception leaves the static uninitialised, so the next call tries to start the fake
    // again.
    if (!f.ok()) throw std::runtime_error(f.error().message());
    (*f)->ApplyEnv();
    return std::move(*f);
  }();
  return *fake;
}

// A factory over the real loopback factory that keeps every server it
// started, so a test can stop one behind the manager's back.
class nmiRecordingFactory : public mount::LoopbackServerFactory {
 public:
  // The wrapper owns the real server and goes to the manager, while the factory keeps only a plain
  // pointer to the inner one. Stopping through that pointer leaves the manager's entry in place.
  class server : public mount::LoopbackServer {
   public:
    explicit server(std::unique_ptr<mount::LoopbackServer> s) : s_(std::move(s)) {}
    int Port() const override { return s_->Port(); }
    void Stop() override { s_->Stop(); }
    void StopUnbounded() override { s_->StopUnbounded(); }

   private:
    std::unique_ptr<mount::LoopbackServer> s_;
  };
  base::Result<std::unique_ptr<mount::LoopbackServer>> Start(std::shared_ptr<platform::SnapshotFS> fs,
                                                             const std::string& password,
                                                             std::function<void(const std::string&)> log) override {
    auto s = real_->Start(std::move(fs), password, std::move(log));
    if (!s.ok()) return s.error();
    // The test's copy stops the same server; Stop is safe to call twice.
    auto* raw = s->get();
    // Start may be called from a thread other than the test's, so the list is guarded.
    std::lock_guard lock(mu_);
    started_.push_back(raw);
    return std::unique_ptr<mount::LoopbackServer>(std::make_unique<server>(std::move(*s)));
  }
  // The pointer owns nothing, so it may be used only while the manager still holds that mount.
  mount::LoopbackServer* last() {
    std::lock_guard lock(mu_);
    return started_.empty() ? nullptr : started_.back();
  }

 private:
  std::shared_ptr<mount::LoopbackServerFactory> real_ = webdav::NewLoopbackServerFactory();
  std::mutex mu_;
  std::vector<mount::LoopbackServer*> started_;
};

// A successful connection is the whole check; no request is sent and no credential is needed.
bool nmiPortOpen(int port) {
  http::testing::Client c(port);
  return c.connected();
}

// Whether the system's mount table shows any mount at or below folder.
bool nmiMountedUnder(const fs::path& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& m : services::parseMountInfo(ss.str())) {
    // The slash is added before the prefix test, so "/x/mounts2" does not count as lying below
    // "/x/mounts".
    if (m.MountPoint == folder.string() || m.MountPoint.starts_with(folder.string() + "/")) return true;
  }
  return false;
}

// The whole content of a file read with read(2) in 4 KiB pieces; nullopt
// when it cannot be opened.
std::optional<std::string> nmiReadLoop(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so callers compare the result with the
    // expected bytes and not just with nullopt.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string nmiPassword(const std::string& mountPoint) {
  auto a = mountPoint.find("tarnel:"), b = mountPoint.find('@');
  if (a == std::string::npos || b == std::string::npos) return "";
  return mountPoint.substr(a + 7, b - a - 7);
}

// Gives each test a fresh installation with one synced Notion source and one known snapshot. The
// tests then mount either through the API, which uses the server's own manager, or through
// Manager(), which makes a separate one.
class NotionMountWorld : public AdminAPIFixture {
 protected:
  void SetUp() override {
    // The fake comes first because it sets the environment, which has to be in place when the
    // fixture starts the installation.
    fake = &NotionMountFake();
    AdminAPIFixture::SetUp();
    // A failed ASSERT inside World returns only from World; this wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(World());
  }
  void TearDown() override {
    // The manager works on the services of a->ctr, so it is released before the fixture takes them
    // down.
    mgr.reset();
    AdminAPIFixture::TearDown();
  }

  // The steps depend on each other: the source needs the repository, the token and the sync need
  // the source id, and the snapshot time exists only once the sync has been backed up.
  void World() {
    repo = (dir.path() / "repo").string();
    fs::create_directories(repo);
    auto made = a->Call("POST", "/api/v1/repositories", Json{{"path", repo}, {"encrypt", false}});
    ASSERT_EQ(made.status, 201) << made.body;
    auto setup = a->Call("POST", "/api/v1/notion/auto-setup", Json{{"name", "m"}, {"repo_paths", {repo}}});
    ASSERT_EQ(setup.status, 200) << setup.body;
    sid = setup.json["source_id"].get<int64_t>();
    auto cfg = a->Call("PUT", "/api/v1/notion/config", Json{{"source_id", sid}, {"access_token", fake->token()}});
    ASSERT_EQ(cfg.status, 200) << cfg.body;
    // The first run cannot fetch the blocks of "Lacking": the page is
    // listed, but its file is in no snapshot.
    const auto& ids = nmiSeedIDs();
    const Json notFound = {{"object", "error"}, {"status", 404}, {"code", "object_not_found"}, {"message", "gone"}};
    // Set under both the dashed and the plain id, so the failure applies whichever spelling the
    // request uses.
    fake->Fail("blocks/" + ids.lacking, 404, base::JsonEncode(notFound), 1000);
    fake->Fail("blocks/" + nmiPlain(ids.lacking), 404, base::JsonEncode(notFound), 1000);
    auto s = a->Call("POST", "/api/v1/notion/sync", Json{{"source_id", sid}});
    ASSERT_EQ(s.status, 202) << s.body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The sync was only accepted (202) and runs on in the background. A snapshot in the list is
    // not enough: the sync status and the backup service must both be idle, or a test could start
    // while the export is still changing.
    for (;;) {
      auto list = a->Call("GET", "/api/v1/notion/snapshots?source_id=" + std::to_string(sid));
      auto c = a->Call("GET", "/api/v1/notion/config?source_id=" + std::to_string(sid));
      if (list.json.value("total", int64_t(0)) >= 1 && c.json.value("status", "") != "syncing" &&
          !a->ctr->BackupService->IsRunning(sid)) {
        snap = list.json["items"][0]["timestamp"].get<int64_t>();
        break;
      }
      // Fails with both last answers after 120 s of real time, instead of hanging.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << list.body << c.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The fake outlives this test, so the faults must not reach the next one.
    fake->ClearFaults();
  }

  // A manager of its own on the installation's services, FUSE off unless
  // asked, with the recording factory and a fake clock.
  notionMountManager& Manager(bool fuse = false) {
    // Starts from the installation's own dependencies and swaps some. The new manager replaces the
    // one in mgr, so references from an earlier call must not be used after a second one.
    auto d = notionMountDepsOf(a->ctr, clock);
    // Without FUSE a mount goes to the WebDAV server even on a machine that has /dev/fuse, so
    // those tests run the same everywhere.
    if (!fuse) d.fuseAvailable = [] { return false; };
    d.loopback = factory;
    mgr = std::make_shared<notionMountManager>(std::move(d));
    return *mgr;
  }
  // The page endpoint's rendering is the reference against which the mounted bytes are compared.
  std::string Page(const std::string& id, const std::string& format) {
    auto g = a->Call("GET",
                     "/api/v1/notion/page/" + nmiPlain(id) + "?source_id=" + std::to_string(sid) + "&format=" + format);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(g.status, 200) << g.body;
    return g.body;
  }
  // Sends a request with the credential taken from the entry's own URL. Extra headers are appended
  // after the authorization, so each must be a full line ending in CRLF.
  static std::optional<http::testing::ClientResponse> Dav(const notionMountEntry& e, const std::string& method,
                                                          const std::string& path, const std::string& extra = "") {
    return wt::Request(e.Port, method, path, wt::BasicAuth("tarnel:" + nmiPassword(e.MountPoint)) + extra);
  }
  // A path as a request line carries it: every byte but letters, digits
  // and "-._~/" percent-encoded.
  static std::string Escaped(const std::string& name) {
    std::string out;
    // The bytes must be unsigned: those of UTF-8 text may be negative as plain char, which isalnum
    // does not accept. The character 计 becomes %E8%AE%A1 and a space %20.
    for (unsigned char c : name) {
      if (std::isalnum(c) || std::strchr("-._~/", c) != nullptr) {
        out += static_cast<char>(c);
      } else {
        out += base::Format("%%%02X", static_cast<int>(c));
      }
    }
    return out;
  }
  // The folder in which FUSE mounts get their slots.
  fs::path Slots() const { return a->root() / "mounts"; }

  fixtures::NotionFake* fake = nullptr;
  std::string repo;
  int64_t sid = 0;
  // Timestamp of the snapshot that World waited for; passing 0 to Mount instead asks for the live
  // export.
  int64_t snap = 0;
  // Moves only when a test advances it, so timed clean-up never happens by surprise.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<nmiRecordingFactory> factory = std::make_shared<nmiRecordingFactory>();
  std::shared_ptr<notionMountManager> mgr;
};

// The two suites share one fixture and differ in name only, which lets each be selected by a
// filter.
class NotionMountDoneWhen : public NotionMountWorld {};
class NotionMountE2E : public NotionMountWorld {};

TEST_F(NotionMountDoneWhen, FuseReadsWholeFiles) {
  if (!platform::CheckFUSEAvailable().Available) GTEST_SKIP() << kNoFuse;
  auto m = a->Call("POST", "/api/v1/notion/mount", Json{{"source_id", sid}, {"format", "html"}});
  ASSERT_EQ(m.status, 200) << m.body;
  ASSERT_EQ(m.json["mount_type"], "fuse") << m.body;
  // A FUSE mount has no server, so its port is reported as 0.
  EXPECT_EQ(m.json["port"], 0);
  const fs::path folder = m.json["mount_point"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), Slots());
  EXPECT_EQ(folder.filename().string(), m.json["drive_letter"].get<std::string>());
  // A page outside any database lies at the root, named by title, a space, the dashless id and the
  // format's extension.
  const fs::path file = folder / ("计划 Plan " + nmiPlain(nmiSeedIDs().plan) + ".html");
  // Read before any listing, with an ordinary read loop.
  auto got = nmiReadLoop(file);
  ASSERT_TRUE(got.has_value()) << file;
  const std::string want = Page(nmiSeedIDs().plan, "html");
  // Makes sure that the content spans several 4096-byte reads; a short page would not test reading
  // at an offset.
  EXPECT_GT(want.size(), 20000u);
  EXPECT_EQ(got->size(), want.size());
  // Compared as a bool so that a failure does not print both pages in full.
  EXPECT_TRUE(*got == want);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The reported size must equal the bytes served, as programs may stop reading at it.
  EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
  // Read-only: neither an existing file nor a new one can be written.
  EXPECT_LT(::open(file.c_str(), O_WRONLY | O_CLOEXEC), 0);
  EXPECT_LT(::open((folder / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
  // Folder creation is refused as well as file creation.
  EXPECT_NE(::mkdir((folder / "d").c_str(), 0755), 0);
  auto list = a->Call("GET", "/api/v1/notion/mount-list");
  ASSERT_EQ(list.json.size(), 1u);
  // Named by the same source with no snapshot or scope, as it was mounted.
  auto un = a->Call("POST", "/api/v1/notion/unmount", Json{{"source_id", sid}});
  EXPECT_EQ(un.json["status"], "unmounted");
  // Checked in the system's mount table, since the API's answer alone would not show that the
  // kernel let go.
  EXPECT_FALSE(nmiMountedUnder(Slots()));
  EXPECT_EQ(a->Call("GET", "/api/v1/notion/mount-list").json, Json::array());
}

TEST_F(NotionMountDoneWhen, WebDAVNeedsCredential) {
  auto e = Manager().Mount(a->bg, sid, 0, "", "html", false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->MountType, "webdav");
  EXPECT_EQ(e->DriveLetter, "");
  const std::string pw = nmiPassword(e->MountPoint);
  ASSERT_GE(pw.size(), 43u);
  // The URL carries the credential itself, so a client given only the mount point can log in.
  EXPECT_EQ(e->MountPoint, base::Format("http://tarnel:%s@127.0.0.1:%d/", pw, e->Port));
  const std::string name = "计划 Plan " + nmiPlain(nmiSeedIDs().plan) + ".html";
  // No credential, a wrong password, and the right password under a wrong user name: each must be
  // refused, which shows that both halves are checked.
  for (const std::string& creds : {std::string(""), wt::BasicAuth("tarnel:wrong"), wt::BasicAuth("other:" + pw)}) {
    auto r = wt::Request(e->Port, "PROPFIND", "/", creds + "Depth: 1\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401) << creds;
    auto g = wt::Request(e->Port, "GET", "/" + Escaped(name), creds);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->status, 401);
    // A refusal must not carry any of the page's text either.
    EXPECT_EQ(g->body.find("你好"), std::string::npos);
  }
  auto list = Dav(*e, "PROPFIND", "/", "Depth: 1\r\n");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, 207);
  // The display name is the readable form; only the request path is percent-encoded.
  EXPECT_NE(list->body.find("<D:displayname>" + name + "</D:displayname>"), std::string::npos)
      << list->body.substr(0, 2000);
  EXPECT_NE(list->body.find("<D:displayname>Home</D:displayname>"), std::string::npos);
  // The same request as in the loop, now with the right credential, so the 401 above came from the
  // credential and not from the path.
  auto g = Dav(*e, "GET", "/" + Escaped(name));
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->status, 200);
  const std::string want = Page(nmiSeedIDs().plan, "html");
  EXPECT_TRUE(g->body == want) << g->body.size() << " vs " << want.size();
  // The same bytes as a FUSE mount gives, where one can be made.
  if (platform::CheckFUSEAvailable().Available) {
    // This goes to the server's own manager, so it does not meet the WebDAV mount already held by
    // the test's manager.
    auto m = a->Call("POST", "/api/v1/notion/mount", Json{{"source_id", sid}, {"format", "html"}});
    ASSERT_EQ(m.status, 200) << m.body;
    ASSERT_EQ(m.json["mount_type"], "fuse");
    auto viaFuse = nmiReadLoop(fs::path(m.json["mount_point"].get<std::string>()) / name);
    ASSERT_TRUE(viaFuse.has_value());
    EXPECT_TRUE(*viaFuse == g->body);
  }
  // After a listing the sizes are real: a second PROPFIND shows the length.
  auto again = Dav(*e, "PROPFIND", "/" + Escaped(name), "Depth: 0\r\n");
  // Depth 0 asks about the file itself. The GET above has rendered it, so its length is known by
  // now.
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->body.find("<D:getcontentlength>" + std::to_string(want.size()) + "</D:getcontentlength>"),
            std::string::npos)
      << again->body;
}

TEST_F(NotionMountDoneWhen, NamesUniqueAndConfined) {
  auto e = Manager().Mount(a->bg, sid, 0, "", "markdown", false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  // "Lacking" is listed but no export holds its file: reading it fails
  // (it is not served as an empty page), so the copy leaves it out.
  auto lacking = Dav(*e, "GET", "/" + Escaped("Lacking " + nmiPlain(nmiSeedIDs().lacking) + ".md"));
  ASSERT_TRUE(lacking.has_value());
  // Any error status will do; what matters is that the failed read does not look like a success.
  EXPECT_GE(lacking->status, 400);
  // A real client walks the whole tree and writes it to disk, so names that clash or climb out
  // would show in the copied folder.
  auto r = RunRclone(e->MountPoint, {"copy", ":webdav:", (dir.path() / "copy").string(), "--exclude", "/Lacking *"},
                     dir.path() / "rc");
  ASSERT_TRUE(r.status.exited && r.status.code == 0) << r.output;
  auto tree = TreeOf(dir.path() / "copy");
  const auto& ids = nmiSeedIDs();
  // The two databases share a title, so one folder keeps the plain name and the other has its id
  // added. The file inside is "Tasks.md" in both.
  const std::string f1 = "Home/Tasks/", f2 = "Home/Tasks " + nmiPlain(ids.db2) + "/";
  ASSERT_TRUE(tree.count(f1 + "Tasks.md")) << ::testing::PrintToString(tree);
  ASSERT_TRUE(tree.count(f2 + "Tasks.md"));
  // Each folder holds its own database's rows.
  EXPECT_TRUE(tree.count(f1 + "Page 1 " + nmiPlain(ids.row1) + ".md"));
  // The second folder gets the first row of the second database. The two checks that follow rule
  // out rows appearing under both.
  EXPECT_TRUE(tree.count(f2 + "Page 3 " + nmiPlain(ids.row3) + ".md"));
  EXPECT_FALSE(tree.count(f1 + "Page 3 " + nmiPlain(ids.row3) + ".md"));
  EXPECT_FALSE(tree.count(f2 + "Page 1 " + nmiPlain(ids.row1) + ".md"));
  // The ".." page stays inside, under a plain name.
  EXPECT_TRUE(tree.count("_ " + nmiPlain(ids.dots) + ".md")) << ::testing::PrintToString(tree);
  // Looks at each path component by itself, so a title that merely contains dots would not fail.
  for (const auto& [p, body] : tree) {
    for (const auto& part : fs::path(p)) EXPECT_NE(part.string(), "..") << p;
  }
  // This is where the file would land if the client had followed ".." one level up from the copy
  // folder.
  EXPECT_FALSE(fs::exists(dir.path() / ("_ " + nmiPlain(ids.dots) + ".md")));
  // The copy holds what the page endpoint renders.
  EXPECT_EQ(tree.at("计划 Plan " + nmiPlain(ids.plan) + ".md"), Page(ids.plan, "md"));
}

TEST_F(NotionMountDoneWhen, ReuseAndStaleReplace) {
  auto& m = Manager();
  auto first = m.Mount(a->bg, sid, 0, "", "markdown", false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The same key again, in another format: the first mount, its format kept.
  auto second = m.Mount(a->bg, sid, 0, "", "pdf", false);
  ASSERT_TRUE(second.ok());
  // Same port and same password, as the URL is equal: no second server was started.
  EXPECT_EQ(second->Port, first->Port);
  EXPECT_EQ(second->MountPoint, first->MountPoint);
  // The format is not part of the key, so the "pdf" asked for here has no effect on the existing
  // mount.
  EXPECT_EQ(second->Format, "markdown");
  EXPECT_EQ(m.ListMounts().size(), 1u);
  // A scope that differs by a trailing slash is another key.
  auto slash = m.Mount(a->bg, sid, 0, "Home/", "markdown", false);
  ASSERT_TRUE(slash.ok());
  EXPECT_NE(slash->Port, first->Port);
  // The scope must be given exactly as it was at Mount, with its slash.
  m.Unmount(a->bg, sid, 0, "Home/");

  // Its server stopped behind the manager's back (the factory's last server
  // is this mount's): the next Mount replaces the entry on a new port.
  m.Unmount(a->bg, sid, 0, "");
  EXPECT_FALSE(nmiPortOpen(first->Port));
  auto fresh = m.Mount(a->bg, sid, 0, "", "markdown", false);
  ASSERT_TRUE(fresh.ok());
  // Shows that the port was open beforehand; otherwise the closed port below would prove nothing.
  ASSERT_TRUE(nmiPortOpen(fresh->Port));
  // Stops the inner server directly. The manager is not told and still lists the entry.
  factory->last()->Stop();
  EXPECT_FALSE(nmiPortOpen(fresh->Port));
  auto replaced = m.Mount(a->bg, sid, 0, "", "markdown", false);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_NE(replaced->Port, fresh->Port);
  EXPECT_TRUE(nmiPortOpen(replaced->Port));
  // The replacement gets a new password too, so the old URL does not work on the new server.
  EXPECT_NE(nmiPassword(replaced->MountPoint), nmiPassword(fresh->MountPoint));
  // The dead entry was replaced and not kept beside the new one.
  ASSERT_EQ(m.ListMounts().size(), 1u);
  EXPECT_EQ(m.ListMounts()[0].Port, replaced->Port);

  // A dead server is dropped by the clean-up loop after 60 s of the clock,
  // not before.
  factory->last()->Stop();
  // Waits until the clean-up loop sleeps on the fake clock. Advancing earlier would not count
  // toward its sleep, and the 60 s would end later than the test expects.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(59));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(m.ListMounts().size(), 1u);
  // 59 s and 1 s add up to exactly the 60 s at which the loop wakes.
  clock->Advance(std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop wakes on its own thread, so its effect is polled for against the real clock.
  while (!m.ListMounts().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(m.ListMounts().empty());
}

TEST_F(NotionMountDoneWhen, CloseLeavesNothing) {
  // Through the API server: whatever kind this machine makes.
  auto one = a->Call("POST", "/api/v1/notion/mount", Json{{"source_id", sid}, {"format", "markdown"}});
  ASSERT_EQ(one.status, 200) << one.body;
  auto two =
      a->Call("POST", "/api/v1/notion/mount", Json{{"source_id", sid}, {"format", "json"}, {"scope_path", "Home"}});
  ASSERT_EQ(two.status, 200) << two.body;
  std::vector<int> ports;
  for (const auto* m : {&one, &two}) {
    // Ports are collected now, as they are needed after the server has stopped. FUSE mounts have
    // none.
    if (m->json["mount_type"] == "webdav") ports.push_back(m->json["port"].get<int>());
  }
  if (one.json["mount_type"] == "fuse") {
    EXPECT_TRUE(nmiMountedUnder(Slots()));
    // Two FUSE mounts must not share a slot folder.
    EXPECT_NE(one.json["mount_point"], two.json["mount_point"]);
  }
  // Stopping the API server must end the mounts it made, without any unmount call.
  ASSERT_TRUE(a->srv->Stop().ok());
  EXPECT_FALSE(nmiMountedUnder(Slots()));
  for (int p : ports) EXPECT_FALSE(nmiPortOpen(p)) << p;
  ASSERT_TRUE(a->srv->Start().ok());
  // Takes the handler chain from the restarted server, so that the calls below reach it. The empty
  // list then shows that mounts are not carried over a restart.
  a->chain = a->srv->mainChain();
  EXPECT_EQ(a->Call("GET", "/api/v1/notion/mount-list").json, Json::array());

  // A WebDAV manager's Close stops every server and forgets them.
  auto& m = Manager();
  auto w1 = m.Mount(a->bg, sid, 0, "", "markdown", false);
  // The snapshot time is part of the key, so this is a second server beside the live mount.
  auto w2 = m.Mount(a->bg, sid, snap, "", "markdown", false);
  ASSERT_TRUE(w1.ok() && w2.ok());
  // Both ports must be open first for the closed ports after Close to mean something.
  ASSERT_TRUE(nmiPortOpen(w1->Port) && nmiPortOpen(w2->Port));
  m.Close();
  EXPECT_FALSE(nmiPortOpen(w1->Port));
  EXPECT_FALSE(nmiPortOpen(w2->Port));
  EXPECT_TRUE(m.ListMounts().empty());
  m.Close();  // a second Close does nothing
}

TEST_F(NotionMountDoneWhen, SnapshotMountFallsBackToLive) {
  const auto& ids = nmiSeedIDs();
  // The snapshot lists "Lacking" but holds no file of it.
  auto inSnap =
      a->ctr->SnapshotService->ReadFileContentBySource(a->bg, sid, snap, "Lacking " + nmiPlain(ids.lacking) + ".json");
  // A precondition: if the snapshot did hold the file, the fallback would never be used and the
  // test would pass for the wrong reason.
  ASSERT_FALSE(inSnap.ok());
  // The live export has it now (a later sync), and "计划 Plan" changed there.
  const fs::path live = a->root() / "virtual" / std::to_string(sid);
  // The smallest export this test needs: the item's data and one paragraph whose text occurs
  // nowhere else.
  Json lacking = {{"item",
                   {{"id", nmiPlain(ids.lacking)},
                    {"title", "Lacking"},
                    {"last_edited_time", "2026-01-02T00:00:00Z"},
                    {"object_type", "page"},
                    {"parent_type", "workspace"}}},
                  {"blocks", Json::array({{{"object", "block"},
                                           {"id", "11111111-1111-4111-8111-111111111111"},
                                           {"type", "paragraph"},
                                           {"paragraph", {{"rich_text", nmiText("only the live export has me")}}}}})}};
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // mount is made.
  std::ofstream(live / ("Lacking " + nmiPlain(ids.lacking) + ".json")) << base::JsonEncode(lacking);
  const fs::path planFile = live / ("计划 Plan " + nmiPlain(ids.plan) + ".json");
  // The existing file is read and only its blocks are replaced, so the item's title and id still
  // match the listing.
  auto planLive = base::JsonParse(base::testing::ReadFileText(planFile));
  ASSERT_TRUE(planLive.ok());
  (*planLive)["blocks"] = Json::array({{{"object", "block"},
                                        {"id", "22222222-2222-4222-8222-222222222222"},
                                        {"type", "paragraph"},
                                        {"paragraph", {{"rich_text", nmiText("changed after the snapshot")}}}}});
  std::ofstream(planFile) << base::JsonEncode(*planLive);

  // Mounted at the snapshot's time, not live, which makes the snapshot the first place to look.
  auto e = Manager().Mount(a->bg, sid, snap, "", "markdown", false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  auto g = Dav(*e, "GET", "/" + Escaped("Lacking " + nmiPlain(ids.lacking) + ".md"));
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->status, 200) << g->body;
  // The live file differs now, so the old text must be present and the new text absent: together
  // they show which of the two sources was used.
  EXPECT_NE(g->body.find("only the live export has me"), std::string::npos) << g->body;
  // A page the snapshot holds comes from the snapshot.
  auto p = Dav(*e, "GET", "/" + Escaped("计划 Plan " + nmiPlain(ids.plan) + ".md"));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->status, 200);
  EXPECT_NE(p->body.find("你好 world"), std::string::npos);
  EXPECT_EQ(p->body.find("changed after the snapshot"), std::string::npos);
}

TEST_F(NotionMountE2E, EndpointErrorsAndEmptyList) {
  // One row is one request and the answer expected for it.
  struct row {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* message;
  };
  const std::string s = std::to_string(sid);
  // A wrong method is told the right one; a body that is empty, cut off, of a wrong type or not an
  // object gets the same message for all four. The last row's failure inside the server shows the
  // client a general message only.
  for (const auto& r : std::vector<row>{
           {"GET", "/api/v1/notion/mount", "", 405, "Use POST"},
           {"GET", "/api/v1/notion/unmount", "", 405, "Use POST"},
           {"POST", "/api/v1/notion/mount-list", "", 405, "Use GET"},
           {"POST", "/api/v1/notion/mount", "", 400, "Invalid JSON body"},
           {"POST", "/api/v1/notion/mount", "{", 400, "Invalid JSON body"},
           {"POST", "/api/v1/notion/mount", R"({"source_id":"x"})", 400, "Invalid JSON body"},
           {"POST", "/api/v1/notion/unmount", "[1]", 400, "Invalid JSON body"},
           {"POST", "/api/v1/notion/mount", R"({"format":"markdown"})", 400, "source_id is required"},
           {"POST", "/api/v1/notion/mount", R"({"source_id":)" + s + R"(,"format":"docx"})", 400,
            "format must be one of: json, markdown, html, pdf"},
           // A source without any item list fails the mount.
           {"POST", "/api/v1/notion/mount", R"({"source_id":999})", 500, "Internal server error"},
       }) {
    // Names the row in any failure, as all rows share the same two checks below.
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.body);
    auto g = a->Call(r.method, r.path, r.body);
    EXPECT_EQ(g.status, r.status) << g.body;
    EXPECT_EQ(g.json["error"]["message"], r.message) << g.body;
  }
  // None of the refused or failed mounts above may have left an entry behind.
  EXPECT_EQ(a->Call("GET", "/api/v1/notion/mount-list").json, Json::array());
  // Unmounting something that was never mounted counts as success, so a client may repeat the
  // call.
  auto un = a->Call("POST", "/api/v1/notion/unmount", Json{{"source_id", 424242}});
  EXPECT_EQ(un.status, 200);
  EXPECT_EQ(un.json["status"], "unmounted");
}

// A FUSE mount that fails: its layer ends at once (no pre-cache left
// running), its slot goes back to the table, and the WebDAV fallback serves.
TEST_F(NotionMountE2E, FailedFuseMountEndsItsLayerAndFallsBack) {
  auto d = notionMountDepsOf(a->ctr, clock);
  d.loopback = factory;
  // Claims that FUSE is available, so the failing path is taken on machines with and without it.
  d.fuseAvailable = [] { return true; };
  std::shared_ptr<notionFuseFS> tried;
  std::string folder;
  d.fuseMount = [&](std::shared_ptr<platform::SnapshotFS> fs,
                    const std::string& f) -> base::Result<std::unique_ptr<notionFuseMount>> {
    // Keeps a share of the layer, so that its state can still be examined after the manager has
    // given it up.
    tried = std::dynamic_pointer_cast<notionFuseFS>(fs);
    folder = f;
    return base::Error("fuse_session_mount failed");
  };
  mgr = std::make_shared<notionMountManager>(std::move(d));
  auto e = mgr->Mount(a->bg, sid, 0, "", "markdown", false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->MountType, "webdav");
  EXPECT_EQ(e->DriveLetter, "");
  ASSERT_NE(tried, nullptr);
  // Ended means that its background work was told to stop, although the layer is still held here.
  EXPECT_TRUE(tried->ended());
  // An ended layer also refuses to store, so no late rendering can bring this above zero.
  EXPECT_EQ(tried->cachedBytes(), 0);
  auto slot = a->ctr->MountSlots->Claim();
  ASSERT_TRUE(slot.ok());
  // Getting the very folder that the failed attempt used shows that its slot was given back.
  EXPECT_EQ(slot->Folder, folder);
  // Claimed only for the check, so it is returned at once.
  a->ctr->MountSlots->Release(slot->Name);
  auto g = Dav(*e, "GET", "/" + Escaped("计划 Plan " + nmiPlain(nmiSeedIDs().plan) + ".md"));
  ASSERT_TRUE(g.has_value());
  // The fallback must serve content, not merely exist.
  EXPECT_EQ(g->status, 200);
  EXPECT_NE(g->body.find("你好 world"), std::string::npos);
}

TEST_F(NotionMountE2E, ListCarriesTheCredentialAndCurlNeedsIt) {
  auto e = Manager().Mount(a->bg, sid, 0, "", "markdown", false);
  ASSERT_TRUE(e.ok());
  auto list = mgr->ListMounts();
  ASSERT_EQ(list.size(), 1u);
  auto j = ToJson(list[0]);
  std::vector<std::string> keys;
  // Sorted before comparing, so the check covers the exact set of keys and not their order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"drive_letter", "format", "mount_point", "mount_type", "mounted_at", "port",
                                            "scope_path", "snapshot_time", "source_id", "timeout_at"}));
  EXPECT_EQ(j["mount_point"], e->MountPoint);
  EXPECT_EQ(j["timeout_at"], 0);
  // The fake clock has not moved since the mount, so the two times are equal to the microsecond.
  EXPECT_EQ(j["mounted_at"], clock->Now().UnixMicro());
  // curl, an independent client: refused without the credential, served
  // with it.
  auto exe = platform::LookPath("curl");
  ASSERT_TRUE(exe.ok()) << "curl is not installed";
  const std::string url = base::Format("http://127.0.0.1:%d/", e->Port);
  // The body is discarded and only the status code is printed, so the output is exactly "401". The
  // first argument repeats the program, as argv[0] requires.
  auto bare = platform::RunCollect(*exe, {*exe, "-s", "-o", "/dev/null", "-w", "%{http_code}", url},
                                   {"PATH=/usr/bin:/bin"}, std::chrono::seconds(60));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->output, "401");
  // curl takes the user and password out of the URL by itself, so the listed mount point is
  // enough.
  auto with = platform::RunCollect(*exe, {*exe, "-s", "-X", "PROPFIND", "-H", "Depth: 1", e->MountPoint},
                                   {"PATH=/usr/bin:/bin"}, std::chrono::seconds(60));
  ASSERT_TRUE(with.ok());
  EXPECT_NE(with->output.find("multistatus"), std::string::npos) << with->output;
}

TEST_F(NotionMountE2E, SnapshotAndNotionMountTakeTwoSlots) {
  if (!platform::CheckFUSEAvailable().Available) GTEST_SKIP() << kNoFuse;
  // A snapshot mount comes from another service, but takes its folder from the same slot table.
  auto snapMount = a->Call("POST", "/api/v1/mount/mount", Json{{"source_id", sid}, {"snapshot_time", snap}});
  ASSERT_EQ(snapMount.status, 200) << snapMount.body;
  ASSERT_EQ(snapMount.json["mount_type"], "fuse");
  auto notionMount = a->Call("POST", "/api/v1/notion/mount", Json{{"source_id", sid}});
  ASSERT_EQ(notionMount.status, 200) << notionMount.body;
  ASSERT_EQ(notionMount.json["mount_type"], "fuse");
  // With both mounted at once, the shared table must have given out two folders.
  EXPECT_NE(snapMount.json["path"].get<std::string>(), notionMount.json["mount_point"].get<std::string>());
  EXPECT_TRUE(fs::exists(fs::path(notionMount.json["mount_point"].get<std::string>()) /
                         ("计划 Plan " + nmiPlain(nmiSeedIDs().plan) + ".md")));
  // A slot freed by one kind is taken again by the other.
  const std::string notionSlot = notionMount.json["mount_point"];
  a->Call("POST", "/api/v1/notion/unmount", Json{{"source_id", sid}});
  // The first snapshot mount is still there, so another scope is given to make a separate mount
  // that needs a slot of its own.
  auto snap2 =
      a->Call("POST", "/api/v1/mount/mount", Json{{"source_id", sid}, {"snapshot_time", snap}, {"scope_path", "Home"}});
  ASSERT_EQ(snap2.status, 200) << snap2.body;
  // The first snapshot mount still holds its slot, so the freed one is taken next.
  EXPECT_EQ(snap2.json["path"].get<std::string>(), notionSlot);
  (void)a->Call("POST", "/api/v1/mount/unmount", Json{{"source_id", sid}, {"snapshot_time", snap}});
  (void)a->Call("POST", "/api/v1/mount/unmount",
                Json{{"source_id", sid}, {"snapshot_time", snap}, {"scope_path", "Home"}});
}

}  // namespace
}  // namespace tarnel::api::testing
