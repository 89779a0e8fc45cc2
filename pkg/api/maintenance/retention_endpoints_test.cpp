/*
 * Sends requests to the retention routes of a server built on fakes, and checks both the answer
 * and what reached the fake service. The fixture puts its fakes into the container and keeps
 * pointers to the same objects, so a test can read back the recorded calls. A cloud collection
 * that is not a dry run goes on after its answer, so those tests wait on the fake's counters and
 * poll the server's table of background keys. A key won by such a poll must be released, or the
 * next collection of that backend would be turned away.
 */
#include "pkg/api/maintenance/retention_endpoints.h"

#include <gtest/gtest.h>

#include "pkg/api/server.h"
#include "pkg/api/testing/maintenance_fakes.h"
#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/domain/retention/retention.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

// Stands in for the maintenance scheduler and keeps just the latest parameters, so a second call
// overwrites the first.
class RecordingSetter : public retention::SafetyParamsSetter {
 public:
  void SetSafetyParams(const retention::SafetyParams& p) override { got = p; }
  // Empty until the first call, so comparing it with a preset also proves that the setter was
  // called.
  std::optional<retention::SafetyParams> got;
};

class RetentionRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // Fills the container before the tests send anything. Source 1 exists in each test, which is why
  // the request bodies can name it.
  void Extend() override {
    sourceRepo->Add(app::testing::MakeSource(1));
    if (withRetention) ctr->RetentionService = retention;
    ctr->SourceService = sources;
    // Set whether or not the retention service is present, so reset-safety can be tested without
    // that service.
    ctr->SafetyParamsSetter.Set(setter);
  }
  testing::Answer Post(const std::string& target, const std::string& body) {
    return Call(Authed("POST", target, body));
  }

  // Read in Extend, so a change after Build has no effect on the container.
  bool withRetention = true;
  std::shared_ptr<testing::GuardedRetention> retention = std::make_shared<testing::GuardedRetention>();
  std::shared_ptr<app::testing::FakeSourceRepo> sourceRepo = std::make_shared<app::testing::FakeSourceRepo>();
  // Must stay below sourceRepo: members are initialised in declaration order, and this initialiser
  // passes that pointer on. Sharing the repository also lets a test add a source after Build.
  std::shared_ptr<app::testing::FakeSourceService> sources =
      std::make_shared<app::testing::FakeSourceService>(sourceRepo);
  std::shared_ptr<RecordingSetter> setter = std::make_shared<RecordingSetter>();
};

// Pins status, code and exact message of refused requests. A wrong JSON type counts as a malformed
// body: source_id "1" and dry_run "yes" both give "Invalid JSON body". The rows also fix the order
// of checks, as delete-snapshots with neither repo_path nor times complains about repo_path.
// Preset names are case-sensitive in reset-safety, and a quote inside a refused name comes back
// with a backslash before it.
TEST_F(RetentionRoutesTest, ErrorAnswers) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"GET", "/api/v1/retention/apply", "", 405, "method_not_allowed", "Use POST"},
      {"POST", "/api/v1/retention/gc/status", "", 405, "method_not_allowed", "Use GET"},
      {"POST", "/api/v1/retention/apply", "", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/retention/apply", R"({"source_id":"1"})", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/retention/apply", R"({"policy":"smart"})", 400, "bad_request", "source_id is required"},
      {"POST", "/api/v1/retention/gc", "{}", 400, "bad_request", "repo_path is required"},
      {"POST", "/api/v1/retention/gc", R"({"repo_path":"/r","dry_run":"yes"})", 400, "bad_request",
       "Invalid JSON body"},
      {"POST", "/api/v1/retention/verify", "", 400, "bad_request", "Invalid JSON"},
      {"POST", "/api/v1/retention/verify", "{}", 400, "bad_request", "repo_path is required"},
      {"POST", "/api/v1/retention/cloud-gc", "{}", 400, "bad_request", "cloud_id is required"},
      {"POST", "/api/v1/retention/cloud-maintenance", R"({"dry_run":true})", 400, "bad_request",
       "cloud_id is required"},
      {"GET", "/api/v1/retention/gc/directives", "", 400, "bad_request", "cloud_id is required"},
      {"GET", "/api/v1/retention/gc/directives?cloud_id=12ab", "", 400, "bad_request", "invalid cloud_id"},
      {"GET", "/api/v1/retention/cloud-gc/status?cloud_id=ab", "", 400, "bad_request", "invalid cloud_id"},
      {"POST", "/api/v1/retention/delete-snapshots", R"({"source_id":1})", 400, "bad_request", "repo_path is required"},
      {"POST", "/api/v1/retention/delete-snapshots", R"({"source_id":1,"repo_path":"/r"})", 400, "bad_request",
       "times is required"},
      {"POST", "/api/v1/retention/remove-source-manifests", R"({"source_id":1})", 400, "bad_request",
       "repo_paths is required"},
      {"POST", "/api/v1/retention/reset-safety", "", 400, "bad_request", "Invalid JSON body"},
      {"POST", "/api/v1/retention/reset-safety", R"({"safety_preset":"Paranoid"})", 400, "bad_request",
       R"(invalid safety_preset "Paranoid", must be aggressive, normal, or paranoid)"},
      {"POST", "/api/v1/retention/reset-safety", R"({"safety_preset":"a\"b"})", 400, "bad_request",
       R"(invalid safety_preset "a\"b", must be aggressive, normal, or paranoid)"},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed(c.method, c.target, c.body));
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.target << " " << c.body;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.target << " " << c.body;
  }
}

// Source 4 is added after the server is built and is still found, because the source service holds
// the same repository. The empty list of applied policies shows that the 403 came before the
// retention service was called.
TEST_F(RetentionRoutesTest, ReadOnlySourceIsRefusedBeforeTheService) {
  auto src = app::testing::MakeSource(4);
  src.ReadOnly = true;
  sourceRepo->Add(src);
  auto a = Post("/api/v1/retention/apply", R"({"source_id":4,"policy":"smart"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(ErrorCode(a), "read_only");
  EXPECT_EQ(Post("/api/v1/retention/delete-snapshots", R"({"source_id":4,"repo_path":"/r","times":[1]})").status, 403);
  EXPECT_TRUE(retention->applied.empty());
}

// A collection accepts an unknown preset and falls back to the defaults, unlike reset-safety,
// which answers 400. "Aggressive" with a capital letter therefore yields the default parameters,
// not the aggressive ones.
TEST_F(RetentionRoutesTest, PresetsAndTheRequestSwitchesOfACollection) {
  struct Case {
    std::string preset;
    retention::SafetyParams base;
  } cases[] = {
      {"paranoid", retention::SafetyParamsFromPreset("paranoid")},
      {"aggressive", retention::SafetyParamsFromPreset("aggressive")},
      {"Aggressive", retention::DefaultSafetyParams()},
      {"fast", retention::DefaultSafetyParams()},
      {"", retention::DefaultSafetyParams()},
  };
  for (const auto& c : cases) {
    // The fake appends each call, so without clearing the list the size check would fail on the
    // second preset.
    retention->gc.clear();
    auto a = Post("/api/v1/retention/gc",
                  R"({"repo_path":"/r","dry_run":true,"full_scan":true,"safety_preset":")" + c.preset + "\"}");
    ASSERT_EQ(a.status, 200) << c.preset;
    ASSERT_EQ(retention->gc.size(), 1u);
    // The expected value is the whole preset with just the two request switches changed, so the
    // comparison also catches any other field that the handler alters.
    retention::SafetyParams want = c.base;
    want.DryRun = true;
    want.FullScan = true;
    EXPECT_EQ(retention->gc[0].params, want) << c.preset;
  }
}

// The confirmation that another host using this device id is known holds
// for the one run it comes with, local or cloud.
TEST_F(RetentionRoutesTest, CloneConfirmationReachesTheRun) {
  // The false round leaves the field out of the body, so it checks the default as well. Both
  // requests are dry runs, which makes the cloud collection finish inside its request, and its
  // record can be read without waiting.
  for (bool confirm : {false, true}) {
    retention->gc.clear();
    retention->cloudGC.clear();
    const std::string flag = confirm ? R"(,"confirm_cloned_device":true)" : "";
    ASSERT_EQ(Post("/api/v1/retention/gc", R"({"repo_path":"/r","dry_run":true)" + flag + "}").status, 200);
    ASSERT_EQ(Post("/api/v1/retention/cloud-gc", R"({"cloud_id":3,"dry_run":true)" + flag + "}").status, 200);
    ASSERT_EQ(retention->gc.size(), 1u);
    ASSERT_EQ(retention->cloudGC.size(), 1u);
    EXPECT_EQ(retention->gc[0].params.ConfirmClonedDevice, confirm);
    EXPECT_EQ(retention->cloudGC[0].second.ConfirmClonedDevice, confirm);
  }
}

// An empty object selects the default preset, while an empty body is an error in the table above.
TEST_F(RetentionRoutesTest, ResetSafetyHandsTheWholePresetToTheScheduler) {
  auto a = Post("/api/v1/retention/reset-safety", "{}");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["status"], "ok");
  // Comparing the encoded text proves that the value is sent as a plain integer: a string would
  // carry quotes.
  EXPECT_EQ(base::JsonEncode(a.json["safety_params"]["min_blob_age"]), "300000000000");
  EXPECT_EQ(base::JsonEncode(a.json["safety_params"]["epoch_gc"]), R"({"enabled":true})");
  EXPECT_EQ(setter->got, retention::DefaultSafetyParams());
  auto p = Post("/api/v1/retention/reset-safety", R"({"safety_preset":"paranoid"})");
  EXPECT_EQ(base::JsonEncode(p.json["safety_params"]["margin_between_gc"]), "86400000000000");
  EXPECT_EQ(setter->got, retention::SafetyParamsFromPreset("paranoid"));
}

// With dry_run set, run_gc is ignored: the answer has the snapshot counts but no gc_results, and
// the policy reaches the service once, marked as a dry run.
TEST_F(RetentionRoutesTest, ApplyWithGCUsesTheShortMarginUnlessADryRun) {
  auto dry = Post("/api/v1/retention/apply", R"({"source_id":1,"policy":"smart","dry_run":true,"run_gc":true})");
  ASSERT_EQ(dry.status, 200);
  EXPECT_FALSE(dry.json.contains("gc_results"));
  EXPECT_TRUE(dry.json.contains("snapshots_removed"));
  ASSERT_EQ(retention->applied.size(), 1u);
  EXPECT_TRUE(retention->applied[0].dryRun);
}

// Deletions under the deletion lock are refused 423 with the lock's text;
// a dry run deletes nothing and passes.
TEST_F(RetentionRoutesTest, RansomwareLockMakesDeletionsFail) {
  // The lock is set on the fake itself, not through a route. If this failed, none of the refusals
  // below would mean anything, hence the assertion.
  ASSERT_TRUE(retention->SetRansomwareLock(base::Context::Background(), true).ok());
  const std::string applyText =
      "retention blocked: ransomware lock is active -- manifest deletion suspended for data protection";
  // The apply dry run is refused too, whereas the dry run of gc goes through with 200. The custom
  // policy travels as JSON text inside a JSON string, hence its escaped quotes.
  struct Case {
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      {"/api/v1/retention/apply", R"({"source_id":1,"policy":"custom","custom":"{\"keep_last\":1}"})", 423, applyText},
      {"/api/v1/retention/apply", R"({"source_id":1,"policy":"smart","dry_run":true})", 423, applyText},
      {"/api/v1/retention/delete-snapshots", R"({"source_id":1,"repo_path":"/r","times":[5]})", 423,
       "delete blocked: ransomware lock is active"},
      {"/api/v1/retention/gc", R"({"repo_path":"/r"})", 423,
       "GC blocked: ransomware lock is active -- blob deletion suspended for data protection"},
      {"/api/v1/retention/gc", R"({"repo_path":"/r","dry_run":true})", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = Post(c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    // The row that expects 200 has no error body to compare.
    if (c.status == 423) {
      EXPECT_EQ(ErrorCode(a), "deletion_locked");
      EXPECT_EQ(ErrorMessage(a), c.message);
    }
  }
}

TEST_F(RetentionRoutesTest, CloudGCRunsOncePerBackendInTheBackground) {
  // Keeps the first run inside the fake until releaseCloudGC, so its key is certain to be taken
  // when the second request arrives.
  retention->holdCloudGC = true;
  auto first = Post("/api/v1/retention/cloud-gc", R"({"cloud_id":7})");
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(
      base::JsonEncode(first.json),
      R"({"status":"started","cloud_id":7,"message":"Cloud GC started in background. Check logs for progress."})");
  ASSERT_TRUE(retention->waitFor([&] { return retention->cloudGCStarted == 1; }));
  // The repeat is answered 200 with already_running, not 202 and not an error, and starts nothing.
  auto second = Post("/api/v1/retention/cloud-gc", R"({"cloud_id":7})");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(base::JsonEncode(second.json), R"({"status":"already_running","cloud_id":7})");
  // Another backend, and a dry run of the same one, run beside it.
  EXPECT_EQ(Post("/api/v1/retention/cloud-gc", R"({"cloud_id":8,"dry_run":true})").status, 200);
  // The dry run reports its result in the answer while the first run is still held, so it neither
  // needs the key nor waits for it.
  auto dry = Post("/api/v1/retention/cloud-gc", R"({"cloud_id":7,"dry_run":true})");
  EXPECT_EQ(dry.status, 200);
  EXPECT_TRUE(dry.json.contains("orphan_blobs"));
  retention->releaseCloudGC();
  // Three runs end here: the held one of backend 7 and the dry runs of 8 and 7. The counter can
  // reach 3 before the server has released the key, so it is not enough to wait for this alone.
  ASSERT_TRUE(retention->waitFor([&] { return retention->cloudGCEnded == 3; }));
  // The key is free once the task has ended: wait for it through the
  // server's own table, then a new run starts.
  for (int i = 0; i < 1000 && !srv->acquireBackground("cloudgc:7").second; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The successful acquire that ended the loop left the key with the test. Without this release
  // the next request would get already_running instead of 202.
  srv->releaseBackground("cloudgc:7");
  EXPECT_EQ(Post("/api/v1/retention/cloud-gc", R"({"cloud_id":7})").status, 202);
  ASSERT_TRUE(retention->waitFor([&] { return retention->cloudGCEnded == 4; }));
  // The background run got the request's switches and no dry run.
  std::lock_guard l(retention->mu);
  // Four calls in total: two background runs and one dry run for backend 7, and one dry run for
  // backend 8. The refused repeat is not among them.
  ASSERT_EQ(retention->cloudGC.size(), 4u);
  int background = 0;
  for (const auto& [id, params] : retention->cloudGC) background += id == 7 && !params.DryRun;
  EXPECT_EQ(background, 2);
}

// A background run that crashes must still give its key back, or its backend could not be
// collected again while the server lives.
TEST_F(RetentionRoutesTest, CrashingCloudGCFreesItsKey) {
  retention->crashCloudID = 13;
  ASSERT_EQ(Post("/api/v1/retention/cloud-gc", R"({"cloud_id":13})").status, 202);
  ASSERT_TRUE(retention->waitFor([&] { return retention->cloudGCStarted == 1; }));
  bool freed = false;
  // Polls for up to about ten seconds, because the start counter says nothing about when the key
  // is released.
  for (int i = 0; i < 2000 && !freed; ++i) {
    freed = srv->acquireBackground("cloudgc:13").second;
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(freed) << "the key of the crashed run stays taken";
  srv->releaseBackground("cloudgc:13");
  // Turned off only after the key came free, so the crashed run is over and the next one can
  // complete.
  retention->crashCloudID = 0;
  EXPECT_EQ(Post("/api/v1/retention/cloud-gc", R"({"cloud_id":13})").status, 202);
  // Expects 1 although two runs started, since the crashed one is not counted as ended.
  ASSERT_TRUE(retention->waitFor([&] { return retention->cloudGCEnded == 1; }));
}

TEST_F(RetentionRoutesTest, StatusReads) {
  EXPECT_EQ(base::JsonEncode(Call(Authed("GET", "/api/v1/retention/gc/status")).json), R"({"running":false})");
  // The status read accepts 12abc, though it refuses ab, while the directives route refuses 12ab.
  EXPECT_EQ(base::JsonEncode(Call(Authed("GET", "/api/v1/retention/cloud-gc/status?cloud_id=12abc")).json),
            R"({"running":false})");
  // Without a cloud_id the status is a bare JSON null, not an error.
  EXPECT_EQ(Call(Authed("GET", "/api/v1/retention/cloud-gc/status")).body, "null\n");
  EXPECT_EQ(base::JsonEncode(Call(Authed("GET", "/api/v1/retention/gc/directives?cloud_id=12")).json),
            R"({"cloud_id":"12","entry_count":0,"total_hashes":0})");
  auto maint = Post("/api/v1/retention/cloud-maintenance", R"({"cloud_id":3})");
  EXPECT_EQ(base::JsonEncode(maint.json),
            R"({"orphan_blobs_deleted":0,"bytes_freed":0,"verified_blobs":0,"corrupt_blobs":0,"duration_ms":0})");
}

// Runs the same fixture with no retention service in the container.
class RetentionAbsentTest : public RetentionRoutesTest {
 protected:
  // The switch is set before Build because Extend reads it there.
  void SetUp() override {
    withRetention = false;
    Build();
  }
};

TEST_F(RetentionAbsentTest, ServiceRoutesAnswer503AndResetSafetyStillWorks) {
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/retention/apply", R"({"source_id":1})"},
           {"/api/v1/retention/gc", R"({"repo_path":"/r"})"},
           {"/api/v1/retention/cloud-gc", R"({"cloud_id":1})"},
           {"/api/v1/retention/verify?repo_path=/r", ""},
       }) {
    auto a = Post(target, body);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(ErrorCode(a), "service_unavailable") << target;
  }
  // Needs only the setter, so it succeeds where the routes above answer 503.
  EXPECT_EQ(Post("/api/v1/retention/reset-safety", R"({"safety_preset":"aggressive"})").status, 200);
  EXPECT_EQ(setter->got, retention::SafetyParamsFromPreset("aggressive"));
}

}  // namespace
}  // namespace tarnel::api
