// The repository import family: scans and imports over the real import
// service (repositories written as another installation leaves them), the
// deletion of a source's data over a recording retention service, and the
// collection that follows it on the server's fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/app/test_fakes.h"
#include "pkg/base/json.h"
#include "pkg/infra/services/import/testing/repo_import_fixture.h"

namespace tarnel::api {
namespace {

using testing::Answer;
using testing::ErrorCode;

using testing::ErrorMessage;

// Sends authenticated requests through the three import routes, with the real import service for
// scan and import and a recording fake for deletion. A deletion answers first and leaves a
// background task asleep on the server's fake clock; QueuedAfterDelay moves that clock and returns
// the collections the fake recorded. Since those tasks run beside the test, the fake's data is
// touched under its mutex. Services are chosen in Extend, so withRetention must be set before
// Build.
class RepoImportRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  void Extend() override {
    ctr->RepoImportService = env.svc;
    if (withRetention) ctr->RetentionService = retention;
  }
  Answer Post(const std::string& path, const std::string& body) { return Call(Authed("POST", path, body)); }
  // Serialises and forwards to the string version, which stays available for bodies that are not
  // valid JSON.
  Answer Post(const std::string& path, const base::Json& body) { return Post(path, body.dump()); }

  // Runs the collection a deletion started: it waits 3 s on the server's
  // clock and is queued only then.
  std::vector<app::testing::FakeRetention::GCCall> QueuedAfterDelay(size_t want) {
    // The tasks start in the background, so the clock may move only once all of them are asleep; a
    // task that began its sleep later would count its 3 seconds from a later moment.
    EXPECT_TRUE(clock->WaitForSleepers(want));
    EXPECT_TRUE(Queued().empty()) << "queued before its delay";
    // 2999 ms and then 1 ms add up to the 3000 ms delay, so the test fails for a shorter delay as
    // well as for a longer one.
    clock->Advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(clock->Sleepers(), want) << "woke before 3 s";
    clock->Advance(std::chrono::milliseconds(1));
    // Moving the clock only wakes the tasks. They reach the fake on their own time, hence the
    // wait.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return Queued().size() == want; }));
    return Queued();
  }
  // The collections asked so far; every one must wait for the repository.
  std::vector<app::testing::FakeRetention::GCCall> Queued() {
    // The list is copied while the lock is held, so callers can read the result without it.
    std::lock_guard l(retention->mu);
    for (const auto& c : retention->gc) EXPECT_TRUE(c.queued) << c.path;
    return retention->gc;
  }

  bool withRetention = true;
  services::testing::ImportEnv env;
  // Shared with the container: tests preset results here before a request and read the recorded
  // calls afterwards.
  std::shared_ptr<app::testing::FakeRetention> retention = std::make_shared<app::testing::FakeRetention>();
};

// The rows follow the handler's checks: method first, then the shape of the body, then required
// fields. A value of the wrong JSON type, such as "7" for backend_id, counts as a malformed body
// and is not converted.
TEST_F(RepoImportRoutesTest, RefusalsOfTheThreeRoutes) {
  struct Case {
    const char* method;
    const char* route;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "sources-scan", "", "Use POST"},
      {"PUT", "import", "{}", "Use POST"},
      {"GET", "delete-source-data", "", "Use POST"},
      {"POST", "sources-scan", "", "Invalid JSON body"},
      {"POST", "sources-scan", R"({"backend_id":"7"})", "Invalid JSON body"},
      {"POST", "sources-scan", R"({"type":"cloud","new_backend":"s3"})", "Invalid new_backend config"},
      {"POST", "sources-scan", R"({"type":"cloud","new_backend":{"bucket":5}})", "Invalid new_backend config"},
      {"POST", "import", "[]", "Invalid JSON body"},
      {"POST", "import", R"({"cloud_ids":"dev/1"})", "Invalid JSON body"},
      {"POST", "import", R"({"type":"local","path":"/r"})", "cloud_ids is required"},
      {"POST", "import", R"({"type":"local","path":"/r","cloud_ids":[]})", "cloud_ids is required"},
      {"POST", "delete-source-data", "{x", "Invalid JSON body"},
      {"POST", "delete-source-data", R"({"repo_path":"/r"})", "repo_path and cloud_id are required"},
      {"POST", "delete-source-data", R"({"cloud_id":"dev/1"})", "repo_path and cloud_id are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route + " " + c.body);
    auto a = Call(Authed(c.method, std::string("/api/v1/repo/") + c.route, c.body));
    // c.method is a C string, so one side is made a std::string to compare the text and not the
    // pointers.
    EXPECT_EQ(a.status, c.method == std::string("POST") ? 400 : 405);
    EXPECT_EQ(ErrorCode(a), c.method == std::string("POST") ? "bad_request" : "method_not_allowed");
    EXPECT_EQ(ErrorMessage(a), c.message);
  }
  // The deletion rows must be turned away before the service, which would have recorded the call.
  std::lock_guard l(retention->mu);
  EXPECT_TRUE(retention->deletions.empty());
}

// Two segments are not enough: "dev/.." has the right count and is still refused because it would
// leave its folder. The backslash row applies the same rule to the other path separator.
TEST_F(RepoImportRoutesTest, ClientCloudIDsMustBeTheTwoSegmentForm) {
  auto repo = env.Repo("r");
  struct Case {
    std::string id;
    std::string messagePart;
  };
  const Case cases[] = {
      {"../x", "path escapes manifest root"},         {"a/b/c", "cloudID must be <deviceID>/<sourceID>"},
      {"x", "cloudID must be <deviceID>/<sourceID>"}, {"/dev/1", "path escapes manifest root"},
      {"dev/..", "path escapes manifest root"},       {"dev\\..\\..\\etc", "path escapes manifest root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto del = Post("/api/v1/repo/delete-source-data", base::Json{{"repo_path", repo}, {"cloud_id", c.id}});
    EXPECT_EQ(del.status, 400);
    EXPECT_EQ(ErrorCode(del), "bad_request");
    EXPECT_NE(ErrorMessage(del).find(c.messagePart), std::string::npos) << ErrorMessage(del);
    // The valid id comes first and the bad one second. The handler checks the whole list before it
    // calls the service, so one bad id refuses the request and the good one is not imported.
    auto imp = Post("/api/v1/repo/import",
                    base::Json{{"type", "local"}, {"path", repo}, {"cloud_ids", {"dev-other/1", c.id}}});
    EXPECT_EQ(imp.status, 400);
    // Both routes use the same check, so the text must be identical.
    EXPECT_EQ(ErrorMessage(imp), ErrorMessage(del));
  }
  {
    std::lock_guard l(retention->mu);
    EXPECT_TRUE(retention->deletions.empty());
  }
  // Looks at the real source store, because the import service has no recording fake that could
  // show a call.
  auto sources = env.sources->List(env.ctx);
  ASSERT_TRUE(sources.ok());
  EXPECT_TRUE(sources->empty()) << "nothing was imported";
}

// Follows one source from a repository written elsewhere, through the scan, to a stored source of
// this server.
TEST_F(RepoImportRoutesTest, ScanListsTheRepositorySourcesAndImportAdoptsThem) {
  auto empty = env.Repo("empty");
  auto none = Post("/api/v1/repo/sources-scan", base::Json{{"type", "local"}, {"path", empty}});
  ASSERT_EQ(none.status, 200) << none.body;
  // An empty list is sent as null and not as [], which clients have to expect.
  EXPECT_TRUE(none.json["sources"].is_null());
  EXPECT_EQ(none.json["current_device"]["device_id"], services::testing::kImportDevice);
  EXPECT_EQ(none.json["current_device"]["hostname"], services::testing::kImportHost);

  auto repo = env.Repo("written");
  env.Manifest(repo, "dev-other/4", 1700000000, 2);
  // The registry entry supplies the host name that the scan returns below.
  env.SaveRegistry(repo, env.Registry("dev-other/4", "/home/u/docs", "other-host", "dev-other"));
  auto scan = Post("/api/v1/repo/sources-scan", base::Json{{"type", "local"}, {"path", repo}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  ASSERT_EQ(scan.json["sources"].size(), 1u) << scan.body;
  const auto& s = scan.json["sources"][0];
  EXPECT_EQ(s["cloud_id"], "dev-other/4");
  EXPECT_EQ(s["hostname"], "other-host");
  EXPECT_EQ(s["local_status"], "remote");
  EXPECT_TRUE(s["read_only"].get<bool>());
  // Nothing has been imported yet, so the field is left out and not sent as null or 0.
  EXPECT_FALSE(s.contains("mapped_source_id"));

  auto imported =
      Post("/api/v1/repo/import", base::Json{{"type", "local"}, {"path", repo}, {"cloud_ids", {"dev-other/4"}}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json["count"], 1);
  ASSERT_EQ(imported.json["imported"].size(), 1u);
  EXPECT_EQ(imported.json["imported"][0]["cloud_id"], "dev-other/4");
  EXPECT_TRUE(imported.json["imported"][0]["read_only"].get<bool>());
  auto id = imported.json["imported"][0]["source_id"].get<int64_t>();
  auto src = env.sources->GetByID(env.ctx, id);
  // The lookup can fail and can also succeed without finding a source, so both are checked before
  // the double dereference below.
  ASSERT_TRUE(src.ok() && src->has_value());
  EXPECT_EQ((*src)->CloudID, "dev-other/4");

  // An identity the repository does not hold imports nothing.
  auto missing =
      Post("/api/v1/repo/import", base::Json{{"type", "local"}, {"path", repo}, {"cloud_ids", {"dev-other/9"}}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_TRUE(missing.json["imported"].is_null());
  EXPECT_EQ(missing.json["count"], 0);
}

// The handler passes the service's message to writeError, yet the client must see only the general
// text for a 500. The cause has to be findable in the log instead.
TEST_F(RepoImportRoutesTest, ServiceFailuresAnswer500WithTheirCauseOnlyInTheLog) {
  base::testing::CaptureLog logs;
  struct Case {
    std::string route;
    base::Json body;
    std::string logged;
  };
  // Made with a password and not unlocked here, so the import reaches the service and fails there.
  auto locked = env.Repo("locked", "pw-locked-1");
  env.SaveRegistry(locked, env.Registry("dev-other/2", "/home/u/docs", "other-host", "dev-other"));
  const Case cases[] = {
      {"sources-scan", {{"type", "cloud"}}, "backend_id or new_backend is required for cloud repo"},
      {"sources-scan", {{"type", "tape"}}, "type must be 'local' or 'cloud'"},
      {"import", {{"type", "local"}, {"path", locked}, {"cloud_ids", {"dev-other/2"}}}, "is encrypted and locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    auto a = Post("/api/v1/repo/" + c.route, c.body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(ErrorCode(a), "internal_error");
    EXPECT_EQ(ErrorMessage(a), "Internal server error");
    EXPECT_GE(logs.Count(c.logged), 1u);
  }
  // Two of the rows are scans and one is an import, which gives the lower bounds for the handler's
  // own log texts.
  EXPECT_GE(logs.Count("repo scan"), 2u);
  EXPECT_GE(logs.Count("repo import"), 1u);
  // The cloud service is absent here: a scan with a new backend cannot
  // store it and fails before any backend is opened.
  auto nb = Post("/api/v1/repo/sources-scan",
                 base::Json{{"type", "cloud"}, {"new_backend", {{"type", "s3"}, {"endpoint", "http://10.0.0.1"}}}});
  EXPECT_EQ(nb.status, 500);
  EXPECT_TRUE(env.factory->opened().empty());
}

// Uses three deletions: one that removes data, one that removes nothing and one that fails. The
// first two must each lead to one collection.
TEST_F(RepoImportRoutesTest, DeletionAnswersAtOnceAndCollectsThreeSecondsLater) {
  {
    std::lock_guard l(retention->mu);
    // Presets are keyed by repository path. The peer path gets none and so reports 0 deleted.
    retention->deleteCounts["/srv/repo"] = 3;
    retention->deleteErrors.emplace("/srv/broken", base::Error("delete manifests: permission denied"));
  }
  auto ok = Post("/api/v1/repo/delete-source-data", base::Json{{"repo_path", "/srv/repo"}, {"cloud_id", "dev/7"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json, base::Json({{"deleted", 3}}));
  // A peer repository deletes nothing here and is still collected.
  auto peer = Post("/api/v1/repo/delete-source-data", base::Json{{"repo_path", "peer://2/5"}, {"cloud_id", "dev/7"}});
  ASSERT_EQ(peer.status, 200) << peer.body;
  EXPECT_EQ(peer.json, base::Json({{"deleted", 0}}));
  auto broken =
      Post("/api/v1/repo/delete-source-data", base::Json{{"repo_path", "/srv/broken"}, {"cloud_id", "dev/7"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(ErrorMessage(broken), "Internal server error");

  // Two and not three: the failed deletion returns before it starts a task, so only two sleepers
  // appear.
  auto queued = QueuedAfterDelay(2);
  // The tasks wake together and may arrive in either order, so the paths are compared as a set.
  std::set<std::string> paths;
  for (const auto& q : queued) paths.insert(q.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/srv/repo", "peer://2/5"})) << "a failed deletion starts no collection";
  // The parameters the collection runs with, the minimum blob age kept.
  using std::chrono::hours;
  using std::chrono::minutes;
  // Four values are set by the handler: no margin, no trash retention, the post-backup check
  // skipped and force on. The others pin the defaults, so a change to the default set that would
  // alter this collection fails here.
  for (const auto& q : queued) {
    const auto& p = q.params;
    EXPECT_EQ(p.MinBlobAge, minutes(5));
    EXPECT_FALSE(p.SkipMinBlobAge);
    EXPECT_EQ(p.PostBackupCooldown, hours(1));
    EXPECT_EQ(p.MarginBetweenGC, retention::Duration{0});
    EXPECT_EQ(p.RetainRecentPacks, 10);
    EXPECT_TRUE(p.RequireFullIndex);
    EXPECT_EQ(p.MaxGCParallelism, 4);
    EXPECT_FALSE(p.DryRun || p.SafetyNone || p.SkipTrashRetention || p.SkipBackgroundGC || p.FullScan);
    EXPECT_TRUE(p.SkipPostBackupCheck);
    EXPECT_TRUE(p.Force);
    EXPECT_EQ(p.TrashRetention, retention::Duration{0});
    // Stays at 90 days, or 2160 hours, although the repository's own trash retention is zero.
    EXPECT_EQ(p.ForeignTrashRetention, hours(24 * 90));
    EXPECT_TRUE(p.EpochGC.Enabled);
  }
}

// The client has its 200 before the collection begins, so a failure there can no longer change the
// answer.
TEST_F(RepoImportRoutesTest, AFailedCollectionIsOnlyLogged) {
  base::testing::CaptureLog logs;
  {
    std::lock_guard l(retention->mu);
    retention->gcErrors.emplace("/srv/busy", base::Error("context deadline exceeded"));
  }
  auto a = Post("/api/v1/repo/delete-source-data", base::Json{{"repo_path", "/srv/busy"}, {"cloud_id", "dev/7"}});
  ASSERT_EQ(a.status, 200);
  // Called to move the clock past the delay; the returned list is not needed.
  QueuedAfterDelay(1);
  // The warning is written after the collection call has returned, so the call can be recorded a
  // moment before the log line exists.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return logs.Count("post-delete GC failed") == 1; }));
}

// Extend sets the import service unconditionally, so it is removed after Build and the routes are
// registered again. The retention service is held back by its flag.
class RepoImportNoServicesTest : public RepoImportRoutesTest {
 protected:
  void SetUp() override {
    withRetention = false;
    Build();
    ctr->RepoImportService = nullptr;
    Route();
  }
};

// The bodies and the id "d/1" pass the earlier checks, so the answers come from the absent
// services. Deletion differs from the other two: it answers 500 and not 503.
TEST_F(RepoImportNoServicesTest, AbsentServicesAnswerAsThePartsSay) {
  auto scan = Post("/api/v1/repo/sources-scan", base::Json{{"type", "local"}, {"path", "/r"}});
  EXPECT_EQ(scan.status, 503);
  EXPECT_EQ(ErrorCode(scan), "service_unavailable");
  auto imp = Post("/api/v1/repo/import", base::Json{{"type", "local"}, {"path", "/r"}, {"cloud_ids", {"d/1"}}});
  EXPECT_EQ(imp.status, 503);
  auto del = Post("/api/v1/repo/delete-source-data", base::Json{{"repo_path", "/r"}, {"cloud_id", "d/1"}});
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(ErrorCode(del), "internal_error");
}

}  // namespace
}  // namespace tarnel::api
