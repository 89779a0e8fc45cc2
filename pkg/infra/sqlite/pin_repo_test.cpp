/*
 * Tests the pin repository on a database file that is created and migrated for each test. Pins are
 * written and read through the repository itself, then compared either as full records, where
 * order matters, or as sorted path and time pairs, where it does not. The cases cover exact key
 * matching, bulk deletion across repositories, and the error prefix of each operation. Dropping
 * the table is the one step that goes around the repository.
 */
#include "pkg/infra/sqlite/pin_repo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using snapshot::Pin;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

class PinRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    repo = NewPinRepo(db);
  }
  // The creation time is set to t + 1 so that it differs from the snapshot time. A failed ASSERT
  // leaves only this helper, not the calling test.
  void Put(int64_t src, const std::string& path, int64_t t, const std::string& note = "n") {
    ASSERT_TRUE(repo->Create(bg, Pin{src, path, t, note, t + 1}).ok()) << path << " " << t;
  }
  std::vector<Pin> List(int64_t src, const std::string& path) {
    auto r = repo->List(bg, src, path);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<Pin>{};
  }
  // Sorting by path and then time makes the comparison independent of the order in which pins with
  // equal times come back.
  static std::vector<std::pair<std::string, int64_t>> Keys(const std::vector<Pin>& pins) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& p : pins) out.emplace_back(p.RepoPath, p.SnapshotTime);
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<PinRepoImpl> repo;
};

TEST_F(PinRepoTest, CreateAndListRoundTripNewestFirst) {
  EXPECT_TRUE(List(1, "").empty());
  // Creation times run against snapshot times: newest creation first would give a, c, b, so the
  // expected b, c, a proves the sort uses the snapshot time. Pin b also checks that an empty note
  // and time 0 are kept.
  Pin a{1, "/r", 100, "first", 555};
  Pin b{1, "/r", 300, "", 0};
  Pin c{1, "/r", 200, "mid", 7};
  for (const auto& p : {a, b, c}) ASSERT_TRUE(repo->Create(bg, p).ok());
  EXPECT_EQ(List(1, "/r"), (std::vector<Pin>{b, c, a}));
  EXPECT_TRUE(List(2, "/r").empty());
}

TEST_F(PinRepoTest, DuplicateCreateFailsWithUniquenessAndKeepsFirst) {
  ASSERT_TRUE(repo->Create(bg, Pin{1, "/r", 100, "keep me", 1}).ok());
  auto st = repo->Create(bg, Pin{1, "/r", 100, "replacement", 2});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("insert pin: ", 0), 0u) << st.error().message();
  // The SQLite code must stay readable through the added prefix, so callers can tell a duplicate
  // from other failures.
  EXPECT_EQ(ErrorCode(st.error()), SQLITE_CONSTRAINT);
  EXPECT_EQ(List(1, "/r"), (std::vector<Pin>{{1, "/r", 100, "keep me", 1}}));
}

TEST_F(PinRepoTest, ListFiltersPathExactlyAndEmptyPathMeansAll) {
  // A pin with an empty path is valid, and it comes back only in the listing of all paths.
  Put(1, "", 10);
  Put(1, "/Repo", 20);
  Put(1, "/repo", 30);
  Put(1, "cloud://2/x", 40);
  Put(2, "/Repo", 50);
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, int64_t>> want;
  } cases[] = {
      {"", {{"", 10}, {"/Repo", 20}, {"/repo", 30}, {"cloud://2/x", 40}}},
      {"/Repo", {{"/Repo", 20}}},
      {"/repo", {{"/repo", 30}}},  // case-sensitive
      {"/Repo/", {}},              // no normal form at this layer
      {"cloud://2/x", {{"cloud://2/x", 40}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(List(1, c.path)), c.want) << "path " << c.path;
}

TEST_F(PinRepoTest, DeletesByTripleAndBySnapshotTimesAcrossRepos) {
  Put(1, "/a", 100);
  Put(1, "/b", 100);
  Put(1, "/a", 200);
  Put(1, "/a", 300);
  Put(2, "/a", 100);

  ASSERT_TRUE(repo->Delete(bg, 1, "/b", 100).ok());
  EXPECT_EQ(Keys(List(1, "")), (std::vector<std::pair<std::string, int64_t>>{{"/a", 100}, {"/a", 200}, {"/a", 300}}));
  ASSERT_TRUE(repo->Delete(bg, 1, "/b", 100).ok());  // no row: no error

  Put(1, "/b", 100);
  ASSERT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, {}).ok());
  // Times that match no pin are ignored without an error.
  ASSERT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, {999, 998}).ok());
  EXPECT_EQ(List(1, "").size(), 4u);

  // Removes time 100 from both /a and /b and time 300 from /a, which leaves only /a at 200.
  ASSERT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, {300, 100}).ok());
  EXPECT_EQ(Keys(List(1, "")), (std::vector<std::pair<std::string, int64_t>>{{"/a", 200}}));
  EXPECT_EQ(List(2, "").size(), 1u);  // other source untouched
}

TEST_F(PinRepoTest, DeleteBySnapshotTimesHandlesLongLists) {
  std::vector<int64_t> times;
  // Of 1500 pins the 750 even times are marked for deletion. With -5, which matches nothing, the
  // list holds 751 values, and the 750 odd pins must remain.
  for (int64_t t = 1; t <= 1500; ++t) {
    Put(1, "/r", t);
    if (t % 2 == 0) times.push_back(t);
  }
  times.push_back(-5);
  ASSERT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, times).ok());
  auto left = List(1, "/r");
  ASSERT_EQ(left.size(), 750u);
  for (const auto& p : left) EXPECT_EQ(p.SnapshotTime % 2, 1) << p.SnapshotTime;
}

TEST_F(PinRepoTest, UpdateNoteChangesOnlyThatPinAndCreatesNothing) {
  Put(1, "/a", 100, "old");
  // Same source and time in another repository, so an update that ignored the path would change
  // this note too.
  Put(1, "/b", 100, "other");
  ASSERT_TRUE(repo->UpdateNote(bg, 1, "/a", 100, "new").ok());
  // No pin has time 555; the count of 2 below shows that none was added.
  ASSERT_TRUE(repo->UpdateNote(bg, 1, "/a", 555, "ghost").ok());
  auto pins = List(1, "");
  ASSERT_EQ(pins.size(), 2u);
  for (const auto& p : pins) EXPECT_EQ(p.Note, p.RepoPath == "/a" ? "new" : "other");
}

TEST_F(PinRepoTest, ErrorsAreWrappedPerOperation) {
  // Without the table, each statement that is sent must fail with its own prefix.
  ASSERT_TRUE(db->Exec(bg, "DROP TABLE pins").ok());
  auto prefix = [](const base::Status& st) { return st.ok() ? std::string("ok") : st.error().message(); };
  EXPECT_EQ(prefix(repo->Create(bg, Pin{1, "/a", 1, "", 1})).rfind("insert pin: ", 0), 0u);
  EXPECT_EQ(prefix(repo->Delete(bg, 1, "/a", 1)).rfind("delete pin: ", 0), 0u);
  EXPECT_EQ(prefix(repo->DeleteBySnapshotTimes(bg, 1, {1})).rfind("delete pins by snapshot times: ", 0), 0u);
  EXPECT_EQ(prefix(repo->UpdateNote(bg, 1, "/a", 1, "x")).rfind("update pin note: ", 0), 0u);
  auto l = repo->List(bg, 1, "");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message().rfind("query pins: ", 0), 0u);
  // An empty list sends no statement, so it succeeds even without the table.
  EXPECT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, {}).ok());
}

}  // namespace
}  // namespace tarnel::sqlite
