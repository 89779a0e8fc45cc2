/*
 * Runs the note and pin wrappers over a real SQLite database and a temporary data folder, and
 * checks the rows and the mirror files against each other. Most cases write through a wrapper,
 * look at the folder, and then drop the database and call RecoverFromJSON to see which records
 * return. Files planted by hand stand in for older namings, damaged content and foreign entries.
 * The first two tests need no database and pin down the file names that the rest build their
 * expectations from.
 */
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/dual_write_files.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/testing/test_util.h"

namespace tarnel::sqlite {
namespace {

using snapshot::Pin;
using snapshot::SnapshotNote;
using testing::CaptureLog;
using testing::Count;
using testing::OpenAt;
using testing::TempDir;

using base::testing::bg;

// The database lives in its own "db" folder beside "notes" and "pins", so a test can lose it while
// the mirror files stay. The three pointers are replaced together by OpenDB, because each wrapper
// holds on to the database it was built with.
class NotePinFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenDB(); }
  // Serves both the first start and the restart after a loss. A failed ASSERT leaves only this
  // function, not the test that called it.
  void OpenDB() {
    db = OpenAt(dir.path().string() + "/db/tarnel.db");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(RunMigrations(*db).ok());
    notes = NewDualWriteSnapshotNoteRepo(NewSnapshotNoteRepo(db), dir.path(), db);
    pins = NewDualWritePinRepo(NewPinRepo(db), dir.path());
  }
  // Closes the database before its folder is deleted, then opens an empty, migrated one. Removing
  // the whole folder also takes whatever SQLite keeps beside the main file. Nothing is recovered
  // here; the test calls RecoverFromJSON itself.
  void LoseDatabase() {
    (void)Close(db);
    std::filesystem::remove_all(dir.path().string() + "/db");
    OpenDB();
  }
  // Sorted, because directory order is unspecified and the tests compare whole lists. A missing
  // folder yields an empty list through ec rather than an exception. Directories would be listed
  // too.
  std::vector<std::string> Files(const std::string& sub) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path().string() + "/" + sub, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Bypasses the wrappers to plant a file with any name and content. An empty sub puts it directly
  // in the data folder.
  void WriteRaw(const std::string& sub, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.path().string() + "/" + sub);
    std::ofstream(dir.path().string() + "/" + sub + "/" + name, std::ios::trunc) << text;
  }
  // CreatedAt is the snapshot time plus one, so age limits can be worked out from t: a note at
  // time 10 was created at 11.
  static SnapshotNote Note(int64_t src, const std::string& repo, int64_t t, const std::string& content,
                           const std::string& origin = "") {
    SnapshotNote n;
    n.SourceID = src;
    n.RepoPath = repo;
    n.SnapshotTime = t;
    n.Content = content;
    n.Source = origin;
    n.CreatedAt = t + 1;
    return n;
  }

  TempDir dir;
  std::shared_ptr<DB> db;
  std::shared_ptr<DualWriteSnapshotNoteRepo> notes;
  std::shared_ptr<DualWritePinRepo> pins;
};

TEST(NotePinFileNamesTest, SanitizePath) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"", "default"}, Case{"/backups/main", "main"}, Case{"/backups/main/", "main"},
                        Case{"cloud://5/photos", "photos"}, Case{"cloud://5", "5"}, Case{"peer://3/9", "9"},
                        Case{"/", "root"}, Case{"//", "root"}, Case{".", "default"}, Case{"..", "default"},
                        Case{"/a/b/..", "a"}, Case{"rel/dir", "dir"}}) {
    EXPECT_EQ(sanitizePath(c.in), c.want) << c.in;
  }
}

TEST(NotePinFileNamesTest, NamesSeparateRepositoriesAndMatchTheirSnapshot) {
  // Both paths end in "main", so only the digest of the full path tells the two names apart.
  EXPECT_NE(pinFileName(1, "/a/main", 5), pinFileName(1, "/b/main", 5));
  EXPECT_NE(noteFileName(1, "/a", 5), noteFileName(1, "/b", 5));
  EXPECT_EQ(pinFileName(1, "/a/main", 5).rfind("1_main_", 0), 0u);
  struct Case {
    std::string name;
    int64_t src;
    int64_t t;
    bool want;
  };
  // The false cases each miss by a little: source 11 begins with the digit of source 1, 1100 ends
  // in the digits of 100, and 10 is the start of 100. "1_.json" has 7 characters where source 1
  // and time 0 need at least 8.
  for (const Case& c :
       {Case{noteFileName(1, "/a", 100), 1, 100, true}, Case{pinFileName(1, "/a", 100), 1, 100, true},
        Case{legacyNoteFileName(1, 100), 1, 100, true}, Case{legacyPinFileName(1, "/r/x", 100), 1, 100, true},
        Case{noteFileName(11, "/a", 100), 1, 100, false}, Case{noteFileName(1, "/a", 1100), 1, 100, false},
        Case{noteFileName(1, "/a", 100), 1, 10, false}, Case{"1_.json", 1, 0, false}}) {
    EXPECT_EQ(isFileOfSnapshot(c.name, c.src, c.t), c.want) << c.name << " " << c.src << " " << c.t;
  }
}

TEST_F(NotePinFilesTest, NoteFilesAreCompactRecordsOnePerRepository) {
  // Same source and same time as the next note; only the repository differs, so a name without the
  // digest would make the second overwrite the first.
  SnapshotNote a0 = Note(4, "/repo/a", 100, "in a <b>");
  ASSERT_TRUE(notes->Create(bg, &a0).ok());
  SnapshotNote b = Note(4, "/repo/b", 100, "in b");
  ASSERT_TRUE(notes->Create(bg, &b).ok());
  ASSERT_EQ(Files("notes").size(), 2u);
  std::string text = base::testing::ReadFileText(notes->notesDir() + "/" + noteFileName(4, "/repo/b", 100));
  // The exact text fixes the key order and the absence of spaces. The empty origin leaves no key
  // behind, and 101 is the helper's time plus one.
  EXPECT_EQ(
      text,
      "{\"source_id\":4,\"repo_path\":\"/repo/b\",\"snapshot_time\":100,\"content\":\"in b\",\"created_at\":101}");
  std::string a = base::testing::ReadFileText(notes->notesDir() + "/" + noteFileName(4, "/repo/a", 100));
  // Angle brackets are written as Unicode escapes; the recovery below has to read such text back.
  EXPECT_NE(a.find("in a \\u003cb\\u003e"), std::string::npos) << a;

  // Both come back after the database was lost.
  LoseDatabase();
  EXPECT_EQ(notes->RecoverFromJSON(bg), 2);
  auto list = notes->List(bg, 4);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(NotePinFilesTest, UpsertRewritesTheFile) {
  ASSERT_TRUE(notes->Upsert(bg, Note(4, "/r", 100, "first")).ok());
  // Source, repository and time are unchanged, so the name is the same and the second text
  // replaces the first, which recovery then confirms.
  ASSERT_TRUE(notes->Upsert(bg, Note(4, "/r", 100, "second")).ok());
  EXPECT_EQ(Files("notes").size(), 1u);
  LoseDatabase();
  EXPECT_EQ(notes->RecoverFromJSON(bg), 1);
  EXPECT_EQ((*notes->List(bg, 4))[0].Content, "second");
}

TEST_F(NotePinFilesTest, NoteFileFailureNeverStopsTheDatabaseStep) {
  // With a plain file called "notes" in the way, mkdirAll fails and the file step gives up after
  // one log line, yet the insert must still go through.
  WriteRaw("", "notes", "a file where the folder belongs");
  CaptureLog log;
  SnapshotNote n = Note(1, "/r", 5, "c");
  ASSERT_TRUE(notes->Create(bg, &n).ok());
  EXPECT_EQ(log.Count("create notes dir failed"), 1u);
  EXPECT_EQ(log.Count("component=dualwritenoterepo"), 1u);
  EXPECT_EQ(notes->List(bg, 1)->size(), 1u);
  // The database's own failure is what the caller gets.
  SnapshotNote again = Note(1, "/r", 5, "c");
  base::Status st = notes->Create(bg, &again);
  ASSERT_FALSE(st.ok());
  // The prefix shows that the error came from the insert of the duplicate row and not from the
  // folder, which fails again here as well.
  EXPECT_EQ(st.message().rfind("insert snapshot note: ", 0), 0u) << st.message();
}

TEST_F(NotePinFilesTest, NoteDeleteBySnapshotTimesKeepsGeneratedNotes) {
  SnapshotNote user = Note(1, "/r", 100, "user note");
  SnapshotNote ai = Note(1, "/r2", 100, "summary", "ai");
  SnapshotNote other = Note(1, "/r", 200, "other time");
  for (SnapshotNote* n : {&user, &ai, &other}) ASSERT_TRUE(notes->Create(bg, n).ok());
  // The name alone ties it to the snapshot. Since it cannot be parsed it does not count as
  // generated, so a deletion across all repositories removes it.
  WriteRaw("notes", legacyNoteFileName(1, 100), "not json");  // an older, damaged file of that snapshot
  ASSERT_TRUE(notes->DeleteBySnapshotTimes(bg, 1, {100}).ok());
  std::vector<std::string> want = {noteFileName(1, "/r", 200), noteFileName(1, "/r2", 100)};
  // The order of the names depends on the digests when source and prefix agree, so the expectation
  // is sorted like the result of Files.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files("notes"), want);
  std::vector<std::string> left;
  auto listed = notes->List(bg, 1);
  ASSERT_TRUE(listed.ok());
  for (const auto& n : *listed) left.push_back(n.Content);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other time", "summary"}));
}

TEST_F(NotePinFilesTest, DeletedNotesDoNotComeBackAtTheNextStart) {
  SnapshotNote keep = Note(1, "/r", 100, "keep");
  SnapshotNote gone = Note(1, "/r", 200, "gone");
  SnapshotNote old = Note(2, "/r", 10, "old");
  for (SnapshotNote* n : {&keep, &gone, &old}) ASSERT_TRUE(notes->Create(bg, n).ok());
  // Delete takes a row id, so the test looks it up by content; the check for a positive id keeps a
  // failed lookup from passing unnoticed.
  int64_t goneID = 0;
  (void)db->QueryRow(bg, "SELECT id FROM snapshot_notes WHERE content = 'gone'", {}, [&](const Row& r) -> base::Status {
    goneID = r.Int(0);
    return base::Status();
  });
  ASSERT_GT(goneID, 0);
  ASSERT_TRUE(notes->Delete(bg, goneID).ok());
  // The notes were created at 101, 201 and 11. The second is already deleted, so a cutoff of 50
  // takes only the last one.
  auto purged = notes->DeleteOldNotes(bg, 50);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(Files("notes"), (std::vector<std::string>{noteFileName(1, "/r", 100)}));
  // Zero because the one file left belongs to a row that still exists; a leftover file of either
  // deleted note would raise it.
  EXPECT_EQ(notes->RecoverFromJSON(bg), 0);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM snapshot_notes"), 1);
}

TEST_F(NotePinFilesTest, PinFilesPerRepositoryEvenWithTheSameFolderName) {
  Pin a{1, "/disk1/main", 100, "a", 1};
  Pin b{1, "/disk2/main", 100, "b", 2};
  ASSERT_TRUE(pins->Create(bg, a).ok());
  ASSERT_TRUE(pins->Create(bg, b).ok());
  ASSERT_EQ(Files("pins").size(), 2u);
  EXPECT_EQ(base::testing::ReadFileText(pins->pinsDir() + "/" + pinFileName(1, "/disk1/main", 100)),
            "{\"source_id\":1,\"repo_path\":\"/disk1/main\",\"snapshot_time\":100,\"note\":\"a\",\"created_at\":1}");
  LoseDatabase();
  EXPECT_EQ(pins->RecoverFromJSON(bg), 2);
  auto list = pins->List(bg, 1, "");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
}

TEST_F(NotePinFilesTest, PinDeleteBySnapshotTimesRemovesEveryRepositoryOfThatSourceOnly) {
  // Source 11 shares its first digit with source 1, and one pin has another time; both must
  // survive.
  for (const Pin& p : {Pin{1, "/r/a", 100, "", 0}, Pin{1, "/r/b", 100, "", 0}, Pin{1, "/r/a", 200, "", 0},
                       Pin{11, "/r/a", 100, "", 0}}) {
    ASSERT_TRUE(pins->Create(bg, p).ok());
  }
  // The content names no pin, so this file can only be matched by its name.
  WriteRaw("pins", legacyPinFileName(1, "/r/c", 100), "{}");
  ASSERT_TRUE(pins->DeleteBySnapshotTimes(bg, 1, {100}).ok());
  // Source 11 comes first because the character '1' sorts before '_'.
  EXPECT_EQ(Files("pins"), (std::vector<std::string>{pinFileName(11, "/r/a", 100), pinFileName(1, "/r/a", 200)}));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM pins"), 2);
}

TEST_F(NotePinFilesTest, PinDeleteAndUpdateNoteFollowTheFile) {
  ASSERT_TRUE(pins->Create(bg, Pin{1, "/r", 100, "old", 5}).ok());
  ASSERT_TRUE(pins->UpdateNote(bg, 1, "/r", 100, "new").ok());
  EXPECT_NE(base::testing::ReadFileText(pins->pinsDir() + "/" + pinFileName(1, "/r", 100)).find("\"note\":\"new\""),
            std::string::npos);
  // A pin without a file: the row changes, no file appears.
  ASSERT_TRUE(
      db->Exec(bg, "INSERT INTO pins (source_id, repo_path, snapshot_time, note) VALUES (2, '/r', 7, 'x')").ok());
  // The row was inserted by SQL, so it never had a file; the count of 1 below is still the file of
  // the first pin.
  ASSERT_TRUE(pins->UpdateNote(bg, 2, "/r", 7, "y").ok());
  EXPECT_EQ(Files("pins").size(), 1u);
  EXPECT_EQ((*pins->List(bg, 2, "/r"))[0].Note, "y");
  // A pin file written by an older version is found by its content.
  WriteRaw("pins", legacyPinFileName(3, "/q/r", 9),
           "{\"source_id\":3,\"repo_path\":\"/q/r\",\"snapshot_time\":9,\"note\":\"\",\"created_at\":0}");
  ASSERT_TRUE(pins->Delete(bg, 1, "/r", 100).ok());
  // No row exists for source 3, and the old name holds only "r" of "/q/r". The deletion must
  // succeed all the same and take the file with it.
  ASSERT_TRUE(pins->Delete(bg, 3, "/q/r", 9).ok());
  EXPECT_TRUE(Files("pins").empty());
}

TEST_F(NotePinFilesTest, RecoveryReadsOnlyValidJSONFilesAndAddsOnlyMissingRows) {
  ASSERT_TRUE(pins->Create(bg, Pin{1, "/r", 100, "n", 1}).ok());
  // Each planted entry fails for a different reason: the extension's case, a zero source, broken
  // JSON, a directory with a matching name, a valid record inside that directory, and a note
  // without content.
  WriteRaw("pins", "upper.JSON", "{\"source_id\":2,\"repo_path\":\"/r\",\"snapshot_time\":5}");
  WriteRaw("pins", "zero.json", "{\"source_id\":0,\"repo_path\":\"/r\",\"snapshot_time\":5}");
  WriteRaw("pins", "broken.json", "{");
  std::filesystem::create_directories(dir.path().string() + "/pins/sub.json");
  WriteRaw("pins/sub.json", "inner.json", "{\"source_id\":3,\"repo_path\":\"/r\",\"snapshot_time\":5}");
  WriteRaw("notes", "empty.json", "{\"source_id\":3,\"repo_path\":\"/r\",\"snapshot_time\":5,\"content\":\"\"}");
  {
    // The block ends this capture before the next one begins. Skipped entries and rows that
    // already exist must leave no log line at all.
    CaptureLog log;
    EXPECT_EQ(pins->RecoverFromJSON(bg), 0);  // every row exists already
    EXPECT_EQ(notes->RecoverFromJSON(bg), 0);
    EXPECT_TRUE(log.Lines().empty());
  }
  LoseDatabase();
  CaptureLog log;
  // Only the pin made through the wrapper returns; each planted file is passed over again.
  EXPECT_EQ(pins->RecoverFromJSON(bg), 1);
  EXPECT_EQ(log.Count("recovered pins from JSON"), 1u);
  EXPECT_EQ(log.Count("recovered=1"), 1u);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM pins"), 1);
  EXPECT_EQ(notes->RecoverFromJSON(bg), 0);
}

TEST_F(NotePinFilesTest, CleanupRemovesNoteFilesByAge) {
  // Starts at the real time because the files get their modification times from the system.
  // Advancing the fake clock then ages them without waiting.
  auto fake = std::make_shared<base::FakeClock>(base::Now());
  auto repo = std::make_shared<DualWriteSnapshotNoteRepo>(NewSnapshotNoteRepo(db), dir.path(), db, fake);
  EXPECT_EQ(repo->CleanupOldJSONFiles(std::chrono::hours(1)), 0);  // no folder yet
  SnapshotNote n = Note(1, "/r", 5, "c");
  ASSERT_TRUE(repo->Create(bg, &n).ok());
  EXPECT_EQ(repo->CleanupOldJSONFiles(std::chrono::hours(1)), 0);
  fake->Advance(std::chrono::hours(2));
  // Two hours on, the cutoff lies one hour after the file was written, so the file is now too old.
  EXPECT_EQ(repo->CleanupOldJSONFiles(std::chrono::hours(1)), 1);
  EXPECT_TRUE(Files("notes").empty());
}

}  // namespace
}  // namespace tarnel::sqlite
