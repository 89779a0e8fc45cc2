/*
 * Exercises the note repository against a real SQLite file, so constraints, conflict clauses and
 * JSON list matching run in the engine itself. For each test the fixture opens a database in a
 * temporary directory and migrates it before creating the repository. Tests mostly store notes
 * through Put and read them back through List or Keys, so a fault in Create or List can show up in
 * tests of other operations. Row ids and forced failures need direct SQL on the shared database
 * handle.
 */
#include "pkg/infra/sqlite/snapshot_note_repo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/snapshot/testing/snapshot_note_repo_contract.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using snapshot::SnapshotNote;
using snapshot::testing::NoteAt;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

class SnapshotNoteRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = OpenAt(dir.path().string() + "/tarnel.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the dereference below and
    // the tests themselves do not run with a null handle.
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    repo = NewSnapshotNoteRepo(db);
  }
  // Takes a copy because Create wants a non-const pointer, which also lets callers pass
  // temporaries. A failed ASSERT returns only from Put; the calling test carries on, hence the
  // path and time in the message.
  void Put(SnapshotNote n) { ASSERT_TRUE(repo->Create(bg, &n).ok()) << n.RepoPath << " " << n.SnapshotTime; }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty list
  // returned in place of reading a missing value.
  std::vector<SnapshotNote> List(int64_t src) {
    auto r = repo->List(bg, src);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<SnapshotNote>{};
  }
  // (repo path, time, origin) of the source's notes, sorted.
  std::vector<std::tuple<std::string, int64_t, std::string>> Keys(int64_t src) {
    std::vector<std::tuple<std::string, int64_t, std::string>> out;
    for (const auto& n : List(src)) out.emplace_back(n.RepoPath, n.SnapshotTime, n.Source);
    // List orders by time alone, so notes sharing a snapshot time have no fixed order between
    // them; sorting makes the comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declared before db and repo so that it is destroyed after them: the fixture drops its database
  // handles before the directory object goes away.
  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<SnapshotNoteRepoImpl> repo;
};

TEST_F(SnapshotNoteRepoTest, CreateListRoundTripsAllFieldsNewestFirst) {
  EXPECT_TRUE(List(1).empty());
  // Positional initialization: the leading 0 is the row id, which List does not read, so it has to
  // equal the default for the comparison to hold. 200 is the snapshot time and 77 the creation
  // time.
  SnapshotNote full{0,      1,  "/Repo", 200,  "hello", R"([{"Path":"a.txt","Action":"add","Size":3}])",
                    "push", 77, "dev-1", "Ann"};
  SnapshotNote older = NoteAt(1, "/Repo", 100);
  SnapshotNote newest = NoteAt(1, "cloud://3/x", 300, "ai", 0);
  // Stored in ascending time order, 100, 200, 300, so returning rows in insertion order would not
  // pass.
  Put(older);
  Put(full);
  Put(newest);
  // Later than the notes of source 1, so it would come first in List(1) if the source filter were
  // lost.
  Put(NoteAt(2, "/Repo", 400));
  EXPECT_EQ(List(1), (std::vector<SnapshotNote>{newest, full, older}));
}

TEST_F(SnapshotNoteRepoTest, CreateDuplicateFailsUpsertReplacesAndKeepsCreatedAt) {
  Put(NoteAt(1, "/r", 100, "", 1000));
  SnapshotNote dup = NoteAt(1, "/r", 100, "", 2000);
  dup.Content = "second";
  auto st = repo->Create(bg, &dup);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(st.error().message().rfind("insert snapshot note: ", 0), 0u) << st.error().message();
  // The SQLite code must still be readable through the wrapping that Create adds.
  EXPECT_EQ(ErrorCode(st.error()), SQLITE_CONSTRAINT);
  EXPECT_EQ(List(1), (std::vector<SnapshotNote>{NoteAt(1, "/r", 100, "", 1000)}));

  SnapshotNote up{0, 1, "/r", 100, "replaced", "[]", "obsidian", 9999, "dev-2", "Bob"};
  ASSERT_TRUE(repo->Upsert(bg, up).ok());
  up.CreatedAt = 1000;  // the first creation time stays
  EXPECT_EQ(List(1), (std::vector<SnapshotNote>{up}));

  // Upsert of a new note inserts it with its own creation time; same time in
  // another repository is a separate note.
  SnapshotNote other = NoteAt(1, "/s", 100, "", 5);
  ASSERT_TRUE(repo->Upsert(bg, other).ok());
  EXPECT_EQ(Keys(1),
            (std::vector<std::tuple<std::string, int64_t, std::string>>{{"/r", 100, "obsidian"}, {"/s", 100, ""}}));
}

TEST_F(SnapshotNoteRepoTest, DeleteBySnapshotTimesSparesGeneratedNotes) {
  Put(NoteAt(1, "/a", 100, ""));
  Put(NoteAt(1, "/b", 100, "ai"));
  Put(NoteAt(1, "/c", 100, "push"));
  Put(NoteAt(1, "/a", 200, ""));
  Put(NoteAt(1, "/a", 300, "ai"));
  Put(NoteAt(2, "/a", 100, ""));

  // An empty list and a list of times that match nothing both succeed and leave the five notes of
  // source 1 in place.
  ASSERT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, {}).ok());
  ASSERT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, {5, 6}).ok());
  EXPECT_EQ(List(1).size(), 5u);

  // Time 100 removes the notes in "/a" and "/c", whatever their path, but not the generated one in
  // "/b". Time 300 matches only a generated note, and 200 is not listed.
  ASSERT_TRUE(repo->DeleteBySnapshotTimes(bg, 1, {100, 300}).ok());
  EXPECT_EQ(Keys(1), (std::vector<std::tuple<std::string, int64_t, std::string>>{
                         {"/a", 200, ""}, {"/a", 300, "ai"}, {"/b", 100, "ai"}}));
  EXPECT_EQ(List(2).size(), 1u);
}

TEST_F(SnapshotNoteRepoTest, DeleteOldNotesRemovesEveryOriginBeforeCutoff) {
  Put(NoteAt(1, "/a", 1, "", 100));
  Put(NoteAt(1, "/a", 2, "ai", 199));
  Put(NoteAt(2, "/a", 3, "push", 150));
  Put(NoteAt(1, "/a", 4, "", 200));  // at the cutoff: kept
  Put(NoteAt(2, "/a", 5, "ai", 300));
  // Creation times 100, 199 and 150 lie below 200, across both sources and three origins, which
  // gives the count of 3.
  auto n = repo->DeleteOldNotes(bg, 200);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Keys(1), (std::vector<std::tuple<std::string, int64_t, std::string>>{{"/a", 4, ""}}));
  EXPECT_EQ(Keys(2), (std::vector<std::tuple<std::string, int64_t, std::string>>{{"/a", 5, "ai"}}));
  EXPECT_EQ(*repo->DeleteOldNotes(bg, 200), 0);
}

TEST_F(SnapshotNoteRepoTest, UpdateSourceChangesOnlyMatchingNotesOfTheSource) {
  Put(NoteAt(1, "/a", 1, "push"));
  Put(NoteAt(1, "/b", 1, "push"));
  Put(NoteAt(1, "/a", 2, "ai"));
  Put(NoteAt(2, "/a", 1, "push"));
  // The cases run in order on the same rows: the first renames both "push" notes of source 1, so
  // the second finds none left. The last two cover an origin and a source that have no notes.
  struct Case {
    int64_t src;
    std::string from, to;
    int64_t want;
  } cases[] = {{1, "push", "obsidian", 2}, {1, "push", "x", 0}, {1, "none", "x", 0}, {3, "ai", "x", 0}};
  for (const auto& c : cases) {
    auto n = repo->UpdateSource(bg, c.src, c.from, c.to);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.want) << c.src << " " << c.from;
  }
  EXPECT_EQ(Keys(1), (std::vector<std::tuple<std::string, int64_t, std::string>>{
                         {"/a", 1, "obsidian"}, {"/a", 2, "ai"}, {"/b", 1, "obsidian"}}));
  EXPECT_EQ(Keys(2), (std::vector<std::tuple<std::string, int64_t, std::string>>{{"/a", 1, "push"}}));
}

TEST_F(SnapshotNoteRepoTest, DeleteByRowId) {
  Put(NoteAt(1, "/a", 1));
  Put(NoteAt(1, "/a", 2));
  int64_t id = -1;
  // The id is fetched with direct SQL because List does not return it; only one note has time 2.
  ASSERT_TRUE(db->QueryRow(bg, "SELECT id FROM snapshot_notes WHERE snapshot_time = 2", {}, [&](const Row& r) {
                  id = r.Int(0);
                  return base::Status();
                }).ok());
  ASSERT_TRUE(repo->Delete(bg, id).ok());
  ASSERT_TRUE(repo->Delete(bg, id).ok());  // gone: no error
  EXPECT_EQ(Keys(1), (std::vector<std::tuple<std::string, int64_t, std::string>>{{"/a", 1, ""}}));
}

TEST_F(SnapshotNoteRepoTest, ErrorsAreWrappedPerOperation) {
  // Without the table the statements below fail, which drives the error path of the methods
  // called.
  ASSERT_TRUE(db->Exec(bg, "DROP TABLE snapshot_notes").ok());
  // Success maps to "ok", so a call that unexpectedly succeeds fails the prefix check and no
  // absent error is read.
  auto msg = [](const base::Status& st) { return st.ok() ? std::string("ok") : st.error().message(); };
  SnapshotNote n = NoteAt(1, "/a", 1);
  EXPECT_EQ(msg(repo->Create(bg, &n)).rfind("insert snapshot note: ", 0), 0u);
  EXPECT_EQ(msg(repo->Upsert(bg, n)).rfind("upsert snapshot note: ", 0), 0u);
  EXPECT_EQ(msg(repo->Delete(bg, 1)).rfind("delete snapshot note: ", 0), 0u);
  // The list must not be empty here: an empty one returns success before reaching the database.
  EXPECT_EQ(msg(repo->DeleteBySnapshotTimes(bg, 1, {1})).rfind("delete notes by snapshot times: ", 0), 0u);
  auto old = repo->DeleteOldNotes(bg, 5);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message().rfind("delete old snapshot notes: ", 0), 0u);
  auto up = repo->UpdateSource(bg, 1, "a", "b");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message().rfind("update note source: ", 0), 0u);
  auto l = repo->List(bg, 1);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message().rfind("query snapshot notes: ", 0), 0u);
}

}  // namespace
}  // namespace tarnel::sqlite
