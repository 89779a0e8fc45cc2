/*
 * Checks the search route from the outside and its time limits from the inside. The first tests
 * send requests through the server, over real backups where the matches matter and over a
 * recording reader where only the bounds passed on matter. The deadline test instead calls the
 * endpoints object directly, with short deadlines and a reader that blocks, so that it ends
 * quickly and shows how a timeout is told from a failure.
 */
#include "pkg/api/snapshots/search_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "pkg/api/testing/snapshot_routes_test_util.h"

namespace tarnel::api {
namespace {

using base::Json;
using testing::Answer;
using testing::ErrorCode;

class SearchRoutesTest : public testing::SnapshotRoutesFixture {
 protected:
  // A set, so the comparison does not depend on the order of the entries; duplicates would go
  // unnoticed too.
  std::set<std::string> Paths(const Answer& a) {
    std::set<std::string> out;
    for (const auto& e : a.json["entries"]) out.insert(e["path"].get<std::string>());
    return out;
  }
};

TEST_F(SearchRoutesTest, RefusesAMissingSourceOrQuery) {
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/api/v1/search", "source_id is required"},
      {"/api/v1/search?q=x", "source_id is required"},
      {"/api/v1/search?source_id=1", "q is required"},
      {"/api/v1/search?source_id=1&q=%20%20%20", "q is required"},
  };
  for (const auto& c : cases) {
    auto a = Get(c.target);
    EXPECT_EQ(a.status, 400) << c.target;
    EXPECT_EQ(a.json["error"]["message"], c.message) << c.target;
  }
}

// The old report exists only in the first of two backups, so it separates a search of the newest
// snapshot from one that includes deleted files.
TEST_F(SearchRoutesTest, FindsNamesAndFoldersIgnoringCaseAndDeletedFilesOnRequest) {
  Put("report.pdf", "pdf");
  Put("reports/summary.txt", "sum");
  Put("other.txt", "o");
  Put("old/report-2019.txt", "old");
  int64_t t1 = Backup();
  Remove("old/report-2019.txt");
  int64_t t2 = Backup();

  // The blanks and capitals in the query must make no difference. "reports/summary.txt" matches
  // through its folder name alone.
  auto a = Get(Q("/api/v1/search", "q=%20REPORT%20"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["status"], "ok");
  EXPECT_EQ(Paths(a), (std::set<std::string>{"report.pdf", "reports/summary.txt"}));
  for (const auto& e : a.json["entries"]) {
    EXPECT_EQ(e["is_deleted"], false);
    EXPECT_EQ(e["snapshot_time"], t2);
  }

  auto d = Get(Q("/api/v1/search", "q=report&include_deleted=true"));
  ASSERT_EQ(d.status, 200) << d.body;
  // The two current files plus the deleted one.
  EXPECT_EQ(d.json["total"], 3);
  bool seen = false;
  for (const auto& e : d.json["entries"]) {
    if (e["path"] != "old/report-2019.txt") continue;
    seen = true;
    EXPECT_EQ(e["is_deleted"], true);
    // A deleted file carries the time of the snapshot that still holds it, t1, while the current
    // files above carry t2.
    EXPECT_EQ(e["snapshot_time"], t1);
  }
  EXPECT_TRUE(seen) << d.body;

  // The limit of 1000 is cut to 200 and the offset of -10 raised to 0, giving both matches. The
  // largest int64 offset must give an empty last page, so paging has to cope with offset plus
  // limit going past the range.
  struct Page {
    std::string query;
    size_t entries;
    bool hasMore;
  } pages[] = {
      {"limit=1", 1, true},
      {"limit=1000&offset=-10", 2, false},
      {"offset=9223372036854775807", 0, false},
  };
  for (const auto& p : pages) {
    auto r = Get(Q("/api/v1/search", "q=report&" + p.query));
    ASSERT_EQ(r.status, 200) << p.query << " " << r.body;
    EXPECT_EQ(r.json["entries"].size(), p.entries) << p.query;
    EXPECT_EQ(r.json["has_more"], p.hasMore) << p.query;
  }
}

TEST_F(SearchRoutesTest, BoundsLimitAndSnapshotCount) {
  // 70 snapshots are more than the cap of 60, so the counts seen below come from the handler's
  // bounds and not from a lack of snapshots.
  for (int i = 0; i < 70; ++i) env.Record(sourceID, 1'700'000'000'000'000 + i * 1'000'000, repo);
  snapshot::DirectoryPage empty;
  empty.Status = "ok";
  env.reader->searchAnswer = empty;
  struct Case {
    std::string query;
    size_t snapshots;
    int64_t limit;
  } cases[] = {
      {"", 1, 50},
      {"max_snapshots=100", 1, 50},
      {"include_deleted=true&max_snapshots=100&limit=1000", 60, 200},
      {"include_deleted=true&max_snapshots=0&limit=-1", 12, 50},
      {"include_deleted=true&max_snapshots=7&limit=9", 7, 9},
  };
  for (const auto& c : cases) {
    auto a = Get(Q("/api/v1/search", "q=a&" + c.query));
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    std::lock_guard lk(env.reader->mu);
    // Each request must have reached the reader, since back() on an empty list is undefined.
    ASSERT_FALSE(env.reader->searchedTimes.empty());
    EXPECT_EQ(env.reader->searchedTimes.back().size(), c.snapshots) << c.query;
    EXPECT_EQ(env.reader->searches.back().Limit, c.limit) << c.query;
  }
}

// A manifest reader whose search runs until its context ends, or fails at
// once.
class StuckSearch : public services::testing::RecordingFallback {
 public:
  using RecordingFallback::RecordingFallback;
  // Counts the call first, then either fails at once or blocks until the context ends, so only a
  // deadline or a cancelled request can release it.
  base::Result<snapshot::DirectoryPage> SearchAcrossSnapshots(const base::Context& ctx,
                                                              const snapshot::GlobalSearchRequest&,
                                                              const std::vector<snapshot::Snapshot>&) override {
    ++started;
    if (fail) return base::Error("manifest store broken");
    ctx.Wait();
    return ctx.Err().error();
  }
  bool fail = false;
  std::atomic<int> started{0};
};

TEST_F(SearchRoutesTest, ASearchPastItsDeadlineAnswers504) {
  env.Record(sourceID, 1'700'000'000'000'000, repo);
  auto stuck = std::make_shared<StuckSearch>(env.svc);
  // The service is built by hand around the stuck reader, because the shared one would answer at
  // once.
  auto deps = env.Deps();
  deps.manifestFallback = stuck;
  auto svc = services::NewSnapshotService(std::move(deps));
  SearchDeps sd;
  sd.snapshots = svc;
  // Long enough that a loaded machine still reaches the search before the
  // deadline ends the request.
  sd.deadline = std::chrono::milliseconds(500);
  sd.deletedDeadline = std::chrono::milliseconds(800);
  SearchEndpoints family(sd);
  // Runs the handler without server or login; a given request lends only its context, which lets a
  // case start with one that is already cancelled.
  auto call = [&](const std::string& query, http::Request* given = nullptr) {
    http::Request r = testing::Local("GET", Q("/api/v1/search", query));
    if (given) r.ctx = given->ctx;
    http::RecordingWriter w;
    family.GlobalSearch(w, r);
    Answer a;
    a.status = w.status();
    a.json = Json::parse(w.body());
    return a;
  };
  // The second query takes the other branch and so runs under deletedDeadline.
  for (std::string q : {"q=a", "q=a&include_deleted=true"}) {
    auto a = call(q);
    EXPECT_EQ(a.status, 504) << q;
    EXPECT_EQ(ErrorCode(a), "timeout") << q;
  }
  EXPECT_EQ(stuck->started, 2) << "both searches ran until their deadline";
  // A client that went away ends the search too.
  auto [gone, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  http::Request carrier = testing::Local("GET", "/");
  carrier.ctx = gone;
  EXPECT_EQ(call("q=a", &carrier).status, 504);

  // The reader now fails while the deadline is still far off, so the handler finds the context
  // alive and answers 500, not 504.
  stuck->fail = true;
  auto failed = call("q=a");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorCode(failed), "internal_error");
  svc->Close();
}

}  // namespace
}  // namespace tarnel::api
