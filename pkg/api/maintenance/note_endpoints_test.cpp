/*
 * Checks the pin and note handlers at three levels. The title and count functions are called
 * directly, most routes run through a container with fake stores, and the restore answer comes
 * from a handler built with nothing but a restore function. In the route tests the requests of one
 * test share a store, so what earlier steps leave behind decides the later answers.
 */
#include "pkg/api/maintenance/note_endpoints.h"

#include <gtest/gtest.h>

#include "pkg/api/testing/maintenance_fakes.h"
#include "pkg/api/testing/routes_system_test_util.h"

namespace tarnel::api {
namespace {

using testing::ErrorCode;
using testing::ErrorMessage;

// The rows cover both readings of the pushed files. "[]" is an array of 0, while "[not json" does
// not parse and counts as one line; "a\r\nb" gives 2 because lines split at the line feed alone.
TEST(NoteSummaryTest, TitleAndFileCount) {
  struct Case {
    std::string content, pushed;
    std::string title;
    int64_t files;
  } cases[] = {
      {"first line\nsecond", "", "first line", 0},
      {"one line", R"(["a.txt","b.txt"])", "one line", 2},
      {"", "a\n\n  b  \n", "", 2},
      {"\nstarts empty", "[]", "", 0},
      {"x", "[not json", "x", 1},
      {"x", "a\r\nb", "x", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noteTitle(c.content), c.title) << c.content;
    EXPECT_EQ(noteFileCount(c.pushed), c.files) << c.pushed;
  }
}

class NoteRoutesTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
  // Sets no source service and no note synchroniser, which the 503 rows of CleanupAndSyncRules
  // depend on.
  void Extend() override {
    ctr->SnapshotService = snaps;
    ctr->RetentionService = retention;
  }
  testing::Answer Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Call(Authed(method, target, body));
  }
  // Created as member initialisers, the fakes exist before SetUp calls Build, and the tests keep
  // access to what the routes store.
  std::shared_ptr<testing::FakePinsAndNotes> snaps = std::make_shared<testing::FakePinsAndNotes>();
  std::shared_ptr<testing::GuardedRetention> retention = std::make_shared<testing::GuardedRetention>();
};

TEST_F(NoteRoutesTest, PinsChangeOnlyThroughTheirMethods) {
  auto made =
      Do("POST", "/api/v1/pins/create", R"({"source_id":3,"repo_path":"/r","snapshot_time":500,"note":"keep"})");
  // Stops here on failure, because the rows and lists below count on this pin being stored.
  ASSERT_EQ(made.status, 201);
  // The answer takes its time from the fixture's clock; the equality needs that clock to stand
  // still between the request and this read.
  EXPECT_EQ(made.json["created_at"], clock->Now().UnixMicro());
  EXPECT_EQ(made.json["note"], "keep");
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/v1/pins/delete?source_id=3&repo_path=/r&snapshot_time=500", "", 405, "Use POST or DELETE"},
      {"PUT", "/api/v1/pins/delete?source_id=3&repo_path=/r&snapshot_time=500", "", 405, "Use POST or DELETE"},
      {"GET", "/api/v1/pins/create", "", 405, "Use POST"},
      {"POST", "/api/v1/pins/create", "[", 400, "invalid request body"},
      {"POST", "/api/v1/pins/create", R"({"source_id":3,"snapshot_time":"500"})", 400, "invalid request body"},
      {"POST", "/api/v1/pins/create", R"({"source_id":3})", 400, "source_id and snapshot_time are required"},
      {"POST", "/api/v1/pins/delete?source_id=3", "", 400, "source_id and snapshot_time are required"},
      {"GET", "/api/v1/pins?source_id=abc", "", 400, "source_id is required"},
      // The same pin twice: the store holds each once.
      {"POST", "/api/v1/pins/create", R"({"source_id":3,"repo_path":"/r","snapshot_time":500})", 500,
       "Internal server error"},
  };
  // The rows run against the pin made above. The refused GET and PUT name exactly that pin, so the
  // list after the loop, still holding one entry, shows that neither removed it.
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.method << " " << c.target;
  }
  auto listed = Do("GET", "/api/v1/pins?source_id=3");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json.size(), 1u);
  EXPECT_EQ(listed.json[0]["snapshot_time"], 500);
  EXPECT_EQ(Do("GET", "/api/v1/pins?source_id=4").body, "[]\n");
  // An empty repo_path matches only a pin stored without one.
  EXPECT_EQ(Do("DELETE", "/api/v1/pins/delete?source_id=3&snapshot_time=500").status, 200);
  // The delete before this matched nothing and still answered 200, so the status alone does not
  // prove a removal; the list does.
  EXPECT_EQ(Do("GET", "/api/v1/pins?source_id=3").json.size(), 1u);
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/pins/delete?source_id=3&repo_path=/r&snapshot_time=500").json),
            R"({"status":"ok"})");
  EXPECT_EQ(Do("GET", "/api/v1/pins?source_id=3").body, "[]\n");
}

TEST_F(NoteRoutesTest, NotesListFilterSummaryAndRelabel) {
  // Two notes share the time 100 in different repositories, and /a has two times, so a filter on
  // time alone and one on time and path give different counts.
  snaps->notes = {
      {0, 3, "/a", 100, "title\nbody", R"(["x","y"])", "ai", 10, "", ""},
      {0, 3, "/b", 100, "other", "", "push", 11, "dev", "Ann"},
      {0, 3, "/a", 200, "third", "", "", 12, "", ""},
  };
  auto summary = Do("GET", "/api/v1/notes?source_id=3&summary=1");
  ASSERT_EQ(summary.status, 200);
  // The whole text is compared, which also shows that the empty author fields are left out and not
  // sent as "".
  EXPECT_EQ(base::JsonEncode(summary.json[0]),
            R"({"source_id":3,"repo_path":"/a","snapshot_time":100,"source":"ai","created_at":10,"title":"title",)"
            R"("file_count":2})");
  // Here both author keys appear, and the empty file list gives a file_count of 0.
  EXPECT_EQ(base::JsonEncode(summary.json[1]),
            R"({"source_id":3,"repo_path":"/b","snapshot_time":100,"source":"push","created_at":11,)"
            R"("author_device_id":"dev","author_name":"Ann","title":"other","file_count":0})");
  // Only "1" selects the summary view.
  EXPECT_TRUE(Do("GET", "/api/v1/notes?source_id=3&summary=true").json[0].contains("content"));
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {{"", 3}, {"&snapshot_time=100", 2}, {"&snapshot_time=100&repo_path=/b", 1}, {"&snapshot_time=7", 0}};
  // Time 100 matches /a and /b, and adding repo_path=/b leaves one. A time that no note has gives
  // an empty list, not an error.
  for (const auto& c : cases)
    EXPECT_EQ(Do("GET", "/api/v1/notes?source_id=3" + c.query).json.size(), c.count) << c.query;
  // Starting with a digit is not enough: the whole value has to be an integer.
  auto bad = Do("GET", "/api/v1/notes?source_id=3&snapshot_time=1.5");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorMessage(bad), "invalid snapshot_time");
  EXPECT_EQ(Do("GET", "/api/v1/notes").status, 400);

  // Only the first of the three notes has the source "ai", so the count is 1.
  EXPECT_EQ(
      base::JsonEncode(Do("PATCH", "/api/v1/notes?source_id=3", R"({"old_source":"ai","new_source":"bot"})").json),
      R"({"updated":1})");
  auto badPatch = Do("PATCH", "/api/v1/notes?source_id=3", "{");
  EXPECT_EQ(badPatch.status, 400);
  // rfind from position 0 tests for a prefix. The rest of the message is the parser's own text and
  // is left open.
  EXPECT_EQ(ErrorMessage(badPatch).rfind("Invalid JSON: ", 0), 0u);
}

TEST_F(NoteRoutesTest, CleanupAndSyncRules) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"GET", "/api/v1/notes/cleanup-orphaned", "", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/api/v1/notes/cleanup-orphaned?source_id=x", "", 400, "invalid_source_id", "invalid source_id"},
      {"GET", "/api/v1/notes/sync", "", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/api/v1/notes/sync", R"({"cloud_repo_path":"cloud://1/x"})", 400, "bad_request",
       "source_id is required"},
      {"POST", "/api/v1/notes/sync", R"({"source_id":3})", 400, "bad_request", "cloud_repo_path is required"},
      // No note synchroniser in this container.
      {"POST", "/api/v1/notes/sync", R"({"source_id":3,"cloud_repo_path":"cloud://1/x"})", 503, "service_unavailable",
       "Internal server error"},
      // No source service: the restore cannot run.
      {"POST", "/api/v1/notes?source_id=3", "", 503, "service_unavailable", "Internal server error"},
  };
  // For the 503 rows the client reads "Internal server error" and not the text the handler passed,
  // so the code is what tells these failures apart.
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(ErrorCode(a), c.code) << c.target;
    EXPECT_EQ(ErrorMessage(a), c.message) << c.target;
  }
  // A clean-up of one named source repeats its source_id in the answer, and having nothing to
  // clean is a success with 0.
  EXPECT_EQ(base::JsonEncode(Do("POST", "/api/v1/notes/cleanup-orphaned?source_id=3").json),
            R"({"source_id":3,"cleaned":0})");
}

// The restore answer carries the two counts of the registry merge.
TEST(NoteRestoreRouteTest, AnswersTheRestoreCounts) {
  // Only restoreNotes is set. With no snapshot service present, a 200 shows that the restore does
  // not depend on one.
  NoteDeps d;
  d.restoreNotes = [](const base::Context&, int64_t id) -> base::Result<NotesRestored> {
    // Source 9 stands for a failing restore, which has to come out as a 500.
    if (id == 9) return base::Error("source 9 not found");
    return NotesRestored{2, 1};
  };
  NoteEndpoints f(std::move(d));
  // Calls handleNotes directly, without the routing and login that Do goes through in the fixture
  // tests.
  auto call = [&](const std::string& target) {
    http::Request r = testing::Remote("POST", target);
    return testing::Serve([&](http::ResponseWriter& w, http::Request& req) { f.handleNotes(w, req); }, r);
  };
  EXPECT_EQ(base::JsonEncode(call("/api/v1/notes?source_id=3").json), R"({"imported":2,"updated":1})");
  EXPECT_EQ(call("/api/v1/notes?source_id=9").status, 500);
}

}  // namespace
}  // namespace tarnel::api
