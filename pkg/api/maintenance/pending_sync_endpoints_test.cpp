/*
 * Checks the pending-syncs routes through whole requests, in two settings. The first fixture
 * leaves out the sync and patrol services and pins down the empty answers, the 503s and the input
 * rules that come before them. The second runs the real sync service over a test database, with a
 * fake patrol whose answers the test sets and whose calls it reads back. Records are written
 * straight to the store and then read through the routes, so filters, limits and totals are tested
 * against real queries.
 */
#include "pkg/api/maintenance/pending_sync_endpoints.h"

#include <gtest/gtest.h>

#include "pkg/api/testing/maintenance_fakes.h"
#include "pkg/api/testing/routes_system_test_util.h"
#include "pkg/domain/sync/service.h"
#include "pkg/infra/services/sync/sync_service.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/sync_job_repo.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

// Without the sync and patrol services.
class PendingSyncAbsentTest : public testing::SystemFixture {
 protected:
  // Build() runs without an Extend of its own here, so this fixture adds neither service to the
  // container.
  void SetUp() override { Build(); }
};

// Runs a table of requests in which an empty code or json means that part isn't compared. The 503
// cases expect "Internal server error", although the handlers pass a more precise text: that text
// must not reach the client.
TEST_F(PendingSyncAbsentTest, ReadsAnswerEmptyAndChangesAnswer503) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message, json;
  } cases[] = {
      {"GET", "/api/v1/pending-syncs", "", 200, "", "", R"({"items":[],"total":0})"},
      {"GET", "/api/v1/pending-syncs/list?source_id=3", "", 200, "", "", R"({"items":[],"total":0})"},
      {"GET", "/api/v1/pending-syncs/summary", "", 200, "", "",
       R"({"pending":0,"syncing":0,"complete":0,"abandoned":0,"total":0})"},
      {"GET", "/api/v1/pending-syncs/paused-repos?source_ids=1,2", "", 200, "", "", R"({"paused_repos":[]})"},
      {"POST", "/api/v1/pending-syncs/pause", R"({"source_id":1,"repo_path":"cloud://1/x"})", 503,
       "service_unavailable", "Internal server error", ""},
      {"POST", "/api/v1/pending-syncs/retry", "{}", 503, "service_unavailable", "Internal server error", ""},
      {"POST", "/api/v1/pending-syncs/retry-snapshot",
       R"({"source_id":1,"repo_path":"cloud://1/x","snapshot_timestamp":"t"})", 503, "service_unavailable",
       "Internal server error", ""},
      // Method, action and body rules come first.
      {"POST", "/api/v1/pending-syncs", "", 405, "method_not_allowed", "Use GET", ""},
      {"GET", "/api/v1/pending-syncs/retry", "", 405, "method_not_allowed", "Use POST", ""},
      {"GET", "/api/v1/pending-syncs/other", "", 404, "not_found", "Unknown pending-syncs endpoint", ""},
      {"GET", "/api/v1/pending-syncs/list/x", "", 404, "not_found", "Unknown pending-syncs endpoint", ""},
      {"POST", "/api/v1/pending-syncs/pause", "not json", 400, "bad_request", "Invalid JSON body", ""},
      {"POST", "/api/v1/pending-syncs/pause", R"({"source_id":"1","repo_path":"x"})", 400, "bad_request",
       "Invalid JSON body", ""},
      {"POST", "/api/v1/pending-syncs/resume", R"({"source_id":1})", 400, "bad_request",
       "source_id and repo_path are required", ""},
      {"POST", "/api/v1/pending-syncs/retry-snapshot", R"({"source_id":1,"repo_path":"x"})", 400, "bad_request",
       "source_id, repo_path and snapshot_timestamp are required", ""},
  };
  for (const auto& c : cases) {
    auto a = Call(Authed(c.method, c.target, c.body));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (!c.code.empty()) {
      EXPECT_EQ(ErrorCode(a), c.code) << c.target;
      EXPECT_EQ(ErrorMessage(a), c.message) << c.target;
    }
    // Compares the encoded text, so the order of the keys is part of what is tested.
    if (!c.json.empty()) EXPECT_EQ(base::JsonEncode(a.json), c.json) << c.target;
  }
}

// The real sync service over a database, and a fake patrol.
class PendingSyncTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  void Extend() override {
    // The fixture keeps the store it hands to the sync service, so that records from AddRecord are
    // the ones the routes list.
    pending = sqlite::NewPendingSyncRepo(db.db);
    ctr->SyncService = services::NewSyncService(sqlite::NewSyncJobRepo(db.db), pending, db.db);
    // The patrol is put in through Set, as the handlers read it at each request. The fixture keeps
    // the same object to set its answers and see its calls.
    ctr->PatrolService.Set(patrol);
  }
  // Writes a record directly to the store, bypassing the routes. The growing stamp gives each
  // record its own snapshot timestamp, so records of the same source and path remain distinct.
  void AddRecord(int64_t source, const std::string& status) {
    sync::PendingSync p;
    p.SourceID = source;
    p.RepoPath = "cloud://1/x";
    p.SnapshotTimestamp = std::to_string(++stamp);
    p.Status = status;
    ASSERT_TRUE(pending->Create(base::Context::Background(), &p).ok());
  }
  testing::Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(Authed(method, target, body));
  }

  services::testing::TestDB db;
  std::shared_ptr<sync::PendingSyncRepo> pending;
  std::shared_ptr<testing::FakePatrol> patrol = std::make_shared<testing::FakePatrol>();
  int stamp = 0;
};

// Lists 62 records, 60 of source 1 and two of source 3. The total stays 62 in every case, so it
// counts all records and not those the filter matches.
TEST_F(PendingSyncTest, ListFiltersLimitsAndCountsEverything) {
  for (int i = 0; i < 60; ++i) AddRecord(1, "pending");
  AddRecord(3, "complete");
  AddRecord(3, "abandoned");
  struct Case {
    std::string query;
    // The number of entries expected on the page. Limits of 500 and 0 both fall back to 50, and
    // offset=55 leaves 62 - 55 = 7 entries although ten were asked for. With
    // source_id=3&status=pending both records of source 3 come back, neither of them pending: once
    // a source is given, the status doesn't filter.
    size_t items;
  } cases[] = {
      {"", 50},
      {"?limit=500", 50},
      {"?limit=0", 50},
      {"?limit=7", 7},
      {"?source_id=3&status=pending", 2},
      {"?status=abandoned", 1},
      {"?offset=55&limit=10", 7},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", "/api/v1/pending-syncs" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.json["items"].size(), c.items) << c.query;
    EXPECT_EQ(a.json["total"], 62) << c.query;
  }
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/pending-syncs/summary").json),
            R"({"pending":60,"syncing":0,"complete":1,"abandoned":1,"total":62})");
}

// Pauses one repository for each of two sources, so that the single and the grouped listing can be
// told apart, then resumes the first.
TEST_F(PendingSyncTest, PauseResumeAndPausedRepos) {
  ASSERT_EQ(Do("POST", "/api/v1/pending-syncs/pause", R"({"source_id":1,"repo_path":"cloud://1/x"})").status, 200);
  ASSERT_EQ(Do("POST", "/api/v1/pending-syncs/pause", R"({"source_id":2,"repo_path":"/r"})").status, 200);
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/pending-syncs/paused-repos?source_id=1").json),
            R"({"paused_repos":["cloud://1/x"]})");
  // "x" and the empty piece are skipped, "%202" decodes to " 2" and is trimmed to 2, and 9 has
  // nothing paused, so it gets no key in the answer.
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/pending-syncs/paused-repos?source_ids=1,x,,%202,9").json),
            R"({"paused_repos_by_source":{"1":["cloud://1/x"],"2":["/r"]}})");
  // A list without a single usable id is still the grouped form: it answers an empty object, not
  // the 400 of the single form below.
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/pending-syncs/paused-repos?source_ids=x").json),
            R"({"paused_repos_by_source":{}})");
  auto resumed = Do("POST", "/api/v1/pending-syncs/resume", R"({"source_id":1,"repo_path":"cloud://1/x"})");
  EXPECT_EQ(base::JsonEncode(resumed.json), R"({"status":"resumed","source_id":1,"repo_path":"cloud://1/x"})");
  // Only the pause of source 1 was lifted. Its list is now an empty array, not null.
  EXPECT_EQ(base::JsonEncode(Do("GET", "/api/v1/pending-syncs/paused-repos?source_id=1").json),
            R"({"paused_repos":[]})");
  auto noID = Do("GET", "/api/v1/pending-syncs/paused-repos?source_id=x");
  EXPECT_EQ(noID.status, 400);
  EXPECT_EQ(ErrorMessage(noID), "source_id or source_ids is required");
}

TEST_F(PendingSyncTest, RetriesGoToThePatrol) {
  // Sets up the fake: a retry of everything reports four entries, and entry 9 is refused with this
  // text.
  patrol->retryAllCount = 4;
  patrol->retryErrors.emplace(9, base::Error("pending sync 9 is in status complete, cannot retry "
                                             "(only pending/abandoned allowed)"));
  // An empty object carries no id, which asks for a retry of every entry.
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/pending-syncs/retry", "{}").json),
            R"({"status":"retry_started","retried":4})");
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/pending-syncs/retry", R"({"id":5})").json),
            R"({"status":"retry_started","id":5})");
  // Only the retry by id is recorded here. The retry of everything came before it and left no
  // entry.
  EXPECT_EQ(patrol->retried, std::vector<int64_t>{5});
  auto refused = Do("POST", "/api/v1/pending-syncs/retry", R"({"id":9})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorCode(refused), "retry_failed");
  // The reason reaches the client word for word, as this is a 400; the 503 cases above get a
  // general text instead.
  EXPECT_EQ(ErrorMessage(refused),
            "pending sync 9 is in status complete, cannot retry (only pending/abandoned allowed)");
  auto snap = Do("POST", "/api/v1/pending-syncs/retry-snapshot",
                 R"({"source_id":1,"repo_path":"cloud://1/x","snapshot_timestamp":"t"})");
  // The 77 comes from the fake patrol's record, which shows that the route answers the id of the
  // record it was given.
  EXPECT_EQ(base::JsonEncode(snap.json), R"({"status":"retry_started","id":77})");
  // The same request with a local path is refused by the patrol, not by the route's own check, as
  // all three fields are filled in.
  auto notCloud = Do("POST", "/api/v1/pending-syncs/retry-snapshot",
                     R"({"source_id":1,"repo_path":"/local","snapshot_timestamp":"t"})");
  EXPECT_EQ(notCloud.status, 400);
  EXPECT_EQ(ErrorMessage(notCloud), "cloud sync retry function not configured");
}

}  // namespace
}  // namespace tarnel::api
