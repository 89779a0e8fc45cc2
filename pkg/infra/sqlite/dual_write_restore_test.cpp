// Losing the database and rebuilding it from the data folder: the mirror
// brings back backends, repositories, sources (under their ids) and
// settings; the note and pin files bring back notes and pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/dual_write_note_pin_repo.h"
#include "pkg/infra/sqlite/pin_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/testing/dual_write_test_fixture.h"

namespace tarnel::sqlite {
namespace {

using testing::CaptureLog;
using testing::Count;

using base::testing::bg;

// Adds the means to plant a mirror that the store did not write itself, such as one with repeated
// ids or a secret in clear.
class RestoreTest : public testing::DualWriteFixture {
 protected:
  // Replaces the whole mirror file. Tests call it before Open, so that the start-up load already
  // sees the document.
  void WriteMirror(const ConfigDocument& doc) {
    std::ofstream out(mirror(), std::ios::binary | std::ios::trunc);
    out << EncodeConfigDocument(doc);
  }
  // Takes a copy and sorts it, for comparing repository paths whose order in the table is not part
  // of the test.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Runs the full cycle: fill the store, sync, lose the database, restore, recover notes and pins,
// then start once more. Sources are restored before the notes and pins, which refer to them by id.
TEST_F(RestoreTest, DeletedDatabaseComesBackWithSameIdsSettingsNotesAndPins) {
  store = Open();
  auto sources = store->SourceRepo();
  std::vector<source::Source> made;
  for (const char* p : {"/home/u/a", "/home/u/b", "/home/u/c"}) {
    source::Source s = NewSource(p, std::string("name of ") + p);
    ASSERT_TRUE(sources->Create(bg, &s).ok());
    made.push_back(s);
  }
  // A gap in the ids: the restored ids only match when kept on purpose.
  ASSERT_TRUE(sources->Delete(bg, made[1].ID).ok());
  const int64_t a = made[0].ID;
  const int64_t c = made[2].ID;
  ASSERT_TRUE(sources->SetRepoPaths(bg, a, {"/backups/main", "cloud://5/photos"}).ok());
  // The trailing slash is deliberate: restoreSources normalizes paths on insert, and the table is
  // later expected to hold "/backups/other".
  ASSERT_TRUE(sources->SetRepoPaths(bg, c, {"/backups/other/"}).ok());
  ASSERT_TRUE(sources->UpdateStats(bg, c, 42, 4200).ok());
  ASSERT_TRUE(sources->UpdateCloudID(bg, c, "dev-1/" + std::to_string(c)).ok());
  ASSERT_TRUE(store->Set(bg, "language", "en").ok());
  ASSERT_TRUE(store->Set(bg, "max_concurrent_backups", "6").ok());
  // This row and the repository below go straight into the tables, past the store; the sync that
  // follows is there to carry them into the mirror.
  ASSERT_TRUE(
      db->Exec(bg, "INSERT INTO cloud_backends (id, type, name, config_encrypted) VALUES (5, 's3', 'b', 'c2Vh')").ok());
  ASSERT_TRUE(
      db->Exec(bg, "INSERT INTO repositories (path, type, encrypted) VALUES ('/backups/main', 'local', 1)").ok());
  store->SyncToJSONNow();  // what the API handlers do after such changes

  auto notes = NewDualWriteSnapshotNoteRepo(NewSnapshotNoteRepo(db), data(), db);
  auto pins = NewDualWritePinRepo(NewPinRepo(db), data());
  snapshot::SnapshotNote note;
  note.SourceID = c;
  note.RepoPath = "/backups/other";
  note.SnapshotTime = 1000;
  note.Content = "before the move";
  note.CreatedAt = 7;
  ASSERT_TRUE(notes->Create(bg, &note).ok());
  snapshot::Pin pin{a, "/backups/main", 2000, "keep", 8};
  ASSERT_TRUE(pins->Create(bg, pin).ok());

  // Taken before the loss, as the reference for the repository paths compared after the restore.
  const std::vector<source::Source> before = store->ListSources();
  LoseDatabase();
  // Proves the table is empty, so that whatever is found later must have come from the data
  // folder.
  ASSERT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 0);

  // The start-up sequence of the server.
  store = Open();
  ASSERT_TRUE(store->NeedsRestore(bg));
  auto restored = store->RestoreFromJSON(bg);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(*restored, 4);  // two sources, two settings (backend and repository came back at load)
  // Both repos are built again on the current db but over the same data folder, where their files
  // are still kept.
  notes = NewDualWriteSnapshotNoteRepo(NewSnapshotNoteRepo(db), data(), db);
  pins = NewDualWritePinRepo(NewPinRepo(db), data());
  EXPECT_EQ(notes->RecoverFromJSON(bg), 1);
  EXPECT_EQ(pins->RecoverFromJSON(bg), 1);

  // Sources: same ids, same records, listed from the cache at once.
  std::vector<source::Source> after = store->ListSources();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].ID, a);
  EXPECT_EQ(after[1].ID, c);
  EXPECT_EQ(after[0].RepoPaths, before[0].RepoPaths);
  EXPECT_EQ(after[1].FileCount, 42);
  // Asks plain instead of the store, so the answer shows what the table holds and not what the
  // store has cached.
  auto rowC = plain->GetByID(bg, c);
  ASSERT_TRUE(rowC.ok()) << rowC.error().message();
  EXPECT_EQ((*rowC)->Path, "/home/u/c");
  EXPECT_EQ((*rowC)->CloudID, "dev-1/" + std::to_string(c));
  EXPECT_EQ((*rowC)->FileCount, 42);
  EXPECT_EQ((*rowC)->TotalBytes, 4200);
  EXPECT_EQ(Sorted(*plain->GetRepoPaths(bg, a)), (std::vector<std::string>{"/backups/main", "cloud://5/photos"}));
  EXPECT_EQ(*plain->GetRepoPaths(bg, c), (std::vector<std::string>{"/backups/other"}));
  // Settings, backend and repository.
  EXPECT_EQ(Plain("language"), "en");
  EXPECT_EQ(Plain("max_concurrent_backups"), "6");
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM cloud_backends WHERE id = 5 AND config_encrypted = 'c2Vh'"), 1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM repositories WHERE path = '/backups/main' AND encrypted = 1"), 1);
  // Notes and pins still name their sources.
  auto noteList = notes->List(bg, c);
  ASSERT_TRUE(noteList.ok());
  ASSERT_EQ(noteList->size(), 1u);
  EXPECT_EQ((*noteList)[0].Content, "before the move");
  auto pinList = pins->List(bg, a, "");
  ASSERT_TRUE(pinList.ok());
  // Compares whole pins, so the note and creation time must survive too. The empty repository path
  // in the List call still has to yield the pin of "/backups/main".
  EXPECT_EQ(*pinList, (std::vector<snapshot::Pin>{pin}));

  // The next start finds sources and restores nothing again.
  Reopen();
  EXPECT_FALSE(store->NeedsRestore(bg));
  // The note is already in the table, so a second recovery must count nothing.
  EXPECT_EQ(notes->RecoverFromJSON(bg), 0);
  EXPECT_EQ(store->ListSources().size(), 2u);
}

// The database wins wherever both sides have an entry; only what it lacks is taken from the
// mirror.
TEST_F(RestoreTest, SkipsWhatTheDatabaseHasAndFillsCompressionDefaults) {
  source::Source existing = NewSource("/src/existing", "db copy");
  ASSERT_TRUE(plain->Create(bg, &existing).ok());
  ASSERT_TRUE(
      db->Exec(bg, "INSERT INTO cloud_backends (id, type, name, config_encrypted) VALUES (3, 's3', 'db', 'x')").ok());
  // The same value as in the mirror below, so restoreSettings finds nothing to change and does not
  // count it.
  ASSERT_TRUE(inner->Set(bg, "theme", "dark").ok());

  ConfigDocument doc;
  doc.Version = 1;
  source::Source dup = NewSource("/src/existing", "mirror copy");
  // Differs from the row's own id on purpose: the load can cache this path under 40, and
  // dropStaleEntry has to remove that entry.
  dup.ID = 40;
  source::Source fresh = NewSource("/src/fresh", "fresh");
  fresh.ID = 41;
  // Two spellings of one path. Both normalize to "/repo/x", and INSERT OR IGNORE drops the second,
  // leaving one link.
  fresh.RepoPaths = {"/repo/x", "/repo/x/"};
  doc.Sources = {dup, fresh};
  doc.CloudBackends = {{3, "s3", "mirror", "y"}, {4, "webdav", "new", "z"}};
  doc.Settings = {{"theme", "dark"}, {"language", "fr"}};
  WriteMirror(doc);

  store = Open();  // the load adds backend 4 already
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM cloud_backends WHERE id = 4"), 1);
  // One source row is enough to make this false. RestoreFromJSON is called all the same, as it
  // does not check NeedsRestore itself.
  EXPECT_FALSE(store->NeedsRestore(bg));
  auto n = store->RestoreFromJSON(bg);
  ASSERT_TRUE(n.ok());
  // The tally is 0 backends (3 and 4 are both present by now), 1 source and 1 setting.
  EXPECT_EQ(*n, 2);  // the fresh source and "language"
  EXPECT_EQ((*plain->GetByID(bg, existing.ID))->Name, "db copy");
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM cloud_backends WHERE id = 3 AND name = 'db'"), 1);
  auto row = plain->GetByID(bg, 41);
  ASSERT_TRUE(row.ok());
  // These are the values restoreSources fills in for an empty compression type and a zero level.
  EXPECT_EQ((*row)->CompressionType, "zstd");
  EXPECT_EQ((*row)->CompressionLvl, 1);
  EXPECT_EQ(*plain->GetRepoPaths(bg, 41), (std::vector<std::string>{"/repo/x"}));
  // Each source once in the cache, under its row id.
  std::vector<int64_t> ids;
  for (const auto& s : store->ListSources()) ids.push_back(s.ID);
  // Id 40 must be missing here, since its path belongs to the existing row.
  EXPECT_EQ(ids, (std::vector<int64_t>{existing.ID, 41}));
}

// The first source takes id 9. CreateWithID then fails for the second, and restoreSources falls
// back to Create, which assigns another id.
TEST_F(RestoreTest, SourceWhoseIdIsTakenGetsANewIdAndIsNotLost) {
  ConfigDocument doc;
  doc.Version = 2;
  source::Source one = NewSource("/src/one", "one");
  one.ID = 9;
  source::Source two = NewSource("/src/two", "two");
  two.ID = 9;  // a damaged mirror with a repeated id
  doc.Sources = {one, two};
  WriteMirror(doc);
  store = Open();
  auto n = store->RestoreFromJSON(bg);
  ASSERT_TRUE(n.ok());
  // A source inserted under a new id counts as restored just like one that kept its id.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 2);
  auto byPath = plain->GetByPath(bg, "/src/two");
  ASSERT_TRUE(byPath.ok() && byPath->has_value());
  EXPECT_NE((*byPath)->ID, 9);
}

// Covers a missing file, broken JSON, a version that is too high and a document without a version,
// which reads as 0.
TEST_F(RestoreTest, RefusesFilesItCannotUseAndWritesNothing) {
  struct Case {
    const char* text;  // nullptr: no file at all
    const char* prefix;
  };
  // The third case carries both a source and a setting, so the zero counts at the end show that
  // the version is checked before anything is restored.
  for (const Case& c :
       {Case{nullptr, "read config.json: "}, Case{"{oops", "parse config.json: "},
        Case{"{\"version\":3,\"settings\":{\"language\":\"en\"},\"sources\":[{\"id\":1,\"path\":\"/p\"}]}",
             "unsupported config.json version: 3"},
        Case{"{\"settings\":{\"language\":\"en\"}}", "unsupported config.json version: 0"}}) {
    SCOPED_TRACE(c.prefix);
    // Each case starts from an empty database, so rows left by an earlier one cannot blur the
    // counts.
    LoseDatabase();
    store = Open();
    // The file is replaced only after Open, so the bad text is met by RestoreFromJSON and not by
    // the start-up load. A file that is already absent is no error for remove_all.
    std::filesystem::remove_all(mirror());
    if (c.text) {
      std::ofstream out(mirror(), std::ios::trunc);
      out << c.text;
    }
    auto n = store->RestoreFromJSON(bg);
    ASSERT_FALSE(n.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix check; the
    // detail after the prefix is left open.
    EXPECT_EQ(n.error().message().rfind(c.prefix, 0), 0u) << n.error().message();
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 0);
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM app_config"), 0);
  }
}

// Walks through the two conditions in turn: the mirror must exist, and the sources table must be
// empty.
TEST_F(RestoreTest, NeedsRestoreOnlyForAnEmptyDatabaseBesideAMirror) {
  store = Open();
  std::filesystem::remove(mirror());
  EXPECT_FALSE(store->NeedsRestore(bg));  // no file
  { std::ofstream(mirror()) << "anything"; }
  EXPECT_TRUE(store->NeedsRestore(bg));  // content is not looked at
  source::Source s = NewSource("/src/x", "x");
  ASSERT_TRUE(plain->Create(bg, &s).ok());
  EXPECT_FALSE(store->NeedsRestore(bg));
}

// A secret key found in clear has to move to encrypted storage, while an ordinary key such as
// "language" is restored as it is.
TEST_F(RestoreTest, SecretsFromAnOlderMirrorComeBackSealed) {
  ConfigDocument doc;
  doc.Version = 2;
  doc.Settings = {{"web_ui_password", "old-clear-password"}, {"language", "en"}};
  WriteMirror(doc);
  store = Open();
  auto n = store->RestoreFromJSON(bg);
  ASSERT_TRUE(n.ok());
  // The sealed password counts as well as the language.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Plain("web_ui_password"), "<none>");
  auto sealed = store->GetEncrypted(bg, "web_ui_password");
  ASSERT_TRUE(sealed.ok() && sealed->has_value());
  EXPECT_EQ(base::AsString((*sealed)->view()), "old-clear-password");
  // Forces a new mirror. restoreSettings kept the password out of the cache, so its clear text
  // must be gone from the file.
  store->SyncToJSONNow();
  EXPECT_EQ(MirrorText().find("old-clear-password"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::sqlite
