// The source repository the services use: the dual-write store's cache,
// mirror and database, seen through the source interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/sqlite/testing/dual_write_test_fixture.h"

namespace tarnel::sqlite {
namespace {

using testing::Count;

using base::testing::bg;

// Exercises the source repository of the dual-write store by comparing the places a source can
// live: the cache that answers `repo`, the JSON mirror, and the rows read through `plain` or
// counted on `db`. SetUp opens the store and takes `repo` from it, so a test that replaces the
// store must take `repo` again. Some writes reach the database only with the flush in Close, so
// most checks of rows come after store->Close(). Time comes from the fixture's clock and moves
// only when a test advances it.
class DualWriteSourceTest : public testing::DualWriteFixture {
 protected:
  void SetUp() override {
    DualWriteFixture::SetUp();
    store = Open();
    repo = store->SourceRepo();
  }
  // Returns the id that Create wrote into the local source. EXPECT is used because ASSERT cannot
  // return from a function with a result, so after a failed Create the caller still gets whatever
  // ID holds.
  int64_t Make(const std::string& path) {
    source::Source s = NewSource(path, path);
    EXPECT_TRUE(repo->Create(bg, &s).ok());
    return s.ID;
  }
  // The mirror's entry of a source, or null.
  base::Json MirrorEntry(int64_t id) {
    // Each call takes the mirror as it stands now; ask again after a write, since an entry taken
    // earlier does not follow it.
    base::Json m = Mirror();
    if (m.contains("sources")) {
      for (const auto& e : m["sources"]) {
        if (e["id"] == id) return e;
      }
    }
    // A default Json is null, so is_object() is false on it, which is how the delete test
    // recognises a missing entry.
    return base::Json();
  }
  std::shared_ptr<source::SourceRepo> repo;
};

TEST_F(DualWriteSourceTest, ListIsInIdOrderAndHandsOutCopies) {
  // Rows whose ids do not follow the order in which they reach the cache.
  for (int64_t id : {30, 10, 20}) {
    source::Source s = NewSource("/src/" + std::to_string(id), "s");
    s.ID = id;
    // Only 20 is disabled, so ListEnabled must give 10 and then 30, and CountEnabled 2.
    s.Enabled = id != 20;
    // Update is used because Create would assign the ids itself. It has to succeed for ids that no
    // earlier call has made known.
    ASSERT_TRUE(repo->Update(bg, &s).ok());
  }
  auto list = repo->List(bg);
  ASSERT_TRUE(list.ok());
  std::vector<int64_t> ids;
  for (const auto& s : *list) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{10, 20, 30}));
  std::vector<int64_t> mirrored;
  const base::Json m = Mirror();
  for (const auto& e : m["sources"]) mirrored.push_back(e["id"].get<int64_t>());
  EXPECT_EQ(mirrored, ids);
  auto enabled = repo->ListEnabled(bg);
  ASSERT_EQ(enabled->size(), 2u);
  EXPECT_EQ((*enabled)[1].ID, 30);
  EXPECT_EQ(*repo->CountEnabled(bg), 2);

  (*list)[0].Name = "changed by the caller";
  // Element 0 of the list is id 10. Had List handed out the cached record itself, the caller's new
  // name would show here.
  EXPECT_EQ((*repo->GetByID(bg, 10))->Name, "s");
}

TEST_F(DualWriteSourceTest, CreateFailureLeavesCacheAndMirrorAlone) {
  const int64_t id = Make("/src/a");
  // The whole text is kept, so a change to any field of the mirror shows, not just an added entry.
  const std::string before = MirrorText();
  // sources.path is UNIQUE, so a second source with the same path is refused by the database
  // although its name differs.
  source::Source dup = NewSource("/src/a", "dup");
  base::Status st = repo->Create(bg, &dup);
  ASSERT_FALSE(st.ok());
  // rfind with start position 0 can match only at index 0, which makes this a test of the prefix.
  EXPECT_EQ(st.message().rfind("source create: ", 0), 0u) << st.message();
  EXPECT_EQ(repo->List(bg)->size(), 1u);
  EXPECT_EQ(MirrorText(), before);
  EXPECT_EQ((*repo->GetByPath(bg, "/src/a"))->ID, id);
}

TEST_F(DualWriteSourceTest, RepoPathsAreCachedAsPassedAndStoredNormalised) {
  source::Source s = NewSource("/src/a", "a");
  s.RepoPaths = {"/repo/one"};
  ASSERT_TRUE(repo->Create(bg, &s).ok());
  EXPECT_EQ(*repo->GetRepoPaths(bg, s.ID), (std::vector<std::string>{"/repo/one"}));
  EXPECT_EQ(MirrorEntry(s.ID)["repo_paths"], base::Json::array({"/repo/one"}));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM source_repositories"), 0);  // Create leaves the table alone

  // The two spellings differ in the trailing slash alone. Cache and mirror keep both as passed,
  // while the table ends up with the single normalised "/repo/Backup".
  ASSERT_TRUE(repo->SetRepoPaths(bg, s.ID, {"/repo/Backup", "/repo/Backup/"}).ok());
  EXPECT_EQ(*repo->GetRepoPaths(bg, s.ID), (std::vector<std::string>{"/repo/Backup", "/repo/Backup/"}));
  EXPECT_EQ(MirrorEntry(s.ID)["repo_paths"], base::Json::array({"/repo/Backup", "/repo/Backup/"}));
  store->Close();
  EXPECT_EQ(*plain->GetRepoPaths(bg, s.ID), (std::vector<std::string>{"/repo/Backup"}));
  // The repository still answers after Close, and from the cache: two paths, where the table has
  // one.
  auto all = repo->GetAllRepoPaths(bg);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->at(s.ID).size(), 2u);
}

TEST_F(DualWriteSourceTest, BackupResultKeepsErrorsOnlyForFailuresAndDefaultsTheTime) {
  const int64_t id = Make("/src/a");
  struct Case {
    const char* status;
    // 0 means that the caller gives no time, and the clock's time is expected instead.
    int64_t finished;
    std::string wantError;
  };
  // Longer than the 300 characters expected in the row, so the cut is visible: 400 in the cache,
  // 300 in the database.
  const std::string longError(400, 'e');
  for (const Case& c : {Case{"success", 55, ""}, Case{"partial", 56, longError}, Case{"failed", 0, longError},
                        Case{"cancelled", 57, longError}}) {
    SCOPED_TRACE(c.status);
    // Gives each case its own time, so a defaulted time left over from an earlier case would not
    // pass.
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(repo->UpdateLastBackupResult(bg, id, c.status, longError, c.finished).ok());
    // "failed" passes 0 and must get the clock's microseconds; "success" passes 55 and must keep
    // 55.
    const int64_t wantAt = c.finished > 0 ? c.finished : clock->Now().UnixMicro();
    auto cached = *repo->GetByID(bg, id);
    EXPECT_EQ(cached->LastStatus, c.status);
    EXPECT_EQ(cached->LastError, c.wantError);  // whole text in the cache
    EXPECT_EQ(cached->LastFinishedAt, wantAt);
    // value() with a default also accepts an entry that leaves the field out, as may happen when
    // the error is empty.
    EXPECT_EQ(MirrorEntry(id).value("last_error", ""), c.wantError);
    auto row = *plain->GetByID(bg, id);  // written in the caller's task
    EXPECT_EQ(row->LastError, c.wantError.substr(0, 300));
    EXPECT_EQ(row->LastFinishedAt, wantAt);
  }
}

TEST_F(DualWriteSourceTest, NarrowUpdatesChangeCacheMirrorAndDatabase) {
  const int64_t id = Make("/src/a");
  // Moves the clock away from the creation time, so LastBackupAt can match only if UpdateStats set
  // it.
  clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(repo->UpdateStats(bg, id, 10, 1000).ok());
  ASSERT_TRUE(repo->UpdateCloudID(bg, id, "dev/1").ok());
  // The binding is switched off while a serial and a label are passed; both must come out empty.
  ASSERT_TRUE(repo->SetVolumeBinding(bg, id, false, "serial-1", "label-1").ok());
  ASSERT_TRUE(repo->UpdateLockedFiles(bg, id, {"/src/a/x.db", "/src/a/y.db"}, 77).ok());
  auto s = *repo->GetByID(bg, id);
  EXPECT_EQ(s->FileCount, 10);
  EXPECT_EQ(s->TotalBytes, 1000);
  EXPECT_EQ(s->LastBackupAt, clock->Now().UnixMicro());
  EXPECT_EQ(s->CloudID, "dev/1");
  EXPECT_FALSE(s->VolumeBackupEnabled);
  EXPECT_EQ(s->VolumeSerial, "");
  EXPECT_EQ(s->VolumeLabel, "");
  EXPECT_EQ(s->LastLockedFiles, 2);
  base::Json e = MirrorEntry(id);
  EXPECT_EQ(e["file_count"], 10);
  EXPECT_EQ(e["cloud_id"], "dev/1");
  // An empty serial is left out of the mirror entry rather than written as "".
  EXPECT_FALSE(e.contains("volume_serial"));
  EXPECT_EQ(e["last_locked_paths"].size(), 2u);
  // The counterpart of the call above: with the binding on, the serial is kept.
  ASSERT_TRUE(repo->SetVolumeBinding(bg, id, true, "serial-2", "label-2").ok());
  EXPECT_EQ((*repo->GetByID(bg, id))->VolumeSerial, "serial-2");
  store->Close();
  auto row = *plain->GetByID(bg, id);
  EXPECT_EQ(row->FileCount, 10);
  EXPECT_EQ(row->CloudID, "dev/1");
  EXPECT_EQ(row->VolumeSerial, "serial-2");
  EXPECT_EQ(row->LastLockedFiles, 2);
}

TEST_F(DualWriteSourceTest, UncachedSourcesAreReadAndUpdatedInTheDatabase) {
  // A row the cache does not know (written behind the store's back).
  source::Source s = NewSource("/src/db-only", "db only");
  ASSERT_TRUE(plain->Create(bg, &s).ok());
  ASSERT_TRUE(plain->SetRepoPaths(bg, s.ID, {"/repo/z"}).ok());
  auto byID = repo->GetByID(bg, s.ID);
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ((*byID)->Name, "db only");
  EXPECT_EQ((*repo->GetByPath(bg, "/src/db-only"))->ID, s.ID);
  EXPECT_EQ(*repo->GetRepoPaths(bg, s.ID), (std::vector<std::string>{"/repo/z"}));
  EXPECT_FALSE(repo->GetByPath(bg, "/src/DB-ONLY")->has_value());  // exact match only
  // 999 is neither in the cache nor in the database, so the fallback has to end in
  // ErrSourceNotFound.
  auto missing = repo->GetByID(bg, 999);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), source::ErrSourceNotFound));

  const std::string before = Mirror()["updated_at"];
  // Without this step a rewritten mirror could carry the same updated_at, and the comparison below
  // would prove nothing.
  clock->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(repo->UpdateStats(bg, s.ID, 5, 50).ok());
  EXPECT_TRUE(repo->List(bg)->empty());                          // the cache stays as it was
  EXPECT_NE(Mirror()["updated_at"].get<std::string>(), before);  // the mirror was rewritten
  store->Close();
  EXPECT_EQ((*plain->GetByID(bg, s.ID))->FileCount, 5);
}

TEST_F(DualWriteSourceTest, DeleteRemovesRowCacheAndMirrorEntry) {
  const int64_t a = Make("/src/a");
  const int64_t b = Make("/src/b");
  ASSERT_TRUE(repo->Delete(bg, a).ok());
  EXPECT_FALSE(MirrorEntry(a).is_object());
  EXPECT_TRUE(MirrorEntry(b).is_object());
  EXPECT_FALSE(repo->GetByID(bg, a).ok());
  store->Close();
  // The row left is the one of b.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sources"), 1);  // the flush did not bring it back
}

// A source's minimum count is what retention keeps at the least: it comes
// back after a restart, from the mirror and from the database alone.
class DeletionUnderDoubt : public DualWriteSourceTest {
 protected:
  // Simulates a new process. The store closes before the database handle because its flush still
  // needs it, and the mirror is removed only once the old store is gone, so that store cannot
  // write it again. `repo` belonged to the old store and is taken anew.
  void Restart(bool loseMirror) {
    store->Close();
    store.reset();
    (void)Close(db);
    db.reset();
    if (loseMirror) std::filesystem::remove(mirror());
    OpenDB();
    store = Open();
    repo = store->SourceRepo();
  }
};

TEST_F(DeletionUnderDoubt, MinCountSurvivesRestart) {
  source::Source s = NewSource("/src/kept", "kept");
  s.RetentionMinCount = 3;
  ASSERT_TRUE(repo->Create(bg, &s).ok());
  // Create filled in s.ID, so this updates the same source. 3 and 7 differ, so a value left from
  // Create would be noticed.
  s.RetentionMinCount = 7;
  ASSERT_TRUE(repo->Update(bg, &s).ok());
  store->Close();
  EXPECT_EQ((*plain->GetByID(bg, s.ID))->RetentionMinCount, 7);  // the row itself

  // The first round restarts with the mirror in place, the second with the database alone.
  for (bool loseMirror : {false, true}) {
    Restart(loseMirror);
    auto got = repo->GetByID(bg, s.ID);
    ASSERT_TRUE(got.ok()) << loseMirror;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->RetentionMinCount, 7) << "mirror lost: " << loseMirror;
  }
  // A row newer than the mirror entry brings its own minimum count.
  store->Close();  // its flush would write the cached record back
  s.RetentionMinCount = 2;
  clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(plain->Update(bg, &s).ok());
  // The mirror is kept and its entry still says 7, so reading 2 shows that the newer row won.
  Restart(false);
  EXPECT_EQ((*repo->GetByID(bg, s.ID))->RetentionMinCount, 2);
}

}  // namespace
}  // namespace tarnel::sqlite
