/*
 * Drives the oversight routes through a test server with fake services, and tests the verification
 * cache directly. The route fixture puts its fakes into the container while the server is built,
 * and a derived fixture leaves them out to test the answers for absent services. Tests set up a
 * fake, send requests with Do and compare the JSON or the calls the fake recorded. Verifications
 * run in the background, so their tests wait for both the cached outcome and the release of the
 * key before they go on.
 */
#include "pkg/api/maintenance/oversight_endpoints.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/api/server.h"
#include "pkg/api/testing/maintenance_fakes.h"
#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/domain/repository/unimplemented.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

// The registered repositories, by path.
class KnownRepos : public repository::UnimplementedService {
 public:
  std::set<std::string> paths;
  base::Result<repository::Repository> GetByPath(const base::Context&, const std::string& path) override {
    // An unregistered path is an error, which the repair route answers with 404.
    if (!paths.count(path)) return base::Errorf("repository not found: %s", path);
    repository::Repository r;
    r.Path = path;
    return r;
  }
};

class OversightRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  void Extend() override {
    // Returning early leaves the container without these services. The flag is read during Build,
    // so it must be set before that call.
    if (!withServices) return;
    ctr->OversightService = oversight;
    ctr->RetentionService = retention;
    ctr->PatrolService.Set(patrol);
    ctr->RepositoryService = repos;
  }
  testing::Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(Authed(method, target, body));
  }
  // Waits until the verification of path has finished and its key is free.
  void WaitVerified(const std::string& path) {
    // Up to 2000 rounds with pauses of 5 ms, which is about 10 seconds plus the time of the
    // requests.
    for (int i = 0; i < 2000; ++i) {
      // Both conditions are needed: the task stores its outcome before it gives up the key, so a
      // POST sent between the two would still be answered already_running. An answer without the
      // field counts as running.
      if (!Do("GET", "/api/v1/oversight/verify?repo_path=" + path).json.value("running", true) &&
          srv->acquireBackground("verify:" + path).second) {
        // The probe itself acquired the key and must give it back, or the next POST would be
        // refused.
        srv->releaseBackground("verify:" + path);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ends this helper and marks the test as failed, but the calling test carries on with its next
    // statement.
    FAIL() << "verification of " << path << " did not end";
  }
  // Cleared by OversightAbsentTest before it builds the server.
  bool withServices = true;
  std::shared_ptr<testing::FakeOversight> oversight = std::make_shared<testing::FakeOversight>();
  std::shared_ptr<testing::GuardedRetention> retention = std::make_shared<testing::GuardedRetention>();
  std::shared_ptr<testing::FakePatrol> patrol = std::make_shared<testing::FakePatrol>();
  std::shared_ptr<KnownRepos> repos = std::make_shared<KnownRepos>();
};

// Repeats the route fixture without its fakes, to reach the branches for missing services.
class OversightAbsentTest : public OversightRoutesTest {
 protected:
  void SetUp() override {
    withServices = false;
    Build();
  }
};

TEST_F(OversightAbsentTest, AbsentServices) {
  // An empty code stands for an answer without an error, and an empty json skips the comparison of
  // the body. Reading the patrol's status or history succeeds without a patrol; triggering it does
  // not.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, json;
  } cases[] = {
      {"GET", "/api/v1/oversight/health", "", 503, "service_unavailable", ""},
      {"GET", "/api/v1/oversight/alerts", "", 503, "service_unavailable", ""},
      {"PUT", "/api/v1/oversight/alerts/a1", "", 503, "service_unavailable", ""},
      {"POST", "/api/v1/oversight/repair?repo_path=/r", "", 503, "service_unavailable", ""},
      {"GET", "/api/v1/oversight/patrol", "", 200, "", R"({"is_running":false,"last_results":[]})"},
      {"POST", "/api/v1/oversight/patrol", "", 503, "service_unavailable", ""},
      {"GET", "/api/v1/oversight/patrol/history", "", 200, "", R"({"items":[],"total":0,"has_more":false})"},
      {"POST", "/api/v1/oversight/verify?repo_path=/r", "", 503, "service_unavailable", ""},
      {"GET", "/api/v1/oversight/cleanup-logs", "", 503, "service_unavailable", ""},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ErrorCode(a), c.code) << c.target;
    // Compares the encoded text, so the order of the fields counts too.
    if (!c.json.empty()) EXPECT_EQ(base::JsonEncode(a.json), c.json) << c.target;
  }
}

TEST_F(OversightRoutesTest, ErrorAnswersAndMethodRules) {
  // Several rows fix the order of the checks: DELETE on verify is refused for its missing path
  // first and for its method only once a path is given, and an empty repo_path in the repair body
  // wins over the one in the query. The row with source_id=5 expects a general message in the 500
  // answer.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", "/api/v1/oversight/health", "", 405, "method_not_allowed", "method not allowed"},
      {"GET", "/api/v1/oversight/health?category=backup&source_id=x", "", 400, "invalid_source_id",
       "invalid source_id"},
      {"GET", "/api/v1/oversight/health?category=backup&source_id=5", "", 500, "internal_error",
       "Internal server error"},
      {"PUT", "/api/v1/oversight/alerts/", "", 400, "missing_alert_id", "missing alert ID"},
      {"GET", "/api/v1/oversight/alerts/a1", "", 405, "method_not_allowed", "method not allowed"},
      {"PATCH", "/api/v1/oversight/alerts/nope", "", 404, "not_found", "Alert not found or already resolved"},
      {"DELETE", "/api/v1/oversight/patrol", "", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/api/v1/oversight/patrol/history", "", 405, "method_not_allowed", "method not allowed"},
      {"DELETE", "/api/v1/oversight/verify", "", 400, "bad_request", "repo_path is required"},
      {"DELETE", "/api/v1/oversight/verify?repo_path=/r", "", 405, "method_not_allowed", "Use GET or POST"},
      {"POST", "/api/v1/oversight/verify", "", 400, "bad_request", "Invalid JSON"},
      {"GET", "/api/v1/oversight/repair", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/oversight/repair?repo_path=/r", R"({"repo_path":""})", 400, "bad_request",
       "repo_path is required"},
      {"POST", "/api/v1/oversight/repair?repo_path=/nowhere", "", 404, "not_found", "repository not found"},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ErrorCode(a), c.code) << c.target;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.target;
  }
}

TEST_F(OversightRoutesTest, HealthCategoriesAndAlerts) {
  // Each request is recognised by a field of its record: source_id for backup, policy for
  // retention and repo_path for gc.
  EXPECT_EQ(Do("GET", "/api/v1/oversight/health?category=backup&source_id=1").json["source_id"], 1);
  EXPECT_EQ(Do("GET", "/api/v1/oversight/health?category=retention&source_id=2").json["policy"], "smart");
  EXPECT_EQ(Do("GET", "/api/v1/oversight/health?category=gc&repo_path=/r").json["repo_path"], "/r");
  // The overall score shows that the check of everything ran. These queries lack a category, lack
  // the parameter it needs, or spell it with a capital letter.
  for (const char* q : {"", "?category=backup", "?category=gc", "?category=Backup&source_id=1"}) {
    EXPECT_EQ(Do("GET", std::string("/api/v1/oversight/health") + q).json["overall_score"], 100) << q;
  }
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/oversight/alerts").json), R"({"alerts":null,"count":0})");
  // The id contains a slash on purpose, for the path test below.
  oversight->active = {oversight::Alert{"gc/1", "gc", "warning", 0, "/r", "t", "d", "", 5, 0, false}};
  EXPECT_EQ(Do("GET", "/api/v1/oversight/alerts").json["count"], 1);
  // The id is the whole rest of the path.
  EXPECT_EQ(base::JsonEncode(Do("PUT", "/api/v1/oversight/alerts/gc/1").json), R"({"status":"resolved"})");
  // Shows that the service received the undivided id, which the status in the answer alone would
  // not prove.
  EXPECT_EQ(oversight->resolved, std::vector<std::string>{"gc/1"});
}

TEST_F(OversightRoutesTest, RepairTakesTheBodyBeforeTheQuery) {
  repos->paths.insert("/r");
  EXPECT_EQ(Do("POST", "/api/v1/oversight/repair?repo_path=/r").json["repo_path"], "/r");
  // If the query won, this would be a 404, since "/nowhere" is not registered.
  EXPECT_EQ(Do("POST", "/api/v1/oversight/repair?repo_path=/nowhere", R"({"repo_path":"/r"})").json["repo_path"], "/r");
}

TEST_F(OversightRoutesTest, PatrolTriggersQueueAtMostOneRun) {
  {
    // The inner block releases the mutex before the first request is sent.
    std::lock_guard l(patrol->mu);
    patrol->status.IsRunning = true;
  }
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/oversight/patrol").json), R"({"is_running":true})");
  // Both requests are answered alike, although the second adds nothing to the queue.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/oversight/patrol").json), R"({"status":"triggered"})");
  }
  // The run in progress ends; the loop takes what is queued: one run.
  EXPECT_TRUE(patrol->trigger.TryReceive().has_value());
  // A second value here would mean that two triggers had queued two runs.
  EXPECT_FALSE(patrol->trigger.TryReceive().has_value());
}

TEST_F(OversightRoutesTest, PatrolHistoryQuery) {
  struct Case {
    std::string query;
    // Source id, limit and offset, in the order in which the service receives them.
    std::tuple<int64_t, int64_t, int64_t> call;
  } cases[] = {
      {"", {0, 50, 0}},
      {"?source_id=3&limit=500&offset=10", {3, 500, 10}},
      {"?source_id=x&limit=0&offset=y", {0, 50, 0}},
      {"?limit=-2", {0, 50, 0}},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that index 0 is the call made by this query.
    patrol->historyCalls.clear();
    auto a = Do("GET", "/api/v1/oversight/patrol/history" + c.query);
    EXPECT_EQ(base::JsonEncode(a.json), R"({"items":[],"total":0,"has_more":false})");
    // An assertion that stops the test, because the next line reads the first element.
    ASSERT_EQ(patrol->historyCalls.size(), 1u);
    EXPECT_EQ(patrol->historyCalls[0], c.call) << c.query;
  }
}

TEST_F(OversightRoutesTest, VerificationRunsOnceAndReportsItsOutcome) {
  // A path without an entry: the whole body is compared, including the line break at its end.
  const std::string never = Do("GET", "/api/v1/oversight/verify?repo_path=/x").body;
  EXPECT_EQ(never,
            R"({"repo_path":"/x","running":false,"has_result":false,"total_blobs":0,"verified":0,"stored_blobs":0,)"
            R"("missing_blobs":[],"corrupt_blobs":[],"corrupt_manifests":[],"duration_ms":0})"
            "\n");
  // The numbers differ from one another, so a mix-up of fields in the answer would show.
  retention::VerifyRepoResult res;
  res.TotalBlobs = 5;
  res.VerifiedBlobs = 4;
  res.MissingBlobs = {"ab"};
  res.DurationMs = 12;
  retention->verifyResults["/r"] = res;
  // Holds the run open until release is called, so the second POST and the GET below surely meet a
  // verification in progress.
  retention->verifyHeld["/r"] = true;
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/oversight/verify", R"({"repo_path":"/r"})").json),
            R"({"status":"started"})");
  // The path now comes from the query and not the body, yet leads to the same key.
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/oversight/verify?repo_path=/r").json),
            R"({"status":"already_running"})");
  auto running = Do("GET", "/api/v1/oversight/verify?repo_path=/r");
  EXPECT_EQ(running.json["running"], true);
  EXPECT_EQ(running.json["has_result"], false);
  retention->release("/r");
  WaitVerified("/r");
  auto done = Do("GET", "/api/v1/oversight/verify?repo_path=/r");
  EXPECT_EQ(done.json["has_result"], true);
  // A finished run reports how many blobs are missing: the list {"ab"} gives 1.
  EXPECT_EQ(done.json["missing_blobs"], 1);
  EXPECT_EQ(done.json["verified"], 4);
  EXPECT_FALSE(done.json.contains("stored_blobs"));
  EXPECT_FALSE(done.json.contains("error"));
  // Checks the format alone; after the run this field holds the time of its end.
  EXPECT_TRUE(base::ParseRFC3339(done.json["started_at"].get<std::string>()).ok());
}

TEST_F(OversightRoutesTest, FailedOrCrashingVerificationReadsVerifyFailedAndFreesItsKey) {
  // The two paths cover the two ways a run can end without a result: an error that is returned and
  // a panic that is caught.
  retention->verifyFailures["/fail"] = "compute alive blobs: disk gone";
  retention->verifyFailures["/crash"] = "throw";
  for (const std::string path : {"/fail", "/crash"}) {
    ASSERT_EQ(Do("POST", "/api/v1/oversight/verify?repo_path=" + path).json["status"], "started");
    WaitVerified(path);
    auto a = Do("GET", "/api/v1/oversight/verify?repo_path=" + path);
    EXPECT_EQ(a.json["running"], false) << path;
    EXPECT_EQ(a.json["has_result"], false) << path;
    EXPECT_EQ(a.json["error"], "verify_failed") << path;
    // The key is free: the next POST starts a new run.
    EXPECT_EQ(Do("POST", "/api/v1/oversight/verify?repo_path=" + path).json["status"], "started") << path;
    // Lets the second run end too, so that it does not carry on into the next round or the
    // teardown.
    WaitVerified(path);
  }
}

TEST(VerifyCacheTest, PruningKeepsRunningEntries) {
  const base::Time t0 = base::Time::Date(2026, 3, 1, 12, 0, 0, 0);
  VerifyCache c;
  // 66 runs registered while none had finished, then all but one finish.
  for (int i = 0; i < 66; ++i) c.Start("/done" + std::to_string(i), t0);
  // Starts at 1, which leaves "/done0" running.
  for (int i = 1; i < 66; ++i) c.Finish("/done" + std::to_string(i), retention::VerifyRepoResult{}, t0);
  ASSERT_EQ(c.Size(), 66u);
  // 65 finished entries younger than an hour: over the bound, all go.
  c.Start("/new", t0.Add(std::chrono::minutes(10)));
  // Pruning takes the 66 entries down to the running "/done0", and then "/new" is added, which
  // makes 2.
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_TRUE(c.Get("/done0")->Running);
  EXPECT_TRUE(c.Get("/new")->Running);
  EXPECT_FALSE(c.Get("/done1").has_value());

  // Under the bound only entries older than an hour go.
  VerifyCache d;
  d.Start("/old", t0);
  d.Finish("/old", std::nullopt, t0);
  d.Start("/young", t0.Add(std::chrono::minutes(30)));
  d.Finish("/young", retention::VerifyRepoResult{}, t0.Add(std::chrono::minutes(30)));
  // At this moment "/old" finished 61 minutes ago and goes, while "/young" finished 31 minutes ago
  // and stays.
  d.Start("/next", t0.Add(std::chrono::minutes(61)));
  EXPECT_FALSE(d.Get("/old").has_value());
  ASSERT_TRUE(d.Get("/young").has_value());
  // A stored result, even one with default values, is enough for a run not to count as failed.
  EXPECT_FALSE(d.Get("/young")->Failed());
  EXPECT_EQ(d.Size(), 2u);
}

}  // namespace
}  // namespace tarnel::api
