/*
 * Drives the session routes through a test server backed by a real session service and SQLite
 * store. Tests write runs directly into the service, then read them back over HTTP and compare
 * status codes, JSON fields and error codes. A second fixture leaves the service out to check the
 * 503 answers. The clock is a shared test clock that moves only when told to, which makes the
 * order of the runs predictable.
 */
#include "pkg/api/backup/session_endpoints.h"

#include <gtest/gtest.h>

#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/session/session.h"
#include "pkg/infra/services/backup/session_service.h"
#include "pkg/infra/sqlite/session_repo.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;

class SessionRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // The container gets the same service object that the fixture keeps, so what a test writes
  // through sessions is what the routes read.
  void Extend() override {
    ASSERT_NE(db.db, nullptr);
    sessions = services::NewSessionService(sqlite::NewSessionRepo(db.db), nullptr, nullptr, clock);
    ctr->SessionService = sessions;
  }
  // A finished (or running) run; returns its id.
  std::string Run(int64_t source, const std::string& trigger, const std::string& status, int64_t newBytes = 0) {
    // Each run starts a minute after the one before it, so no two share a start time and the
    // newest-first order the tests expect is well defined.
    clock->Advance(std::chrono::minutes(1));
    auto s = sessions->StartSession(ctx, source, "src" + std::to_string(source), trigger);
    EXPECT_TRUE(s.ok());
    // A status other than "completed" or "failed" matches neither branch and leaves the run open,
    // which is how a test gets a running session.
    if (status == "completed") {
      // Completion takes a whole session, so the started one is copied and only its totals are
      // changed.
      session::BackupSession done = *s;
      done.NewBytes = newBytes;
      done.TotalBytes = 100;
      done.CachedBytes = 50;
      done.DurationMs = 1000;
      EXPECT_TRUE(sessions->CompleteSession(ctx, s->ID, done).ok());
    } else if (status == "failed") {
      EXPECT_TRUE(sessions->FailSession(ctx, s->ID, "disk full", "no_space").ok());
    }
    return s->ID;
  }
  testing::Answer Get(const std::string& target, const std::string& method = "GET") {
    return Call(Authed(method, target));
  }
  static std::vector<std::string> Ids(const testing::Answer& a) {
    std::vector<std::string> out;
    // An empty page carries null instead of an array; the check turns that into an empty list of
    // ids.
    if (a.json["items"].is_array()) {
      for (const auto& s : a.json["items"]) out.push_back(s["id"].get<std::string>());
    }
    return out;
  }

  base::Context ctx = base::Context::Background();
  services::testing::TestDB db;
  std::shared_ptr<session::Service> sessions;
};

TEST_F(SessionRoutesTest, EmptyListIsNullItems) {
  auto a = Get("/api/v1/sessions");
  ASSERT_EQ(a.status, 200);
  // The whole body is compared, so null items, the field order and the closing newline are all
  // part of what clients are promised.
  EXPECT_EQ(a.body, "{\"items\":null,\"total\":0,\"has_more\":false}\n");
  EXPECT_EQ(Get("/api/v1/sessions", "POST").status, 405);
}

TEST_F(SessionRoutesTest, ListFiltersAndPages) {
  const std::string s1 = Run(1, "schedule", "completed");
  const std::string s2 = Run(1, "manual", "completed");
  const std::string s3 = Run(2, "schedule", "failed");
  const std::string s4 = Run(2, "schedule", "completed");
  const std::string s5 = Run(1, "schedule", "completed");
  // With five runs, limit=2 returns s5 and s4 and reports more, while offset=4 leaves just s1 and
  // reports none. The total counts matches before paging, so it stays 5 in both. Values that don't
  // parse fall back instead of failing: source_id=x filters nothing, and limit=abc with offset=-5
  // gives the first page. When status is repeated, the first value counts.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int64_t total;
    bool more;
  } cases[] = {
      {"", {s5, s4, s3, s2, s1}, 5, false},
      {"?status=completed&trigger=schedule", {s5, s4, s1}, 3, false},
      {"?source_id=2", {s4, s3}, 2, false},
      {"?source_id=x", {s5, s4, s3, s2, s1}, 5, false},
      {"?limit=2", {s5, s4}, 5, true},
      {"?limit=2&offset=4", {s1}, 5, false},
      {"?limit=0", {s5, s4, s3, s2, s1}, 5, false},
      {"?limit=abc&offset=-5", {s5, s4, s3, s2, s1}, 5, false},
      {"?status=failed&status=completed", {s3}, 1, false},
  };
  for (const auto& c : cases) {
    auto a = Get("/api/v1/sessions" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(Ids(a), c.ids) << c.query;
    EXPECT_EQ(a.json["total"], c.total) << c.query;
    EXPECT_EQ(a.json["has_more"], c.more) << c.query;
    // Events belong to the single-session answer; a page must leave the key out, not merely send
    // it empty.
    for (const auto& s : a.json["items"]) EXPECT_FALSE(s.contains("events")) << c.query;
  }
}

TEST_F(SessionRoutesTest, OneSessionWithPhasesAndEvents) {
  // The run stays open so that a phase and an event can still be added to it.
  const std::string id = Run(3, "api", "running");
  ASSERT_TRUE(sessions->StartPhase(ctx, id, "scan").ok());
  // The metrics go in as JSON text and must come back as a nested object, not as a quoted string.
  ASSERT_TRUE(sessions->FinishPhase(ctx, id, "scan", std::string(R"({"files":3})")).ok());
  ASSERT_TRUE(sessions->AddEvent(ctx, id, "warn", "scan", "skipped a file", "").ok());

  auto a = Get("/api/v1/sessions/" + id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["id"], id);
  EXPECT_EQ(a.json["trigger"], "api");
  EXPECT_TRUE(a.json["repo_paths"].is_null()) << a.body;
  ASSERT_EQ(a.json["phases"].size(), 1u) << a.body;
  EXPECT_EQ(a.json["phases"][0]["phase"], "scan");
  EXPECT_EQ(a.json["phases"][0]["metrics"]["files"], 3);
  ASSERT_EQ(a.json["events"].size(), 1u) << a.body;
  EXPECT_EQ(a.json["events"][0]["message"], "skipped a file");

  struct Case {
    std::string method, target;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/api/v1/sessions/", 400, "bad_request"},
      {"POST", "/api/v1/sessions/", 400, "bad_request"},  // the missing id before the method
      {"POST", "/api/v1/sessions/" + id, 405, "method_not_allowed"},
      {"GET", "/api/v1/sessions/1_999", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.target;
  }
}

TEST_F(SessionRoutesTest, Stats) {
  Run(1, "schedule", "completed", 400);
  Run(1, "manual", "failed");
  Run(2, "schedule", "completed", 100);
  for (const char* method : {"GET", "POST"}) {  // any method
    // With days=0 all three runs are counted. Two of the three completed, hence 2/3, and the new
    // bytes are 400 + 100 = 500, as the failed run adds none.
    auto a = Get("/api/v1/sessions/stats?days=0", method);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["total_sessions"], 3);
    EXPECT_NEAR(a.json["success_rate"].get<double>(), 2.0 / 3.0, 1e-9);
    EXPECT_EQ(a.json["total_new_bytes"], 500);
    EXPECT_EQ(a.json["by_trigger"], (base::Json{{"manual", 1}, {"schedule", 2}}));
  }
  // Source 2 has one run of 1000 ms, so the average equals that single duration.
  auto one = Get("/api/v1/sessions/stats?source_id=2&days=0");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json["total_sessions"], 1);
  EXPECT_EQ(one.json["avg_duration_ms"], 1000);
}

// Has no Extend override, so no session service is put into the container here.
class SessionRoutesWithoutServiceTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
};

TEST_F(SessionRoutesWithoutServiceTest, AnswerServiceUnavailable) {
  // The id route must answer 503 too, not 404: availability is tested before the lookup.
  for (const char* target : {"/api/v1/sessions", "/api/v1/sessions/stats", "/api/v1/sessions/1_1"}) {
    auto a = Call(Authed("GET", target));
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(ErrorCode(a), "service_unavailable") << target;
  }
}

}  // namespace
}  // namespace tarnel::api
