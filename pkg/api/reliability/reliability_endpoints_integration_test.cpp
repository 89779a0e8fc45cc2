// The reliability routes over real anomaly and drill services reading
// stored records, and the emergency kit page read back by the rules of the
// kit-restore dialog.
#include <gtest/gtest.h>

#include <string>

#include "pkg/api/reliability/emergency_kit.h"
#include "pkg/api/reliability/reliability_endpoints.h"
#include "pkg/api/testing/admin_api_ii_util.h"
#include "pkg/api/testing/kit_reader.h"
#include "pkg/base/json.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/services/safety/anomaly_guard.h"
#include "pkg/infra/services/safety/drill_service.h"

namespace tarnel::api::testing {
namespace {

using base::Json;

// The safety services stay unpublished until a test calls PublishSafety, which lets the first test
// see the routes without them.
class ReliabilityAPI : public AdminAPIFixture {
 protected:
  // The two services of the deferred start, built as it builds them but
  // not started (no background loop), over the records stored now.
  void PublishSafety() {
    auto& c = *a->ctr;
    safety::AnomalyGuardDeps g;
    g.SourceRepo = c.SourceRepo;
    g.SnapshotSvc = c.SnapshotService;
    g.RetentionSvc = c.RetentionService;
    g.ConfigRepo = c.ConfigRepo;
    g.Events = c.Events;
    g.DeviceID = c.DeviceID;
    // The thresholds only complete the setup: these tests store finished anomaly records and do
    // not have the guard judge snapshots.
    g.MinFiles = 200;
    g.ModifyRatioMax = 0.6;
    g.ExtShiftMax = 0.4;
    // Set is enough to make the service visible to a server that is already built, because the
    // routes read it at every request.
    c.AnomalyGuard.Set(safety::NewAnomalyGuard(std::move(g)));
    safety::DrillServiceDeps d;
    d.SourceRepo = c.SourceRepo;
    d.SnapshotSvc = c.SnapshotService;
    d.ConfigRepo = c.ConfigRepo;
    d.Events = c.Events;
    d.DataDir = c.DataDir;
    d.DeviceID = c.DeviceID;
    d.SampleCount = 20;
    // 50 MiB: 50 * 1024 * 1024 = 52428800.
    d.MaxFileBytes = 52428800;
    c.DrillService.Set(safety::NewDrillService(std::move(d)));
  }
  // Writes the records in encoded form under the configuration key that the services read. A
  // failed ASSERT here returns only from this helper, so the calling test records the failure but
  // runs on.
  void Store(const char* key, const Json& value) {
    ASSERT_TRUE(a->ctr->ConfigRepo->Set(a->bg, key, base::JsonEncode(value)).ok());
  }
};

// Only id, source and status vary, since listing, resolving and the pending count are what the
// tests look at; the other values are filler.
Json Anomaly(const std::string& id, int64_t source, const std::string& status) {
  return Json{{"id", id},
              {"source_id", source},
              {"source_name", "s"},
              {"snapshot_time", 1},
              {"rules", "modified_ratio"},
              {"modified_ratio", 0.9},
              {"ext_shift_ratio", 0.1},
              {"status", status},
              {"created_at", 2}};
}

// Takes the creation time as well, because the report test compares created_at. The other fixed
// values, such as sampled_count 20, reappear in that comparison.
Json Drill(const std::string& id, int64_t source, const std::string& status, int64_t created) {
  return Json{{"id", id},
              {"source_id", source},
              {"source_name", "s"},
              {"snapshot_time", 5},
              {"status", status},
              {"sampled_count", 20},
              {"failed_count", 0},
              {"duration_ms", 7},
              {"trigger", "manual"},
              {"created_at", created}};
}

TEST_F(ReliabilityAPI, WithoutServicesReadsAnswerDefaultsAndActionsRefuse) {
  auto anomalies = a->Call("GET", "/api/v1/anomalies");
  ASSERT_EQ(anomalies.status, 200);
  // Comparing the whole object also pins that ransomware_locked is absent when there is no guard.
  EXPECT_EQ(anomalies.json, (Json{{"records", Json::array()}}));
  EXPECT_EQ(a->Call("GET", "/api/v1/drills").json, (Json{{"records", Json::array()}}));
  auto resolve = a->Call("POST", "/api/v1/anomalies/resolve", Json{{"id", "x"}, {"status", "confirmed"}});
  EXPECT_EQ(resolve.status, 503);
  EXPECT_EQ(ErrorCode(resolve), "not_configured");
  // The body is valid, so the 503 can come only from the missing service and not from the body
  // check.
  auto run = a->Call("POST", "/api/v1/drills/run", Json{{"source_id", 1}});
  EXPECT_EQ(run.status, 503);
  EXPECT_EQ(ErrorCode(run), "not_configured");
  auto report = a->Call("GET", "/api/v1/reliability");
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(report.json["sources"], Json::array());
  EXPECT_EQ(report.json["anomaly"], (Json{{"pending_count", 0}, {"ransomware_locked", false}}));
  EXPECT_EQ(a->Call("POST", "/api/v1/reliability").status, 405);
}

TEST_F(ReliabilityAPI, AnomaliesAreListedAndResolved) {
  PublishSafety();
  auto empty = a->Call("GET", "/api/v1/anomalies");
  ASSERT_EQ(empty.status, 200);
  // With a guard but nothing stored the list is null, unlike the [] of the test above. Clients
  // have to accept both.
  EXPECT_TRUE(empty.json["records"].is_null()) << empty.body;
  EXPECT_EQ(empty.json["ransomware_locked"], false);

  // Stored after the guard was built and listed, so the next call passes only if the guard reads
  // the store anew.
  Store(safety::kAnomalyRecordsKey,
        Json::array({Anomaly("an1", 1, "pending"), Anomaly("an2", 1, "pending"), Anomaly("an3", 2, "ignored")}));
  auto listed = a->Call("GET", "/api/v1/anomalies");
  ASSERT_EQ(listed.json["records"].size(), 3u) << listed.body;

  struct Case {
    Json body;
    int status;
    std::string code, message;
  };
  // The order matters: an1 must still be pending after the two refusals so that the last case can
  // resolve it. an3 is already "ignored" and cannot be resolved again; its empty message means the
  // text is not compared. "Confirmed" checks the lower-casing.
  const Case cases[] = {
      {Json{{"id", "an1"}}, 400, "bad_request", "id and status required"},
      {Json{{"id", "an1"}, {"status", "deleted"}}, 400, "resolve_failed", "invalid status: deleted"},
      {Json{{"id", "an3"}, {"status", "confirmed"}}, 400, "resolve_failed", ""},
      {Json{{"id", "an1"}, {"status", "Confirmed"}}, 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto got = a->Call("POST", "/api/v1/anomalies/resolve", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(ErrorCode(got), c.code);
    if (!c.message.empty()) EXPECT_EQ(ErrorMessage(got), c.message);
  }
  // Of the three stored records an1 and an2 were pending; an1 is now confirmed, which leaves 1.
  auto report = a->Call("GET", "/api/v1/reliability");
  EXPECT_EQ(report.json["anomaly"]["pending_count"], 1) << report.body;
}

TEST_F(ReliabilityAPI, DrillsAreCutBeforeTheSourceFilter) {
  PublishSafety();
  // Sources alternate 5, 6, 5 so that the order of cut and filter shows in the result.
  Store(safety::kDrillRecordsKey,
        Json::array({Drill("d1", 5, "passed", 30), Drill("d2", 6, "failed", 20), Drill("d3", 5, "failed", 10)}));
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // empty: records null
  };
  // For "?limit=2&source_id=5" the cut keeps d1 and d2 and the filter then drops d2, leaving d1.
  // Filtering first would have given d1 and d3. An unreadable limit means no limit, but an
  // unreadable source_id matches nothing.
  const Case cases[] = {
      {"", {"d1", "d2", "d3"}},
      {"?limit=0", {"d1", "d2", "d3"}},
      {"?limit=abc", {"d1", "d2", "d3"}},
      {"?limit=2", {"d1", "d2"}},
      {"?limit=2&source_id=5", {"d1"}},
      {"?source_id=5", {"d1", "d3"}},
      {"?source_id=abc", {}},
      {"?source_id=9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = a->Call("GET", "/api/v1/drills" + c.query);
    ASSERT_EQ(got.status, 200);
    std::vector<std::string> ids;
    // Null is read as no ids, so an empty array would pass here too.
    if (!got.json["records"].is_null()) {
      for (const auto& r : got.json["records"]) ids.push_back(r["id"].get<std::string>());
    }
    EXPECT_EQ(ids, c.ids);
  }
  // A zero id and a body that is not JSON get the same message, because a failed parse leaves the
  // id at 0.
  for (const auto& body : {std::string("{\"source_id\":0}"), std::string("not json")}) {
    auto bad = a->Call("POST", "/api/v1/drills/run", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(ErrorMessage(bad), "source_id required");
  }
  // A source that does not exist still answers 202; the failure goes to the
  // log.
  EXPECT_EQ(a->Call("POST", "/api/v1/drills/run", Json{{"source_id", 999}}).status, 202);
}

// Two sources, one with a snapshot and a drill and one with neither, show both forms of a report
// entry.
TEST_F(ReliabilityAPI, ReportCoversSourcesNeverBackedUpOrDrilled) {
  PublishSafety();
  auto backed = AddSource(*a, "backed");
  auto fresh = AddSource(*a, "fresh");
  AddSnapshotRecord(*a, backed.ID, 1'700'000'000'000'000, 4);
  Store(safety::kDrillRecordsKey, Json::array({Drill("d1", backed.ID, "passed", 77)}));
  // The stored text is no number, so the report must fall back to 0, as the last check of this
  // test expects.
  ASSERT_TRUE(a->ctr->ConfigRepo->Set(a->bg, kEmergencyKitExportedAtKey, "not a number").ok());

  auto got = a->Call("GET", "/api/v1/reliability");
  ASSERT_EQ(got.status, 200) << got.body;
  ASSERT_EQ(got.json["sources"].size(), 2u);
  for (const auto& e : got.json["sources"]) {
    // Entries are told apart by ID, so the test does not depend on the order of the source list.
    if (e["source_id"] == backed.ID) {
      EXPECT_EQ(e["last_snapshot"]["time"], 1'700'000'000'000'000);
      EXPECT_EQ(e["last_snapshot"]["file_count"], 4);
      EXPECT_EQ(e["last_drill"], (Json{{"status", "passed"},
                                       {"sampled_count", 20},
                                       {"failed_count", 0},
                                       {"created_at", 77},
                                       {"trigger", "manual"}}));
    } else {
      EXPECT_EQ(e["source_id"], fresh.ID);
      // The key must be there with a null value. The ASSERT also protects the next line: e is
      // const, and operator[] on a const Json with a missing key is undefined.
      ASSERT_TRUE(e.contains("last_snapshot"));
      EXPECT_TRUE(e["last_snapshot"].is_null());
      ASSERT_TRUE(e.contains("last_drill"));
      EXPECT_TRUE(e["last_drill"].is_null());
    }
  }
  EXPECT_EQ(got.json["emergency_kit"]["exported_at"], 0);
}

// An empty subclass gives the kit tests their own suite name on the shared fixture.
class EmergencyKit : public AdminAPIFixture {};

TEST_F(EmergencyKit, RefusalsComeFirst) {
  EXPECT_EQ(a->Call("GET", "/api/v1/emergency-kit/export").status, 405);
  auto broken = a->Call("POST", "/api/v1/emergency-kit/export", "{");
  EXPECT_EQ(broken.status, 400);
  // Unlike the resolve and drill routes, the export has a separate message for a body that does
  // not parse.
  EXPECT_EQ(ErrorMessage(broken), "Invalid JSON body");
  // "elevenchars" has 11 characters, one below kMinKitPasswordLength, so it tests the boundary.
  for (const char* pw : {"", "short", "elevenchars"}) {
    auto got = a->Call("POST", "/api/v1/emergency-kit/export", Json{{"password", pw}, {"lang", "en"}});
    EXPECT_EQ(got.status, 400) << pw;
    EXPECT_EQ(ErrorMessage(got), "kit password must be at least 12 characters");
  }
}

TEST_F(EmergencyKit, PageLanguagesAndEscapedPaths) {
  // The name holds all five characters that HTML escapes: &, <, >, the single and the double
  // quote.
  const std::string odd = Beside(*a, "a&b<c>'\"d");
  auto made = a->Call("POST", "/api/v1/repositories", Json{{"path", odd}, {"name", "odd"}, {"encrypt", false}});
  ASSERT_LT(made.status, 300) << made.body;
  struct Case {
    std::string lang, htmlLang, badge;
  };
  // Upper case "EN" and the region in "en-US" both select English; "fr" and an empty language fall
  // to the Chinese set, as seen in the lang attribute and the badge.
  const Case cases[] = {{"en-US", "en", "Plain"},
                        {"EN", "en", "Plain"},
                        {"zh-CN", "zh-CN", "未加密"},
                        {"fr", "zh-CN", "未加密"},
                        {"", "zh-CN", "未加密"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // The password has 13 characters, so only the language differs between the cases.
    auto got = a->Call("POST", "/api/v1/emergency-kit/export", Json{{"password", "twelve chars!"}, {"lang", c.lang}});
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
    // No raw "<c>" in the page shows that the path was escaped; the reader giving back the exact
    // path below shows that it can still be recovered.
    EXPECT_EQ(got.body.find("<c>"), std::string::npos);
    KitPage page = ReadKit(got.body);
    EXPECT_EQ(page.lang, c.htmlLang);
    ASSERT_EQ(page.repos.size(), 1u);
    EXPECT_EQ(page.repos[0].path, odd);
    EXPECT_EQ(page.repos[0].location, odd);
    EXPECT_FALSE(page.repos[0].encrypted);
    EXPECT_TRUE(page.keys.empty());
    // No encrypted repository: the page has no key table.
    EXPECT_EQ(page.tables.size(), 1u);
    EXPECT_NE(got.body.find(c.badge), std::string::npos);
  }
  auto report = a->Call("GET", "/api/v1/reliability");
  // The exports above stamped their time in the configuration, and the report reads it from there.
  EXPECT_GT(report.json["emergency_kit"]["exported_at"].get<int64_t>(), 0);
}

TEST(EmergencyKitLocation, CloudRepositoriesShowHowToReachThem) {
  repository::Repository s3;
  s3.Type = "s3";
  s3.Path = "cloud://1/p";
  s3.CloudConfig = repository::CloudConfig{};
  s3.CloudConfig->Endpoint = "https://s3.example";
  s3.CloudConfig->Bucket = "bkt";
  s3.CloudConfig->BasePath = "base";
  // The bytes C2 B7 are the UTF-8 form of the middle dot that separates the parts.
  EXPECT_EQ(describeRepoLocation("en", s3).second,
            "Endpoint: https://s3.example \xC2\xB7 Bucket: bkt \xC2\xB7 Path: base");
  repository::Repository bare = s3;
  bare.CloudConfig.reset();
  EXPECT_EQ(describeRepoLocation("en", bare).second, "Cloud storage (see the original computer for config)");
  EXPECT_EQ(describeRepoLocation("zh", bare).second, "云端存储（配置详见原电脑）");
  // The copy still has the endpoint and bucket of s3, yet the text names only the account, so the
  // type decides the wording and not the fields that are filled.
  repository::Repository drive = s3;
  drive.Type = "googledrive";
  drive.CloudConfig->BasePath.clear();
  EXPECT_EQ(describeRepoLocation("en", drive).second, "Sign in to the same Google Drive account");
  repository::Repository local;
  local.Type = "local";
  local.Path = "/mnt/backup";
  // A local repository shows its path as it is, and the whole pair is compared to cover the label
  // too.
  EXPECT_EQ(describeRepoLocation("en", local), (std::pair<std::string, std::string>{"Local disk", "/mnt/backup"}));
}

}  // namespace
}  // namespace tarnel::api::testing
