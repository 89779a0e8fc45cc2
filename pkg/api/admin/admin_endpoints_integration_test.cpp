// The small administration routes over a whole installation: mounts
// through a mount service of the test, the folder opener's refusals, sync
// jobs, the activity log's paging, the raw log's tail and the maintenance
// scheduler's status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "pkg/api/admin/admin_endpoints.h"
#include "pkg/api/testing/admin_api_ii_util.h"
#include "pkg/app/maintenance_scheduler.h"
#include "pkg/base/json.h"
#include "pkg/domain/mount/mount.h"
#include "pkg/infra/rotatinglog/rotatinglog.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

// Keeps mounts as entries in a vector and mounts nothing. The mutex is there because the server
// may call in from other threads than the test's.
class RecordingMounts : public mount::Service {
 public:
  base::Status CleanupStale(const base::Context&) override { return base::OkStatus(); }
  mount::FuseStatus FuseStatus(const base::Context&) override { return {true, "/dev/fuse", ""}; }
  std::vector<mount::MountInfo> ListMounts(const base::Context&) override {
    std::lock_guard lock(mu);
    return mounts;
  }
  base::Result<mount::MountResult> Mount(const base::Context&, int64_t source, int64_t time, const std::string& scope,
                                         bool) override {
    std::lock_guard lock(mu);
    // Source 13 is the failure switch; the test checks that this text does not reach the client.
    if (source == 13) return base::Error("fuse refused the mount");
    mount::MountInfo m;
    m.SourceID = source;
    m.SnapshotTime = time;
    m.ScopePath = scope;
    // The path is only made up from the id (source 7 gives /run/mnt/7); no directory is created.
    m.MountPoint = "/run/mnt/" + std::to_string(source);
    m.MountType = mount::MountTypeFUSE;
    mounts.push_back(m);
    return mount::MountResult{m.MountPoint, m.MountType};
  }
  void SetAPIToken(const std::string&) override {}
  base::Status Unmount(const base::Context&, int64_t source, int64_t, const std::string&) override {
    std::lock_guard lock(mu);
    // Matches by source alone, ignoring time and scope, and succeeds even when nothing matches.
    std::erase_if(mounts, [&](const mount::MountInfo& m) { return m.SourceID == source; });
    return base::OkStatus();
  }
  base::Status UnmountAll(const base::Context&) override { return base::OkStatus(); }

  std::mutex mu;
  std::vector<mount::MountInfo> mounts;
};

class AdminRoutesMisc : public AdminAPIFixture {};

TEST_F(AdminRoutesMisc, MountsThroughTheMountService) {
  auto empty = a->Call("GET", "/api/v1/mount/");
  ASSERT_EQ(empty.status, 200);
  // Compares with an empty array on purpose: null, which the sync jobs route gives for an empty
  // list, would fail here.
  EXPECT_EQ(empty.json, Json::array());
  auto mounts = std::make_shared<RecordingMounts>();
  a->ctr->MountService = mounts;
  // AdminEndpoints keeps the pointers it was built with, so the server is restarted to make it use
  // the new service.
  RestartServer(*a);

  auto made =
      a->Call("POST", "/api/v1/mount/mount", Json{{"source_id", 7}, {"snapshot_time", 99}, {"scope_path", "docs"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json, (Json{{"path", "/run/mnt/7"}, {"mount_type", "fuse"}}));
  // An empty rest and "list" must lead to the same handler.
  for (const char* target : {"/api/v1/mount/", "/api/v1/mount/list"}) {
    auto list = a->Call("GET", target);
    ASSERT_EQ(list.json.size(), 1u) << target;
    EXPECT_EQ(list.json[0]["scope_path"], "docs");
  }
  // Only source_id is sent: the missing fields take their defaults, so the request passes the body
  // checks and fails in Mount itself.
  auto failed = a->Call("POST", "/api/v1/mount/mount", Json{{"source_id", 13}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorMessage(failed), "Internal server error");
  EXPECT_EQ(a->Call("GET", "/api/v1/mount/fuse-status").json["available"], true);
  EXPECT_EQ(a->Call("POST", "/api/v1/mount/unmount", Json{{"source_id", 7}}).json["status"], "unmounted");
  EXPECT_EQ(a->Call("GET", "/api/v1/mount/list").json, Json::array());

  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // The GET on mount/mount has no body and still expects 405, which holds only while the method is
  // checked before the body. The lone brace is JSON that ends too early.
  const Case cases[] = {
      {"GET", "/api/v1/mount/foo", "", 404, "Unknown mount endpoint: foo"},
      {"POST", "/api/v1/mount/list", "{}", 405, "Use GET"},
      {"GET", "/api/v1/mount/mount", "", 405, "Use POST"},
      {"POST", "/api/v1/mount/unmount", "{", 400, "Invalid JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = a->Call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(ErrorMessage(got), c.message);
  }
}

TEST_F(AdminRoutesMisc, OpenTakesOnlyFolders) {
  namespace fs = std::filesystem;
  const std::string folder = Beside(*a, "open");
  const std::string file = folder + "/run.sh";
  std::ofstream(file) << "#!/bin/sh\n";
  fs::create_symlink(file, folder + "/link");
  // The link points back at the folder that holds it; this does no harm, as the folder check
  // resolves the one link and does not walk the tree.
  fs::create_directory_symlink(folder, folder + "/dirlink");
  struct Case {
    std::string path;
    std::string message;
  };
  // The cases follow the order of the checks in mountOpen, and each passes the checks before the
  // one that refuses it. "/home/../etc/ssh" is caught only because the path is cleaned before the
  // blocked directories are compared.
  const Case cases[] = {
      {"", "path is required"},
      {"rel/dir", "path must be an absolute path"},
      {"C:", "path must be an absolute path"},
      {"/etc", "path is inside a blocked system directory"},
      {"/home/../etc/ssh", "path is inside a blocked system directory"},
      {file, "path must be a folder"},
      {folder + "/link", "path must be a folder"},
      {folder + "/missing", "path must be a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = a->Call("POST", "/api/v1/mount/open", Json{{"path", c.path}});
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(ErrorMessage(got), c.message);
  }

  // The opener itself, with and without a desktop display.
  std::vector<std::string> opened;
  // From here a separate AdminEndpoints is called directly with callbacks of the test, so no
  // desktop is needed and the paths that would be opened are recorded.
  AdminDeps d;
  d.openFolder = [&](const std::string& p) {
    opened.push_back(p);
    return base::OkStatus();
  };
  // Captured by reference, so setting it later changes what the endpoints see although the
  // callbacks have been moved into them. It and opened are declared before e and so outlive it.
  bool display = false;
  d.hasDisplay = [&] { return display; };
  AdminEndpoints e(std::move(d));
  auto open = [&](const std::string& p) {
    auto r = Local("POST", "/api/v1/mount/open", base::JsonEncode(Json{{"path", p}}));
    http::RecordingWriter w;
    e.handleMount(w, r);
    return std::make_pair(w.status(), w.body());
  };
  // The path is a valid folder, so the missing display is the only reason left to refuse; the
  // opener must not have been called.
  auto [status, body] = open(folder + "/dirlink");
  EXPECT_EQ(status, 409) << body;
  EXPECT_NE(body.find("no_desktop"), std::string::npos);
  EXPECT_TRUE(opened.empty());
  display = true;
  // The opener gets the cleaned text, without "//./", but still the link's own name and not the
  // folder it points to.
  EXPECT_EQ(open(folder + "//./dirlink").first, 200);
  EXPECT_EQ(opened, std::vector<std::string>{folder + "/dirlink"});
}

TEST_F(AdminRoutesMisc, SyncJobsAndActivityLog) {
  auto missing = a->Call("GET", "/api/v1/sync/jobs");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(ErrorMessage(missing), "source_id is required");
  // A malformed number is read as 0 and so answered like a missing one.
  EXPECT_EQ(a->Call("GET", "/api/v1/sync/jobs?source_id=abc").status, 400);
  // This route does not look at the method: a POST is answered like a GET, here with null since
  // the source has no jobs.
  auto none = a->Call("POST", "/api/v1/sync/jobs?source_id=5");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.json.is_null()) << none.body;

  auto tx = a->ctr->DB->Begin(a->bg);
  ASSERT_TRUE(tx.ok());
  // 60 rows are 10 more than a default page. Even i go to source 1 and odd i to source 2, 30 each;
  // rows 0 to 4 are errors, of which 0, 2 and 4 belong to source 1.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE((*tx)
                    ->Exec(a->bg, "INSERT INTO activity_logs (source_id, level, message) VALUES (?, ?, ?)",
                           {int64_t(i % 2 + 1), std::string(i < 5 ? "error" : "info"), "entry " + std::to_string(i)})
                    .ok());
  }
  ASSERT_TRUE((*tx)->Commit().ok());
  // limit=0 falls back to 50, so 10 of the 60 entries remain and has_more is true.
  auto page = a->Call("GET", "/api/v1/logs?limit=0");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json["items"].size(), 50u);
  EXPECT_EQ(page.json["total"], 60);
  EXPECT_EQ(page.json["has_more"], true);
  // Both filters together leave rows 0, 2 and 4. The DELETE only reads, as the total of 60 in the
  // statistics below confirms.
  auto errors = a->Call("DELETE", "/api/v1/logs?level=error&source_id=1");
  EXPECT_EQ(errors.json["total"], 3);
  auto stats = a->Call("GET", "/api/v1/logs/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.json["total"], 60);
  EXPECT_EQ(stats.json["by_level"]["error"], 5);
  // Unlike the log list, the statistics route does check the method.
  EXPECT_EQ(a->Call("POST", "/api/v1/logs/stats").status, 405);
}

TEST_F(AdminRoutesMisc, RawLogTailAndSchedulerStatus) {
  auto absent = a->Call("GET", "/api/v1/logs/raw");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(ErrorCode(absent), "not_available");

  const std::string logDir = Beside(*a, "logs");
  auto writer = rotatinglog::New(logDir, "server.log", 1 << 24, 2);
  ASSERT_TRUE(writer.ok());
  std::string all;
  // The lines are 26 to 30 bytes long, 1,188,890 bytes in all: more than the 524288 cap, so that
  // the largest request is really cut. The markup in them is what the content headers below are
  // for.
  for (int i = 0; i < 40000; ++i) {
    std::string line = "line " + std::to_string(i) + " <script>x</script>\n";
    all += line;
    ASSERT_TRUE((*writer)->Write(line).ok());
  }
  a->srv->SetLogWriter(*writer);
  RestartServer(*a);
  struct Case {
    std::string query;
    size_t maxBytes;
  };
  const Case cases[] = {{"", 65536}, {"?bytes=0", 65536}, {"?bytes=100", 100}, {"?bytes=10000000", 524288}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = a->Call("GET", "/api/v1/logs/raw" + c.query);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got.header.Get("Content-Disposition"), "inline");
    EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_LE(got.body.size(), c.maxBytes);
    // The tail must start at a line's beginning, so it may fall short of the limit, but not by
    // half: of the last 30-byte lines, three fit into 100 bytes, which makes 90.
    EXPECT_GT(got.body.size(), c.maxBytes / 2);
    EXPECT_EQ(got.body.rfind("line ", 0), 0u) << got.body.substr(0, 40);
    // With the check before it, this shows that the answer is the end of the log, beginning at a
    // whole line.
    EXPECT_TRUE(all.ends_with(got.body));
  }
  ASSERT_LT(all.size(), 2'000'000u);
  (void)(*writer)->Close();

  auto before = a->Call("GET", "/api/v1/maintenance/scheduler/status");
  EXPECT_EQ(before.json, (Json{{"running", false}, {"message", "maintenance scheduler not initialized"}}));
  auto sched = ::tarnel::maintenance::NewScheduler(a->ctr->RetentionService, std::chrono::hours(6),
                                                   ::tarnel::maintenance::ScheduledSafetyParams());
  // No restart this time: the route asks for the scheduler at each request, so the next call must
  // already see it.
  a->ctr->MaintenanceScheduler.Set(sched);
  auto after = a->Call("GET", "/api/v1/maintenance/scheduler/status");
  ASSERT_EQ(after.status, 200);
  // The scheduler was built but not started, so running stays false; the interval is what shows
  // that the scheduler itself now answers.
  EXPECT_EQ(after.json["running"], false);
  EXPECT_EQ(after.json["interval"], "6h0m0s");
  EXPECT_EQ(a->Call("POST", "/api/v1/maintenance/scheduler/status").status, 405);
}

}  // namespace
}  // namespace tarnel::api::testing
