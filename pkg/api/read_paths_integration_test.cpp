// The read paths of the data API end to end: the server's own start-up on a
// fresh data folder (plain HTTP on 127.0.0.1), a folder backed up twice by
// the real backup service into a local repository, then every read route
// over HTTP with the answers checked against the files on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "pkg/api/api_server.h"
#include "pkg/api/http/testing/client.h"
#include "pkg/api/zipstream/testing/zip_test_util.h"
#include "pkg/app/container.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/testing/testing.h"
#include "pkg/bootstrap/startup.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/domain/source/source.h"

namespace tarnel::api {
namespace {

namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::ClientResponse;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A 24-bit bottom-up BMP of w x h pixels, every pixel (b, g, r).
std::string Bmp(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  const int row = (w * 3 + 3) / 4 * 4;
  const uint32_t data = static_cast<uint32_t>(row * h);
  std::string out;
  auto u16 = [&](uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  out += "BM";
  u32(54 + data);
  u32(0);
  u32(54);
  u32(40);
  u32(static_cast<uint32_t>(w));
  u32(static_cast<uint32_t>(h));
  u16(1);
  u16(24);
  u32(0);
  u32(data);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      out.push_back(static_cast<char>(b));
      out.push_back(static_cast<char>(g));
      out.push_back(static_cast<char>(r));
    }
    out.append(static_cast<size_t>(row - w * 3), '\0');
  }
  return out;
}

// Percent-encodes a query value (unreserved characters stay).
std::string Q(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The JPEG's frame size from its first SOF marker; {0, 0} when none.
std::pair<int, int> JpegSize(const std::string& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (static_cast<uint8_t>(j[i]) != 0xff) return {0, 0};
    const uint8_t m = static_cast<uint8_t>(j[i + 1]);
    const size_t len = (static_cast<uint8_t>(j[i + 2]) << 8) | static_cast<uint8_t>(j[i + 3]);
    if (m >= 0xc0 && m <= 0xc3) {
      const int h = (static_cast<uint8_t>(j[i + 5]) << 8) | static_cast<uint8_t>(j[i + 6]);
      const int w = (static_cast<uint8_t>(j[i + 7]) << 8) | static_cast<uint8_t>(j[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

class ReadPathsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plain HTTP on an ephemeral port of 127.0.0.1; the home folder is the
    // test's own, so nothing of the real user's is read or written.
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TARNEL_API_ADDR", "127.0.0.1", 1);
    ::setenv("TARNEL_API_PORT", "0", 1);
    ::setenv("TARNEL_HAS_BROWSER", "1", 1);
    ::unsetenv("TARNEL_TLS_AUTO");
    bootstrap::Config cfg;
    cfg.DataDir = (home.path() / "data").string();
    cfg.Version = "0.0.0-test";
    auto r = bootstrap::Bootstrap(base::Context::Background(), cfg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    boot = *r;
    port = boot->APIServer->BoundPort();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    if (boot) bootstrap::Shutdown(base::Context::Background(), boot);
  }

  ClientResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    Client c(port);
    EXPECT_TRUE(c.connected());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty() || method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    auto r = c.Read(method == "HEAD");
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(ClientResponse{});
  }
  base::Json JSON(const std::string& target, int want = 200) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    auto j = base::JsonParse(r.body);
    EXPECT_TRUE(j.ok()) << target << ": " << r.body;
    return j.ok() ? *j : base::Json();
  }
  base::Json Post(const std::string& target, const base::Json& body, int want) {
    auto r = Call("POST", target, body.dump());
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    auto j = base::JsonParse(r.body);
    EXPECT_TRUE(j.ok()) << target << ": " << r.body;
    return j.ok() ? *j : base::Json();
  }

  // Waits for pred over HTTP, asking at most four times a second: the
  // server counts every request of an address against its limit.
  static bool Poll(const std::function<bool()>& pred) {
    auto next = std::chrono::steady_clock::now();
    return base::testing::WaitUntil([&] {
      if (std::chrono::steady_clock::now() < next) return false;
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return pred();
    });
  }

  // One manual backup through the real backup service; the time of the
  // snapshot it made (microseconds). A refusal for a run too soon after
  // the last gives 0 and sets `retry` to when the service takes one again.
  int64_t BackUp(int64_t source_id, std::chrono::steady_clock::time_point* retry = nullptr) {
    auto& c = *boot->Container;
    auto before = c.SnapshotRepo->List(bg, source_id, {});
    const size_t had = before.ok() ? before->Items.size() : 0;
    auto st = c.BackupService->BackupSource(bg, source_id, "manual");
    if (retry && !st.ok()) {
      if (const auto* tr = base::As<backup::TooRecentError>(st.error())) {
        *retry = std::chrono::steady_clock::now() + tr->RetryAfter;
        return 0;
      }
    }
    EXPECT_TRUE(st.ok()) << st.message();
    auto after = c.SnapshotRepo->List(bg, source_id, {});
    EXPECT_TRUE(after.ok());
    if (!after.ok() || after->Items.size() != had + 1) return 0;
    int64_t newest = 0;
    for (const auto& s : after->Items) newest = std::max(newest, s.Timestamp);
    return newest;
  }

  const base::Context bg = base::Context::Background();
  base::testing::TempDir home{"read-paths"};
  std::shared_ptr<bootstrap::Result> boot;
  int port = 0;
};

TEST_F(ReadPathsE2E, MainRoad) {
  auto& c = *boot->Container;
  const fs::path src = home.path() / "docs";
  const fs::path repo = home.path() / "repo";
  const std::string alpha1 = "alpha, first version\n";
  const std::string alpha2 = "alpha, second and longer version\n";
  const std::string bravo = "bravo in a folder\n";
  const std::string umlaut = "grüße\n";
  const std::string picture = Bmp(40, 20, 0x20, 0x80, 0xe0);
  WriteFile(src / "a.txt", alpha1);
  WriteFile(src / "notes" / "b.txt", bravo);
  WriteFile(src / "Ünïcode" / "c.txt", umlaut);
  WriteFile(src / "pics" / "p.bmp", picture);

  source::Source s;
  s.Name = "docs";
  s.Path = src.string();
  s.Enabled = true;
  s.Schedule = source::kScheduleManual;
  s.Retention = source::kRetentionKeepAll;
  s.DeviceID = c.DeviceID;
  ASSERT_TRUE(c.SourceRepo->Create(bg, &s).ok());
  ASSERT_TRUE(c.SourceRepo->SetRepoPaths(bg, s.ID, {repo.string()}).ok());
  const std::string sid = std::to_string(s.ID);

  const int64_t t1 = BackUp(s.ID);
  ASSERT_GT(t1, 0);
  // The history and download routes take snapshot times in milliseconds
  // (s1, s2), the folder listing and the change list in microseconds as
  // the snapshot records hold them (u1, u2).
  const std::string s1 = std::to_string(t1 / 1000), u1 = std::to_string(t1);

  // --- Folder browser, mkdir, source preview --------------------------
  EXPECT_EQ(Call("GET", "/api/v1/fs/browse?path=/etc").status, 403);
  {
    auto j = JSON("/api/v1/fs/browse?path=" + Q(src.string()) + "&show_files=true");
    std::vector<std::string> names;
    for (const auto& e : j["entries"]) names.push_back(e["name"].get<std::string>());
    // Folders first, then files, each by name.
    EXPECT_EQ(names, (std::vector<std::string>{"notes", "pics", "Ünïcode", "a.txt"})) << j.dump();
  }
  {
    const fs::path made = home.path() / "n" / "x" / "y";
    auto j = Post("/api/v1/fs/mkdir", base::Json{{"path", made.string()}}, 200);
    EXPECT_EQ(j.dump(), "{\"status\":\"ok\"}");
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(Call("GET", "/api/v1/fs/mkdir").status, 405);
    Post("/api/v1/fs/mkdir", base::Json{{"path", "/etc/tarnel-nope"}}, 403);
    EXPECT_FALSE(fs::exists("/etc/tarnel-nope"));
  }
  {
    fs::create_directories(home.path() / "proj" / "node_modules" / "m");
    auto j = Post("/api/v1/sources/preview", base::Json{{"path", (home.path() / "proj").string()}}, 200);
    ASSERT_TRUE(j["hints"].is_array() && !j["hints"].empty()) << j.dump();
    EXPECT_EQ(j["hints"][0]["preset_id"], "newBackup.exclude.nodejs");
  }

  // --- History restore: the first a.txt into a new folder ---------------
  {
    const fs::path dest = home.path() / "restored";
    base::Json body{{"source_id", s.ID}, {"path", "a.txt"}, {"snapshot", t1 / 1000000}, {"dest", dest.string()}};
    auto j = Post("/api/v1/history/restore", body, 202);
    ASSERT_TRUE(j["task_id"].is_string()) << j.dump();
    const std::string task = j["task_id"].get<std::string>();
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          auto t = c.RestoreService->GetProgress(bg, task);
          return t.ok() && (t->Status == "completed" || t->Status == "failed");
        },
        std::chrono::seconds(60)));
    auto t = c.RestoreService->GetProgress(bg, task);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Status, "completed") << t->FailedFiles << " files failed";
    std::string got;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file() && e.path().filename() == "a.txt") got = base::testing::ReadFileText(e.path());
    }
    EXPECT_EQ(got, alpha1);
    base::Json bad{{"source_id", s.ID}, {"path", "a.txt"}, {"snapshot", t1 / 1000000}, {"dest", "/etc/x"}};
    Post("/api/v1/history/restore", bad, 400);
  }

  // --- Search -----------------------------------------------------------
  {
    auto j = JSON("/api/v1/search?source_id=" + sid + "&q=c.txt");
    ASSERT_FALSE(j["entries"].empty()) << j.dump();
    EXPECT_EQ(j["entries"][0]["path"], "Ünïcode/c.txt") << j.dump();
    EXPECT_EQ(Call("GET", "/api/v1/search").status, 400);
  }

  // --- Downloads ----------------------------------------------------------
  {
    auto r = Call("GET",
                  "/api/v1/history/download-file?source_id=" + sid + "&snapshot=" + s1 + "&path=" + Q("Ünïcode/c.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, umlaut);
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(umlaut.size()));
    EXPECT_NE(r.Get("Content-Disposition").find("attachment"), std::string::npos);
    EXPECT_EQ(Call("GET", "/api/v1/history/download-file?source_id=" + sid + "&snapshot=" + s1 + "&path=notes/none.txt")
                  .status,
              404);
  }
  {
    auto r = Call("GET", "/api/v1/history/download-zip?source_id=" + sid + "&snapshot=" + s1);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    const std::string zip = (home.path() / "all.zip").string();
    std::ofstream(zip, std::ios::binary) << r.body;
    auto t = zipstream::testing::RunShell("unzip -tqq '" + zip + "'");
    EXPECT_EQ(t.status, 0) << t.out;
    auto names = zipstream::testing::Names(zip);
    std::set<std::string> files(names.begin(), names.end());
    EXPECT_TRUE(files.count("a.txt") || files.count("docs/a.txt")) << base::JoinList(names);
    std::string inner;
    for (const auto& n : names) {
      if (n.size() >= 5 && n.compare(n.size() - 5, 5, "b.txt") == 0) inner = n;
    }
    ASSERT_FALSE(inner.empty()) << base::JoinList(names);
    EXPECT_EQ(zipstream::testing::RunShell("unzip -p '" + zip + "' '" + inner + "'").out, bravo);
  }
  {
    auto r = Call("GET", "/api/v1/thumbnail?source_id=" + sid + "&snapshot=" + s1 + "&path=pics/p.bmp&size=16");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.Get("Content-Type"), "image/jpeg");
    ASSERT_GE(r.body.size(), 4u);
    EXPECT_EQ(r.body.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(JpegSize(r.body), (std::pair<int, int>{16, 8}));
    EXPECT_EQ(Call("GET", "/api/v1/thumbnail?source_id=" + sid + "&snapshot=" + s1 + "&path=a.txt").status, 400);
  }

  // The second run: a.txt changes, notes/b.txt goes.
  WriteFile(src / "a.txt", alpha2);
  fs::remove_all(src / "notes");
  // A source is backed up at most once in 30 s: the run is asked again
  // until the service takes it.
  int64_t t2 = 0;
  auto retry = std::chrono::steady_clock::now();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return std::chrono::steady_clock::now() >= retry && (t2 = BackUp(s.ID, &retry)) != 0; },
      std::chrono::seconds(90)));
  ASSERT_GT(t2, t1);
  const std::string s2 = std::to_string(t2 / 1000), u2 = std::to_string(t2);

  // --- Snapshots: list, by id, changes ---------------------------------
  {
    auto j = JSON("/api/v1/snapshots?source_id=" + sid);
    EXPECT_EQ(j["total"], 2) << j.dump();
    ASSERT_EQ(j["items"].size(), 2u) << j.dump();
    std::set<int64_t> times;
    for (const auto& it : j["items"]) times.insert(it["timestamp"].get<int64_t>());
    EXPECT_EQ(times.size(), 2u) << j.dump();
    auto none = JSON("/api/v1/snapshots?source_id=" + std::to_string(s.ID + 100));
    EXPECT_EQ(none["total"], 0);

    // The number names the source; without a time the details are empty.
    EXPECT_EQ(JSON("/api/v1/snapshots/" + sid).dump(), "[]");
    EXPECT_EQ(Call("GET", "/api/v1/snapshots/x1").status, 400);
  }
  {
    auto j = JSON("/api/v1/snapshots/changes?source_id=" + sid + "&snapshot=" + u2);
    // Against the first snapshot: a.txt changed, notes/b.txt went, the
    // rest is unchanged and not listed.
    std::map<std::string, std::string> changes;
    for (const auto& it : j["items"])
      changes[it["file_path"].get<std::string>()] = it["change_type"].get<std::string>();
    EXPECT_EQ(changes, (std::map<std::string, std::string>{{"a.txt", "modified"}, {"notes/b.txt", "deleted"}}))
        << j.dump();
    EXPECT_EQ(j["total"], 2);
  }

  // --- Files, history, content, diff -----------------------------------
  {
    auto top = JSON("/api/v1/files?source_id=" + sid + "&snapshot=" + u1);
    std::set<std::string> names;
    for (const auto& e : top["entries"]) names.insert(e["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "notes", "pics", "Ünïcode"})) << top.dump();
    auto sub = JSON("/api/v1/files?source_id=" + sid + "&snapshot=" + u1 + "&dir=" + Q("Ünïcode"));
    ASSERT_EQ(sub["entries"].size(), 1u) << sub.dump();
    EXPECT_EQ(sub["entries"][0]["name"], "c.txt");
    EXPECT_EQ(sub["entries"][0]["size"], static_cast<int64_t>(umlaut.size()));
    // A listing of another snapshot of the folder may answer until the
    // reader has loaded this one's manifest.
    base::Json later;
    EXPECT_TRUE(Poll([&] {
      later = JSON("/api/v1/files?source_id=" + sid + "&snapshot=" + u2);
      std::set<std::string> now;
      for (const auto& e : later["entries"]) now.insert(e["name"].get<std::string>());
      return now == std::set<std::string>{"a.txt", "pics", "Ünïcode"};
    })) << later.dump();
    // The name search reads the file-history index, which the backups'
    // events bring up to date in the background.
    base::Json found;
    EXPECT_TRUE(Poll([&] {
      found = JSON("/api/v1/files?source_id=" + sid + "&snapshot=" + u1 + "&q=b.txt");
      return found["status"] != "not_indexed";
    })) << found.dump();
    ASSERT_EQ(found["entries"].size(), 1u) << found.dump();
    EXPECT_EQ(found["entries"][0]["path"], "notes/b.txt");
    EXPECT_EQ(Call("GET", "/api/v1/files").status, 400);
  }
  {
    auto h = JSON("/api/v1/history?source_id=" + sid + "&path=a.txt");
    ASSERT_TRUE(h.is_array()) << h.dump();
    EXPECT_EQ(h.size(), 2u) << h.dump();
  }
  for (auto [snap, want] : {std::pair{s1, alpha1}, std::pair{s2, alpha2}}) {
    auto j = JSON("/api/v1/history/content?source_id=" + sid + "&path=a.txt&snapshot=" + snap);
    auto bytes = base::Base64Decode(j["content"].get<std::string>());
    ASSERT_TRUE(bytes.ok()) << j.dump();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want) << "at " << snap;
    EXPECT_EQ(j["size"], static_cast<int64_t>(want.size()));
  }
  {
    auto j = JSON("/api/v1/history/diff?source_id=" + sid + "&path=a.txt&old_snapshot=" + s1 + "&new_snapshot=" + s2);
    EXPECT_EQ(j["diff_type"], "modified") << j.dump();
    EXPECT_EQ(j["size_delta"], static_cast<int64_t>(alpha2.size()) - static_cast<int64_t>(alpha1.size()));
    auto same = JSON("/api/v1/history/diff?source_id=" + sid + "&path=" + Q("Ünïcode/c.txt") + "&old_snapshot=" + s1 +
                     "&new_snapshot=" + s2);
    EXPECT_EQ(same["diff_type"], "unchanged") << same.dump();
  }

  // --- Sessions -----------------------------------------------------------
  {
    auto j = JSON("/api/v1/sessions?source_id=" + sid);
    EXPECT_EQ(j["total"], 2) << j.dump();
    ASSERT_EQ(j["items"].size(), 2u) << j.dump();
    const std::string id = j["items"][0]["id"].get<std::string>();
    EXPECT_EQ(j["items"][0]["status"], "completed");
    auto one = JSON("/api/v1/sessions/" + Q(id));
    EXPECT_EQ(one["id"], id) << one.dump();
    auto stats = JSON("/api/v1/sessions/stats?source_id=" + sid);
    EXPECT_EQ(stats["total_sessions"], 2) << stats.dump();
    EXPECT_EQ(stats["success_rate"], 1.0) << stats.dump();
    EXPECT_EQ(stats["by_trigger"]["manual"], 2) << stats.dump();
    EXPECT_EQ(Call("GET", "/api/v1/sessions/nope_1").status, 404);
  }

  // --- A lost piece after the headers ends the connection -----------------
  {
    // Every blob of the repository goes: the next read of a file cannot be
    // a whole 200 answer.
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      if (e.is_regular_file() && e.path().extension() == ".qz") fs::remove(e.path());
    }
    Client cl(port);
    ASSERT_TRUE(cl.Send("GET /api/v1/history/download-file?source_id=" + sid + "&snapshot=" + s1 +
                        "&path=a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = cl.Read();
    EXPECT_FALSE(r && r->status == 200 && r->body == alpha1) << "a whole answer without the content's blobs";
  }
}

}  // namespace
}  // namespace tarnel::api
