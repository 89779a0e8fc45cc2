/*
 * Checks the snapshot routes through HTTP-style requests and compares status, error code and JSON.
 * Some cases make real backups, so counts and changes come from manifests; others write rows or
 * notes straight into the stores to get exact times, statuses and batches. The paging of pushed
 * batches is also tested by calling buildPushedChanges directly. A last fixture runs without the
 * snapshot service and expects 503 from the whole route family.
 */
#include "pkg/api/snapshots/snapshot_endpoints.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/api/testing/snapshot_routes_test_util.h"
#include "pkg/domain/snapshot/snapshot.h"

namespace tarnel::api {
namespace {

using base::Json;
using testing::Answer;
using testing::ErrorCode;

// Adds hand-made rows to the shared fixture, for cases that need chosen timestamps which a real
// backup could not give.
class SnapshotRoutesTest : public testing::SnapshotRoutesFixture {
 protected:
  // A snapshot row with its target in the repository, without a manifest.
  void Row(int64_t time, const std::string& status, int64_t file_count = 0) {
    snapshot::Snapshot s;
    s.SourceID = sourceID;
    s.Timestamp = time;
    s.Status = status;
    s.FileCount = file_count;
    // A failed ASSERT leaves only this helper, so the calling test runs on and fails again at its
    // own checks.
    ASSERT_TRUE(env.snaps->Create(env.ctx, &s).ok());
    snapshot::SnapshotTarget t;
    t.SourceID = sourceID;
    t.RepoPath = repo;
    t.SnapshotTime = time;
    t.Status = status;
    ASSERT_TRUE(env.snaps->CreateTarget(env.ctx, t).ok());
  }
  // Keeps the order of the page, so comparing the result checks sorting as well as content.
  std::vector<int64_t> Times(const Json& page) {
    std::vector<int64_t> out;
    for (const auto& i : page["items"]) out.push_back(i["timestamp"].get<int64_t>());
    return out;
  }
};

TEST_F(SnapshotRoutesTest, EmptyListsAnswerAnEmptyArray) {
  for (std::string target : {"/api/v1/snapshots?source_id=1", "/api/v1/snapshots", "/api/v1/snapshots/",
                             "/api/v1/snapshots?source_id=1&repo=/nowhere"}) {
    auto a = Get(target);
    ASSERT_EQ(a.status, 200) << target << " " << a.body;
    // An empty list must be [] and not null, in contrast to a pushed batch with nothing kept.
    EXPECT_EQ(a.json["items"], Json::array()) << target;
    EXPECT_EQ(a.json["total"], 0) << target;
    EXPECT_EQ(a.json["has_more"], false) << target;
  }
}

TEST_F(SnapshotRoutesTest, ListsEngineSnapshotsNewestFirstWithTargetsAndRecountedChanges) {
  Put("a.txt", "alpha");
  Put("b.txt", "beta");
  int64_t t1 = Backup();
  Put("b.txt", "beta, longer now");
  Put("c.txt", "gamma");
  Remove("a.txt");
  // Both backups show up below only if they fall in different seconds, since the list merges
  // records that share one.
  int64_t t2 = Backup();

  auto all = Get(Q("/api/v1/snapshots", ""));
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Times(all.json), (std::vector<int64_t>{t2, t1}));
  EXPECT_EQ(all.json["total"], 2);
  ASSERT_EQ(all.json["items"][0]["targets"].size(), 1u);
  EXPECT_EQ(all.json["items"][0]["targets"][0]["repo_path"], repo);
  EXPECT_EQ(all.json["items"][0]["targets"][0]["snapshot_time"], t2);

  // With the repository the counts come from the two manifests.
  auto counted = Get(Q("/api/v1/snapshots", "repo=" + repo));
  ASSERT_EQ(counted.status, 200) << counted.body;
  ASSERT_EQ(Times(counted.json), (std::vector<int64_t>{t2, t1}));
  const Json& newest = counted.json["items"][0];
  // Between the backups c.txt appeared, b.txt changed and a.txt went away, one of each kind.
  EXPECT_EQ(newest["new_files"], 1);
  EXPECT_EQ(newest["changed_files"], 1);
  EXPECT_EQ(newest["deleted_count"], 1);
  // Changed files count with their full new size, not their growth: 16 bytes of b.txt and 5 of
  // c.txt make 21.
  EXPECT_EQ(newest["new_bytes"], int64_t(std::string("beta, longer now").size() + std::string("gamma").size()));
  // The first snapshot has nothing before it, so a.txt and b.txt are both new.
  EXPECT_EQ(counted.json["items"][1]["new_files"], 2);

  // skip_counts takes the counts of the repository's target instead.
  snapshot::SnapshotTarget tg;
  tg.SourceID = sourceID;
  tg.RepoPath = repo;
  tg.SnapshotTime = t2;
  tg.Status = "complete";
  // Four different values that the manifests could not produce: they prove the counts come from
  // the target and that no two fields are swapped.
  tg.NewFiles = 41;
  tg.ChangedFiles = 42;
  tg.DeletedCount = 43;
  tg.NewBytes = 44;
  // The backup already left a target for this repository and time, so it is overwritten rather
  // than added.
  ASSERT_TRUE(env.snaps->UpsertTarget(env.ctx, tg).ok());
  auto skipped = Get(Q("/api/v1/snapshots", "skip_counts=true&repo=" + repo));
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.json["items"][0]["new_files"], 41);
  EXPECT_EQ(skipped.json["items"][0]["changed_files"], 42);
  EXPECT_EQ(skipped.json["items"][0]["deleted_count"], 43);
  EXPECT_EQ(skipped.json["items"][0]["new_bytes"], 44);
}

TEST_F(SnapshotRoutesTest, PagingClampsLimitAndOffset) {
  const int64_t base = 1'700'000'000'000'000;
  // Rows lie 10 seconds apart, so none merge, and 25 of them exceed the default page of 20 while
  // staying under the cap of 500.
  for (int i = 0; i < 25; ++i) Row(base + i * 10'000'000, "complete");
  struct Case {
    std::string query;
    size_t items;
    int64_t total;
    bool hasMore;
  } cases[] = {
      {"limit=0", 20, 25, true},
      {"limit=-4", 20, 25, true},
      {"limit=x", 20, 25, true},
      {"limit=10000", 25, 25, false},
      {"limit=5&offset=-3", 5, 25, true},
      {"offset=25", 0, 0, false},
      {"offset=9223372036854775807", 0, 0, false},
  };
  // Zero, negative and unreadable limits all give 20 items, and 10000 is cut to 500, which still
  // covers all 25. Offsets at or past the end expect total 0, because the handler reports 0 for a
  // page without items.
  for (const auto& c : cases) {
    auto a = Get(Q("/api/v1/snapshots", c.query));
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    EXPECT_EQ(a.json["items"].size(), c.items) << c.query;
    EXPECT_EQ(a.json["total"], c.total) << c.query;
    EXPECT_EQ(a.json["has_more"], c.hasMore) << c.query;
  }
  auto first = Get(Q("/api/v1/snapshots", "limit=5&offset=-3"));
  // The newest row is the one with i = 24, hence 24 steps above base.
  EXPECT_EQ(first.json["items"][0]["timestamp"], base + 24 * 10'000'000) << "a negative offset starts at the newest";
}

TEST_F(SnapshotRoutesTest, RecordsOfOneSecondMergeIntoOne) {
  // A whole second in microseconds, so the small offsets in the cases stay within it.
  const int64_t sec = 1'700'000'000'000'000;
  // In the third case the record at +500 replaces the one at +900 and is itself replaced by the
  // one at +100: the last listed record wins unless it is a preview, even when it is only partial.
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::string>> rows;  // newest first, as listed
    std::vector<int64_t> want;
  } cases[] = {
      {"a preview first is replaced at its place", {{sec + 400, "preview"}, {sec, "complete"}}, {sec}},
      {"a later preview is dropped", {{sec + 400, "complete"}, {sec, "preview"}}, {sec + 400}},
      {"the last of three wins",
       {{sec + 900, "complete"}, {sec + 500, "complete"}, {sec + 100, "partial"}},
       {sec + 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a source of its own, so rows of earlier cases cannot show up in its list; the
    // swap makes Row write to the new one.
    int64_t id = env.AddSource({repo});
    std::swap(id, sourceID);
    // Being five seconds newer, it must stay apart and keep the first place, which shows that a
    // replacement happens in the slot behind it.
    Row(sec + 5'000'000, "complete");  // another second, listed first
    for (const auto& [t, status] : c.rows) Row(t, status);
    auto a = Get(Q("/api/v1/snapshots", ""));
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<int64_t> want = {sec + 5'000'000};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Times(a.json), want);
    // The total falls by the merged records: with three rows of which one is wanted, 4 - 2 leaves
    // 2.
    EXPECT_EQ(a.json["total"], int64_t(1 + c.rows.size()) - int64_t(c.rows.size() - c.want.size()));
  }
}

// The bad paths cover text, zero, a negative number, trailing characters and a value too large for
// 64 bits; all must give the same message.
TEST_F(SnapshotRoutesTest, SnapshotByIDChecksTheNumber) {
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/api/v1/snapshots/abc", 400},
      {"/api/v1/snapshots/0", 400},
      {"/api/v1/snapshots/-3", 400},
      {"/api/v1/snapshots/12x", 400},
      {"/api/v1/snapshots/99999999999999999999", 400},
  };
  for (const auto& c : cases) {
    auto a = Get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.json["error"]["message"], "Invalid snapshot ID") << c.path;
  }
  // A real snapshot exists for this source, so the empty array below comes from asking for time 0
  // and not from an empty store.
  Put("a.txt", "alpha");
  Backup();
  auto known = Get("/api/v1/snapshots/" + std::to_string(sourceID));
  ASSERT_EQ(known.status, 200) << known.body;
  EXPECT_EQ(known.json, Json::array()) << "time 0 holds no snapshot";
}

TEST_F(SnapshotRoutesTest, ChangesComeFromTheManifests) {
  Put("keep.txt", "same");
  Put("edit.txt", "v1");
  Put("gone.txt", "bye");
  Backup();
  Put("edit.txt", "v2 longer");
  Put("fresh.txt", "new one");
  Remove("gone.txt");
  int64_t t2 = Backup();

  auto a = Get(Q("/api/v1/snapshots/changes", "snapshot=" + std::to_string(t2)));
  ASSERT_EQ(a.status, 200) << a.body;
  // keep.txt did not change, so only three of the four paths are listed.
  ASSERT_EQ(a.json["items"].size(), 3u);
  EXPECT_EQ(a.json["items"][0]["file_path"], "edit.txt");
  EXPECT_EQ(a.json["items"][0]["change_type"], "modified");
  // "v2 longer" has 9 bytes and "v1" has 2, which gives the delta of 7.
  EXPECT_EQ(a.json["items"][0]["size_delta"], 7);
  EXPECT_EQ(a.json["items"][1]["file_path"], "fresh.txt");
  EXPECT_EQ(a.json["items"][1]["change_type"], "new");
  EXPECT_EQ(a.json["items"][2]["file_path"], "gone.txt");
  EXPECT_EQ(a.json["items"][2]["change_type"], "deleted");

  auto deleted = Get(Q("/api/v1/snapshots/changes", "type=deleted&snapshot=" + std::to_string(t2)));
  ASSERT_EQ(deleted.json["items"].size(), 1u);
  // The total counts only the entries that pass the type filter.
  EXPECT_EQ(deleted.json["total"], 1);

  auto far = Get(Q("/api/v1/snapshots/changes", "offset=9223372036854775807&snapshot=" + std::to_string(t2)));
  ASSERT_EQ(far.status, 200) << far.body;
  // Past the end the page is an empty array, while the total still tells how many changes there
  // are.
  EXPECT_EQ(far.json["items"], Json::array());
  EXPECT_EQ(far.json["total"], 3);
  EXPECT_EQ(far.json["has_more"], false);

  // A millisecond time is not converted and matches no manifest.
  auto ms = Get(Q("/api/v1/snapshots/changes", "snapshot=" + std::to_string(t2 / 1000)));
  // A failure in the service is reported as an error and not as an empty page.
  EXPECT_EQ(ms.status, 500);

  // Each request lacks one of the two required parameters.
  for (std::string q : {"/api/v1/snapshots/changes?snapshot=5", "/api/v1/snapshots/changes?source_id=1"}) {
    auto bad = Get(q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.json["error"]["message"], "source_id and snapshot are required") << q;
  }
}

TEST_F(SnapshotRoutesTest, PushedOnlyListsTheNotesBatch) {
  Put("a.txt", "alpha");
  int64_t t = Backup();
  // The note carries the exact time of the backup, since the handler compares times for equality.
  // A second call replaces the first note, so the same URL then answers from the new batch.
  auto addNote = [&](const std::string& pushed) {
    snapshot::SnapshotNote n;
    n.SourceID = sourceID;
    n.RepoPath = repo;
    n.SnapshotTime = t;
    n.PushedFiles = pushed;
    ASSERT_TRUE(env.notes->Upsert(env.ctx, n).ok());
  };
  const std::string target = Q("/api/v1/snapshots/changes", "pushed_only=true&snapshot=" + std::to_string(t));

  addNote(R"([{"path":"a/b.txt","action":"add","size":5},{"path":"c\\d.txt","action":"delete","size":2}])");
  auto a = Get(target);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["total"], 2);
  ASSERT_EQ(a.json["items"].size(), 2u);
  // A pushed entry knows only path, action and size, so the hash stays empty and the delta 0.
  EXPECT_EQ(a.json["items"][0], Json::parse(R"({"file_path":"a/b.txt","file_name":"b.txt","change_type":"new",
                                                 "size":5,"content_hash":"","size_delta":0})"));
  EXPECT_EQ(a.json["items"][1]["file_name"], "d.txt");
  EXPECT_EQ(a.json["items"][1]["change_type"], "deleted");

  auto none = Get(target + "&type=modified");
  EXPECT_EQ(none.json["total"], 0);
  // The batch holds an add and a delete, so this filter keeps nothing and items is null rather
  // than [].
  EXPECT_TRUE(none.json["items"].is_null());

  // Not JSON, so it is read line by line: "./" is stripped, the blank line skipped and the spaces
  // around y/z.txt trimmed.
  addNote("./x.txt\n\n  y/z.txt  \n");
  auto lines = Get(target + "&type=deleted");
  ASSERT_EQ(lines.status, 200) << lines.body;
  ASSERT_EQ(lines.json["items"].size(), 2u) << "the type filter does not apply to the line form";
  EXPECT_EQ(lines.json["items"][0]["file_path"], "x.txt");
  EXPECT_EQ(lines.json["items"][1]["file_name"], "z.txt");
  EXPECT_EQ(lines.json["items"][1]["change_type"], "modified");
}

// With limit INT64_MAX and offset 1, adding the two would overflow; the window must still end at
// 3. Offset INT64_MAX must give an empty page with has_more false, yet keep the total of 3.
TEST(PushedChanges, PagesWithoutOverflow) {
  const std::string text = R"([{"path":"1","action":"add"},{"path":"2","action":"add"},{"path":"3"}])";
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> paths;
    bool hasMore;
  } cases[] = {
      {2, 0, {"1", "2"}, true},
      {2, 2, {"3"}, false},
      {INT64_MAX, 1, {"2", "3"}, false},
      {5, INT64_MAX, {}, false},
  };
  for (const auto& c : cases) {
    auto j = buildPushedChanges(text, "", c.limit, c.offset);
    std::vector<std::string> paths;
    for (const auto& i : j["items"]) paths.push_back(i["file_path"]);
    EXPECT_EQ(paths, c.paths) << c.limit << "/" << c.offset;
    EXPECT_EQ(j["total"], 3);
    EXPECT_EQ(j["has_more"], c.hasMore) << c.limit << "/" << c.offset;
  }
}

}  // namespace
}  // namespace tarnel::api

namespace tarnel::api {
namespace {

// Builds the system without adding a snapshot service, so the handlers meet an absent dependency.
class NoSnapshotServiceTest : public testing::SystemFixture {
 protected:
  void SetUp() override { Build(); }
};

// The history, file and search routes are included because they must answer in the same way. The
// changes request carries both required parameters, as that handler would otherwise answer 400
// before it looks at the service.
TEST_F(NoSnapshotServiceTest, RoutesAnswer503WithoutTheService) {
  for (std::string target : {"/api/v1/snapshots?source_id=1", "/api/v1/snapshots/", "/api/v1/snapshots/4",
                             "/api/v1/snapshots/changes?source_id=1&snapshot=5", "/api/v1/history?source_id=1&path=a",
                             "/api/v1/history/content?source_id=1&path=a", "/api/v1/history/diff?source_id=1&path=a",
                             "/api/v1/files?source_id=1", "/api/v1/search?source_id=1&q=a"}) {
    auto a = Call(Authed("GET", target));
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(testing::ErrorCode(a), "service_unavailable") << target;
  }
  auto restore = Call(Authed("POST", "/api/v1/history/restore", R"({"source_id":1,"path":"a","dest":"/tmp/x"})"));
  EXPECT_EQ(restore.status, 503);
}

}  // namespace
}  // namespace tarnel::api
