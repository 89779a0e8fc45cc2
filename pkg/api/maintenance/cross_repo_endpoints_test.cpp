/*
 * Checks the cross-repo HTTP routes by their exact answers: status, error code, message and
 * encoded JSON. The fixture wires fakes into the container and keeps the same pointers, so a test
 * can change a fake after Build and see the next request answer differently. A derived fixture
 * leaves those services out to pin down what the routes say without them. The path classification
 * test needs no container and calls its handler directly with an injected classifier. Comparisons
 * on encoded text also fix the order of the JSON keys.
 */
#include "pkg/api/maintenance/cross_repo_endpoints.h"

#include <gtest/gtest.h>

#include "pkg/api/testing/maintenance_fakes.h"
#include "pkg/api/testing/routes_system_test_util.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

class CrossRepoRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // Puts the fakes into the container while it is being built. The source made with 1 matches the
  // source_id that the lock and recover requests name.
  void Extend() override {
    if (withServices) {
      sourceRepo->Add(app::testing::MakeSource(1));
      ctr->SourceService = std::make_shared<app::testing::FakeSourceService>(sourceRepo);
      ctr->CrossRepoGuard = guard;
      ctr->RetentionService = retention;
      // PatrolService is a Late field, so it is published through Set and not assigned like the
      // services above.
      ctr->PatrolService.Set(patrol);
    }
  }
  testing::Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(Authed(method, target, body));
  }
  bool withServices = true;
  std::shared_ptr<app::testing::FakeSourceRepo> sourceRepo = std::make_shared<app::testing::FakeSourceRepo>();
  std::shared_ptr<testing::FakeGuard> guard = std::make_shared<testing::FakeGuard>();
  std::shared_ptr<testing::GuardedRetention> retention = std::make_shared<testing::GuardedRetention>();
  std::shared_ptr<testing::FakePatrol> patrol = std::make_shared<testing::FakePatrol>();
};

class CrossRepoAbsentTest : public CrossRepoRoutesTest {
 protected:
  // The flag is cleared before Build because Extend reads it during the wiring; cleared later, the
  // container would already hold the fakes and the 503 rows would fail.
  void SetUp() override {
    withServices = false;
    Build();
  }
};

// Without services the two alert listings answer 200 with empty results and clear still reports
// success, while recovery, replication, the vault and config snapshots, the config restore and the
// lock answer 503 not_configured.
TEST_F(CrossRepoAbsentTest, AbsentGuardPatrolAndRetention) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, json;
  } cases[] = {
      {"GET", "/api/v1/cross-repo/alerts", "", 200, "", "[]"},
      {"POST", "/api/v1/cross-repo/alerts/clear", "", 200, "", R"({"cleared":true})"},
      {"GET", "/api/v1/cross-repo/verify-alerts", "", 200, "", R"({"last_verify_time":null,"alerts":[]})"},
      {"POST", "/api/v1/cross-repo/recover", "{}", 503, "not_configured", ""},
      {"POST", "/api/v1/cross-repo/replicate", "", 503, "not_configured", ""},
      {"POST", "/api/v1/cross-repo/vault-snapshot", R"({"password":"p"})", 503, "not_configured", ""},
      {"GET", "/api/v1/cross-repo/config-snapshot?repo_path=/r", "", 503, "not_configured", ""},
      {"POST", "/api/v1/cross-repo/config-restore", R"({"repo_path":"/r"})", 503, "not_configured", ""},
      {"POST", "/api/v1/cross-repo/ransomware-lock", R"({"locked":true})", 503, "not_configured", ""},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target;
    // The 200 rows hold an empty code, so this also checks that a successful answer carries no
    // error code.
    EXPECT_EQ(ErrorCode(a), c.code) << c.target;
    // The 503 rows leave json empty and skip this check. Key order counts: here last_verify_time
    // comes before alerts, while with a patrol, as in VerifyAlertsOfThePatrol, alerts comes first.
    if (!c.json.empty()) EXPECT_EQ(base::JsonEncode(a.json), c.json) << c.target;
  }
  // Settings are saved without a guard to hand them to.
  EXPECT_EQ(Do("PUT", "/api/v1/cross-repo/backup", R"({"enabled":true})").status, 200);
}

// A save replaces the whole record and fills absent numbers with defaults. Before the first save
// the numbers read 0; after a PUT of enabled alone they are 48, 30, 10 and 50. The PATCH that
// names only daily_keep then turns enabled back to false, where a merge would have kept it true.
TEST_F(CrossRepoRoutesTest, SettingsDefaultsAndWholeRecordReplacement) {
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/cross-repo/backup").json),
            R"({"enabled":false,"hourly_keep":0,"daily_keep":0,"auto_recover_max":0,"auto_recover_pct":0})");
  EXPECT_EQ(base::JsonEncode(Do("PUT", "/api/v1/cross-repo/backup", R"({"enabled":true})").json),
            R"({"enabled":true,"hourly_keep":48,"daily_keep":30,"auto_recover_max":10,"auto_recover_pct":50})");
  // The guard receives the completed settings, defaults included, and not zeros for the keys the
  // body left out.
  EXPECT_EQ(guard->config, std::make_tuple(true, int64_t{48}, int64_t{30}, int64_t{10}, int64_t{50}));
  EXPECT_EQ(base::JsonEncode(Do("PATCH", "/api/v1/cross-repo/backup", R"({"daily_keep":7})").json),
            R"({"enabled":false,"hourly_keep":48,"daily_keep":7,"auto_recover_max":10,"auto_recover_pct":50})");
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/cross-repo/backup").json),
            R"({"enabled":false,"hourly_keep":48,"daily_keep":7,"auto_recover_max":10,"auto_recover_pct":50})");
  auto wrong = Do("DELETE", "/api/v1/cross-repo/backup");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(ErrorMessage(wrong), "Method not allowed");
  // A text where a boolean is expected is refused, not converted.
  EXPECT_EQ(Do("PUT", "/api/v1/cross-repo/backup", R"({"enabled":"yes"})").status, 400);
}

TEST(ClassifyPathTest, HintsByDriveType) {
  using fsutil::DriveType;
  struct Case {
    DriveType type;
    std::string json;
  } cases[] = {
      {DriveType::Removable, R"({"path":"/p","drive_type":"removable","disaster_safe":true})"},
      {DriveType::Network, R"({"path":"/p","drive_type":"network","disaster_safe":true})"},
      {DriveType::Cloud, R"({"path":"/p","drive_type":"cloud","disaster_safe":true})"},
      {DriveType::Local,
       "{\"path\":\"/p\",\"drive_type\":\"local\",\"disaster_safe\":false,\"hint\":\"Local fixed disk \u2014 not "
       "disaster-proof. A disk failure or ransomware will destroy both source and backup.\"}"},
      {DriveType::Invalid,
       R"({"path":"/p","drive_type":"invalid","disaster_safe":false,"hint":"Path does not exist or is invalid."})"},
      {DriveType::CDROM,
       "{\"path\":\"/p\",\"drive_type\":\"cdrom\",\"disaster_safe\":false,\"hint\":\"CD/DVD \u2014 read-only media. "
       "Not suitable for backup.\"}"},
      {DriveType::RAMDisk,
       "{\"path\":\"/p\",\"drive_type\":\"ramdisk\",\"disaster_safe\":false,\"hint\":\"RAM disk \u2014 data lost on "
       "reboot. Not suitable for disaster recovery.\"}"},
      {DriveType::Unknown,
       "{\"path\":\"/p\",\"drive_type\":\"unknown\",\"disaster_safe\":false,\"hint\":\"Unknown storage type \u2014 "
       "cannot verify disaster safety.\"}"},
  };
  for (const auto& c : cases) {
    CrossRepoDeps d;
    // Ignores the path and reports the row's type, so the result does not depend on the drives of
    // the machine that runs the test.
    d.classify = [t = c.type](const std::string&) { return t; };
    CrossRepoEndpoints f(std::move(d));
    http::Request r = testing::Remote("POST", "/api/v1/cross-repo/classify-path", R"({"path":"/p"})");
    auto a = testing::Serve([&](http::ResponseWriter& w, http::Request& q) { f.handleClassifyPath(w, q); }, r);
    // Compares the raw body, final line feed included, so the dash has to arrive as a character
    // and not as an escape.
    EXPECT_EQ(a.body, c.json + "\n");
  }
  CrossRepoEndpoints f(CrossRepoDeps{});
  // An empty body, an absent key, an empty text and a number all get the same answer about the
  // path field, not one about invalid JSON.
  for (const char* body : {"", "{}", R"({"path":""})", R"({"path":3})"}) {
    http::Request r = testing::Remote("POST", "/api/v1/cross-repo/classify-path", body);
    auto a = testing::Serve([&](http::ResponseWriter& w, http::Request& q) { f.handleClassifyPath(w, q); }, r);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(testing::ErrorMessage(a), "Missing 'path' field") << body;
  }
}

// Follows the lock through its effect: while it is set, retention/apply answers 423, and after a
// successful unlock the same request answers 200.
TEST_F(CrossRepoRoutesTest, RansomwareLockAnswersOnlyWhatWasStored) {
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/cross-repo/ransomware-lock", R"({"locked":true})").json),
            R"({"ransomware_locked":true})");
  EXPECT_EQ(Do("POST", "/api/v1/retention/apply", R"({"source_id":1,"policy":"smart"})").status, 423);
  // With the store failing, the unlock has to answer 500 and leave the lock set; answering false
  // here would report an unlock that did not happen.
  retention->failLockStore = true;
  auto failed = Do("POST", "/api/v1/cross-repo/ransomware-lock", R"({"locked":false})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorCode(failed), "internal_error");
  EXPECT_TRUE(retention->IsRansomwareLocked());
  retention->failLockStore = false;
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/cross-repo/ransomware-lock", R"({"locked":false})").json),
            R"({"ransomware_locked":false})");
  EXPECT_EQ(Do("POST", "/api/v1/retention/apply", R"({"source_id":1,"policy":"smart"})").status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/cross-repo/ransomware-lock", R"({"locked":"no"})").status, 400);
}

// The steps share one guard, so their order matters: the alert seeded first has to survive the
// refused GET on clear and disappear only after the POST.
TEST_F(CrossRepoRoutesTest, GuardRoutes) {
  guard->alerts = {crossrepo::Alert{2, "docs", "/r", "tag", 1, 4, {"m1"}, 9}};
  EXPECT_EQ(Do("GET", "/api/v1/cross-repo/alerts").json.size(), 1u);
  EXPECT_EQ(ErrorMessage(Do("GET", "/api/v1/cross-repo/alerts/clear")), "Method not allowed");
  EXPECT_EQ(Do("GET", "/api/v1/cross-repo/alerts").json.size(), 1u);
  EXPECT_EQ(ErrorMessage(Do("POST", "/api/v1/cross-repo/alerts")), "Method not allowed");
  EXPECT_EQ(ErrorMessage(Do("GET", "/api/v1/cross-repo/replicate")), "Use POST");
  EXPECT_EQ(Do("POST", "/api/v1/cross-repo/alerts/clear").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/cross-repo/alerts").body, "[]\n");

  struct Case {
    std::string body;
    std::string message;
  } refusals[] = {
      {"[", "Invalid JSON body"},
      {R"({"source_id":-1,"repo_path":"/r","manifests":["a"]})", "source_id is required"},
      {R"({"source_id":1,"manifests":["a"]})", "repo_path is required"},
      {R"({"source_id":1,"repo_path":"/r"})", "manifests list is required"},
  };
  // Each row that decodes has a single fault, so the message shows which check refused it. A
  // source_id of -1 counts as missing.
  for (const auto& c : refusals) {
    auto a = Do("POST", "/api/v1/cross-repo/recover", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.body;
  }
  // Recover and replicate share one answer of four counts. Two manifests in the request give
  // recovered 2, and replicate works without a body.
  auto rec = Do("POST", "/api/v1/cross-repo/recover", R"({"source_id":1,"repo_path":"/r","manifests":["a","../b"]})");
  EXPECT_EQ(base::JsonEncode(rec.json), R"({"replicated":0,"cleaned":0,"recovered":2,"alerts":0})");
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/cross-repo/replicate").json),
            R"({"replicated":3,"cleaned":1,"recovered":0,"alerts":0})");

  EXPECT_EQ(ErrorMessage(Do("POST", "/api/v1/cross-repo/vault-snapshot", "{}")), "password is required");
  // A weak password is the caller's fault and says why; a failure of the
  // guard itself stays a 500 that shows no password.
  struct VaultCase {
    std::string password;
    int status;
    std::string code, message;
  } vaults[] = {
      {"s3cret", 400, "bad_request", "Password must be at least 10 characters"},
      {"onlyletters-here", 400, "bad_request", "Password must contain both letters and digits"},
      {"1234567890", 400, "bad_request", "Password must contain both letters and digits"},
      {"a-long-vault-pass-42", 500, "vault_error", "Internal server error"},
  };
  // "s3cret" has 6 characters and fails on length. "1234567890" has exactly 10, so it passes the
  // length rule and fails for want of a letter. The last password meets both rules and reaches the
  // guard, whose failure gives the 500.
  for (const auto& c : vaults) {
    // Plain concatenation gives valid JSON only while the passwords hold no quote or backslash; a
    // new row with one would need escaping.
    auto vault = Do("POST", "/api/v1/cross-repo/vault-snapshot", R"({"password":")" + c.password + R"("})");
    EXPECT_EQ(vault.status, c.status) << c.password;
    EXPECT_EQ(ErrorCode(vault), c.code) << c.password;
    EXPECT_EQ(ErrorMessage(vault), c.message) << c.password;
    EXPECT_EQ(vault.body.find(c.password), std::string::npos) << c.password;
  }

  EXPECT_EQ(ErrorMessage(Do("GET", "/api/v1/cross-repo/config-snapshot")), "repo_path query parameter is required");
  // The fake guard holds no snapshot here, so reading and restoring both answer 404 and not an
  // empty result.
  EXPECT_EQ(Do("GET", "/api/v1/cross-repo/config-snapshot?repo_path=/r").status, 404);
  EXPECT_EQ(Do("POST", "/api/v1/cross-repo/config-restore", R"({"repo_path":"/r"})").status, 404);
}

// A password that does not match does not fail the restore: the sources are still created with a
// 200, and only the keys are left out.
TEST_F(CrossRepoRoutesTest, ConfigRestoreUsesTheVaultOnlyWithTheRightPassword) {
  crossrepo::ConfigSnapshot snap;
  snap.Version = 1;
  snap.Sources = {base::Json{{"name", "a"}}, base::Json{{"name", "b"}}};
  guard->snapshot = snap;
  guard->vaultPassword = "right";
  auto dry = Do("POST", "/api/v1/cross-repo/config-restore", R"({"repo_path":"/r","dry_run":true})");
  EXPECT_EQ(dry.json["sources_count"], 2);
  EXPECT_EQ(dry.json["clouds_count"], 0);
  // An unset optional means that no restore ran at all, which differs from false, a restore
  // without the vault. The dry run reports its counts and has to leave it unset.
  EXPECT_FALSE(guard->restoredWithVault.has_value());
  struct Case {
    std::string body;
    bool withVault;
    int keys;
  } cases[] = {
      {R"({"repo_path":"/r"})", false, 0},
      {R"({"repo_path":"/r","password":"wrong"})", false, 0},
      {R"({"repo_path":"/r","password":"right"})", true, 1},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/api/v1/cross-repo/config-restore", c.body);
    // Stops the test on a refusal, as the counters below would otherwise be looked up in an error
    // body.
    ASSERT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.json["sources_created"], 2);
    EXPECT_EQ(a.json["keys_restored"], c.keys) << c.body;
    EXPECT_EQ(guard->restoredWithVault, c.withVault) << c.body;
  }
}

// Until the patrol has a verification time the answer holds null, not a zero date.
TEST_F(CrossRepoRoutesTest, VerifyAlertsOfThePatrol) {
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/cross-repo/verify-alerts").json),
            R"({"alerts":[],"last_verify_time":null,"ransomware_locked":false})");
  patrol->lastVerify = base::Time::Date(2026, 3, 1, 12, 0, 0, 0);
  patrol->verifyAlerts = {patrol::VerifyAlert{"/r", {"ab"}, {}, 10, 9, 1, 0, {}, 0}};
  auto a = Do("GET", "/api/v1/cross-repo/verify-alerts");
  EXPECT_EQ(a.json["alerts"][0]["missing"], 1);
  // The time is parsed back and compared in microseconds, so the test does not depend on how the
  // text writes its zone or fraction.
  auto t = base::ParseRFC3339(a.json["last_verify_time"].get<std::string>());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->UnixMicro(), patrol->lastVerify.UnixMicro());
}

}  // namespace
}  // namespace tarnel::api
