/*
 * Drives the built server through its routes and checks the status, JSON and headers of the
 * health, index-stub, watch and update answers. Each fixture calls Build in SetUp, so every test
 * starts from its own server; a test then sends requests with Call, as a remote caller or through
 * Authed. State that a request cannot set is put in directly: the audit failure count through
 * ServerPeer, the release source through SetHTTPClient. The update fixture must also prepare the
 * environment before Build.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/infra/services/common/version.h"
#include "pkg/infra/updatecheck/updatecheck.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;

class HealthTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
};

// The handler turns degraded on failures > 2, so the counts 2 and 3 are tested as the two sides of
// that limit.
TEST_F(HealthTest, AnswersWithoutCredentialsAndTurnsDegradedAfterThreeAuditFailures) {
  for (const char* path : {"/health", "/api/v1/health"}) {
    // Health never looks at the method, so POST and DELETE must get the same answer as GET.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto a = Call(testing::Remote(method, path));
      EXPECT_EQ(a.status, 200) << method << " " << path;
      // Equality over the whole object also proves that the warnings and the failure count are
      // absent while the status is ok.
      EXPECT_EQ(a.json, base::Json({{"status", "ok"}, {"version", services::programVersion()}}));
    }
  }
  testing::ServerPeer(*srv).SetAuditLogFailures(2);
  EXPECT_EQ(Call(testing::Remote("GET", "/health")).json["status"], "ok");
  testing::ServerPeer(*srv).SetAuditLogFailures(3);
  auto d = Call(testing::Remote("GET", "/health"));
  // Degraded still answers 200: the process is alive, and only the body tells the difference.
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(base::JsonEncode(d.json), base::JsonEncode(base::Json({{"status", "degraded"},
                                                                   {"version", services::programVersion()},
                                                                   {"warnings", {"audit_log_write_failing"}},
                                                                   {"audit_log_consecutive_failures", 3}})));
}

// In the cases an empty code means no error is expected, while an empty warning means the header
// is not checked at all. A source_id needs only a leading integer: "12abc" and " -7" pass, "abc"
// does not. In a JSON body the string "1" is refused as invalid_json, whereas a missing repo_path
// gives missing_params.
TEST_F(HealthTest, IndexEndpointsSayTheyAreStubsAndCheckTheirInput) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, warning;
  } cases[] = {
      {"GET", "/api/v1/index/stats?source_id=12abc&repo_path=X", "", 200, "", "index/stats"},
      {"GET", "/api/v1/index/stats?source_id=%20-7&repo_path=X", "", 200, "", "index/stats"},
      {"GET", "/api/v1/index/stats?source_id=abc&repo_path=X", "", 400, "invalid_source_id", "index/stats"},
      {"GET", "/api/v1/index/stats?source_id=1", "", 400, "missing_params", "index/stats"},
      {"POST", "/api/v1/index/stats", "", 405, "method_not_allowed", ""},
      {"GET", "/api/v1/index/health", "", 200, "", "index/health"},
      {"POST", "/api/v1/index/compact", R"({"source_id":1,"repo_path":"/r","keep_days":-3})", 200, "", "index/compact"},
      {"POST", "/api/v1/index/compact", R"({"source_id":1})", 400, "missing_params", "index/compact"},
      {"POST", "/api/v1/index/compact", "{bad", 400, "invalid_json", "index/compact"},
      {"POST", "/api/v1/index/compact", R"({"source_id":"1","repo_path":"/r"})", 400, "invalid_json", "index/compact"},
      {"POST", "/api/v1/index/fix-first-seen", R"({"source_id":2,"repo_path":"/r"})", 200, "", "index/fix-first-seen"},
      {"POST", "/api/v1/index/fix-first-seen", R"({"repo_path":"/r"})", 400, "missing_params", "index/fix-first-seen"},
      {"POST", "/api/v1/snapshots/space-estimate", R"({"source_id":1,"snapshot_times":[],"repo_path":"/r"})", 400,
       "bad_request", ""},
      {"POST", "/api/v1/snapshots/space-estimate", "nope", 400, "bad_request", ""},
      {"GET", "/api/v1/snapshots/space-estimate", "", 405, "method_not_allowed", ""},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed(c.method, c.target, c.body));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.target << " " << c.body;
    if (!c.warning.empty()) {
      std::string w(a.header.Get("Warning"));
      // rfind from position 0 is a prefix test, so anything may follow the closing quote of the
      // warning text.
      EXPECT_EQ(w.rfind("299 - \"" + c.warning + " is a stub (A16); index database has been removed\"", 0), 0u)
          << c.target << ": " << w;
    }
  }
  auto health = Call(Authed("GET", "/api/v1/index/health"));
  EXPECT_EQ(health.json["healthy"], true);
  // The time is in microseconds and must equal the fixture clock's reading exactly, so this holds
  // only while that clock stands still between the call and the check.
  EXPECT_EQ(health.json["checked_at"], clock->Now().UnixMicro());
  auto compact = Call(Authed("POST", "/api/v1/index/compact", R"({"source_id":1,"repo_path":"/r"})"));
  EXPECT_EQ(compact.json["rows_removed"], 0);
  EXPECT_EQ(Call(Authed("POST", "/api/v1/index/fix-first-seen", R"({"source_id":2,"repo_path":"/r"})")).json,
            base::Json({{"paths_corrected", 0}}));
}

TEST_F(HealthTest, WatchAndUpdateWithoutTheirServices) {
  auto watch = Call(Authed("GET", "/api/v1/watch/status"));
  EXPECT_EQ(watch.status, 200);
  EXPECT_EQ(base::JsonEncode(watch.json), R"({"running":false,"pending":[]})");
  auto dedup = Call(Authed("GET", "/api/v1/index/dedup"));
  EXPECT_EQ(dedup.header.Get("Warning"), "299 - \"index/dedup partially stubbed (A16); dedup stats are empty\"");
  // UpdateCheck refuses the method before it looks at the checker, so POST gives 405 whether or
  // not a checker exists.
  EXPECT_EQ(Call(Authed("POST", "/api/v1/system/update")).status, 405);
}

// Stands in for the network: each fetch gets the same canned release and is counted, which lets a
// test tell a kept answer from a new fetch.
class CountingUpdateSource : public updatecheck::HTTPClient {
 public:
  base::Result<updatecheck::HTTPResponse> Do(const base::Context&, const updatecheck::HTTPRequest&, size_t) override {
    ++fetches;
    return updatecheck::HTTPResponse{200, R"({"version":"99.0.0","download_url":"https://example.invalid/d"})"};
  }
  // Atomic, so the count stays right whichever thread the checker fetches on.
  std::atomic<int> fetches{0};
};

class UpdateCheckTest : public testing::SystemFixture {
 protected:
  // The endpoint variable has to be in place while Build runs, and is removed right after because
  // the environment is shared by the whole test process.
  void SetUp() override {
    ::setenv("TARNEL_UPDATE_ENDPOINT", "https://updates.example.invalid/latest.json", 1);
    Build();
    ::unsetenv("TARNEL_UPDATE_ENDPOINT");
  }
};

TEST_F(UpdateCheckTest, ForcesAFetchOnlyForRefreshOne) {
  auto source = std::make_shared<CountingUpdateSource>();
  // Must come before the first request, or that request would go out through the checker's own
  // client.
  srv->updateChecker()->SetHTTPClient(source);
  auto first = Call(Authed("GET", "/api/v1/system/update"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["current"], services::programVersion());
  EXPECT_EQ(first.json["latest"], "99.0.0");
  EXPECT_EQ(first.json["has_update"], true);
  // Nothing was fetched before, so even a request without refresh has to fetch once.
  EXPECT_EQ(source->fetches.load(), 1);
  // Only the exact value "1" forces; "true" leaves force false, the earlier answer is reused and
  // the count stays at 1.
  EXPECT_EQ(Call(Authed("GET", "/api/v1/system/update?refresh=true")).status, 200);
  EXPECT_EQ(source->fetches.load(), 1);
  EXPECT_EQ(Call(Authed("GET", "/api/v1/system/update?refresh=1")).status, 200);
  EXPECT_EQ(source->fetches.load(), 2);
}

}  // namespace
}  // namespace tarnel::api
